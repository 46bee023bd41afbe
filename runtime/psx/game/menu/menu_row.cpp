/*
 * Connects a document row to what it controls. MenuRow reads its value text from a RowBinding and
 * hands clicks to the callback it was given, while step() changes the binding and then redraws the
 * row. The three bindings here run a plain function, move a title's integer setting along its
 * grid, or advance an enhancement toggle. Their classes are local to this file, so other code gets
 * them through the make_ functions.
 */
#include "runtime/psx/game/menu/menu_row.h"

#include <fmt/format.h>

#include "brisel/cvar.h"
#include "brisel/log.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/game/mods.h"
#include "runtime/psx/game/menu/mod_row_model.h"

namespace psx::ui {

namespace {

const brisel::Channel kRowChannel{"ui"};

class ActionBinding final : public RowBinding {
 public:
  ActionBinding(std::function<void()> run, std::function<bool()> available)
      : run_(std::move(run)), available_(std::move(available)) {}
  bool available() const override { return available_ ? available_() : true; }
  void step(int) override {
    if (run_) run_();
  }

 private:
  std::function<void()> run_;
  std::function<bool()> available_;
};

class TitleSettingBinding final : public RowBinding {
 public:
  // setting must not be null, since text() and step() read it unchecked; mods may be, and then the
  // change is made but not saved.
  TitleSettingBinding(const psx::game::TitleIntSetting* setting, Mods* mods) : setting_(setting), mods_(mods) {}
  bool text(std::string& out) const override {
    out = setting_->text();
    return true;
  }
  bool steps_with_arrows() const override { return true; }

  void step(int delta) override {
    const psx::game::TitleIntSetting& s = *setting_;
    // A setting with no usable grid (increment below 1, or maximum not above minimum) is set to
    // its minimum by any step.
    std::int64_t value = s.minimum;
    if (s.increment >= 1 && s.maximum > s.minimum) {
      const std::int64_t current = s.variable != nullptr ? s.variable->get() : s.minimum;
      const std::int64_t span = s.maximum - s.minimum;
      // The last grid point within the range, which can lie below maximum: with minimum 0, maximum
      // 10 and increment 3, top is 0 + 10 - 1 = 9.
      const std::int64_t top = s.minimum + span - span % s.increment;
      const std::int64_t moved = s.snapped(current) + std::int64_t{delta} * s.increment;
      // Stepping stops at the ends instead of wrapping. In that example 9 + 3 = 12 passes the
      // maximum and gives 9, and 0 - 3 gives 0.
      value = moved <= s.minimum ? s.minimum : moved >= s.maximum ? top : s.snapped(moved);
    }
    if (s.variable != nullptr) s.variable->set(static_cast<long>(value), brisel::cvar::Layer::Settings);
    if (mods_ != nullptr && !mods_->save())
      brisel::warn(kRowChannel.name(), "the {} setting was not saved; the new value holds for this run only", s.key);
  }

 private:
  const psx::game::TitleIntSetting* setting_;
  Mods* mods_;
};

class ModToggleBinding final : public RowBinding {
 public:
  ModToggleBinding(Mods* mods, std::string key) : mods_(mods), key_(std::move(key)) {}
  // Without a Mods the toggle is unavailable, which makes the pane hide its row.
  bool available() const override { return mods_ != nullptr && ModRowModel::available(*mods_, key_); }
  bool text(std::string& out) const override { return mods_ != nullptr && ModRowModel::value_text(*mods_, key_, out); }
  void step(int) override {
    if (mods_ != nullptr) ModRowModel::toggle(*mods_, key_);
  }

 private:
  Mods* mods_;
  std::string key_;
};

// The element's inner markup decoded back to its text, or empty.
std::string shownText(const Node* element) { return element != nullptr ? element->text_content() : std::string(); }

}  // namespace

// Searches depth first in document order: a match nested in an earlier child is found before a
// later direct child.
Node* first_descendant(Node* element, std::string_view tag) {
  if (element == nullptr) return nullptr;
  for (const auto& child : element->children()) {
    if (child->is_text()) continue;
    if (child->tag() == tag) return child.get();
    if (Node* found = first_descendant(child.get(), tag)) return found;
  }
  return nullptr;
}

MenuRow::MenuRow(Node* element, std::unique_ptr<RowBinding> binding, std::function<void(MenuRow&)> onClick)
    : Component(element), binding_(std::move(binding)), onClick_(std::move(onClick)) {
  if (element == nullptr) return;
  value_ = NodeRef(first_descendant(element, "value"));
  listen(element, "click", [this](Event&) {
    if (onClick_) onClick_(*this);
  });
}

void MenuRow::update() {
  std::string text;
  if (binding_ && binding_->text(text) && value_.get() != nullptr) set_text(value_.get(), text);
  Component::update();
}

void MenuRow::step(int delta) {
  if (binding_) binding_->step(delta);
  update();
}

std::string MenuRow::describe() const {
  Node* element = root();
  if (element == nullptr) return "<no element>";
  std::string kind = "INERT";
  std::string target;
  // The first non-empty attribute in this order names the row, so one with both action and adjust
  // is described by its action.
  for (const char* name : {"action", "toggle", "adjust"}) {
    const std::string value = attributeText(*element, name, "");
    if (!value.empty()) {
      kind = name;
      target = value;
      break;
    }
  }
  std::string line = fmt::format("{}=\"{}\" \"{}\" = \"{}\"", kind, target, shownText(first_descendant(element, "key")),
                                 shownText(value_.get()));
  if (!binding_) line += "   <-- NO BINDING (inert)";
  return line;
}

std::unique_ptr<RowBinding> make_action_binding(std::function<void()> run, std::function<bool()> available) {
  return std::make_unique<ActionBinding>(std::move(run), std::move(available));
}

std::unique_ptr<RowBinding> make_title_setting_binding(const psx::game::TitleIntSetting* setting, Mods* mods) {
  return std::make_unique<TitleSettingBinding>(setting, mods);
}

std::unique_ptr<RowBinding> make_mod_toggle_binding(Mods* mods, std::string key) {
  return std::make_unique<ModToggleBinding>(mods, std::move(key));
}

}  // namespace psx::ui

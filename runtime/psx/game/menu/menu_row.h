#pragma once
// One selectable line of the overlay menu: a component over a select-button element whose value
// slot, click and arrow behaviour come from its binding. The bindings reach the system (toggles,
// title settings, actions, title debug verbs); a row without one is inert but still focusable.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/psx/ui/ui_component.h"

class Mods;
namespace psx::game {
struct TitleIntSetting;
}

namespace psx::ui {

class RowBinding {
 public:
  virtual ~RowBinding() = default;
  // A pane hides a row whose binding is unavailable.
  virtual bool available() const { return true; }
  // Fills out with the value text; false leaves the value slot as the document wrote it.
  virtual bool text(std::string& out) const {
    (void)out;
    return false;
  }
  // +1 for a click or confirm, ±1 for the arrows.
  virtual void step(int delta) = 0;
  // Whether left and right step the row instead of switching tabs.
  virtual bool steps_with_arrows() const { return false; }
};

class MenuRow;

// What panes ask of the document: a binding per row element, and what a click does.
class RowBuilder {
 public:
  virtual ~RowBuilder() = default;
  virtual std::unique_ptr<RowBinding> bind_row(Node* element) = 0;
  virtual void on_row_clicked(MenuRow& row) = 0;
};

class MenuRow : public Component {
 public:
  MenuRow(Node* element, std::unique_ptr<RowBinding> binding, std::function<void(MenuRow&)> onClick);

  // Refreshes the value slot, then the children.
  void update() override;
  // Steps the binding (when there is one) and shows the result at once.
  void step(int delta);
  // kind="target" "label" = "value", with a marker when the row has no binding.
  std::string describe() const;
  RowBinding* binding() const { return binding_.get(); }

 private:
  std::unique_ptr<RowBinding> binding_;
  std::function<void(MenuRow&)> onClick_;
  NodeRef value_;
};

// An action row: run on click or confirm; available unless the function says otherwise.
std::unique_ptr<RowBinding> make_action_binding(std::function<void()> run, std::function<bool()> available);
// A title integer setting: its grid text, stepped on its grid with clamping, saved through Mods.
std::unique_ptr<RowBinding> make_title_setting_binding(const psx::game::TitleIntSetting* setting, Mods* mods);
// One enhancement toggle of the table in mod_row_model.h.
std::unique_ptr<RowBinding> make_mod_toggle_binding(Mods* mods, std::string key);

// The first descendant of element (not element itself) with the tag, or null.
Node* first_descendant(Node* element, std::string_view tag);

}  // namespace psx::ui

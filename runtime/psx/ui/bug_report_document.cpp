/*
 * Holds the bug report form as a node tree, passes its clicks and keys to a FormEvents object and
 * gives access to its elements by id. load builds the tree and attaches two listeners on the root;
 * close detaches them and drops the tree. Between close and the next load the lookups find nothing
 * and the setters do nothing. The look comes from bugReportTheme, which load calls with the chosen
 * font.
 */
#include "runtime/psx/ui/bug_report_document.h"

#include <SDL3/SDL_keycode.h>

#include <vector>

namespace psx::ui {

namespace {

// The top byte comes first: 0x1b1c21f4 gives 0x1b, 0x1c, 0x21 and 0xf4.
constexpr Colour rgba(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 24), static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
          static_cast<std::uint8_t>(hex)};
}

bool isControl(const Node& node) { return node.tag() == "input" || node.tag() == "textarea"; }

}  // namespace

bug_report::FormKey formKey(std::int32_t sdlKey) {
  // Escape and Return are the only keys told apart; the keypad's Enter has its own SDL code and
  // counts as other.
  switch (static_cast<SDL_Keycode>(sdlKey)) {
    case SDLK_ESCAPE: return bug_report::FormKey::escape;
    case SDLK_RETURN: return bug_report::FormKey::return_key;
    default: return bug_report::FormKey::other;
  }
}

bool BugReportDocument::load(const std::string& markup, const std::filesystem::path& source,
                             const bug_report::FormOptions& options, bug_report::FormEvents& events,
                             std::string& error) {
  // Closing first takes the old listeners off before a reload, and a parse that fails leaves the
  // document closed.
  close();
  std::unique_ptr<Node> root = parse_document(markup, source.string(), error);
  if (!root) return false;
  root_ = std::move(root);
  base_ = source.parent_path();
  theme_ = bugReportTheme(options.fontFamily);
  // Only the address is kept, so `events` must outlive the document or its next close.
  events_ = &events;
  clickListener_ = root_->listen("click", [this](Event& event) {
    // Collects ids from the clicked node outwards to the root, with an empty string for a text
    // node. A click on the text of a button "save" inside "actions" gives "", "save", "actions"
    // and then the outer ones.
    std::vector<std::string> ids;
    for (Node* node = event.target; node != nullptr; node = node->parent())
      ids.emplace_back(node->is_text() ? std::string_view{} : node->id());
    events_->click(ids);
  });
  keyListener_ = root_->listen(
      "keydown",
      [this](Event& event) {
        // The event goes no further only when the form says it used the key; otherwise typing
        // reaches the focused control as usual. Either Ctrl key counts.
        if (events_->keyDown(formKey(event.key), (event.mod & SDL_KMOD_CTRL) != 0)) event.stop_propagation();
      },
      true);
  return true;
}

// Can be called repeatedly. The listeners go before the tree they hang on, and before `events_` is
// cleared, because they use that pointer without a test.
void BugReportDocument::close() {
  if (!root_) return;
  root_->unlisten(clickListener_);
  root_->unlisten(keyListener_);
  root_.reset();
  events_ = nullptr;
}

// Null when nothing is loaded, when the id is absent, or when it names something other than an
// input or textarea.
Node* BugReportDocument::field(std::string_view id) const {
  Node* node = root_ ? root_->find_by_id(id) : nullptr;
  return node != nullptr && isControl(*node) ? node : nullptr;
}

// No value means there is no such control; an empty string means the control is there and blank.
std::optional<std::string> BugReportDocument::value(std::string_view id) const {
  if (Node* node = field(id)) return node->value();
  return std::nullopt;
}

void BugReportDocument::setValue(std::string_view id, std::string_view value) {
  if (Node* node = field(id)) node->set_value(std::string(value));
}

void BugReportDocument::setContent(std::string_view id, const std::string& markup) {
  Node* node = root_ ? root_->find_by_id(id) : nullptr;
  std::string error;
  if (node != nullptr) node->set_inner_markup(markup, error);
}

void BugReportDocument::focus(std::string_view id) {
  Node* node = root_ ? root_->find_by_id(id) : nullptr;
  // Tested before the focus is cleared, so an unknown id leaves the present focus alone.
  if (node == nullptr) return;
  root_->clear_focus_all();
  node->request_focus();
  node->scroll_into_view();
}

std::string BugReportDocument::focusedId() const {
  Node* node = root_ ? root_->find_focused() : nullptr;
  return node != nullptr ? std::string(node->id()) : std::string();
}

std::optional<std::filesystem::path> BugReportDocument::picturePath(std::string_view src) const {
  // Accepts a bare file name only: "shot.png" resolves beside the markup file, while "..",
  // "a/b.png" and an empty name give nothing. A relative path therefore cannot climb out of that
  // folder.
  if (src.empty() || src == "." || src == ".." || src.find_first_of("/\\") != std::string_view::npos)
    return std::nullopt;
  return base_ / std::string(src);
}

// Falls back to the root, so that the key listener there still gets keys when no element has
// focus.
Node* BugReportDocument::keyTarget() const {
  if (!root_) return nullptr;
  Node* node = root_->find_focused();
  return node != nullptr ? node : root_.get();
}

Theme bugReportTheme(std::string_view face) {
  Theme t;
  auto add = [&t](std::string selector, const Style& style) { t.rows.push_back({std::move(selector), style}); };
  // One Style is reused for all the rows. Each block resets it, or settings would leak into the
  // next rule; where two selectors share a look, the reset is left out on purpose.
  Style s;

  s = {};
  s.background = rgba(0x000000b8);
  s.text = rgb(0xe9e9ee);
  s.size = 16;
  // Set only when a face is given, so an empty one leaves the style's default font.
  if (!face.empty()) s.font = std::string(face);
  add("document", s);

  s = {};
  s.background = rgba(0x1b1c21f4);
  s.border = 1;
  s.border_colour = rgb(0x4b4e5c);
  s.rounding = 8;
  s.padding_x = 20;
  s.padding_y = 16;
  add("#panel", s);

  s = {};
  s.size = 22;
  s.font = "bold";
  add("h1", s);

  // Up to three pictures side by side, scaled to their share; more wrap to a new line.
  s = {};
  s.row = true;
  s.wrap = true;
  s.margin_top = 12;
  add("#pictures", s);

  s = {};
  // Three shares make 96 percent and leave 4 for the margins; a fourth would need 128, so it
  // wraps.
  s.width_percent = 32;
  s.margin_right = 10;
  add(".picture", s);

  s = {};
  s.width_percent = 100;
  s.border = 1;
  s.border_colour = rgb(0x4b4e5c);
  add("img", s);

  s = {};
  s.text = rgb(0xa9abb8);
  s.size = 14;
  s.margin_top = 4;
  add(".caption", s);

  // The field labels and the line naming the other attachments read alike.
  s = {};
  s.text = rgb(0xa9abb8);
  s.size = 14;
  s.margin_top = 10;
  add(".label", s);
  add("#attached", s);

  s = {};
  s.background = rgb(0x0e0f13);
  s.border = 1;
  s.border_colour = rgb(0x565a69);
  s.rounding = 4;
  s.padding_x = 8;
  s.padding_y = 6;
  s.text = rgb(0xf2f2f6);
  add("input", s);
  // Not reset here: the textarea keeps every input setting and adds a minimum height.
  s.min_height = 120;  // 7.5 lines of 16 dp
  add("textarea", s);

  s = {};
  s.text = rgb(0xff8a80);
  s.margin_top = 8;
  add("#error", s);

  s = {};
  s.row = true;
  s.margin_top = 12;
  add("#actions", s);

  // The hint takes what the buttons leave, so they stand at the right.
  s = {};
  s.text = rgb(0x8b8d99);
  s.size = 14;
  s.margin_right = 16;
  s.fill = true;
  add("#hint", s);

  s = {};
  s.background = rgb(0x33353f);
  s.hover_background = rgb(0x454857);
  s.text = rgb(0xf2f2f6);
  s.padding_x = 18;
  s.padding_y = 7;
  s.margin_right = 8;
  s.rounding = 4;
  s.width = 96;
  add("button", s);

  // Sets the two backgrounds alone; a button's width, padding and rounding stand in the row
  // before.
  s = {};
  s.background = rgb(0x2f66d6);
  s.hover_background = rgb(0x4078ea);
  add("#save", s);
  return t;
}

}  // namespace psx::ui

/*
 * Builds the overlay menu over a markup document and turns keys, pad buttons and clicks into row
 * steps, tab changes and session requests. Construction first generates the title's own rows, then
 * attaches components to the finished tree; bind_row gives each row its behaviour from its
 * attributes. Focus lives in the document: focused_row() looks it up, and focus_row() sets it and
 * brings the rows' selected marks into line. Actions do not end the session themselves; they hide
 * the menu and leave a request on the Game or its input.
 */
#include "runtime/psx/game/menu/menu_document.h"

#include <SDL3/SDL_keycode.h>

#include <cstdlib>

#include <fmt/format.h>

#include "brisel/log.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/input/pad_bindings.h"
#include "runtime/psx/game/menu/menu_prompts.h"
#include "runtime/psx/game/menu/menu_readouts.h"
#include "runtime/psx/game/menu/menu_tab_bar.h"
#include "runtime/psx/game/menu/mod_row_model.h"

namespace psx::ui {

namespace {

const brisel::Channel kUi{"ui"};

}  // namespace

std::unique_ptr<OverlayMenu> makeMenuDocument(Node& document, Game* game) {
  return std::make_unique<MenuDocument>(&document, game);
}

MenuDocument::MenuDocument(Node* document, Game* game)
    : Component(document),
      document_(document),
      game_(game),
      titleDebugRows_(game, [this](const std::string& status) {
        // The callback exists before the readouts do, so a status sent during construction is
        // dropped until readouts_ is set.
        if (readouts_ != nullptr) readouts_->set_status(status);
      }) {
  if (document_ == nullptr) return;
  // Generated markup must be in place before the panes are looked up and adopted below; rows
  // inserted afterwards would not be there for them to find.
  add_title_setting_rows();
  set_markup(document_->find_by_id("title_debug"), titleDebugRows_.debugMarkup());
  set_markup(document_->find_by_id("about"), titleDebugRows_.aboutMarkup());
  readouts_ = &adopt<MenuReadouts>(document_, game_);
  adopt<MenuPrompts>(document_, game_ != nullptr ? &game_->input.glyphs : nullptr);
  const std::vector<Node*> bars = document_->find_by_tag("tab-bar");
  if (!bars.empty())
    tabBar_ = &adopt<MenuTabBar>(bars.front(), std::function<void(int)>([this](int index) { on_tab_selected(index); }));
  // Panes are matched to tabs by position alone, so document order decides which pane a tab shows.
  for (Node* pane : document_->find_by_tag("pane")) panes_.push_back(&adopt<MenuPane>(pane, *this));
  const int tabs = tab_count();
  const int panes = static_cast<int>(panes_.size());
  if (tabBar_ != nullptr && tabs != panes)
    brisel::error(kUi.name(), "menu document mismatch: {} <tab> vs {} <pane>; {} of them pair with nothing", tabs, panes,
                  std::abs(tabs - panes));
  brisel::info(kUi.name(), "menu built: {} tabs, {} panes, {} rows, {} readouts{}", tabs, panes, row_count(),
               readouts_->count(), unrecognised_ > 0 ? ", with the unrecognised rows reported above" : "");
  if (tabBar_ != nullptr) tabBar_->select(0);
  // Selecting a tab can focus a row, so the focus is cleared again before the menu starts out
  // hidden.
  focus_row(nullptr);
  document_->set_visible(false);
}

// panes_ holds plain pointers to adopted components, so clearing it destroys no pane.
MenuDocument::~MenuDocument() { panes_.clear(); }

int MenuDocument::tab_count() const { return tabBar_ != nullptr ? tabBar_->count() : 0; }

int MenuDocument::row_count() const {
  int rows = 0;
  for (const MenuPane* pane : panes_) rows += static_cast<int>(pane->rows().size());
  return rows;
}

// Writes one row per title setting, marked "title:" plus its key. bind_row later takes that prefix
// off and finds the setting again by key. A setting without a caption shows its key.
void MenuDocument::add_title_setting_rows() {
  Node* element = document_ != nullptr ? document_->find_by_id("title_settings") : nullptr;
  if (element == nullptr || game_ == nullptr) return;
  const auto settings = game_->runtime.titleIntSettings();
  if (settings.empty()) return;
  std::string markup = "<div class=\"section-heading spaced\">Enhancements</div>";
  for (const psx::game::TitleIntSetting& setting : settings)
    markup += fmt::format("<select-button adjust=\"title:{}\"><key>{}</key><value></value></select-button>",
                          setting.key, markupText(setting.caption != nullptr ? setting.caption : setting.key));
  set_markup(element, markup);
}

// The result points into the storage behind the title's span, and the row binding is handed that
// pointer, so the title must keep its settings alive and in place as long as the menu exists.
const psx::game::TitleIntSetting* MenuDocument::find_title_setting(std::string_view name) const {
  if (game_ == nullptr) return nullptr;
  for (const psx::game::TitleIntSetting& setting : game_->runtime.titleIntSettings())
    if (setting.key != nullptr && name == setting.key) return &setting;
  return nullptr;
}

// Checks the attributes in a fixed order: a "debug:" action or adjust, then action, toggle and
// adjust, so a row with both action and toggle binds as an action. A null result leaves the row
// without behaviour, and unrecognised_ counts such rows for the build log and dump().
std::unique_ptr<RowBinding> MenuDocument::bind_row(Node* element) {
  if (element == nullptr) return nullptr;
  const std::string action = attributeText(*element, "action", "");
  const std::string toggle = attributeText(*element, "toggle", "");
  const std::string adjust = attributeText(*element, "adjust", "");
  const std::string& key = action.empty() ? adjust : action;
  if (key.starts_with("debug:")) {
    std::unique_ptr<RowBinding> binding = titleDebugRows_.bind(key);
    if (!binding) {
      ++unrecognised_;
      brisel::error(kUi.name(), "menu row \"{}\" names no verb or parameter of the title's debug menu", key);
    }
    return binding;
  }
  // Any action name is accepted here and is not counted as unrecognised; an unknown one is
  // reported by run_action() when the row is used.
  if (!action.empty()) {
    std::function<bool()> available;
    // A callable rather than a stored flag, so availability follows underSelector as it stands
    // when asked.
    if (action == "return_to_selector") available = [this] { return game_ != nullptr && game_->underSelector; };
    return make_action_binding([this, action] { run_action(action); }, std::move(available));
  }
  if (!toggle.empty()) {
    if (ModRowModel::knows(toggle)) return make_mod_toggle_binding(game_ != nullptr ? &game_->mods : nullptr, toggle);
    ++unrecognised_;
    brisel::error(kUi.name(), "menu row toggle=\"{}\" is unrecognised and inert ({} toggles exist)", toggle,
                  ModRowModel::toggle_count());
    return nullptr;
  }
  if (!adjust.empty()) {
    if (adjust.starts_with("title:")) {
      if (const psx::game::TitleIntSetting* setting = find_title_setting(std::string_view(adjust).substr(6)))
        return make_title_setting_binding(setting, game_ != nullptr ? &game_->mods : nullptr);
    }
    // A "title:" key that matches no setting also falls through to here.
    ++unrecognised_;
    brisel::error(kUi.name(), "menu row adjust=\"{}\" is unrecognised and inert", adjust);
    return nullptr;
  }
  ++unrecognised_;
  brisel::error(kUi.name(), "menu row has no action/toggle/adjust attribute; it is focusable but inert");
  return nullptr;
}

void MenuDocument::on_row_clicked(MenuRow& row) {
  // Focus comes before the step because the step may run an action that hides the menu. In the
  // other order, the row would regain focus after hide() had cleared it.
  focus_row(&row);
  row.step(+1);
}

void MenuDocument::run_action(const std::string& action) {
  if (action == "return_to_selector") {
    hide();
    if (game_ != nullptr && game_->underSelector) game_->returnRequested = true;
  } else if (action == "close") {
    hide();
  } else if (action == "quit") {
    brisel::info(kUi.name(), "quit from menu");
    hide();
    // The run ends in order at the next end test, as when the window is closed.
    if (game_ != nullptr) game_->input.requestQuit();
  } else {
    brisel::error(kUi.name(), "menu row action=\"{}\" is unrecognised; the button does nothing", action);
  }
}

void MenuDocument::show() {
  if (document_ == nullptr) return;
  visible_ = true;
  document_->set_visible(true);
  // hide() dropped the row focus; on_tab_selected(), the tab bar's callback, is what puts it on
  // the pane's first row.
  if (tabBar_ != nullptr) tabBar_->select(tabBar_->current());
}

void MenuDocument::hide() {
  if (document_ == nullptr) return;
  visible_ = false;
  focus_row(nullptr);
  document_->set_visible(false);
}

void MenuDocument::update() {
  if (visible_) Component::update();
}

void MenuDocument::on_tab_selected(int index) {
  if (document_ == nullptr) return;
  // An index outside the panes hides them all and leaves no row focused.
  for (std::size_t i = 0; i < panes_.size(); ++i) panes_[i]->set_shown(static_cast<int>(i) == index);
  // Calls the base directly because this class's update() does nothing while the menu is hidden,
  // and a tab can be selected then, as in the constructor.
  Component::update();
  focus_row(nullptr);
  if (index >= 0 && index < static_cast<int>(panes_.size())) {
    panes_[static_cast<std::size_t>(index)]->focus_first_row();
    // Passes the row just focused back through focus_row() so the selected marks match it; a pane
    // that focused nothing ends with no row marked.
    focus_row(focused_row());
  }
}

// Leaves at most one row marked. A row is marked only if its element really took the focus, so one
// that cannot be focused does not look selected. Null clears everything.
void MenuDocument::focus_row(MenuRow* row) {
  if (document_ == nullptr) return;
  document_->clear_focus_all();
  if (row != nullptr) row->focus();
  for (MenuPane* pane : panes_)
    for (MenuRow* each : pane->rows()) each->set_selected(each == row && each->root() != nullptr && each->root()->focused());
}

MenuRow* MenuDocument::focused_row() const {
  if (document_ == nullptr) return nullptr;
  Node* focused = document_->find_focused();
  for (MenuPane* pane : panes_)
    if (MenuRow* row = pane->row_containing(focused)) return row;
  return nullptr;
}

// Pane order and then row order make up the up/down navigation order; hidden and disabled rows are
// skipped.
std::vector<MenuRow*> MenuDocument::shown_rows() const {
  std::vector<MenuRow*> rows;
  for (MenuPane* pane : panes_) {
    if (!pane->shown()) continue;
    for (MenuRow* row : pane->rows())
      if (row->root() != nullptr && row->root()->visible() && !row->disabled()) rows.push_back(row);
  }
  return rows;
}

void MenuDocument::focus_step(int delta) {
  const std::vector<MenuRow*> rows = shown_rows();
  if (rows.empty()) return;
  const auto n = static_cast<int>(rows.size());
  MenuRow* current = focused_row();
  int at = -1;
  for (int i = 0; i < n; ++i)
    if (rows[static_cast<std::size_t>(i)] == current) at = i;
  // Wraps at both ends; the second modulo is needed because % keeps the sign. With 5 rows,
  // stepping -1 from row 0 gives (-1 + 5) % 5 = 4. With no listed row focused, up starts at the
  // last row and down at the first.
  int next = at < 0 ? (delta < 0 ? n - 1 : 0) : ((at + delta) % n + n) % n;
  MenuRow* row = rows[static_cast<std::size_t>(next)];
  focus_row(row);
  if (row->root() != nullptr) row->root()->scroll_into_view();
}

void MenuDocument::activate_focused(int delta) {
  if (MenuRow* row = focused_row()) row->step(delta);
}

void MenuDocument::step_sideways(int delta) {
  MenuRow* row = focused_row();
  // Left and right belong to the row only when its binding steps with arrows; on other rows they
  // move between tabs.
  if (row != nullptr && row->binding() != nullptr && row->binding()->steps_with_arrows()) {
    row->step(delta);
    return;
  }
  if (tabBar_ != nullptr) tabBar_->select(tabBar_->current() + delta);
}

// Returns true when the menu consumed the key. A hidden menu consumes nothing.
bool MenuDocument::handle_key(std::int32_t keycode) {
  if (!visible_) return false;
  switch (keycode) {
    case SDLK_RIGHT: step_sideways(+1); return true;
    case SDLK_LEFT: step_sideways(-1); return true;
    case SDLK_DOWN: focus_step(+1); return true;
    case SDLK_UP: focus_step(-1); return true;
    case SDLK_RETURN:
    case SDLK_SPACE:
    case SDLK_KP_ENTER: activate_focused(+1); return true;
    default: return false;
  }
}

bool MenuDocument::handle_button(std::uint16_t padBit) {
  if (!visible_) return false;
  namespace button = psx::input::button;
  // Compares the whole value, so it expects one button per call; a mask with two bits set matches
  // no case.
  switch (padBit) {
    case button::kUp: focus_step(-1); return true;
    case button::kDown: focus_step(+1); return true;
    case button::kRight: step_sideways(+1); return true;
    case button::kLeft: step_sideways(-1); return true;
    case button::kCross: activate_focused(+1); return true;
    case button::kCircle: hide(); return true;
    default: return false;
  }
}

void MenuDocument::dump() const {
  brisel::info(kUi.name(), "MENU: {} tabs, {} panes, {} rows, {} readouts, {} unrecognised row(s)", tab_count(),
               panes_.size(), row_count(), readouts_ != nullptr ? readouts_->count() : 0, unrecognised_);
  for (std::size_t i = 0; i < panes_.size(); ++i) {
    const MenuPane* pane = panes_[i];
    // Selection comes from the tab bar and [shown] from the pane itself, so the log reveals when
    // the two disagree.
    const bool selected = tabBar_ != nullptr && tabBar_->current() == static_cast<int>(i);
    brisel::info(kUi.name(), "  pane {}{}{}: {} row(s)", i, selected ? " [SELECTED]" : "", pane->shown() ? " [shown]" : "",
                 pane->rows().size());
    for (const MenuRow* row : pane->rows()) brisel::info(kUi.name(), "    {}", row->describe());
  }
}

}  // namespace psx::ui

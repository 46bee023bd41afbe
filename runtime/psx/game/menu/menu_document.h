#pragma once
// The overlay's working menu over the loaded "menu.xml": it fills the title's parts of the
// document (title setting rows, the title debug pane, the about pane), adopts the readouts, the
// button prompts, the tab bar and the panes, binds every row from its attributes, pairs tab i with
// pane i, runs the built-in actions ("close", "quit", "return_to_selector") and turns keys and pad
// buttons into navigation while it is shown. The document decides the look and the rows; the code
// needs only the ids, tags and attributes it looks up.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/game/menu/menu_pane.h"
#include "runtime/psx/game/menu/menu_row.h"
#include "runtime/psx/game/menu/title_debug_rows.h"
#include "runtime/psx/ui/ui_component.h"
#include "runtime/psx/ui/ui_overlay.h"

class Game;
namespace psx::game {
struct TitleIntSetting;
}

namespace psx::ui {

class MenuTabBar;
class MenuReadouts;

class MenuDocument : public Component, public RowBuilder, public OverlayMenu {
 public:
  // Builds the menu over the document (which may be null: an empty menu) and leaves it hidden.
  MenuDocument(Node* document, Game* game);
  ~MenuDocument() override;

  void show() override;
  void hide() override;
  bool visible() const override { return visible_; }
  void update() override;
  bool handle_key(std::int32_t keycode) override;
  bool handle_button(std::uint16_t padBit) override;
  void dump() const override;
  int row_count() const override;
  int tab_count() const override;

  std::unique_ptr<RowBinding> bind_row(Node* element) override;
  void on_row_clicked(MenuRow& row) override;

  void run_action(const std::string& action);
  MenuRow* focused_row() const;
  void focus_step(int delta);
  void activate_focused(int delta);
  void on_tab_selected(int index);
  void step_sideways(int delta);
  const psx::game::TitleIntSetting* find_title_setting(std::string_view name) const;
  void add_title_setting_rows();

  MenuTabBar* tab_bar() const { return tabBar_; }
  MenuReadouts* readouts() const { return readouts_; }
  const std::vector<MenuPane*>& panes() const { return panes_; }
  int unrecognised() const { return unrecognised_; }
  TitleDebugRows& title_debug_rows() { return titleDebugRows_; }

 private:
  // Moves the keyboard focus to the row (none: nobody); the focused row shows as selected.
  void focus_row(MenuRow* row);
  std::vector<MenuRow*> shown_rows() const;

  Node* document_;
  Game* game_;
  TitleDebugRows titleDebugRows_;
  MenuTabBar* tabBar_ = nullptr;
  MenuReadouts* readouts_ = nullptr;
  std::vector<MenuPane*> panes_;
  bool visible_ = false;
  int unrecognised_ = 0;
};

// The factory the overlay uses: a MenuDocument over the loaded document.
std::unique_ptr<OverlayMenu> makeMenuDocument(Node& document, Game* game);

}  // namespace psx::ui

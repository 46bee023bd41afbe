#pragma once
// One pane of the menu: its select-button elements become rows bound by the document. A row whose
// binding reports itself unavailable is hidden for the document's whole life and is no row at all.

#include <vector>

#include "runtime/psx/game/menu/menu_row.h"
#include "runtime/psx/ui/ui_component.h"

namespace psx::ui {

class MenuPane : public Component {
 public:
  MenuPane(Node* element, RowBuilder& builder);

  // Refreshes the rows only while the pane is shown.
  void update() override;
  void set_shown(bool shown);
  bool shown() const;
  // Focuses the first row that takes focus; whether one did.
  bool focus_first_row();
  // The row whose element is element or holds it, or null.
  MenuRow* row_containing(const Node* element) const;
  const std::vector<MenuRow*>& rows() const { return rows_; }

 private:
  std::vector<MenuRow*> rows_;
};

}  // namespace psx::ui

/*
 * Turns the select-button elements under one pane into rows, asking the builder for each binding
 * at construction, and later passes updates, focus and lookups on to those rows.
 */
#include "runtime/psx/game/menu/menu_pane.h"

namespace psx::ui {

MenuPane::MenuPane(Node* element, RowBuilder& builder) : Component(element) {
  if (element == nullptr) return;
  for (Node* rowElement : element->find_by_tag("select-button")) {
    std::unique_ptr<RowBinding> binding = builder.bind_row(rowElement);
    // A null binding still makes a row, inert but focusable; only a binding that answers no is
    // dropped. The check runs once, so a later change in availability neither hides nor restores a
    // row.
    if (binding && !binding->available()) {
      rowElement->set_visible(false);
      continue;
    }
    rows_.push_back(&adopt<MenuRow>(rowElement, std::move(binding),
                                    std::function<void(MenuRow&)>([&builder](MenuRow& row) { builder.on_row_clicked(row); })));
  }
}

void MenuPane::update() {
  if (shown()) Component::update();
}

bool MenuPane::shown() const { return root() != nullptr && root()->is(PseudoClass::shown); }

void MenuPane::set_shown(bool shown) {
  if (root() != nullptr && this->shown() != shown) root()->set(PseudoClass::shown, shown);
}

bool MenuPane::focus_first_row() {
  for (MenuRow* row : rows_)
    if (row->focus()) return true;
  return false;
}

MenuRow* MenuPane::row_containing(const Node* element) const {
  if (element == nullptr) return nullptr;
  for (MenuRow* row : rows_)
    if (row->contains(element)) return row;
  return nullptr;
}

}  // namespace psx::ui

/*
 * Makes one tab per tab element and routes each click to select(), which marks the chosen tab and
 * then calls onSelect_; construction itself selects nothing.
 */
#include "runtime/psx/game/menu/menu_tab_bar.h"

namespace psx::ui {

MenuTab::MenuTab(Node* element, std::function<void()> onClick) : Component(element) {
  if (element == nullptr) return;
  listen(element, "click", [callback = std::move(onClick)](Event&) {
    if (callback) callback();
  });
}

MenuTabBar::MenuTabBar(Node* element, std::function<void(int)> onSelect)
    : Component(element), onSelect_(std::move(onSelect)) {
  if (element == nullptr) return;
  for (Node* tab : element->find_by_tag("tab")) {
    const int index = static_cast<int>(tabs_.size());
    tabs_.push_back(&adopt<MenuTab>(tab, std::function<void()>([this, index] { select(index); })));
  }
}

void MenuTabBar::select(int index) {
  const int n = count();
  if (n == 0) return;
  // The remainder of a negative index is negative in C++, so n is added before the second
  // remainder: with three tabs -1 gives 2 and 3 gives 0.
  const int idx = ((index % n) + n) % n;
  current_ = idx;
  for (int i = 0; i < n; ++i) tabs_[static_cast<std::size_t>(i)]->set_selected(i == idx);
  if (onSelect_) onSelect_(idx);
}

}  // namespace psx::ui

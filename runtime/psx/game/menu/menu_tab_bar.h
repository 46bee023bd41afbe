#pragma once
// The menu's tab bar: one tab per tab element under it, in document order; selecting wraps around
// both ends and tells the document, which shows the pane of the same index.

#include <functional>
#include <vector>

#include "runtime/psx/ui/ui_component.h"

namespace psx::ui {

class MenuTab : public Component {
 public:
  MenuTab(Node* element, std::function<void()> onClick);
};

class MenuTabBar : public Component {
 public:
  MenuTabBar(Node* element, std::function<void(int)> onSelect);

  // Selects index modulo the tab count (so -1 is the last); nothing without tabs.
  void select(int index);
  int current() const { return current_; }
  int count() const { return static_cast<int>(tabs_.size()); }

 private:
  std::vector<MenuTab*> tabs_;
  std::function<void(int)> onSelect_;
  int current_ = 0;
};

}  // namespace psx::ui

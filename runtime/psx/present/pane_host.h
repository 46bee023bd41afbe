#pragma once

#include <functional>

namespace psx::present {

// Where a pane-routed picture goes: one callback after the picture is built, one to show it.
struct PaneHost {
  std::function<void()> built;
  std::function<void()> show;

  bool empty() const { return !built && !show; }
};

}  // namespace psx::present

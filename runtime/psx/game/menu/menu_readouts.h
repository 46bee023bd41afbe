#pragma once
// The menu's live lines: the video line (render size, window size, internal scale), the status
// line that shows each reply of a title debug command, and the title's own readouts in the slots
// the debug pane made for them.

#include <string>
#include <utility>
#include <vector>

#include "runtime/psx/ui/ui_component.h"

class Game;

namespace psx::ui {

class MenuReadouts : public Component {
 public:
  MenuReadouts(Node* document, Game* game);

  void update() override;
  void set_status(const std::string& text);
  int count() const { return count_; }

 private:
  Game* game_;
  NodeRef video_;
  NodeRef status_;
  std::vector<std::pair<NodeRef, std::size_t>> title_;
  int count_ = 0;
};

}  // namespace psx::ui

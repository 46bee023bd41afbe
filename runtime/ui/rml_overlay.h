#pragma once
// The in-game overlay as the Game sees it. A headless run shows none.

class Game;

class RmlOverlay {
 public:
  Game* game = nullptr;
};

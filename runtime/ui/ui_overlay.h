#pragma once
// The in-game overlay as the Game sees it. A headless run shows none.

class Game;

class UiOverlay {
 public:
  Game* game = nullptr;
};

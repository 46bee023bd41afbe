#pragma once
// Enhancement settings of a Game. Only the interpolated 60 frames per second switch is here so
// far; it starts off.

class Mods {
 public:
  bool fps60 = false;
};

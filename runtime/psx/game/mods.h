#pragma once
// Enhancement settings of a Game: interpolated frames, the presentation aspect and widescreen
// crop, the record path's internal resolution and depth. They start at the console's own picture.

#include <cstdint>

class Mods {
 public:
  bool fps60 = false;
  std::int32_t ires = 1;        // record path scale; 0 derives it from the present height
  bool depth = true;            // depth-ordered record drawing
  std::int32_t aspect = 0;      // 0 native 4:3, 1 16:9, 2 21:9, 3 the sink's aspect
  std::int32_t widescreen = 0;  // 1: crop bands instead of widening, for titles with a crop-UI classifier
};

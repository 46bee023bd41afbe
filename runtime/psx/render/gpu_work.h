#pragma once
// The GPU work of one record show, counted by the record rasterizer and booked by the frame
// metering.

#include <cstdint>

namespace psx::render {

struct GpuWork {
  std::uint64_t draws = 0;
  std::uint64_t binds = 0;
  std::uint64_t passes = 0;
  std::uint64_t copies = 0;
  std::uint64_t triangles = 0;
  std::uint64_t pixels = 0;  // counted only while measuring
  std::uint64_t copyPixels = 0;
  std::uint64_t uploadBytes = 0;
};

}  // namespace psx::render

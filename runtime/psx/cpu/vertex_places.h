#pragma once
// Shadow of projected vertices per guest word. The tracker's notes, carries and rollback logging
// arrive with the vertex-place work; the memory map calls unplace, forgetSpan and keepPlaces.

#include <cstdint>
#include <optional>
#include <vector>

namespace psx {
class WriteRollback;
}

namespace psx::cpu {

struct NotedPlace {
  float x = 0;
  float y = 0;
  float depth = 0;
  float w = 0;
  std::uint32_t tag = 0;
  std::uint32_t function = 0;
  float overrideScale = 0;
  float overrideOffset = 0;
  float overrideW = 0;
  std::uint32_t overrideTag = 0;
  std::uint32_t overrideActive = 0;
};

class VertexPlaces {
 public:
  explicit VertexPlaces(WriteRollback* log) : rollback(log) {}

  void unplace(std::uint32_t index) {
    if (!wordBits.empty()) wordBits[index >> 6] &= ~(std::uint64_t{1} << (index & 63));
  }
  void forgetSpan(std::uint32_t, std::uint32_t) {}
  void keepPlaces(std::uint32_t, std::uint32_t) {}
  std::optional<NotedPlace> at(std::uint32_t, std::uint32_t) const { return std::nullopt; }

  WriteRollback* rollback;
  bool tracking = false;
  std::vector<std::uint64_t> wordBits;
};

}  // namespace psx::cpu

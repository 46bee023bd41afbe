#pragma once
// Per-field RAM digests. The digest lines arrive with the diagnostics subsystem; the clock tells
// it of every completed presentation part.

#include <cstdint>

class Game;

namespace psx::diag {

class FieldDigest {
 public:
  void recordField(Game&) { fields += 1; }

  std::uint64_t fields = 0;
};

}  // namespace psx::diag

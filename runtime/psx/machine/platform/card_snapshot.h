#pragma once
// The memory card's identity and bytes as the pad recorder binds a recording to them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace psx::input {

// Which memory card a session started from: a recording is only replayed against the same one.
struct CardIdentity {
  // 0 unknown (the card could not be read), 1 no card image, 2 SHA-256 of the image bytes.
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 32> sha256{};

  // "sha256 <64 hex digits>", "no card image", "unknown" or "invalid".
  std::string describe() const;
  bool operator==(const CardIdentity&) const = default;
};

struct CardSnapshot {
  // 0 unknown (the card could not be read), 1 no card image, 2 SHA-256 of the image bytes.
  std::uint8_t identityKind = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::vector<std::uint8_t> bytes;

  CardIdentity identity() const { return {identityKind, sha256}; }
};

}  // namespace psx::input

#pragma once
// Guest code modules: CD transfers that land inside the title's code-module window become a code
// image. Publication arrives with the code-image work; a title with an empty window (the default)
// publishes nothing.

#include <cstdint>
#include <span>
#include <string>

#include "brisel/content.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/game/game_runtime.h"

namespace psx::code_module {

struct Digest {
  std::string hex;          // SHA-256, lower-case hexadecimal
  std::uint64_t prefix = 0; // the first eight digest bytes, big-endian
};

inline Digest digest(std::span<const std::uint8_t> bytes) {
  const auto sha = brisel::content::sha256(bytes);
  Digest d;
  d.hex = brisel::content::sha256_hex(sha);
  for (int i = 0; i < 8; ++i) d.prefix = (d.prefix << 8) | sha[i];
  return d;
}

inline void publishLanding(Core& core, GuestAddressRange landed) {
  const GuestAddressRange window = core.runtime.guestCodeModuleWindow();
  if (window.end <= window.begin || landed.end <= landed.begin) return;
}

}  // namespace psx::code_module

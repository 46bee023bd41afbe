#pragma once
// Everything about the title that only its retail disc can give: the boot executable's identity
// and the seven modules the game reads from the disc, each authenticated before any override
// touches it. The runtime takes one record at construction.

#include <array>
#include <cstdint>
#include <string_view>

#include "game/execution/guest_image.h"
#include "runtime/psx/catalog/title_catalog.h"

namespace jostleton {

// One module the game loads from its disc.
struct AuthenticatedModuleSpec {
  runtime::GuestImage image = runtime::GuestImage::boot;
  std::string_view label;            // catalog name of the image
  std::uint32_t lba = 0;             // first disc sector of the read
  std::uint32_t loadAddress = 0;     // where the read lands
  std::uint32_t sectors = 0;
  std::uint64_t bytes = 0;           // sectors x 2,048
  std::string_view expectedDigest;   // SHA-256, 64 lower-case hexadecimal characters
  std::uint32_t entryWordOffset = 0; // the table-of-contents entry word inside the module
  std::uint32_t expectedEntryWord = 0;  // 0: the module carries no such witness
};

struct TitleData {
  psx::host::TitleIdentity identity;
  AuthenticatedModuleSpec boot;
  AuthenticatedModuleSpec menu;
  std::array<AuthenticatedModuleSpec, 5> nested;  // the data overlays, in the order they are tried
};

// The menu module and every data overlay load here.
inline constexpr std::uint32_t kMenuImageBase = 0x800B32B4;

}  // namespace jostleton

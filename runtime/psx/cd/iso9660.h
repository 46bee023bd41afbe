// ISO9660 path lookup over any source of 2,048-byte data sectors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace psx::cd {

struct DiscFileExtent {
  uint32_t lba = 0;
  uint32_t size = 0;
};

// Reads the 2,048 user-data bytes of one sector; false when it cannot be read.
using DataSectorReader = std::function<bool(uint32_t lba, uint8_t* out)>;

// Finds a file by its path from the root of the volume whose primary volume descriptor is at
// sector 16. Components are separated by "/" or "\", names compare without regard to ASCII case,
// and a ";version" suffix on either side is ignored.
std::optional<DiscFileExtent> findIso9660File(std::string_view path, const DataSectorReader& read);

}  // namespace psx::cd

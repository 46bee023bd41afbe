// ISO9660 lookup over crafted sectors: the input's first byte gives the length of a path that
// follows it, the rest is the volume from sector 16 on, 2,048 bytes a sector. The lookup must
// never read outside a sector, whatever the directory records claim.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "runtime/psx/cd/iso9660.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t pathLength = data[0] % 64;
  if (size < 1 + pathLength) return 0;
  std::string_view path(reinterpret_cast<const char*>(data + 1), pathLength);
  const uint8_t* volume = data + 1 + pathLength;
  size_t volumeBytes = size - 1 - pathLength;
  size_t sectors = (volumeBytes + 2047) / 2048;
  auto read = [&](uint32_t lba, uint8_t* out) {
    // Sectors past the input repeat it, so directories can point anywhere in a small volume.
    if (lba < 16 || sectors == 0) return false;
    size_t index = (lba - 16) % sectors;
    size_t from = index * 2048;
    size_t n = std::min<size_t>(2048, volumeBytes - from);
    std::memset(out, 0, 2048);
    std::memcpy(out, volume + from, n);
    return lba - 16 < sectors * 64;  // a bounded volume, so huge directory sizes end
  };
  (void)psx::cd::findIso9660File(path, read);
  return 0;
}

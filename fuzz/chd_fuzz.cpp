// CHD images from arbitrary bytes: our open (hunk geometry, CD track records) over libchdr, then
// reads through the hunk cache at sectors the input picks, subchannel positions and a file lookup.
// The first two bytes pick a sector; the rest is the image. A refused image names its reason; an
// opened one answers every read, past its end included, without reading outside its hunks.
#include <array>
#include <cstdint>
#include <string>

#include "fuzz_machine.h"
#include "runtime/psx/cd/disc.h"

using kestrun::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t pick = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8;
  const std::string path = kestrun::fuzz::writeInput("image.chd", data + 2, size - 2).string();

  psx::cd::Disc disc;
  if (!disc.openImage(path)) {
    if (disc.failure().empty()) fail("chd_fuzz", "an image was refused without a reason");
    return 0;
  }
  if (disc.framesPerHunk() == 0 || disc.trackCount() == 0 || disc.trackCount() > psx::cd::kMaxTracks) {
    fail("chd_fuzz", "an opened image has no frames per hunk or no tracks");
  }
  const std::uint64_t frames = std::uint64_t{disc.framesPerHunk()} * disc.hunkCount();
  std::array<std::uint8_t, psx::cd::kRawSectorBytes> raw{};
  std::array<std::uint8_t, 12> subq{};
  const std::uint64_t lbas[] = {0, 16, pick, frames == 0 ? 0 : frames - 1, frames};
  for (const std::uint64_t lba : lbas) {
    const auto sector = static_cast<std::uint32_t>(lba);
    disc.readSector(sector, raw.data());
    disc.readRaw(sector, raw.data(), raw.size());
    disc.subqPosition(sector, subq.data());
  }
  disc.findFile("SYSTEM.CNF;1");
  disc.findFile("DATA\\INNER.BIN;1");
  return 0;
}

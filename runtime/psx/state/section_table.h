#pragma once
// The one table of the machine's save-state sections: name, save, read (decode and check) and
// apply. Capture walks it in order, restore applies it in reverse, and the state file takes its
// known names from it.

#include <array>
#include <string_view>

#include "runtime/psx/state/sections.h"

namespace psx::state {

struct SectionRow {
  std::string_view name;
  bool (*save)(Game&, BlobWriter&, std::string&);
  bool (*read)(Game&, BlobReader&, StagedMachine&, std::string&);
  bool (*apply)(Game&, StagedMachine&, std::string&);
};

inline constexpr SectionRow kSections[] = {
    {"cpu", writeCpuSection, readCpuSection, applyCpuSection},
    {"ram", writeRamSection, readRamSection, applyRamSection},
    {"images", writeImagesSection, readImagesSection, applyImagesSection},
    {"scratchpad", writeScratchpadSection, readScratchpadSection, applyScratchpadSection},
    {"gte", writeGteSection, readGteSection, applyGteSection},
    {"gpu", writeGpuSection, readGpuSection, applyGpuSection},
    {"spu", writeSpuSection, readSpuSection, applySpuSection},
    {"mdec", writeMdecSection, readMdecSection, applyMdecSection},
    {"cdc", writeCdcSection, readCdcSection, applyCdcSection},
    {"timing", writeTimingSection, readTimingSection, applyTimingSection},
    {"dma", writeDmaSection, readDmaSection, applyDmaSection},
    {"hle", writeHleSection, readHleSection, applyHleSection},
    {"sio", writeSioSection, readSioSection, applySioSection},
    {"card", writeCardSection, readCardSection, applyCardSection},
    {"cd", writeCdSection, readCdSection, applyCdSection},
};

inline constexpr std::size_t kSectionCount = std::size(kSections);

namespace section {

// The names every machine state carries, in file order.
inline constexpr std::array<std::string_view, kSectionCount> kRequired = [] {
  std::array<std::string_view, kSectionCount> names{};
  for (std::size_t i = 0; i < kSectionCount; ++i) names[i] = kSections[i].name;
  return names;
}();
// The title's optional section.
inline constexpr std::string_view kTitle = "title";
// The file's digest, the last section of every file this build writes.
inline constexpr std::string_view kDigest = "digest";

}  // namespace section
}  // namespace psx::state

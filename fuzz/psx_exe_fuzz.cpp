// The PS-X EXE header check on arbitrary bytes: it never reads outside them, and whatever it
// accepts can be loaded as it promises (the text lies in RAM, the payload holds it, the entry is
// inside it).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "runtime/psx/machine/hle/psx_exe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = psx::cpu::readPsxExeImage(std::span<const uint8_t>(data, size));
  if (!parsed.ok) {
    if (parsed.error.empty()) std::abort();
    return 0;
  }
  const auto& h = parsed.header;
  if (h.textEnd > psx::cpu::kMainRamBytes || h.textEnd < h.textRamOffset) std::abort();
  if (size - psx::cpu::kPsxExeHeaderBytes < h.textSize) std::abort();
  uint32_t entry = h.entry & 0x1FFFFFFF;
  if (entry < h.textRamOffset || entry + 4 > h.textEnd) std::abort();
  return 0;
}

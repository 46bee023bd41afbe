/*
 * Decodes the fixed fields of a PS-X EXE header and checks them against main RAM before anything
 * is loaded. Checks run in dependency order: the file size first, then the text range, then the
 * entry point, which is measured against that range, and last the global pointer and stack. The
 * first failed check returns its message with ok still false.
 */
#include "runtime/psx/machine/hle/psx_exe_image.h"

#include <cstring>

#include "runtime/psx/machine/core/guest_address.h"

namespace psx::cpu {

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// KUSEG, KSEG0 and KSEG1 all reach physical memory.
bool inRamSegment(uint32_t address) { return address < 0x20000000u || (address >= 0x80000000u && address < 0xC0000000u); }

PsxExeParse refuse(const char* text) {
  PsxExeParse result;
  result.error = text;
  return result;
}

}  // namespace

bool isMappedMainRam(uint32_t address) {
  return inRamSegment(address) && (address & kPhysicalMask) < kMainRamBytes;
}

PsxExeParse readPsxExeImage(std::span<const uint8_t> bytes) {
  // The first test guards the second: with fewer than 0x800 bytes the unsigned subtraction would
  // wrap.
  if (bytes.size() < kPsxExeHeaderBytes || bytes.size() - kPsxExeHeaderBytes > kMainRamBytes)
    return refuse("PS-X EXE size must contain the 0x800-byte header and fit main RAM");
  if (std::memcmp(bytes.data(), "PS-X EXE", 8) != 0) return refuse("invalid PS-X EXE magic");

  PsxExeHeader h;
  const uint8_t* p = bytes.data();
  h.entry = le32(p + 0x10);
  h.globalPointer = le32(p + 0x14);
  h.textAddress = le32(p + 0x18);
  h.textSize = le32(p + 0x1C);
  h.stackBase = le32(p + 0x30);
  h.stackOffset = le32(p + 0x34);

  // The sum is taken in 64 bits because textSize can be near 4 GiB. The minimum of 4 bytes also
  // keeps textEnd - 4 below from wrapping.
  if (!isMappedMainRam(h.textAddress) || h.textAddress % 4 != 0 || h.textSize < 4 ||
      uint64_t(h.textAddress & kPhysicalMask) + h.textSize > kMainRamBytes)
    return refuse("PS-X EXE text must be aligned and fit contiguous main RAM");
  h.textRamOffset = h.textAddress & kPhysicalMask;
  h.textEnd = h.textRamOffset + h.textSize;
  if (bytes.size() - kPsxExeHeaderBytes < h.textSize) return refuse("truncated PS-X EXE text payload");

  uint32_t entryOffset = h.entry & kPhysicalMask;
  // Offsets are compared, so entry and text may use different segments. Text at offset 0x10000
  // with size 0x800 ends at 0x10800, and the last valid entry is 0x107FC.
  if (!isMappedMainRam(h.entry) || h.entry % 4 != 0 || entryOffset < h.textRamOffset ||
      entryOffset > h.textEnd - 4)
    return refuse("PS-X EXE entry instruction must lie inside its loaded text");

  if (h.globalPointer != 0 && !isMappedMainRam(h.globalPointer))
    return refuse("PS-X EXE global pointer is not null or mapped main RAM");

  if (h.stackBase != 0) {
    uint64_t top = uint64_t(h.stackBase) + h.stackOffset;
    uint32_t basePhysical = h.stackBase & kPhysicalMask;
    // The top may equal the end of RAM, hence <= here, since a stack grows down from it: base
    // 0x801FFF00 plus offset 0x100 gives 0x80200000.
    bool ok = inRamSegment(h.stackBase) && basePhysical <= kMainRamBytes &&
              uint64_t(basePhysical) + h.stackOffset <= kMainRamBytes && top <= UINT32_MAX &&
              inRamSegment(uint32_t(top)) && (uint32_t(top) & kPhysicalMask) <= kMainRamBytes &&
              top % 4 == 0;
    if (!ok) return refuse("PS-X EXE stack base plus offset must be aligned and inside main RAM");
    h.stackTop = uint32_t(top);
  } else if (h.stackOffset != 0) {
    return refuse("PS-X EXE stack offset has no stack base");
  }

  PsxExeParse result;
  result.header = h;
  result.ok = true;
  return result;
}

}  // namespace psx::cpu

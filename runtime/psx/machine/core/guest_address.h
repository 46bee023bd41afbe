#pragma once
// Guest addresses as the machine decodes them. The top three bits select the segment (KUSEG,
// KSEG0, KSEG1) and are dropped to give the physical address; physical addresses with bits 23-28
// clear are main RAM (2 MiB mirrored four times), and the 1 KiB scratchpad sits at 0x1F800000.

#include <cstdint>

namespace psx {

inline constexpr std::uint32_t kPhysicalMask = 0x1FFFFFFF;
// A word-aligned offset into the 2 MiB of main RAM, as DMA and list walks address it.
inline constexpr std::uint32_t kRamWordMask = 0x1FFFFC;
inline constexpr std::uint32_t kRamOffsetMask = 0x1FFFFF;
inline constexpr std::uint32_t kScratchpadPhysical = 0x1F800000;
inline constexpr std::uint32_t kScratchpadBytes = 0x400;
// The hardware registers: 8 KiB from 0x1F801000.
inline constexpr std::uint32_t kIoPhysical = 0x1F801000;
inline constexpr std::uint32_t kIoBytes = 0x2000;
// Bytes of the physical address space (what one segment spans).
inline constexpr std::uint64_t kPhysicalSpan = std::uint64_t{kPhysicalMask} + 1;

// The address with its segment bits removed.
constexpr std::uint32_t physicalAddress(std::uint32_t address) { return address & kPhysicalMask; }
// The word-aligned RAM offset an address reaches through the RAM mirrors.
constexpr std::uint32_t ramWord(std::uint32_t address) { return address & kRamWordMask; }
// Whether an address (of any segment) lies in main RAM or one of its mirrors.
constexpr bool inMainRam(std::uint32_t address) { return (address & 0x1F800000) == 0; }
// The index of the RAM word an address reaches through the RAM mirrors.
constexpr std::uint32_t ramWordIndex(std::uint32_t address) { return ramWord(address) >> 2; }
// Whether a physical address lies in the scratchpad.
constexpr bool inScratchpad(std::uint32_t physical) { return physical - kScratchpadPhysical < kScratchpadBytes; }
// Whether a physical address lies among the hardware registers.
constexpr bool inIoWindow(std::uint32_t physical) { return physical - kIoPhysical < kIoBytes; }

}  // namespace psx

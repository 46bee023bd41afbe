#pragma once
// The BIOS C library of vector A0: string and memory routines, printf and puts into the log,
// setjmp, and the heap. Every byte goes through the Core's guest-memory operations, one at a
// time; these routines are for the guest's small strings, not for bulk data.

#include <cstdint>
#include <string>
#include <string_view>

class Core;

namespace psx::hle {

// A C library routine of A0 0x10..0x30: (core, a0, a1, a2), result in v0.
using LibcLeaf = void (*)(Core&, std::uint32_t, std::uint32_t, std::uint32_t);

// The routine of an A0 function, or null when the function has no leaf.
LibcLeaf libcLeaf(std::uint32_t function);

enum class CopyOrder : std::uint8_t { Forward = 0, OverlapSafe = 1 };
void guestCopy(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t count, CopyOrder order);

// A0 0x13: ra, sp, fp, s0-s7 and gp into the twelve words at buffer.
void saveJmpBuf(Core* core, std::uint32_t buffer);

// One trailing newline removed; debug level on channel "guest".
void logGuestLine(std::string_view text);

// printf's text for a guest format and arguments. Conversions are parsed here, never by the host
// formatter: d i o u x X c s with flags, width and precision (up to 255), no '*'; length
// modifiers are ignored; f e E g G p print the argument word in hexadecimal.
std::string formatGuestPrintf(Core& core, std::uint32_t format, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3,
                              std::uint32_t sp);

// The guest string at address, at most maxChars characters.
std::string readGuestText(Core& core, std::uint32_t address, std::size_t maxChars);

}  // namespace psx::hle

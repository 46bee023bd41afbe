// The BIOS C library and heap, served on guest memory.
//
// printf parses its conversions itself: the format is guest-controlled text and never reaches
// the host formatter, and every produced piece is bounded (width and precision clamp at 255, the
// text at 1,023 bytes). The heap is a table of at most 4,096 blocks in address order covering the
// region InitHeap gave; a request larger than the heap is refused before it is rounded, so a size
// near 2^32 cannot wrap into a small block.

#include "runtime/psx/machine/hle/libc.h"

#include <algorithm>
#include <array>
#include <optional>

#include "brisel/log.h"
#include "brisel/text.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/hle/hle.h"

namespace {
const brisel::Channel kGuestChannel{"guest"};
const brisel::Channel kLibcChannel{"hle"};
}  // namespace

namespace psx::hle {

namespace {

using psx::cpu::ExecutableWriteSource;
namespace reg = psx::cpu;

// The seed lives in guest memory and not in a host variable, so it belongs to the guest's own
// state.
constexpr std::uint32_t kSeedAddress = 0x80009010;
constexpr std::size_t kPrintfCapacity = 1023;
// Counts the whole conversion, with its '%' and letter.
constexpr std::size_t kConversionMax = 31;
constexpr std::uint32_t kFieldMax = 255;

void setV0(Core& core, std::uint32_t value) { core.gpr[reg::kV0] = value; }
void put8(Core& core, std::uint32_t address, std::uint8_t value) {
  core.mem_w8(address, value, ExecutableWriteSource::mapped_store);
}

void leafAtoi(Core& core, std::uint32_t a0, std::uint32_t, std::uint32_t) {
  std::uint32_t p = a0;
  std::uint8_t c = core.mem_r8(p);
  while (c == ' ' || (c >= 9 && c <= 13)) c = core.mem_r8(++p);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = core.mem_r8(++p);
  }
  // Unsigned, so too many digits wrap modulo 2^32 instead of overflowing: "4294967297" gives 1.
  // Text without digits gives 0.
  std::uint32_t value = 0;
  while (c >= '0' && c <= '9') {
    value = value * 10 + (c - '0');
    c = core.mem_r8(++p);
  }
  setV0(core, negative ? 0u - value : value);
}

std::uint32_t guestStrlen(Core& core, std::uint32_t address) {
  std::uint32_t n = 0;
  while (core.mem_r8(address + n) != 0) ++n;
  return n;
}

void leafStrcat(Core& core, std::uint32_t a0, std::uint32_t a1, std::uint32_t) {
  // The end of the destination is found before the first write, which replaces its terminator.
  std::uint32_t d = a0 + guestStrlen(core, a0);
  std::uint32_t s = a1;
  for (;;) {
    const std::uint8_t c = core.mem_r8(s++);
    put8(core, d++, c);
    if (c == 0) break;
  }
  setV0(core, a0);
}

// The limit has 64 bits so that strcmp can pass one it will not reach, while strncmp passes its
// 32-bit count. A limit of 0 compares nothing and gives 0.
std::uint32_t compareStrings(Core& core, std::uint32_t a, std::uint32_t b, std::uint64_t limit) {
  for (std::uint64_t i = 0; i < limit; ++i) {
    const std::uint8_t x = core.mem_r8(a + static_cast<std::uint32_t>(i));
    const std::uint8_t y = core.mem_r8(b + static_cast<std::uint32_t>(i));
    // Bytes compare as unsigned. Equal zero bytes end both strings with 0, while "abc" against
    // "abd" gives 0x63 - 0x64, which the guest sees as 0xFFFFFFFF.
    if (x != y || x == 0) return static_cast<std::uint32_t>(int{x} - int{y});
  }
  return 0;
}

void leafStrcmp(Core& core, std::uint32_t a0, std::uint32_t a1, std::uint32_t) {
  setV0(core, compareStrings(core, a0, a1, UINT64_MAX));
}

void leafStrncmp(Core& core, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2) {
  setV0(core, compareStrings(core, a0, a1, a2));
}

void leafStrcpy(Core& core, std::uint32_t a0, std::uint32_t a1, std::uint32_t) {
  for (std::uint32_t i = 0;; ++i) {
    // The terminator is copied before the loop tests for it, so the destination is closed even for
    // an empty source.
    const std::uint8_t c = core.mem_r8(a1 + i);
    put8(core, a0 + i, c);
    if (c == 0) break;
  }
  setV0(core, a0);
}

void leafMemcmp(Core& core, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2) {
  std::uint32_t result = 0;
  // Unlike the string comparisons, a zero byte does not end this one; a count of 0 yields 0.
  for (std::uint32_t i = 0; i < a2; ++i) {
    const std::uint8_t x = core.mem_r8(a0 + i);
    const std::uint8_t y = core.mem_r8(a1 + i);
    if (x != y) {
      result = static_cast<std::uint32_t>(int{x} - int{y});
      break;
    }
  }
  setV0(core, result);
}

void leafStrlen(Core& core, std::uint32_t a0, std::uint32_t, std::uint32_t) { setV0(core, guestStrlen(core, a0)); }

void leafToupper(Core& core, std::uint32_t a0, std::uint32_t, std::uint32_t) {
  // The unsigned subtraction makes one test of the range 'a' to 'z': 0x41 wraps to a huge number
  // and stays as it is. The whole word is tested, so 0x161 is not taken for a letter.
  setV0(core, a0 - 0x61u < 26u ? a0 - 0x20 : a0);
}

void leafMemmove(Core& core, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2) {
  guestCopy(core, a0, a1, a2, CopyOrder::OverlapSafe);
  setV0(core, a0);
}

void leafBzero(Core& core, std::uint32_t a0, std::uint32_t a1, std::uint32_t) {
  for (std::uint32_t i = 0; i < a1; ++i) put8(core, a0 + i, 0);
  setV0(core, a0);
}

void leafMemcpy(Core& core, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2) {
  guestCopy(core, a0, a1, a2, CopyOrder::Forward);
  setV0(core, a0);
}

void leafMemset(Core& core, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2) {
  for (std::uint32_t i = 0; i < a2; ++i) put8(core, a0 + i, static_cast<std::uint8_t>(a1));
  setV0(core, a0);
}

void leafRand(Core& core, std::uint32_t, std::uint32_t, std::uint32_t) {
  // The multiplication wraps modulo 2^32, and the full word is stored as the next seed while the
  // guest gets bits 16 to 30. Seed 1 becomes 0x41C67EA6 and returns 0x41C6.
  const std::uint32_t seed = core.mem_r32(kSeedAddress) * 0x41C64E6Du + 0x3039u;
  core.mem_w32(kSeedAddress, seed, ExecutableWriteSource::mapped_store);
  setV0(core, (seed >> 16) & 0x7FFF);
}

void leafSrand(Core& core, std::uint32_t a0, std::uint32_t, std::uint32_t) {
  core.mem_w32(kSeedAddress, a0, ExecutableWriteSource::mapped_store);
  setV0(core, 0);
}

// --- printf ---

struct Conversion {
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  std::uint32_t width = 0;
  // Empty when no '.' was written, which differs from 0: "%.d" has precision 0.
  std::optional<std::uint32_t> precision;
  char letter = 0;
};

// Flags, width, '.' precision, length modifiers, letter; anything else makes the text invalid.
std::optional<Conversion> parseConversion(std::string_view text) {
  Conversion c;
  std::size_t i = 1;  // past '%'
  // Flags are read before the width, so the first '0' of "%08X" is a flag and 8 is the width.
  for (; i < text.size(); ++i) {
    const char f = text[i];
    if (f == '-') c.left = true;
    else if (f == '+') c.plus = true;
    else if (f == ' ') c.space = true;
    else if (f == '#') c.alternate = true;
    else if (f == '0') c.zero = true;
    else break;
  }
  auto number = [&](std::uint32_t& out) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Clamping after each digit keeps the product small, at most 2,559 before the clamp, so a
      // long run of digits cannot overflow. "%1000d" gets width 255.
      out = std::min(out * 10 + static_cast<std::uint32_t>(text[i] - '0'), kFieldMax);
      ++i;
    }
  };
  number(c.width);
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::uint32_t precision = 0;
    number(precision);
    c.precision = precision;
  }
  while (i < text.size() && std::string_view("hlLqjzt").find(text[i]) != std::string_view::npos) ++i;
  // Exactly one character, the letter, must remain. "%*d" fails here because '*' is neither flag
  // nor digit and two characters are left.
  if (i + 1 != text.size()) return std::nullopt;
  c.letter = text[i];
  return c;
}

std::string digits(std::uint32_t value, unsigned base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // Runs once even for 0, so zero yields "0" and not an empty text.
  do {
    out.insert(out.begin(), set[value % base]);
    value /= base;
  } while (value != 0);
  return out;
}

// The prefix is kept apart from the body so that zeros go between them: "%06d" of -42 gives
// "-00042". Left alignment wins over the zero flag, and text already wide enough is not cut.
std::string padded(const Conversion& c, std::string prefix, std::string body, bool zeroAllowed) {
  const std::size_t length = prefix.size() + body.size();
  if (length >= c.width) return prefix + body;
  const std::size_t fill = c.width - length;
  if (c.left) return prefix + body + std::string(fill, ' ');
  if (c.zero && zeroAllowed) return prefix + std::string(fill, '0') + body;
  return std::string(fill, ' ') + prefix + body;
}

std::string formatInteger(const Conversion& c, std::uint32_t word) {
  std::string prefix;
  std::string body;
  const char letter = c.letter;
  if (letter == 'd' || letter == 'i') {
    const auto value = static_cast<std::int32_t>(word);
    // Negated as unsigned, since -2147483648 has no positive counterpart in 32 bits; its magnitude
    // comes out as 2147483648.
    const std::uint32_t magnitude = value < 0 ? 0u - word : word;
    body = digits(magnitude, 10, false);
    if (value < 0) prefix = "-";
    else if (c.plus) prefix = "+";
    else if (c.space) prefix = " ";
  } else {
    const unsigned base = letter == 'o' ? 8 : letter == 'u' ? 10 : 16;
    body = digits(word, base, letter == 'X');
    if (c.alternate && word != 0 && base == 16) prefix = letter == 'X' ? "0X" : "0x";
    if (c.alternate && base == 8 && body[0] != '0') body.insert(body.begin(), '0');
  }
  if (c.precision) {
    // Precision 0 prints the value 0 as no digits at all.
    if (*c.precision == 0 && word == 0) body.clear();
    if (body.size() < *c.precision) body.insert(0, *c.precision - body.size(), '0');
  }
  // A given precision turns the zero flag off: "%08.3d" of 5 becomes "005" behind five spaces.
  return padded(c, prefix, body, !c.precision);
}

}  // namespace

std::string readGuestText(Core& core, std::uint32_t address, std::size_t maxChars) {
  std::string text(maxChars + 1, '\0');
  text.resize(core.readCString(address, text.data(), text.size()));
  return text;
}

LibcLeaf libcLeaf(std::uint32_t function) {
  switch (function) {
    case 0x10:
    case 0x11: return leafAtoi;
    case 0x15: return leafStrcat;
    case 0x17: return leafStrcmp;
    case 0x18: return leafStrncmp;
    case 0x19: return leafStrcpy;
    case 0x1A: return leafMemcmp;
    case 0x1B: return leafStrlen;
    case 0x25: return leafToupper;
    case 0x27:
    case 0x2C: return leafMemmove;
    case 0x28: return leafBzero;
    case 0x2A: return leafMemcpy;
    case 0x2B: return leafMemset;
    case 0x2F: return leafRand;
    case 0x30: return leafSrand;
    default: return nullptr;
  }
}

void guestCopy(Core& core, std::uint32_t destination, std::uint32_t source, std::uint32_t count, CopyOrder order) {
  // With the destination above the source, a forward copy could overwrite source bytes before
  // reading them. Moving three bytes from 0x100 to 0x101 therefore starts with the last one. The
  // loop condition also makes a count of 0 copy nothing.
  if (order == CopyOrder::OverlapSafe && destination > source) {
    for (std::uint32_t i = count; i-- > 0;) put8(core, destination + i, core.mem_r8(source + i));
  } else {
    for (std::uint32_t i = 0; i < count; ++i) put8(core, destination + i, core.mem_r8(source + i));
  }
}

void saveJmpBuf(Core* core, std::uint32_t buffer) {
  // The order is a layout shared with enterInterruptHandlerContext, which reads ra at 0, sp at 4,
  // fp at 8, s0-s7 from 12 and gp at 44. Reordering one side alone would load the wrong registers.
  static constexpr std::array<unsigned, 12> kSaved = {reg::kRa, reg::kSp, reg::kFp, 16, 17, 18, 19, 20, 21, 22, 23,
                                                      reg::kGp};
  for (std::size_t i = 0; i < kSaved.size(); ++i) {
    core->mem_w32(buffer + 4 * static_cast<std::uint32_t>(i), core->gpr[kSaved[i]], ExecutableWriteSource::mapped_store);
  }
}

void logGuestLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  brisel::debug(kGuestChannel.name(), "{}", brisel::text::printable_console(text));
}

std::string formatGuestPrintf(Core& core, std::uint32_t format, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3,
                              std::uint32_t sp) {
  std::string text;
  std::uint32_t argument = 0;
  auto next = [&]() -> std::uint32_t {
    const std::uint32_t k = argument++;
    // The format took a0, so the first three arguments are in a1 to a3. From the fourth on they
    // are on the stack above the 16 bytes reserved for the register arguments: k = 3 reads sp +
    // 16, k = 4 reads sp + 20.
    if (k < 3) return k == 0 ? a1 : k == 1 ? a2 : a3;
    return core.mem_r32(sp + 4 * k + 4);
  };
  std::uint32_t p = format;
  while (text.size() < kPrintfCapacity) {
    const char byte = static_cast<char>(core.mem_r8(p++));
    if (byte == 0) break;
    if (byte != '%') {
      text.push_back(byte);
      continue;
    }
    std::string conversion = "%";
    bool complete = false;
    // Collects up to a letter from the set below, so an unsupported one is carried along: "%n abc"
    // ends at the 'c', fails to parse and is shown as written. Nothing is stored through its
    // argument.
    while (conversion.size() < kConversionMax) {
      const char c = static_cast<char>(core.mem_r8(p++));
      if (c == 0) break;
      conversion.push_back(c);
      if (std::string_view("diouxXcspfgeEG%").find(c) != std::string_view::npos) {
        complete = true;
        break;
      }
    }
    // The string ended inside a conversion, or the conversion reached its length limit; the text
    // stops before it.
    if (!complete) break;
    const char letter = conversion.back();
    // A percent sign uses no argument, so it has to be settled before next() is called.
    if (letter == '%') {
      text.push_back('%');
      continue;
    }
    // Taken before parsing, so even a conversion that turns out invalid uses up one argument and
    // the later ones stay aligned.
    const std::uint32_t word = next();
    const std::optional<Conversion> parsed = parseConversion(conversion);
    std::string piece;
    if (!parsed) {
      piece = conversion;  // not a conversion we know: shown as written
    } else if (letter == 's') {
      std::string s = readGuestText(core, word, kFieldMax);
      // The precision cut comes after a read of at most 255 characters, and before padding, so the
      // width applies to the shortened text.
      if (parsed->precision && s.size() > *parsed->precision) s.resize(*parsed->precision);
      piece = padded(*parsed, {}, std::move(s), false);
    } else if (letter == 'c') {
      piece = padded(*parsed, {}, std::string(1, static_cast<char>(word & 0xFF)), false);
    } else if (letter == 'p' || letter == 'f' || letter == 'e' || letter == 'E' || letter == 'g' || letter == 'G') {
      // No floating-point value reaches us in a word: the word itself is shown.
      std::string hex = digits(word, 16, false);
      // A word has at most eight hexadecimal digits, so the subtraction cannot go below zero.
      // 0x1F00 is shown as 0x00001f00.
      piece = padded(*parsed, "0x", hex.insert(0, 8 - hex.size(), '0'), false);
    } else {
      piece = formatInteger(*parsed, word);
    }
    // A piece cut at the end of the buffer ends the text.
    const std::size_t room = kPrintfCapacity - text.size();
    text.append(piece, 0, std::min(piece.size(), room));
    if (piece.size() > room) break;
  }
  return text;
}

}  // namespace psx::hle

// --- heap ---

void Hle::heapInit(GuestSpan span) {
  // The table starts as one free block over the whole span. A repeated call does the same, which
  // forgets earlier allocations.
  heapBase = span.address;
  heapSize = span.length;
  heapBlocks[0] = {span.address, span.length, 0};
  heapBlockCount = 1;
  heapReady = 1;
}

std::uint32_t Hle::heapAlloc(std::uint32_t bytes) {
  if (bytes == 0 || heapReady == 0) return 0;
  // Checked before rounding: a size near 2^32 must not wrap to a small block.
  const std::uint64_t rounded = (std::uint64_t{bytes} + 7) & ~std::uint64_t{7};
  // 13 bytes round to 16. 0xFFFFFFFF rounds to 0x100000000, which exceeds a 32-bit heap size, so
  // the narrowing below loses nothing.
  if (rounded <= heapSize) {
    const auto n = static_cast<std::uint32_t>(rounded);
    for (std::int32_t i = 0; i < heapBlockCount; ++i) {
      HeapBlock& block = heapBlocks[static_cast<std::size_t>(i)];
      // First fit: the lowest free block that is large enough wins.
      if (block.used != 0 || block.size < n) continue;
      // When the table is full the block is not split, and the caller gets the larger block whole.
      if (block.size > n && heapBlockCount < static_cast<std::int32_t>(kHeapBlocks)) {
        // The later entries move up one slot, last first because the ranges overlap. Entry i does
        // not move, so block still refers to it.
        std::copy_backward(heapBlocks.begin() + i + 1, heapBlocks.begin() + heapBlockCount,
                           heapBlocks.begin() + heapBlockCount + 1);
        // The remainder follows directly in address and in the table, which heapFree relies on to
        // join neighbours. Taking 16 bytes from a block of 0x1000 leaves 0xFF0 at address + 0x10.
        heapBlocks[static_cast<std::size_t>(i) + 1] = {block.address + n, block.size - n, 0};
        block.size = n;
        heapBlockCount += 1;
      }
      block.used = 1;
      return block.address;
    }
  }
  heapRefusals += 1;
  // True for refusals 1, 2, 4, 8 and so on, so a guest that keeps retrying does not flood the log.
  if ((heapRefusals & (heapRefusals - 1)) == 0) {
    brisel::warn(kLibcChannel.name(),
                 "malloc({}) REFUSED — heap base=0x{:08X} size=0x{:X} ({} block(s)); refusal #{}. A size of 0 here "
                 "means InitHeap was called with a wrong a1.",
                 rounded, heapBase, heapSize, heapBlockCount, heapRefusals);
  }
  return 0;
}

void Hle::heapFree(std::uint32_t address) {
  if (address == 0) return;
  std::int32_t index = -1;
  for (std::int32_t i = 0; i < heapBlockCount; ++i) {
    const HeapBlock& block = heapBlocks[static_cast<std::size_t>(i)];
    // Just the exact start of a used block matches. An address inside a block, or one already
    // freed, finds nothing and changes nothing.
    if (block.address == address && block.used != 0) {
      index = i;
      break;
    }
  }
  if (index < 0) return;
  heapBlocks[static_cast<std::size_t>(index)].used = 0;
  // Joins free neighbours across the whole table, so no two free blocks are adjacent afterwards.
  for (std::int32_t i = 0; i + 1 < heapBlockCount;) {
    HeapBlock& block = heapBlocks[static_cast<std::size_t>(i)];
    HeapBlock& following = heapBlocks[static_cast<std::size_t>(i) + 1];
    if (block.used == 0 && following.used == 0) {
      block.size += following.size;
      // Closes the gap left by the absorbed entry. i stays put after a join, so three free blocks
      // in a row become one: the first takes the second, then the third.
      std::copy(heapBlocks.begin() + i + 2, heapBlocks.begin() + heapBlockCount, heapBlocks.begin() + i + 1);
      heapBlockCount -= 1;
    } else {
      ++i;
    }
  }
}

// Gives the size the block holds, not the size requested: 16 after a request for 13, or more if
// the block could not be split. Free or unknown addresses give 0.
std::uint32_t Hle::heapBlockSize(std::uint32_t address) const {
  for (std::int32_t i = 0; i < heapBlockCount; ++i) {
    const HeapBlock& block = heapBlocks[static_cast<std::size_t>(i)];
    if (block.address == address && block.used != 0) return block.size;
  }
  return 0;
}

#pragma once
// Strict parsers for numbers, pairs and lists in knob values and debug commands: exactly one
// notation, nothing around it (no white space, no plus sign, no trailing text). Every flaw gives
// an empty optional; the caller decides whether that is an error.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace psx::config {

// Base rule: base 0 or 16 takes a "0x"/"0X" prefix (on texts longer than two characters);
// base 0 reads a leading "0" as octal, else decimal; any other base is used as given.
std::optional<uint64_t> parseUnsigned64(std::string_view text, int base);
std::optional<uint32_t> parseUnsigned(std::string_view text, int base);
// An optional "-" and then the base rule; -2^63 is accepted.
std::optional<int64_t> parseSigned(std::string_view text, int base);
// Decimal only, optional "-", 32-bit range.
std::optional<int32_t> parseInt(std::string_view text);
// A finite float in the "C" locale, the whole text consumed, no leading white space.
std::optional<float> parseFloat(std::string_view text);

struct PairFormat {
  char separator;
  int base;
};
// Two parseUnsigned values around the first separator.
std::optional<std::pair<uint32_t, uint32_t>> parsePair(std::string_view text, PairFormat format);

// The maximal non-empty runs of characters that are not separators, as views into the text.
std::vector<std::string_view> splitList(std::string_view text, std::string_view separators);
// splitList at comma, blank and tab, then parseUnsigned on each piece; one bad piece gives none.
std::optional<std::vector<uint32_t>> parseUnsignedList(std::string_view text, int base);

}  // namespace psx::config

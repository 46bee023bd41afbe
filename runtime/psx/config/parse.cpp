/*
 * Turns text into numbers, pairs and lists, giving nothing back on a flaw instead of a partial
 * value. The integer parsers all end in readDigits, which picks the base and insists that the
 * whole text is digits; its callers add a sign or narrow the range on top of the 64-bit result.
 * Pairs and lists are cut into pieces first, and the pieces go through parseUnsigned. Floats take
 * a separate path through a string stream.
 */
#include "runtime/psx/config/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

namespace psx::config {
namespace {

// Applies the base rule: returns the digits to read and the base to read them in.
std::pair<std::string_view, int> applyBaseRule(std::string_view text, int base) {
  // A bare "0x" has nothing after the prefix, so it is left whole and then fails at the 'x'.
  if ((base == 0 || base == 16) && text.size() > 2 && text[0] == '0' &&
      (text[1] == 'x' || text[1] == 'X')) {
    return {text.substr(2), 16};
  }
  // In base 0, "010" is octal and gives 8, "08" is refused, and a lone "0" is decimal.
  if (base == 0) return {text, text.size() >= 2 && text[0] == '0' ? 8 : 10};
  return {text, base};
}

// Digits only, all consumed, fitting 64 bits.
std::optional<uint64_t> readDigits(std::string_view text, int base) {
  auto [digits, used] = applyBaseRule(text, base);
  if (digits.empty() || used < 2 || used > 36) return std::nullopt;
  // from_chars would take a leading '-' for signed types only; unsigned refuses it, but be
  // explicit that nothing but digits passes.
  if (digits.front() == '-' || digits.front() == '+') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, used);
  // from_chars stops at the first foreign character without an error, so "12x" is caught only by
  // the end check; a value past 64 bits shows up in ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> parseUnsigned64(std::string_view text, int base) {
  return readDigits(text, base);
}

std::optional<uint32_t> parseUnsigned(std::string_view text, int base) {
  std::optional<uint64_t> value = readDigits(text, base);
  if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<int64_t> parseSigned(std::string_view text, int base) {
  const bool negative = !text.empty() && text.front() == '-';
  // Only one minus is removed: in "--5" the second reaches readDigits and is refused, as is the
  // empty rest of "-".
  if (negative) text.remove_prefix(1);
  std::optional<uint64_t> magnitude = readDigits(text, base);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    // Negating as unsigned wraps modulo 2^64, so the magnitude 2^63 becomes the smallest int64_t
    // without a signed overflow.
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<int32_t> parseInt(std::string_view text) {
  std::optional<int64_t> value = parseSigned(text, 10);
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

std::optional<float> parseFloat(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::istringstream in{std::string(text)};
  // A new stream takes the global locale, which may expect a decimal comma.
  in.imbue(std::locale::classic());
  in.unsetf(std::ios::skipws);
  float value = 0;
  in >> value;
  if (in.fail() || !std::isfinite(value)) return std::nullopt;
  // The whole text must be consumed.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return value;
}

std::optional<std::pair<uint32_t, uint32_t>> parsePair(std::string_view text, PairFormat format) {
  const size_t at = text.find(format.separator);
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<uint32_t> first = parseUnsigned(text.substr(0, at), format.base);
  // Everything after the first separator must be one number: with ':' the text "1:2:3" fails on
  // "2:3".
  std::optional<uint32_t> second = parseUnsigned(text.substr(at + 1), format.base);
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

std::vector<std::string_view> splitList(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(separators, at);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    at = end;
  }
  return pieces;
}

std::optional<std::vector<uint32_t>> parseUnsignedList(std::string_view text, int base) {
  // A text that is empty or holds only separators gives an empty list, not a missing one.
  std::vector<uint32_t> values;
  for (std::string_view piece : splitList(text, std::string_view(",\x20\t", 3))) {
    std::optional<uint32_t> value = parseUnsigned(piece, base);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

}  // namespace psx::config

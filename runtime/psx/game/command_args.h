#pragma once
// One developer command line split into words once, and the typed questions verb handlers ask of
// it. A blank is a space, a tab, a line feed or a carriage return; every other byte belongs to a
// word, and there is no quoting. Words and rests are views into the caller's line, which must
// outlive the CommandArgs.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/psx/config/parse.h"
#include "runtime/psx/input/pad_bindings.h"

namespace psx::debug {

class CommandArgs {
 public:
  explicit CommandArgs(std::string_view text) : line(text) {
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && isBlank(line[at])) ++at;
      const std::size_t begin = at;
      while (at < line.size() && !isBlank(line[at])) ++at;
      if (at > begin) words.push_back(line.substr(begin, at - begin));
    }
  }

  static constexpr bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::size_t count() const { return words.size(); }
  std::string_view word(std::size_t i) const { return i < words.size() ? words[i] : std::string_view{}; }
  // The line from word i to its end, trailing blanks removed, inner blanks kept.
  std::string_view rest(std::size_t i) const {
    if (i >= words.size()) return {};
    std::string_view tail = line.substr(static_cast<std::size_t>(words[i].data() - line.data()));
    while (!tail.empty() && isBlank(tail.back())) tail.remove_suffix(1);
    return tail;
  }
  std::optional<std::uint32_t> hex(std::size_t i) const { return psx::config::parseUnsigned(word(i), 16); }
  std::optional<std::uint32_t> number(std::size_t i) const { return psx::config::parseUnsigned(word(i), 10); }
  std::optional<std::int32_t> integer(std::size_t i) const { return psx::config::parseInt(word(i)); }
  std::optional<float> decimal(std::size_t i) const { return psx::config::parseFloat(word(i)); }

  std::string_view line;
  std::vector<std::string_view> words;
};

// A button name's pad mask, else the word read as a hexadecimal mask, else 0.
inline std::uint32_t padButtonBit(std::string_view word) {
  if (const std::uint16_t named = psx::input::buttonNamed(word); named != 0) return named;
  return psx::config::parseUnsigned(word, 16).value_or(0);
}

}  // namespace psx::debug

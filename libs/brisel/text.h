#pragma once

// Small text conversions shared by the library and the runtime, so trimming, real-number
// parsing, JSON quoting and hexadecimal forms behave the same everywhere.

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::text {

inline constexpr std::string_view kHex = "0123456789abcdef";

// Drops leading and trailing "C"-locale white space (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view text);

// Parses a real number independent of the process locale. A leading '+' or white space is
// refused; trailing characters are left for the caller (the result points at them). On failure
// the output is untouched and the result is {first, invalid_argument}.
std::from_chars_result from_chars_real(const char* first, const char* last, double& out);
std::from_chars_result from_chars_real(const char* first, const char* last, float& out);

// The bytes as a JSON string literal, quotes included; bytes >= 0x7F pass through unchanged.
std::string json_quote(std::string_view bytes);

// Bytes from a file, a guest or a peer, made safe to put in a log line: printable ASCII stays
// and every other byte becomes \xNN (two lower-case digits), so no control sequence reaches a
// terminal.
std::string printable(std::string_view bytes);

// The same for a guest's console output, which keeps its line feeds and tabs.
std::string printable_console(std::string_view bytes);

// Two lower-case hexadecimal characters per byte, high nibble first.
std::string hex(std::span<const unsigned char> bytes);

// Percent-encoding: letters, digits and "-._~" stay, everything else becomes %XX (upper case).
std::string url_encode(std::string_view bytes);

// Decodes an even number of hexadecimal digits (either case); none for anything else.
std::optional<std::vector<unsigned char>> from_hex(std::string_view text);

// "1 file", "2 files".
std::string counted(std::uint64_t count, std::string_view singular, std::string_view plural);
std::string counted(std::uint64_t count, std::string_view singular);

}  // namespace brisel::text

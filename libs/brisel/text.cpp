/*
 * Converts between bytes, numbers and their text forms, keeping no state between calls. Characters
 * are classified by comparing them with literals and numbers are read through a stream set to the
 * classic locale, so the process locale changes no result. The encoders work byte by byte and know
 * nothing of multi-byte characters; they split a byte into two nibbles that index a digit table.
 * The two printable forms share one escaping routine and differ only in whether line feeds and
 * tabs survive.
 */
#include "brisel/text.h"

#include <istream>
#include <locale>
#include <streambuf>
#include <system_error>

namespace brisel::text {
namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_c_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The −1 for a non-digit is what from_hex tests before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads straight from the caller's range, so parsing copies nothing and the consumed length is
// the get pointer's distance from the start.
class RangeBuffer final : public std::streambuf {
 public:
  // The cast only satisfies setg's signature: no put area is set, so nothing is written to the
  // caller's characters. With no underflow override, reading ends at last.
  RangeBuffer(const char* first, const char* last) {
    char* begin = const_cast<char*>(first);
    setg(begin, begin, const_cast<char*>(last));
  }
  const char* position() const { return gptr(); }
};

template <typename Real>
std::from_chars_result parse_real(const char* first, const char* last, Real& out) {
  // The stream would skip leading white space and accept a plus sign by itself, so both are
  // refused first. The empty range is tested before first is read.
  if (first == last || *first == '+' || is_c_space(*first)) {
    return {first, std::errc::invalid_argument};
  }
  RangeBuffer buffer(first, last);
  std::istream stream(&buffer);
  stream.imbue(std::locale::classic());
  // A failed extraction still stores a value, such as the largest double for "1e999", so it goes
  // to a local and out changes only on success.
  Real value{};
  stream >> value;
  if (stream.fail()) return {first, std::errc::invalid_argument};
  out = value;
  // Reaching the end of the range sets only the end-of-file bit, which fail() ignores. For "2.5;7"
  // the position is three characters past first.
  return {buffer.position(), std::errc{}};
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_c_space(text[begin])) ++begin;
  // Stopping at begin leaves an empty view for text that is all white space. The result points
  // into the caller's characters and lives no longer than they do.
  std::size_t end = text.size();
  while (end > begin && is_c_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::from_chars_result from_chars_real(const char* first, const char* last, double& out) {
  return parse_real(first, last, out);
}

std::from_chars_result from_chars_real(const char* first, const char* last, float& out) {
  return parse_real(first, last, out);
}

namespace {

std::string escape_unprintable(std::string_view bytes, bool keep_layout) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // A plain char may be negative, and shifting it would give a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    // Escape (0x1B) becomes \x1b, and a carriage return is escaped even when the layout is kept. A
    // backslash passes unchanged, so the output cannot be decoded back unambiguously.
    if ((byte >= 0x20 && byte < 0x7F) || (keep_layout && (c == '\n' || c == '\t'))) {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

}  // namespace

std::string printable(std::string_view bytes) { return escape_unprintable(bytes, false); }

std::string printable_console(std::string_view bytes) { return escape_unprintable(bytes, true); }

std::string json_quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  for (const char c : bytes) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 15]);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string hex(std::span<const unsigned char> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::string url_encode(std::string_view bytes) {
  static constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Everything else is encoded, the slash included, so this suits one component of a URL and not
    // a whole one. A space becomes %20, and a two-byte UTF-8 character becomes two escapes.
    if (is_c_alnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[byte >> 4]);
      out.push_back(kUpperHex[byte & 15]);
    }
  }
  return out;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view text) {
  // Empty text has an even length and decodes to an empty vector, not to none.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "7f" this is 7 << 4 | 15, which is 127.
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return out;
}

std::string counted(std::uint64_t count, std::string_view singular, std::string_view plural) {
  std::string out = std::to_string(count);
  out.push_back(' ');
  // Zero takes the plural, as in "0 files".
  out += count == 1 ? singular : plural;
  return out;
}

// Only appends an s; a word such as "entry" needs the form that takes its plural.
std::string counted(std::uint64_t count, std::string_view singular) {
  std::string plural(singular);
  plural.push_back('s');
  return counted(count, singular, plural);
}

}  // namespace brisel::text

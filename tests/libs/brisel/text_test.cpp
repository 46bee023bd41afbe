/*
 * Pins the exact bytes that the text helpers return for trimming, number parsing, JSON quoting,
 * terminal escaping, hex, URL encoding and counted nouns. The tests call the helpers directly on
 * literal input and share no state, except that one swaps the process-wide locale and puts it back
 * before it checks anything. Input with an embedded NUL is passed as a string_view with an
 * explicit length, since a plain literal would end at the NUL.
 */
#include "brisel/text.h"

#include <gtest/gtest.h>

#include <locale>
#include <string>

namespace {

using brisel::text::from_chars_real;

TEST(TextTrim, DropsOnlyOuterCLocaleWhiteSpace) {
  EXPECT_EQ(brisel::text::trim(" \t\r\n\v\fa b\t "), "a b");
  EXPECT_EQ(brisel::text::trim(" \t \t"), "");
  EXPECT_EQ(brisel::text::trim(""), "");
  EXPECT_EQ(brisel::text::trim("\xA0x"), "\xA0x");  // not white space in the "C" locale
}

TEST(TextReal, ParsesPrefixAndPointsPastIt) {
  const std::string input = "1.5x";
  double value = 0;
  const auto result = from_chars_real(input.data(), input.data() + input.size(), value);
  EXPECT_EQ(result.ec, std::errc{});
  // The three characters of 1.5 are consumed, so ptr rests on the x and a caller can go on parsing
  // there.
  EXPECT_EQ(result.ptr, input.data() + 3);
  EXPECT_EQ(value, 1.5);

  const std::string whole = "-2.25e1";
  float single = 0;
  const auto all = from_chars_real(whole.data(), whole.data() + whole.size(), single);
  EXPECT_EQ(all.ec, std::errc{});
  EXPECT_EQ(all.ptr, whole.data() + whole.size());
  EXPECT_EQ(single, -22.5f);
}

TEST(TextReal, RefusesWithoutTouchingOutput) {
  // Unlike std::from_chars, the out-of-range 1e999 also gives invalid_argument, and ptr returns to
  // the start. A caller can preset a default and keep it on failure.
  for (const std::string input : {"", "+1", " 1", "\t1", "x1", "1e999", "."}) {
    double value = 42;
    const auto result = from_chars_real(input.data(), input.data() + input.size(), value);
    EXPECT_EQ(result.ec, std::errc::invalid_argument) << input;
    EXPECT_EQ(result.ptr, input.data()) << input;
    EXPECT_EQ(value, 42) << input;
  }
  // 1e60 fits a double but exceeds the float maximum of about 3.4e38, so the range is judged by
  // the output type.
  const std::string too_big_for_float = "1e60";
  float single = 7;
  EXPECT_EQ(from_chars_real(too_big_for_float.data(),
                            too_big_for_float.data() + too_big_for_float.size(), single)
                .ec,
            std::errc::invalid_argument);
  EXPECT_EQ(single, 7);
}

struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(TextReal, IgnoresTheProcessLocale) {
  // The locale owns the facet and deletes it. Under this global locale a newly made stream would
  // read 1.5 as 1 and stop at the point.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  const std::string input = "1.5";
  double value = 0;
  const auto result = from_chars_real(input.data(), input.data() + input.size(), value);
  std::locale::global(previous);
  EXPECT_EQ(result.ec, std::errc{});
  EXPECT_EQ(value, 1.5);
}

TEST(TextJson, QuotesEscapesAndPassesHighBytes) {
  EXPECT_EQ(brisel::text::json_quote(std::string_view("a\n\"\x01", 4)), "\"a\\n\\\"\\u0001\"");
  EXPECT_EQ(brisel::text::json_quote("\b\t\f\r\\"), "\"\\b\\t\\f\\r\\\\\"");
  EXPECT_EQ(brisel::text::json_quote(std::string_view("\x1f\x7f\xff", 3)), "\"\\u001f\x7f\xff\"");
  EXPECT_EQ(brisel::text::json_quote(std::string_view("\0", 1)), "\"\\u0000\"");
}

TEST(TextPrintable, EscapesEveryByteATerminalCouldActOn) {
  using brisel::text::printable;
  using brisel::text::printable_console;
  struct Case {
    std::string_view bytes, line, console;
  };
  // The two forms differ only for line feed and tab, which the console form keeps. A carriage
  // return is escaped in both, and a backslash is not doubled.
  const Case cases[] = {
      {"TRACK:1 TYPE:MODE2_RAW", "TRACK:1 TYPE:MODE2_RAW", "TRACK:1 TYPE:MODE2_RAW"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\\x1b]0;owned\\x07"},
      {"a\r\nb\tc\n", "a\\x0d\\x0ab\\x09c\\x0a", "a\\x0d\nb\tc\n"},
      {std::string_view("\0\x7f\x80\xff", 4), "\\x00\\x7f\\x80\\xff", "\\x00\\x7f\\x80\\xff"},
      {"cdrom:\\GAME.EXE;1", "cdrom:\\GAME.EXE;1", "cdrom:\\GAME.EXE;1"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.bytes), c.line);
    EXPECT_EQ(printable_console(c.bytes), c.console);
    for (const char ch : printable(c.bytes)) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F);
  }
}

TEST(TextHex, EncodesAndDecodes) {
  const unsigned char bytes[] = {0x00, 0x0a, 0xf0, 0xff};
  EXPECT_EQ(brisel::text::hex(bytes), "000af0ff");
  EXPECT_EQ(brisel::text::hex({}), "");

  EXPECT_EQ(brisel::text::from_hex("0A"), std::vector<unsigned char>{10});
  EXPECT_EQ(brisel::text::from_hex("0a"), std::vector<unsigned char>{10});
  EXPECT_EQ(brisel::text::from_hex("000af0FF"), (std::vector<unsigned char>{0, 10, 0xf0, 0xff}));
  EXPECT_EQ(brisel::text::from_hex(""), std::vector<unsigned char>{});
  // An odd length, a non-hex digit or a leading space refuses the whole input, whereas the empty
  // string decodes successfully to no bytes.
  EXPECT_FALSE(brisel::text::from_hex("abc"));
  EXPECT_FALSE(brisel::text::from_hex("0g"));
  EXPECT_FALSE(brisel::text::from_hex(" 0"));
}

TEST(TextUrl, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(brisel::text::url_encode(std::string_view("a Z9-._~/\xff", 10)), "a%20Z9-._~%2F%FF");
}

TEST(TextCounted, ChoosesTheWordByCount) {
  EXPECT_EQ(brisel::text::counted(1, "file"), "1 file");
  EXPECT_EQ(brisel::text::counted(0, "file"), "0 files");
  EXPECT_EQ(brisel::text::counted(2, "file"), "2 files");
  EXPECT_EQ(brisel::text::counted(3, "entry", "entries"), "3 entries");
  EXPECT_EQ(brisel::text::counted(1, "entry", "entries"), "1 entry");
}

}  // namespace

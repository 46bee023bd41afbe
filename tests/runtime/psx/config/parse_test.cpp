/*
 * Pins parsers that accept a text only when the whole of it is a number in range, and otherwise
 * return nullopt: blanks are not trimmed, a plus sign is refused and overflow does not wrap. Base
 * 0 takes the base from the prefix, 0x for hex and a leading 0 for octal. The list parser splits
 * first and then parses each piece, so one bad piece fails the whole list.
 */
#include "runtime/psx/config/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using psx::config::parseFloat;
using psx::config::parseInt;
using psx::config::parsePair;
using psx::config::parseSigned;
using psx::config::parseUnsigned;
using psx::config::parseUnsigned64;
using psx::config::parseUnsignedList;
using psx::config::splitList;

TEST(StrictParsers, UnsignedFollowsTheBaseRule) {
  struct Case {
    std::string text;
    int base;
    std::optional<uint32_t> expected;
  };
  // With base 0, "017" is 1*8+7 = 15, and "08" fails because 8 is no octal digit. Base 16 allows
  // an optional 0x, while bases 8 and 10 refuse the x. A sign after the prefix is refused as well.
  const Case cases[] = {
      {"0x1F", 0, 31},   {"017", 0, 15},    {"0", 0, 0},          {"10", 0, 10},
      {"4294967295", 0, 0xFFFFFFFFu},       {"08", 0, std::nullopt},
      {"0x", 0, std::nullopt},              {"", 0, std::nullopt},
      {"-1", 0, std::nullopt},              {"+1", 0, std::nullopt},
      {" 1", 0, std::nullopt},              {"1 ", 0, std::nullopt},
      {"4294967296", 0, std::nullopt},      {"1f", 16, 31},
      {"0x1f", 16, 31},  {"0X1F", 16, 31},  {"0x1f", 10, std::nullopt},
      {"0x-1", 16, std::nullopt},           {"0x+1", 0, std::nullopt},
      {"11", 2, 3},      {"012", 10, 12},   {"0x10", 8, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseUnsigned(c.text, c.base), c.expected) << "'" << c.text << "' base " << c.base;
  }
  EXPECT_EQ(parseUnsigned64("0xFFFFFFFFFFFFFFFF", 0), UINT64_MAX);
  EXPECT_EQ(parseUnsigned64("18446744073709551616", 0), std::nullopt);
}

TEST(StrictParsers, SignedAndInt) {
  EXPECT_EQ(parseSigned("-0x10", 0), -16);
  // The magnitude 9223372036854775808 fits only with a minus sign, so the range check depends on
  // the sign.
  EXPECT_EQ(parseSigned("-9223372036854775808", 0), INT64_MIN);
  EXPECT_EQ(parseSigned("9223372036854775807", 0), INT64_MAX);
  EXPECT_EQ(parseSigned("9223372036854775808", 0), std::nullopt);
  EXPECT_EQ(parseSigned("-", 0), std::nullopt);
  EXPECT_EQ(parseSigned("--1", 0), std::nullopt);
  // The sign comes off before the base is chosen: 010 is octal 8, giving -8.
  EXPECT_EQ(parseSigned("-010", 0), -8);

  EXPECT_EQ(parseInt("-2147483648"), INT32_MIN);
  EXPECT_EQ(parseInt("007"), 7);
  EXPECT_EQ(parseInt("2147483648"), std::nullopt);
  EXPECT_EQ(parseInt("+5"), std::nullopt);
  EXPECT_EQ(parseInt("12x"), std::nullopt);
  EXPECT_EQ(parseInt("0x10"), std::nullopt);
}

TEST(StrictParsers, Float) {
  EXPECT_EQ(parseFloat("1.5"), 1.5f);
  EXPECT_EQ(parseFloat("1e3"), 1000.0f);
  EXPECT_EQ(parseFloat("-0.25"), -0.25f);
  // 1e40 is well formed but beyond the largest float, about 3.4e38.
  for (const char* bad : {"1.5 ", " 1.5", "", "1e40", "1,5", "abc", "1.5x"}) {
    EXPECT_EQ(parseFloat(bad), std::nullopt) << "'" << bad << "'";
  }
}

TEST(StrictParsers, PairsAndLists) {
  using Pair = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(parsePair("320x240", {'x', 10}), Pair(320, 240));
  EXPECT_EQ(parsePair("320x", {'x', 10}), std::nullopt);
  EXPECT_EQ(parsePair("320", {'x', 10}), std::nullopt);
  EXPECT_EQ(parsePair("1x2x3", {'x', 10}), std::nullopt);
  EXPECT_EQ(parsePair("0x1000,2000", {',', 16}), Pair(0x1000, 0x2000));

  // Each character of the second argument is a separator, and runs of them yield no empty pieces.
  auto pieces = splitList(",,a, b,,c,", ", ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_EQ(pieces[2], "c");
  EXPECT_TRUE(splitList("", ",").empty());
  EXPECT_TRUE(splitList(",,,", ",").empty());
  ASSERT_EQ(splitList("a,b", "").size(), 1u);
  EXPECT_EQ(splitList("a,b", "")[0], "a,b");

  // An empty list is a success with no values, distinct from the nullopt of a bad piece.
  EXPECT_EQ(parseUnsignedList("", 16), std::vector<uint32_t>{});
  EXPECT_EQ(parseUnsignedList("10, 20", 16), (std::vector<uint32_t>{16, 32}));
  // Base 0 is applied piece by piece, so decimal and hex can mix.
  EXPECT_EQ(parseUnsignedList("10,\t0x20 30", 0), (std::vector<uint32_t>{10, 32, 30}));
  EXPECT_EQ(parseUnsignedList("10, zz", 16), std::nullopt);
}

}  // namespace

/*
 * Checks how a selector string, three sampling counts and a report path become one config.
 * Selectors split on commas, spaces and tabs, and a leading 0x marks an address. The config holds
 * a single optional refusal text, so the cases also fix which problem wins when several apply and
 * what the other fields hold afterwards.
 */
#include "runtime/psx/config/override_differential_config.h"

#include <gtest/gtest.h>

namespace {

using psx::cpu::overrideDifferentialConfigFrom;

TEST(DifferentialConfig, SelectorsByNameAndAddress) {
  auto config = overrideDifferentialConfigFrom("drawSprite, 0x80012abc\tmixVoices", 16, 64, 8192,
                                               "scratch/override_differential.json");
  ASSERT_EQ(config.selectors.size(), 3u);
  EXPECT_FALSE(config.selectors[0].isAddress);
  EXPECT_EQ(config.selectors[0].text, "drawSprite");
  EXPECT_TRUE(config.selectors[1].isAddress);
  EXPECT_EQ(config.selectors[1].address, 0x80012ABCu);
  // The text keeps the spelling that was given, while the address is compared as a number.
  EXPECT_EQ(config.selectors[1].text, "0x80012abc");
  EXPECT_EQ(config.selectors[2].text, "mixVoices");
  EXPECT_EQ(config.refusal, std::nullopt);

  config = overrideDifferentialConfigFrom("", 16, 64, 8192, "r.json");
  EXPECT_TRUE(config.selectors.empty());
  EXPECT_EQ(config.refusal, std::nullopt);
  EXPECT_EQ(config.reportPath, "r.json");
}

TEST(DifferentialConfig, Refusals) {
  struct Case {
    std::string selectors;
    int64_t first, every, dead;
    std::string report;
    std::optional<std::string> refusal;
  };
  // The sampling check looks at both counts together: first=0 is accepted with every=10 and
  // refused only when every is 0 too. 4294967296 is 2^32, one more than a 32-bit count can hold.
  const Case cases[] = {
      {"0x", 16, 64, 8192, "r", "selector '0x' starts with 0x but is not a 32-bit hex address"},
      {"a 0x123456789", 16, 64, 8192, "r",
       "selector '0x123456789' starts with 0x but is not a 32-bit hex address"},
      {"a", 0, 0, 8192, "r",
       "first=0 and every=0 samples nothing, so every requested override would report zero samples"},
      {"a", 0, 10, 8192, "r", std::nullopt},
      {"", 16, -1, 8192, "r",
       "sampling counts must be non-negative 32-bit values; got first=16 every=-1 dead-stack=8192"},
      {"", 4294967296, 64, 8192, "r",
       "sampling counts must be non-negative 32-bit values; got first=4294967296 every=64 dead-stack=8192"},
      {"a", 16, 64, 8192, "", "the report path is empty"},
      // A later refusal replaces an earlier one; zero samples never replaces one.
      {"0xZZ", 0, 0, 8192, "r", "selector '0xZZ' starts with 0x but is not a 32-bit hex address"},
      {"0xZZ", 16, 64, 8192, "", "the report path is empty"},
  };
  for (const Case& c : cases) {
    const auto config = overrideDifferentialConfigFrom(c.selectors, c.first, c.every, c.dead, c.report);
    EXPECT_EQ(config.refusal, c.refusal) << c.selectors << " " << c.first << " " << c.every;
  }
  // The malformed selector stays in the list as a non-address, and every=-1 refuses the counts as
  // a group: the valid 5 and 7 are not taken either.
  const auto bad = overrideDifferentialConfigFrom("0x", 5, -1, 7, "r");
  EXPECT_EQ(bad.selectors.size(), 1u);
  EXPECT_FALSE(bad.selectors[0].isAddress);
  EXPECT_EQ(bad.firstCalls, 16u);  // counts keep their defaults when refused
  EXPECT_EQ(bad.everyKth, 64u);
  EXPECT_EQ(bad.deadStackBytes, 8192u);
  const auto taken = overrideDifferentialConfigFrom("", 0, 10, 4096, "r");
  EXPECT_EQ(taken.firstCalls, 0u);
  EXPECT_EQ(taken.everyKth, 10u);
  EXPECT_EQ(taken.deadStackBytes, 4096u);
  // A refused empty path is still stored as given, with no default put in its place.
  EXPECT_EQ(overrideDifferentialConfigFrom("a", 1, 1, 1, "").reportPath, "");
}

}  // namespace

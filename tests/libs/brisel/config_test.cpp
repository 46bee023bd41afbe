/*
 * Checks how environment variables are read as flags, numbers and text, and how the name prefix
 * and the logger's variable names are applied. Lookups remember the first value they see, so a
 * test that changes a variable must reset the cache before it can expect the new value. The prefix
 * and the logger names are shared state too, but the fixture resets only the cache, so tests that
 * change them put them back themselves.
 */
#include "brisel/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "support/scoped_env.h"

namespace {

using kestrun::test::ScopedEnv;

constexpr const char* kVar = "BRISEL_TEST_LOOKUP";

class EnvLookups : public ::testing::Test {
 protected:
  void SetUp() override { brisel::config::reset_cache(); }
  void TearDown() override { brisel::config::reset_cache(); }
};

// Only 0, no, off and false, in any case, read as false. The match is exact, without trimming, so
// " 0" and "00" are true, and so is a variable that is set but empty.
TEST_F(EnvLookups, FlagReadsSwitchWords) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", true},     {"0", false},   {"no", false},  {"off", false},
      {"false", false},      {"NO", false},  {"Off", false}, {"FALSE", false}, {"00", true},
      {" 0", true},          {"0 ", true},   {"yes", true},  {"2", true},    {"nope", true},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    // Without this, each case would see the value cached by the one before.
    brisel::config::reset_cache();
    EXPECT_EQ(brisel::config::flag(kVar), c.expected) << "value '" << c.value.value_or("<unset>") << "'";
  }
}

// The prefix picks the base, so 010 is octal 8. Trailing text is ignored, as 12abc gives 12, and
// the fallback is used only when no number can be read.
TEST_F(EnvLookups, NumberFollowsStrtolBaseZeroWithFallback) {
  struct Case {
    std::optional<std::string> value;
    long expected;
  };
  const Case cases[] = {
      {"0x10", 16}, {"010", 8}, {"-5", -5}, {" 7", 7}, {"12abc", 12},
      {"abc", -99}, {"", -99},  {std::nullopt, -99},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    brisel::config::reset_cache();
    EXPECT_EQ(brisel::config::number(kVar, -99), c.expected)
        << "value '" << c.value.value_or("<unset>") << "'";
  }
}

TEST_F(EnvLookups, PresentTellsUnsetFromEmpty) {
  {
    ScopedEnv env(kVar, std::nullopt);
    brisel::config::reset_cache();
    EXPECT_EQ(brisel::config::text(kVar), "");
    EXPECT_FALSE(brisel::config::present(kVar));
  }
  {
    ScopedEnv env(kVar, "");
    brisel::config::reset_cache();
    EXPECT_EQ(brisel::config::text(kVar), "");
    EXPECT_TRUE(brisel::config::present(kVar));
  }
}

// Neither changing nor removing the variable shows until the reset.
TEST_F(EnvLookups, FirstValueIsKeptUntilCacheReset) {
  ScopedEnv env(kVar, "first");
  EXPECT_EQ(brisel::config::text(kVar), "first");
  setenv(kVar, "second", 1);
  EXPECT_EQ(brisel::config::text(kVar), "first");
  EXPECT_TRUE(brisel::config::present(kVar));
  unsetenv(kVar);
  EXPECT_EQ(brisel::config::text(kVar), "first");
  brisel::config::reset_cache();
  EXPECT_EQ(brisel::config::text(kVar), "");
  EXPECT_FALSE(brisel::config::present(kVar));
}

TEST_F(EnvLookups, ActiveListsSortedEntriesUnderThePrefix) {
  // B is set before A, so the order found below cannot come from the order of setting.
  ScopedEnv b("KESTRUN_ZZ_TEST_B", "2");
  ScopedEnv a("KESTRUN_ZZ_TEST_A", "1");
  ScopedEnv other("BRISEL_ZZ_OTHER", "3");

  std::vector<std::string> all = brisel::config::active();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_NE(std::find(all.begin(), all.end(), "BRISEL_ZZ_OTHER=3"), all.end());

  brisel::config::set_prefix("KESTRUN_");
  std::vector<std::string> ours = brisel::config::active();
  brisel::config::set_prefix("");
  EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end()));
  for (const std::string& entry : ours) EXPECT_TRUE(entry.starts_with("KESTRUN_")) << entry;
  auto a_at = std::find(ours.begin(), ours.end(), "KESTRUN_ZZ_TEST_A=1");
  auto b_at = std::find(ours.begin(), ours.end(), "KESTRUN_ZZ_TEST_B=2");
  ASSERT_NE(a_at, ours.end());
  // Sorted entries put B directly after A, provided the environment has no name between the two.
  EXPECT_EQ(b_at, a_at + 1);
}

TEST_F(EnvLookups, PrefixIsPutInFrontOfNames) {
  ScopedEnv env("KESTRUN_ZZ_PREFIXED", "yes");
  brisel::config::set_prefix("KESTRUN_");
  EXPECT_EQ(brisel::config::prefix(), "KESTRUN_");
  EXPECT_EQ(brisel::config::text("ZZ_PREFIXED"), "yes");
  brisel::config::set_prefix("");
  // The same short name now means another variable, so the value cached under the prefix must not
  // answer for it.
  EXPECT_EQ(brisel::config::text("ZZ_PREFIXED"), "");
}

TEST_F(EnvLookups, VariableNamesOfTheLogger) {
  EXPECT_EQ(brisel::config::channel_env(), "KESTRUN_DEBUG");
  EXPECT_EQ(brisel::config::log_file_env(), "KESTRUN_LOG_FILE");

  // An empty name selects the built-in default. The names expected on entry are restored at the
  // end for the tests that follow.
  brisel::config::set_channel_env("");
  brisel::config::set_log_file_env("");
  EXPECT_EQ(brisel::config::channel_env(), "BRISEL_DEBUG");
  EXPECT_EQ(brisel::config::log_file_env(), "BRISEL_LOG_FILE");
  {
    ScopedEnv env("BRISEL_DEBUG", "gpu");
    brisel::config::reset_cache();
    EXPECT_EQ(brisel::config::channel_list(), "gpu");
  }
  brisel::config::set_channel_env("KESTRUN_DEBUG");
  brisel::config::set_log_file_env("KESTRUN_LOG_FILE");
}

}  // namespace

// A test program's per-user and temporary folders lie in one folder of its own, and a test program
// it starts (a death test's program run again, which ends with _exit or abort and so removes
// nothing) makes its per-user folder inside that folder and its temporary files in the same
// temporary folder: whatever the started program leaves, its starter removes when it ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(TestHome, AStartedTestProgramKeepsWithinItsStartersFolder) {
  const std::filesystem::path home = variable("XDG_CONFIG_HOME");
  const std::filesystem::path folder = home.parent_path();
  ASSERT_EQ(std::filesystem::path(variable("TMPDIR")), folder / "tmp");
  const std::filesystem::path note = folder / "tmp" / "started";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::ofstream(note) << variable("XDG_CONFIG_HOME") << '\n' << variable("TMPDIR") << '\n';
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream read(note);
  std::string startedHome;
  std::string startedTmp;
  ASSERT_TRUE(std::getline(read, startedHome) && std::getline(read, startedTmp))
      << "the started program said nothing";
  EXPECT_NE(std::filesystem::path(startedHome), home)
      << "a started program has a per-user folder of its own";
  EXPECT_EQ(std::filesystem::path(startedHome).parent_path(), folder);
  EXPECT_TRUE(std::filesystem::is_directory(startedHome));
  EXPECT_EQ(std::filesystem::path(startedTmp), folder / "tmp");
}

}  // namespace

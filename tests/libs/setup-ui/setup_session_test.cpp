// The setup session in temporary directories: placement in place and by copy, staging names,
// the size limit, names that match no row, and the validator's once-per-set verdict.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "setup_ui/setup_ui.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using setup_ui::Config;
using setup_ui::Session;
using setup_ui::SessionOptions;
using setup_ui::StagedFile;
using setup_ui::Status;

// The temporary stream closes at the end of the statement, so the file has its full size when a
// session reads it.
void write(const fs::path& path, size_t bytes) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'x'); }

// googletest builds a new fixture for each test, so the directory, call count and recorded files
// start fresh. The validators hold a pointer to the fixture, so a session must not call one after
// the fixture is gone.
class SetupSession : public ::testing::Test {
 protected:
  SessionOptions options() {
    // The staging root is only named here and not created, which lets tests see whether a session
    // makes it. The limit of 16 bytes keeps the boundary files tiny.
    SessionOptions o;
    o.staging_root = dir_ / "staging";
    o.max_file_size = 16;
    return o;
  }
  // An empty reply accepts the set, and other text rejects it and becomes the session message. The
  // reply is captured by value because the parameter is gone when the session calls the lambda.
  setup_ui::Validator counting(std::string reply = {}) {
    return [this, reply](const std::vector<StagedFile>& staged) {
      ++calls_;
      seen_ = staged;
      return reply;
    };
  }
  kestrun::test::TempDir dir_;
  int calls_ = 0;
  std::vector<StagedFile> seen_;
};

TEST_F(SetupSession, AdoptsOneFileWhereItLiesAndJudgesItOnce) {
  Config config;
  config.files = {{"disc", "", "Game disc"}};
  config.adopt_in_place = true;
  Session session(config, options(), counting());
  write(dir_ / "game.chd", 100);  // above the copy limit: adoption has none
  std::string error;
  // Paths are counted, not distinct files, so the same file given twice is still refused.
  EXPECT_EQ(session.add_selected({dir_ / "game.chd", dir_ / "game.chd"}, error), 0u);
  EXPECT_EQ(error, "choose a single file or folder");
  EXPECT_EQ(session.add_selected({dir_ / "game.chd"}, error), 1u);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(session.entries()[0].staged);
  EXPECT_EQ(session.entries()[0].size, 100u);
  EXPECT_EQ(session.status(), Status::ready);
  // The first call moves the status from ready to accepted, so the second finds nothing to judge.
  session.validate_if_ready();
  session.validate_if_ready();
  EXPECT_EQ(calls_, 1);
  ASSERT_EQ(seen_.size(), 1u);
  // The validator gets the original path. Nothing is copied, which is why the staging root never
  // appears.
  EXPECT_EQ(seen_[0].path, dir_ / "game.chd");
  EXPECT_EQ(session.status(), Status::accepted);
  EXPECT_EQ(session.message(), "Files accepted.");
  EXPECT_TRUE(session.staging_directory().empty());
  EXPECT_FALSE(fs::exists(dir_ / "staging"));

  EXPECT_EQ(session.add_selected({dir_.path()}, error), 1u) << "a folder is adopted with size 0";
  EXPECT_EQ(session.entries()[0].size, 0u);
  EXPECT_EQ(session.add_selected({dir_ / "missing"}, error), 0u);
  EXPECT_EQ(error, "the selected location could not be read");
  // A failed choice does not fall back to the folder adopted before it, and the session waits
  // again.
  EXPECT_EQ(session.status(), Status::waiting);
}

TEST_F(SetupSession, MatchesNamesCopiesIntoAFreshStagingDirectoryAndRejudgesAfterARejection) {
  Config config;
  config.files = {{"a", "a.bin", "First"}, {"b", "b.bin", "Second"}};
  Session session(config, options(), counting("b.bin is damaged"));
  write(dir_ / "a.bin", 16);  // exactly the limit
  write(dir_ / "b.bin", 3);
  write(dir_ / "c.bin", 3);
  std::string error;
  // A stray file does not undo the rest of the selection: a.bin is placed and counted, the error
  // names c.bin, and the message says what is still missing.
  EXPECT_EQ(session.add_selected({dir_ / "a.bin", dir_ / "c.bin"}, error), 1u);
  EXPECT_EQ(error, "the selection contains a file that is not part of the set: c.bin");
  EXPECT_EQ(session.message(), "Still needed: b.bin");
  EXPECT_EQ(session.status(), Status::waiting);
  const fs::path staging = session.staging_directory();
  // The random part uses an alphabet without i, l, o, 0 and 1, which are easy to mix up.
  EXPECT_TRUE(std::regex_match(staging.filename().string(), std::regex("setup-[a-hjkmnp-z2-9]{8}")))
      << staging;
  EXPECT_TRUE(fs::exists(staging / "a.bin"));

  EXPECT_EQ(session.add_selected({dir_ / "a.bin"}, error), 0u) << "a placed row is kept";
  EXPECT_EQ(error, "Still needed: b.bin");

  EXPECT_EQ(session.add_selected({dir_ / "b.bin"}, error), 1u);
  EXPECT_EQ(error, "");
  EXPECT_EQ(session.status(), Status::ready);
  session.validate_if_ready();
  EXPECT_EQ(session.status(), Status::rejected);
  EXPECT_EQ(session.message(), "b.bin is damaged");
  EXPECT_EQ(calls_, 1);
  // The row is already filled, so nothing is counted, but choosing again after a rejection moves
  // the status back to ready. Without that step the validator would not run a second time.
  EXPECT_EQ(session.add_selected({dir_ / "b.bin"}, error), 0u);
  EXPECT_EQ(session.status(), Status::ready) << "the complete set is judged again";
  session.validate_if_ready();
  EXPECT_EQ(calls_, 2);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].path, staging / "b.bin");

  // The paths given to the validator lead into this directory, so they are no longer usable after
  // a reset.
  session.reset();
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(session.status(), Status::waiting);
}

TEST_F(SetupSession, RefusesWhatCannotBeCopied) {
  Config config;
  config.files = {{"a", "a.bin", "First"}};
  Session session(config, options(), counting());
  // One byte over the limit of 16.
  write(dir_ / "a.bin", 17);
  std::string error;
  EXPECT_EQ(session.add_selected({}, error), 0u);
  EXPECT_EQ(error, "no files were selected");
  EXPECT_EQ(session.add_selected({dir_ / "a.bin"}, error), 0u);
  EXPECT_EQ(error, "the selected file is larger than this setup accepts");
  fs::create_directory(dir_ / "d");
  // The name matches the row, but this is a directory. Folders are taken when adopting in place,
  // not when copying.
  fs::create_directory(dir_ / "d" / "a.bin");
  EXPECT_EQ(session.add_selected({dir_ / "d" / "a.bin"}, error), 0u);
  EXPECT_EQ(error, "the selected file could not be read");

  SessionOptions blocked = options();
  write(dir_ / "file", 1);
  // A directory cannot be made below a regular file, so staging fails whatever the user's
  // permissions. The constructor does not report it: the error comes with the first file added.
  blocked.staging_root = dir_ / "file" / "below";
  Session stuck(config, blocked, counting());
  write(dir_ / "a.bin", 2);
  EXPECT_EQ(stuck.add_selected({dir_ / "a.bin"}, error), 0u);
  EXPECT_TRUE(error.starts_with("The setup area could not be created: ")) << error;
  EXPECT_EQ(stuck.message(), error);
}

TEST_F(SetupSession, ArchivesProgressAndStaleStaging) {
  Config config;
  config.files = {{"a", "a.bin", "First"}, {"b", "b.bin", "Second"}};
  config.accept_archive = true;
  Session session(config, options(), counting());
  write(dir_ / "set.zip", 4);
  std::string error;
  // One archive makes the set ready by itself, although the rows for a.bin and b.bin stay
  // unstaged.
  EXPECT_EQ(session.add_selected({dir_ / "set.zip"}, error), 1u);
  EXPECT_EQ(session.status(), Status::ready);
  EXPECT_FALSE(session.entries()[0].staged);
  session.validate_if_ready();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(seen_[0].archive);
  // The copy gets a generated name and keeps only the extension of the chosen file.
  EXPECT_TRUE(std::regex_match(seen_[0].path.filename().string(), std::regex("archive-[a-z2-9]{8}\\.zip")));

  // std::filesystem sees .zip as a file name without an extension, and the session likewise does
  // not take it for an archive.
  write(dir_ / ".zip", 4);
  EXPECT_EQ(session.add_selected({dir_ / ".zip"}, error), 0u);
  EXPECT_EQ(error, "the selection contains a file that is not part of the set: .zip");

  // Progress is clamped to the range 0 to 1.
  session.set_progress(1.5);
  EXPECT_EQ(session.progress(), 1.0);
  session.set_progress(-2);
  EXPECT_EQ(session.progress(), 0.0);

  // The prefix setup- is enough and is matched with case from the start of the name. So setup- and
  // setup-abc go, although neither has the eight characters a session would add, while xsetup-1
  // and Setup-1 stay.
  for (const char* name : {"setup-abc", "setup-", "xsetup-1", "Setup-1"}) fs::create_directories(dir_ / "old" / name);
  Session::discard_stale_staging(dir_ / "old");
  EXPECT_FALSE(fs::exists(dir_ / "old" / "setup-abc"));
  EXPECT_FALSE(fs::exists(dir_ / "old" / "setup-"));
  EXPECT_TRUE(fs::exists(dir_ / "old" / "xsetup-1"));
  EXPECT_TRUE(fs::exists(dir_ / "old" / "Setup-1"));
  // A root that does not exist has to be accepted quietly.
  Session::discard_stale_staging(dir_ / "nowhere");
}

}  // namespace

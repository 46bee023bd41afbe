// The title's saved disc: "disc-path" written through ".pending", read back trimmed, handed to a
// disc; every failure of the replacement named.
#include "runtime/psx/catalog/title_disc.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "synthetic_title.h"

namespace {

using kestrun::test::LogCapture;
using kestrun::test::ScopedEnv;
using kestrun::test::SyntheticTitle;
using kestrun::test::TempDir;
using psx::host::SavedDisc;

// The expected paths are spelled out by hand, so the tests check where SavedDisc puts its file
// without asking it.
class SavedDiscTest : public ::testing::Test {
 protected:
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Creates the directory if needed and replaces the whole file, going round SavedDisc so that a
  // test can plant contents that save() would not write.
  void write(const std::string& body) {
    std::filesystem::create_directories(dir_);
    std::ofstream(file_, std::ios::binary) << body;
  }

  kestrun::test::FreshEnvironmentLookups freshLookups_;
  SyntheticTitle title_;
  TempDir home_;
  ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "config").string()};
  std::filesystem::path dir_ = home_ / "config/synthetic";
  std::filesystem::path file_ = dir_ / "disc-path";
};

TEST_F(SavedDiscTest, SavesThroughPendingAndLoadsBack) {
  SavedDisc saved(title_.identity());
  // Before the first save there is nothing to load, and that is an empty answer, not an error.
  EXPECT_FALSE(saved.load());
  LogCapture log;
  ASSERT_TRUE(saved.save("/games/my disc.chd"));
  EXPECT_EQ(read(file_), "/games/my disc.chd\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "disc-path.pending"));
  // The directory made by the save is open to its owner alone, mode 0700.
  EXPECT_EQ(std::filesystem::status(dir_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(log.has("disc", "Synthetic Title will read its disc from /games/my disc.chd"));
  EXPECT_EQ(saved.load(), "/games/my disc.chd");
}

// A ".pending" left by an interrupted save is replaced, and one that is a link is removed, never
// written through.
TEST_F(SavedDiscTest, AStalePendingFileOrLinkIsReplacedNotFollowed) {
  SavedDisc saved(title_.identity());
  write("/old.chd\n");
  const std::filesystem::path pending = dir_ / "disc-path.pending";
  const std::filesystem::path victim = home_ / "victim";
  std::ofstream(victim) << "keep";
  // The first round leaves a half-written plain file behind, the second a link to victim. Both
  // saves must succeed, and the text in victim must survive the second.
  for (bool link : {false, true}) {
    if (link) {
      std::filesystem::create_symlink(victim, pending);
    } else {
      std::ofstream(pending) << "/half-writ";
    }
    ASSERT_TRUE(saved.save("/new.chd")) << link;
    EXPECT_EQ(read(file_), "/new.chd\n");
    // symlink_status looks at the link itself. A plain exists() would follow it, and would miss a
    // link whose target is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pending)));
    EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(read(victim), "keep");
}

// Only the first line counts, with the blanks and the carriage return around it removed. A blank
// first line therefore means no saved disc, even when a path follows on the second. The newline at
// the end is optional.
TEST_F(SavedDiscTest, LoadsOnlyATrimmedFirstLine) {
  SavedDisc saved(title_.identity());
  struct Case {
    const char* body;
    std::optional<std::string> loaded;
  } cases[] = {
      {"   \t\nsecond.chd\n", std::nullopt},
      {"", std::nullopt},
      {"  /a/b.chd \r\n/other.chd\n", "/a/b.chd"},
      {"/no/newline.chd", "/no/newline.chd"},
  };
  for (const auto& c : cases) {
    write(c.body);
    EXPECT_EQ(saved.load(), c.loaded) << '"' << c.body << '"';
  }
}

TEST_F(SavedDiscTest, BindsPathsThatFitTheFirstRunChoice) {
  SavedDisc saved(title_.identity());
  psx::cd::Disc disc;
  // The two lengths sit on either side of the limit: a slash and 1022 letters make 1023
  // characters, which fit, and one letter more makes 1024, which do not.
  std::string fits = "/" + std::string(1022, 'a');
  write(fits + "\n");
  saved.bind(disc);
  EXPECT_EQ(std::string(disc.firstRunChoice()), fits);

  std::string tooLong = "/" + std::string(1023, 'a');
  write(tooLong + "\n");
  LogCapture log;
  saved.bind(disc);
  // The disc still held the shorter path from the first bind. A path that is too long has to clear
  // it, not leave the old choice in force or cut the new one short.
  EXPECT_STREQ(disc.firstRunChoice(), "");
  EXPECT_TRUE(log.has("disc:warn", "the saved disc path " + tooLong + " is too long to use"));
}

// Each step puts one obstacle in the way of the save, checks the message, and removes the obstacle
// before the next. The steps share one directory, so their order matters.
TEST_F(SavedDiscTest, NamesWhatFailed) {
  {
    // With both variables unset there is nowhere to derive a user-data directory from. The
    // SavedDisc is made inside this scope, and the one used afterwards only once the variables are
    // back.
    ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv noHome("HOME", std::nullopt);
    SavedDisc homeless(title_.identity());
    LogCapture log;
    EXPECT_FALSE(homeless.save("/x.chd"));
    EXPECT_TRUE(log.has("disc:error",
                        "Synthetic Title cannot remember its disc: the title has no user-data directory"));
    EXPECT_FALSE(homeless.load());
  }
  SavedDisc saved(title_.identity());
  std::filesystem::create_directories(home_ / "config");
  // A plain file now holds the directory's name, so the directory cannot be created.
  std::ofstream(dir_) << "a file where the directory belongs";
  {
    LogCapture log;
    EXPECT_FALSE(saved.save("/x.chd"));
    EXPECT_TRUE(log.has("disc:error", "Synthetic Title cannot remember its disc: cannot create " +
                                          dir_.string() + ": path exists but is not a directory"));
  }
  std::filesystem::remove(dir_);

  write("/old.chd\n");
  // A directory under the pending name blocks the write itself. The saved file has not been
  // touched at that point, so the old choice must still load.
  std::filesystem::create_directories(dir_ / "disc-path.pending");
  {
    LogCapture log;
    EXPECT_FALSE(saved.save("/new.chd"));
    EXPECT_TRUE(log.has("disc:error", "Synthetic Title cannot remember its disc: cannot write " +
                                          (dir_ / "disc-path.pending").string()));
    EXPECT_EQ(saved.load(), "/old.chd");
  }
  std::filesystem::remove(dir_ / "disc-path.pending");

  std::filesystem::remove(file_);
  // The saved file's own name is now a directory with something in it. The pending file can be
  // written, but it cannot be renamed over that, and the directory's contents must be left alone.
  std::filesystem::create_directories(file_ / "occupied");
  {
    LogCapture log;
    EXPECT_FALSE(saved.save("/new.chd"));
    // The match ends at the colon because the system's own words for the error follow it.
    EXPECT_TRUE(log.contains("[disc:error] Synthetic Title cannot remember its disc: cannot replace " +
                             file_.string() + ": "))
        << log.all();
    EXPECT_TRUE(std::filesystem::is_directory(file_ / "occupied"));
  }
}

// A TitleDisc made from an identity looks through the title's sources, and does so only when
// opened() asks. One made from a path uses that image alone.
TEST(TitleDisc, OpensFromTheTitlesSourcesOrOneChosenImage) {
  SyntheticTitle title;
  TempDir dir;
  auto chd = title.makeDisc(dir / "synth.chd");
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv titleDisc(kestrun::test::kSyntheticDiscVariable, chd.string());
  psx::host::TitleDisc bound(title.identity());
  EXPECT_FALSE(bound.disc.isOpen()) << "nothing is opened before first use";
  EXPECT_TRUE(bound.opened());

  std::ofstream(dir / "notes.chd") << "not a disc";
  psx::host::TitleDisc chosen(dir / "notes.chd");
  EXPECT_FALSE(chosen.opened()) << "the title's variable names a good disc, but this one was chosen";
  psx::host::TitleDisc good(chd);
  // isOpen() is true without a call to opened(), so a chosen image is opened as the object is
  // made, unlike the one bound to a title.
  EXPECT_TRUE(good.disc.isOpen());
}

}  // namespace

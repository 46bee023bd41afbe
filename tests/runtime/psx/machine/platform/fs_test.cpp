/*
 * Checks how the Fs file helpers behave on a real filesystem: whole-file writes, reads, the reason
 * a path can't be read, and search by extension. Each test that needs files builds them in its own
 * TempDir, calls the helper, then looks at both the result and what is left on disk. Errors come
 * back through a string the caller passes in, and their wording is checked because it has to name
 * the path or link concerned. Two tests change state of the whole process, the working directory
 * and the file-size limit, and put it back.
 */
#include "runtime/psx/machine/platform/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>

#include "runtime/psx/machine/core/machine_fixture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace kestrun::test {
namespace {

// Runs the test in a folder of its own, where the run's relative paths land.
class InDirectory final {
 public:
  // The old directory is stored in the initializer list, before the change, so the destructor has
  // somewhere to return to. The working directory belongs to the process, so two of these must end
  // in reverse order of creation.
  explicit InDirectory(const std::filesystem::path& path)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(FsTest, WritingCreatesMissingDirectoriesAndEmptyFiles) {
  TempDir dir;
  const std::string path = (dir / "scratch/a/b/out.bin").string();
  const std::uint8_t bytes[] = {1, 2, 3};
  // Starts non-empty to show that a successful write leaves the caller's string alone.
  std::string error = "untouched";
  ASSERT_TRUE(Fs::writeFile(path, bytes, sizeof bytes, error));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(readFile(path), std::vector<std::uint8_t>({1, 2, 3}));
  // A null pointer is acceptable with size 0, and the result must be a file that exists and reads
  // back as empty, not a failed read.
  ASSERT_TRUE(Fs::writeFile((dir / "empty").string(), nullptr, 0, error));
  const auto empty = Fs::readFile((dir / "empty").string(), error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A name without a parent has no folder to create, which counts as success.
  EXPECT_TRUE(Fs::ensureParentDirs("bare-name"));
}

TEST(FsTest, AWriteThatFailsPartWayKeepsThePreviousFileAndNamesTheByteCount) {
  TempDir dir;
  const std::string path = (dir / "state.bin").string();
  const std::uint8_t old[] = {7, 7};
  std::string error;
  ASSERT_TRUE(Fs::writeFile(path, old, sizeof old, error));
  // A file-size limit makes the write fail after the file was opened, whoever runs the test.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit drops, so the saved value can be restored without privileges. At 16 bytes
  // the 4096-byte write must fail, and with SIGXFSZ ignored it returns an error instead of ending
  // the process.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  const std::vector<std::uint8_t> fresh(4096, 1);
  const bool written = Fs::writeFile(path, fresh.data(), fresh.size(), error);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(written);
  EXPECT_TRUE(error.starts_with("writing 4096 bytes to '" + path + "' failed")) << error;
  EXPECT_EQ(readFile(path), std::vector<std::uint8_t>({7, 7}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
      << "no temporary is left behind";
}

TEST(FsTest, ReadingAMissingFileNamesIt) {
  std::string error;
  EXPECT_FALSE(Fs::readFile("/nonexistent/kestrun/file", error));
  EXPECT_EQ(error, "cannot open '/nonexistent/kestrun/file' for reading: no such file");
  EXPECT_FALSE(Fs::exists("/nonexistent/kestrun/file"));
}

TEST(FsTest, UnreadablePathsSayWhy) {
  TempDir dir;
  writeFile(dir / "file", std::vector<uint8_t>{1, 2, 3});
  // An empty reason means the path is readable. A path that runs through a regular file,
  // "file/below", is reported just like an absent one.
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {(dir / "file").string(), ""},
      {(dir / "absent").string(), "no such file"},
      {(dir / "file" / "below").string(), "no such file"},
      {dir.path().string(), "is a directory"},
      {"/dev/zero", "is not a regular file"},
      {"", "no such file"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fs::unreadableReason(c.path), c.reason) << c.path;
}

// Inside the run's scratch folder no folder on the way to a file may be a link, whenever it was
// made: the write is refused with the link named, nothing is made or written where it leads, and
// no folder is left. A folder named elsewhere is the user's to choose, link or not.
TEST(FsTest, WritesInTheScratchFolderRefuseALinkedFolderOnTheWay) {
  TempDir dir;
  const InDirectory in(dir.path());
  const std::filesystem::path elsewhere = dir / "elsewhere";
  const std::uint8_t bytes[] = {1, 2, 3};
  // The link is spelled relative to the working directory, as the message must show it, even when
  // the file is given with "./" or as an absolute path.
  const struct {
    const char* link;
    std::string file;
  } cases[] = {
      {"scratch", "scratch/saves/card.mcr"},
      {"scratch/saves", "scratch/saves/card.mcr"},
      {"scratch/bin", "scratch/bin/pad_session.pad"},
      {"scratch/screenshots", "./scratch/screenshots/new/shot_1.ppm"},
      {"scratch/screenshots/preseq", "scratch/screenshots/preseq/p0000.ppm"},
      {"scratch/raw", (dir / "scratch/raw/snap_1.bin").string()},
  };
  for (const auto& c : cases) {
    // Removing the tree deletes a link left by the previous case without following it, so the
    // folder it led to is cleared separately.
    std::filesystem::remove_all(dir / "scratch");
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directory(elsewhere);
    // Creates only the folders above the link: for "scratch/screenshots/preseq" that is
    // scratch/screenshots, and for "scratch" nothing new.
    std::filesystem::create_directories((dir / c.link).parent_path());
    std::filesystem::create_directory_symlink(elsewhere, c.link);
    std::string error;
    EXPECT_FALSE(Fs::writeFile(c.file, bytes, sizeof bytes, error)) << c.file;
    EXPECT_EQ(error, std::string(c.link) + " is a link (to " + elsewhere.string() +
                         "): the run writes nothing through a link out of its own folder; make " +
                         c.link + " a folder")
        << c.file;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.file;
    EXPECT_TRUE(std::filesystem::is_symlink(c.link)) << c.file;
  }
  // This link lies outside scratch, so the write follows it and lands in the linked folder.
  std::filesystem::create_directory_symlink(elsewhere, dir / "mine");
  std::string error;
  EXPECT_TRUE(Fs::writeFile("mine/out.bin", bytes, sizeof bytes, error)) << error;
  EXPECT_EQ(readFile(elsewhere / "out.bin"), std::vector<std::uint8_t>({1, 2, 3}));
}

TEST(FsTest, SearchingByExtensionIgnoresCaseAndWarnsAboutASecondMatch) {
  TempDir dir;
  writeFile(dir / "notes.txt", {1});
  writeFile(dir / ".chd", {1});
  EXPECT_EQ(Fs::findFirstWithExtension(dir.path().string(), ".chd"), "") << "a bare dot-name has no extension";
  writeFile(dir / "GAME.CHD", {1});
  EXPECT_EQ(Fs::findFirstWithExtension(dir.path().string(), ".chd"), (dir / "GAME.CHD").string());
  writeFile(dir / "other.chd", {1});
  LogCapture log;
  // Directory order is unspecified, so either file may come first; the warning is checked against
  // whichever was returned.
  const std::string first = Fs::findFirstWithExtension(dir.path().string(), ".chd");
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(log.contains("multiple .chd candidates in " + dir.path().string() + "; using " + first));
  EXPECT_EQ(Fs::findFirstWithExtension((dir / "missing").string(), ".chd"), "");
}

}  // namespace
}  // namespace kestrun::test

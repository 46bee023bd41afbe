// The utility library's own files at places someone else chose. A settings file that is a pipe, a
// device, a link to /dev/zero or an 8 GiB file is refused at once by name. The log file
// (KESTRUN_LOG_FILE) is never written through a link at its path, and a write of it that fails (a
// full file system, a file size limit) is said once on standard error, which takes the log on.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "brisel/config.h"
#include "brisel/cvar.h"
#include "brisel/log.h"
#include "support/log_capture.h"
#include "support/placed_files.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using kestrun::test::PlacedFile;

constexpr std::chrono::seconds kBudget{10};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

TEST(PlacedFiles, ASettingsFileThatIsNoFileIsRefusedAtOnceByName) {
  for (const PlacedFile& placed : kestrun::test::kPlacedFiles) {
    SCOPED_TRACE(placed.name);
    const kestrun::test::TempDir dir;
    const fs::path file = dir / "settings.ini";
    kestrun::test::place(placed.kind, file);
    const std::optional<std::string> lines = kestrun::test::inChildWithin(kBudget, [&] {
      kestrun::test::LogCapture log;
      brisel::cvar::load_file(file.c_str());
      return log.all();
    });
    fs::remove(file);
    ASSERT_TRUE(lines) << "the settings were not read within " << kBudget.count()
                       << " s (the reader waits on the file or reads it on), or the reader died";
    const std::string line = "[cvar:warn] settings file " + file.string() + ": " +
                             kestrun::test::boundedReaderReason(placed.kind, brisel::cvar::kMaxSettingsFileBytes) +
                             "; no settings are read from it";
    EXPECT_NE(lines->find(line), std::string::npos) << "wanted: " << line << "\n" << *lines;
  }
}

// The logger as a process starts it, with KESTRUN_LOG_FILE naming the path.
class LogFile : public ::testing::Test {
 protected:
  void start(const fs::path& path) {
    file.emplace("KESTRUN_LOG_FILE", path.string());
    brisel::config::reset_cache();
    brisel::detail::reset_logger_for_test();
  }
  void TearDown() override {
    file.reset();
    brisel::detail::reset_logger_for_test();
    brisel::config::reset_cache();
  }
  std::optional<kestrun::test::ScopedEnv> file;
};

// A link at the log file's path, which this program never makes: to a file someone keeps, to no
// file, to a device that takes every write. None is written through; each is named in one line,
// and standard error takes the log.
TEST_F(LogFile, ALinkAtItsPathIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> target;  // what the link leads to
  };
  const Case cases[] = {
      {"a link to a file someone keeps",
       [](const fs::path& dir) {
         kestrun::test::writeFile(dir / "kept.txt", {'k', 'e', 'p', 't'});
         return dir / "kept.txt";
       }},
      {"a link to no file", [](const fs::path& dir) { return dir / "made-through-the-link.txt"; }},
      {"a link to /dev/full", [](const fs::path&) { return fs::path("/dev/full"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kestrun::test::TempDir dir;
    const fs::path target = c.target(dir.path());
    const fs::path link = dir / "run.log";
    fs::create_symlink(target, link);
    start(link);
    kestrun::test::CapturedStderr err;
    brisel::info("io", "one");
    brisel::info("io", "two");
    const std::string text = err.text();
    EXPECT_EQ(count(text, "[log:error] cannot write the log file " + link.string() + ": it is a link (to " +
                              target.string() +
                              "), and nothing is written through a link; the log goes to standard error\n"),
              1u)
        << text;
    EXPECT_NE(text.find("[io] one\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[io] two\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    if (target.parent_path() == dir.path()) {
      if (fs::exists(dir / "kept.txt")) {
        EXPECT_EQ(kestrun::test::readFile(dir / "kept.txt"), (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}))
            << "the file the link leads to is untouched";
      } else {
        EXPECT_FALSE(fs::exists(target)) << "nothing made through the link";
      }
    }
  }
}

// What standard error received while `work` ran in this (child) process, read from a pipe: a pipe
// takes writes that a file size limit or a full file system refuses.
std::string stderrOf(const std::function<void()>& work) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(ends[1], 2);
  ::close(ends[1]);
  work();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(ends[0]);
  return text;
}

// A log file that cannot take a byte: on a file system with no room left (a small tmpfs, filled, in
// a mount namespace of the child's own that goes with it), and under a file size limit of 0 bytes
// (ulimit -f 0), whose signal ends a process at the first write unless it is ignored. The run goes
// on: the failed write is said once, with the system's reason, and every line reaches standard
// error.
TEST_F(LogFile, AWriteThatFailsIsSaidOnceAndTheLogGoesOn) {
  struct Case {
    const char* name;
    const char* reason;
    // Makes the place of the log file full from here on, in the child; the text of why it cannot,
    // else empty.
    std::function<std::string(const fs::path& dir)> fill;
  };
  const Case cases[] = {
      {"a full file system", "No space left on device",
       [](const fs::path& dir) -> std::string {
         if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
         if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
           return std::string("mounts not private: ") + std::strerror(errno);
         if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
           return std::string("no tmpfs: ") + std::strerror(errno);
         std::FILE* filler = std::fopen((dir / "filler").c_str(), "w");
         if (filler == nullptr) return "no filler";
         const std::string block(4096, 'f');
         while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
         }
         std::fclose(filler);
         return {};
       }},
      {"a file size limit of 0 bytes", "File too large",
       [](const fs::path&) -> std::string {
         ::signal(SIGXFSZ, SIG_DFL);
         const rlimit none{0, 0};
         return ::setrlimit(RLIMIT_FSIZE, &none) == 0 ? std::string() : std::strerror(errno);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kestrun::test::TempDir dir;
    fs::create_directory(dir / "full");
    const fs::path log = dir / "full" / "run.log";
    const std::optional<std::string> answer = kestrun::test::inChildWithin(kBudget, [&]() -> std::string {
      const std::string unavailable = c.fill(dir / "full");
      if (!unavailable.empty()) return "unavailable: " + unavailable;
      start(log);
      std::string text = stderrOf([] {
        brisel::info("io", "one");
        brisel::warn("io", "two");
        brisel::info("io", "three");
      });
      std::error_code ec;
      return text + "log file bytes: " + std::to_string(fs::file_size(log, ec));
    });
    ASSERT_TRUE(answer) << "the process did not live through the failed write";
    if (answer->starts_with("unavailable: ")) {
      std::cout << c.name << " cannot be made here (" << *answer << "); that case is left out\n";
      continue;
    }
    EXPECT_EQ(count(*answer, "[log:error]"), 1u) << *answer;
    EXPECT_EQ(count(*answer, "[log:error] writing the log file " + log.string() + " failed: " + c.reason +
                                 "; the log goes to standard error\n"),
              1u)
        << *answer;
    for (const char* line : {"[io] one\n", "[io:warn] two\n", "[io] three\n"})
      EXPECT_EQ(count(*answer, line), 1u) << line << "\n" << *answer;
  }
}

}  // namespace

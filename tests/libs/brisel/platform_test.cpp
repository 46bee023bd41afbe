#include "brisel/platform.h"

#include "support/scoped_env.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brisel::platform::Environment;
using kestrun::test::ScopedEnv;

std::optional<fs::path> P(const char* text) { return fs::path(text); }

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(PlatformResolve, XdgValuesThenHomeFallbacks) {
  Environment env;
  env.home = "/home/u";
  EXPECT_EQ(brisel::platform::resolve_user_data_directory("app", env), P("/home/u/.config/app"));
  EXPECT_EQ(brisel::platform::resolve_data_directory("app", env), P("/home/u/.local/share/app"));
  EXPECT_EQ(brisel::platform::resolve_cache_directory("app", env), P("/home/u/.cache/app"));
  EXPECT_EQ(brisel::platform::resolve_state_directory("app", env), P("/home/u/.local/state/app"));

  env.config_home = "/xdg/config/";
  env.data_home = "/xdg/data";
  env.cache_home = "relative/cache";  // ignored
  env.state_home = "/xdg/state";
  env.runtime_dir = "/xdg/run";
  EXPECT_EQ(brisel::platform::resolve_user_data_directory("app", env), P("/xdg/config/app"));
  EXPECT_EQ(brisel::platform::resolve_data_directory("app", env), P("/xdg/data/app"));
  EXPECT_EQ(brisel::platform::resolve_cache_directory("app", env), P("/home/u/.cache/app"));
  EXPECT_EQ(brisel::platform::resolve_state_directory("app", env), P("/xdg/state/app"));
  EXPECT_EQ(brisel::platform::resolve_runtime_directory("app", env), P("/xdg/run/app"));

  env.home = "relative/home";
  EXPECT_EQ(brisel::platform::resolve_cache_directory("app", env), std::nullopt);
  env.home = "";
  env.config_home = "";
  EXPECT_EQ(brisel::platform::resolve_user_data_directory("app", env), std::nullopt);
}

TEST(PlatformResolve, RuntimeFallbackIgnoresHome) {
  Environment env;
  env.home = "/home/u";
  EXPECT_EQ(brisel::platform::resolve_runtime_directory("app", env),
            fs::path("/run/user/" + std::to_string(getuid()) + "/app"));
}

TEST(PlatformResolve, ApplicationNames) {
  Environment env;
  env.home = "/h";
  for (const char* bad : {"", ".", "..", "a/b", "a b", "caf\xc3\xa9", "a:b"}) {
    EXPECT_EQ(brisel::platform::resolve_user_data_directory(bad, env), std::nullopt) << bad;
    EXPECT_EQ(brisel::platform::resolve_runtime_directory(bad, env), std::nullopt) << bad;
  }
  for (const char* good : {"...", "a.b_c-D9"}) {
    EXPECT_EQ(brisel::platform::resolve_user_data_directory(good, env),
              fs::path("/h/.config") / good);
  }
}

TEST(PlatformUserData, FollowsEnvironmentAndOverride) {
  ScopedEnv home("HOME", "/home/tester");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(brisel::platform::user_data_directory("kestrun"), P("/cfg/kestrun"));
  }
  for (const std::optional<std::string>& ignored :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("rel")}) {
    ScopedEnv config("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(brisel::platform::user_data_directory("kestrun"), P("/home/tester/.config/kestrun"));
  }
  {
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(brisel::platform::user_data_directory("kestrun"), std::nullopt);
  }

  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_TRUE(brisel::platform::set_user_data_directory("/opt/private"));
  EXPECT_EQ(brisel::platform::user_data_directory("kestrun"), P("/opt/private"));
  EXPECT_EQ(brisel::platform::user_data_directory("other"), P("/opt/private"));
  EXPECT_FALSE(brisel::platform::set_user_data_directory("relative"));
  EXPECT_EQ(brisel::platform::user_data_directory("kestrun"), P("/opt/private"));
  EXPECT_STREQ(brisel_platform_user_data_directory("x"), "/opt/private");
  ASSERT_TRUE(brisel_platform_set_user_data_directory(nullptr));
  EXPECT_EQ(brisel::platform::user_data_directory("kestrun"), P("/home/tester/.config/kestrun"));
  EXPECT_EQ(brisel_platform_user_data_directory(nullptr), nullptr);
  EXPECT_EQ(brisel_platform_user_data_directory("a/b"), nullptr);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PlatformEnsure, CreatesPrivateDirectoriesAndRefusesOthers) {
  kestrun::test::TempDir dir;
  std::string error;
  const auto nested = dir / "a/b/c";
  ASSERT_TRUE(brisel::platform::ensure_user_data_directory(nested, error)) << error;
  EXPECT_EQ(mode_of(nested), 0700u);

  const auto open_dir = dir / "open";
  fs::create_directory(open_dir);
  chmod(open_dir.c_str(), 0755);
  ASSERT_TRUE(brisel::platform::ensure_user_data_directory(open_dir, error)) << error;
  EXPECT_EQ(mode_of(open_dir), 0700u);

  const auto file = dir / "file";
  kestrun::test::writeFile(file, {1});
  EXPECT_FALSE(brisel::platform::ensure_user_data_directory(file, error));
  EXPECT_EQ(error, "path exists but is not a directory");
  EXPECT_FALSE(brisel::platform::ensure_user_data_directory("relative/dir", error));
  EXPECT_EQ(error, "directory must be an absolute path");
  EXPECT_FALSE(brisel::platform::ensure_user_data_directory("", error));
  EXPECT_EQ(error, "directory must be an absolute path");
  error.clear();
  EXPECT_FALSE(brisel::platform::ensure_user_data_directory(file / "below", error));
  EXPECT_FALSE(error.empty());

  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  EXPECT_TRUE(brisel_platform_ensure_user_data_directory("viaC"));
  EXPECT_EQ(mode_of(dir / "viaC"), 0700u);
  EXPECT_FALSE(brisel_platform_ensure_user_data_directory(nullptr));
}

// The directory's entries by name, sorted.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PlatformAtomicWrite, ReplacesContentWithPrivateFile) {
  kestrun::test::TempDir dir;
  const auto target = dir / "settings.ini";
  std::string error;
  ASSERT_TRUE(brisel::platform::write_file_atomically(target, "first", error)) << error;
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(brisel::platform::write_file_atomically(target, std::string(100000, 'x'), error));
  EXPECT_EQ(read_text(target), std::string(100000, 'x'));
  ASSERT_TRUE(brisel::platform::write_file_atomically(target, "", error));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"settings.ini"});  // no temporary left
}

TEST(PlatformAtomicWrite, FailuresLeaveTargetAndNoTemporary) {
  kestrun::test::TempDir dir;
  std::string error;
  const auto missing = dir / "nowhere/file.txt";
  EXPECT_FALSE(brisel::platform::write_file_atomically(missing, "x", error));
  EXPECT_EQ(error.rfind("could not create " + missing.string() + ".", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with(".tmp: No such file or directory")) << error;

  // Nothing takes the place of a directory, a pipe or a device; a pipe is never opened (it would
  // hold the writer until a reader came).
  const auto occupied = dir / "occupied";
  fs::create_directories(occupied / "inside");
  EXPECT_FALSE(brisel::platform::write_file_atomically(occupied, "x", error));
  EXPECT_EQ(error, occupied.string() + ": it is a directory");
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
  const auto pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(brisel::platform::write_file_atomically(pipe, "x", error));
  EXPECT_EQ(error, pipe.string() + ": it is not a regular file (a device, pipe or socket)");
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_FALSE(brisel::platform::open_replacing(pipe, "head", error));
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_EQ(entries(dir.path()), (std::vector<fs::path>{"occupied", "pipe"}));
}

// A file that grows after it takes the target's place: the target holds at least the head from
// the moment the call returns, a link there is replaced, not written through, and a failed head
// leaves nothing.
TEST(PlatformReplacingFile, TakesThePlaceOnceItsHeadIsWritten) {
  kestrun::test::TempDir dir;
  const auto elsewhere = dir / "elsewhere";
  kestrun::test::writeFile(elsewhere, {'o', 'l', 'd'});
  const auto target = dir / "capture.wav";
  ASSERT_EQ(::link(elsewhere.c_str(), target.c_str()), 0);  // a hard link planted where it writes
  std::string error;
  std::FILE* stream = brisel::platform::open_replacing(target, "HEAD", error);
  ASSERT_NE(stream, nullptr) << error;
  EXPECT_EQ(read_text(target), "HEAD");
  std::fputs("-more", stream);
  std::fclose(stream);
  EXPECT_EQ(read_text(target), "HEAD-more");
  EXPECT_EQ(read_text(elsewhere), "old");
  EXPECT_EQ(entries(dir.path()), (std::vector<fs::path>{"capture.wav", "elsewhere"}));

  EXPECT_EQ(brisel::platform::open_replacing(dir / "none" / "x.wav", "HEAD", error), nullptr);
  EXPECT_NE(error.find(": No such file or directory"), std::string::npos) << error;
}

// The log file's open: never waits on a pipe, refuses what is not a regular file, appends to one.
TEST(PlatformAppendingFile, OpensOnlyRegularFilesAndNeverBlocks) {
  kestrun::test::TempDir dir;
  std::string error;
  const auto pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(brisel::platform::open_appending(pipe, error), -1);
  EXPECT_EQ(error, "it is not a regular file (a device, pipe or socket)");
  {
    // With a reader at the other end the pipe opens, and is refused all the same.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(brisel::platform::open_appending(pipe, error), -1);
    ::close(reader);
  }
  EXPECT_EQ(brisel::platform::open_appending(dir.path(), error), -1);
  EXPECT_EQ(error, "it is a directory");
  EXPECT_EQ(brisel::platform::open_appending("/dev/null", error), -1);
  EXPECT_EQ(brisel::platform::open_appending(dir / "none" / "log.txt", error), -1);
  EXPECT_EQ(error, "No such file or directory");
  // A link at the path, to a file or to none, is never written through, nor made a file.
  kestrun::test::writeFile(dir / "kept.txt", {'k'});
  std::filesystem::create_symlink(dir / "kept.txt", dir / "linked.txt");
  std::filesystem::create_symlink(dir / "nothing.txt", dir / "dangling.txt");
  EXPECT_EQ(brisel::platform::open_appending(dir / "linked.txt", error), -1);
  EXPECT_EQ(error, "it is a link (to " + (dir / "kept.txt").string() + "), and nothing is written through a link");
  EXPECT_EQ(brisel::platform::open_appending(dir / "dangling.txt", error), -1);
  EXPECT_EQ(error, "it is a link (to " + (dir / "nothing.txt").string() + "), and nothing is written through a link");
  EXPECT_EQ(read_text(dir / "kept.txt"), "k");
  EXPECT_FALSE(std::filesystem::exists(dir / "nothing.txt"));

  const auto log = dir / "log.txt";
  kestrun::test::writeFile(log, {'a'});
  const int fd = brisel::platform::open_appending(log, error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::write(fd, "b", 1), 1);
  ::close(fd);
  EXPECT_EQ(read_text(log), "ab");
}

// Whatever is at the path, the read returns at once: a regular file within the limit is read whole
// (through a link too), and everything else is refused with its reason, a pipe with or without a
// writer and a link to an endless device included.
TEST(PlatformReadRegularFile, ReadsOnlyARegularFileWithinItsLimitAndNeverBlocks) {
  using Kind = brisel::platform::ReadFailure::Kind;
  kestrun::test::TempDir dir;
  kestrun::test::writeFile(dir / "font", {'t', 'r', 'u', 'e'});
  kestrun::test::writeFile(dir / "empty", {});
  kestrun::test::writeFile(dir / "large", std::vector<std::uint8_t>(4097, 'x'));
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "font", dir / "link");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "loop", dir / "loop");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "written").c_str(), 0600), 0);
  // A pipe with a writer at its other end (which would hand over bytes without end).
  const int writer_side = ::open((dir / "written").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer_side, 0);
  ASSERT_EQ(::write(writer_side, "bytes", 5), 5);
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string not_regular = "it is not a regular file (a device, pipe or socket)";
  struct Case {
    fs::path path;
    std::optional<std::string> content;  // read; else refused so
    Kind kind;
    std::string reason;
  };
  const Case cases[] = {
      {dir / "font", "true", {}, {}},
      {dir / "empty", "", {}, {}},
      {dir / "link", "true", {}, {}},
      {dir / "large", std::nullopt, Kind::refused,
       "it holds 4097 bytes, more than the 4096 expected"},
      {dir / "folder", std::nullopt, Kind::refused, "it is a directory"},
      {dir / "fifo", std::nullopt, Kind::refused, not_regular},
      {dir / "written", std::nullopt, Kind::refused, not_regular},
      {dir / "zero", std::nullopt, Kind::refused, not_regular},
      {"/dev/zero", std::nullopt, Kind::refused, not_regular},
      {"/dev/tty", std::nullopt, Kind::refused, not_regular},
      {dir / "socket", std::nullopt, Kind::refused, not_regular},
      {dir / "missing", std::nullopt, Kind::missing, "no such file"},
      {dir / "dangling", std::nullopt, Kind::missing, "no such file"},
      {dir / "font" / "below", std::nullopt, Kind::missing, "no such file"},
      {dir / "loop", std::nullopt, Kind::unopened, std::strerror(ELOOP)},
      {"", std::nullopt, Kind::missing, "no such file"},
  };
  for (const Case& c : cases) {
    brisel::platform::ReadFailure failure;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::string> text =
        brisel::platform::read_regular_file(c.path, 4096, failure);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.path;
    EXPECT_EQ(text, c.content) << c.path;
    if (c.content) continue;
    EXPECT_EQ(failure.kind, c.kind) << c.path;
    EXPECT_EQ(failure.reason, c.reason) << c.path;
  }
  ::close(writer_side);
  ::close(socket_fd);
  // A file the user may not read (the superuser reads every file).
  if (::geteuid() != 0) {
    ::chmod((dir / "font").c_str(), 0);
    brisel::platform::ReadFailure failure;
    EXPECT_EQ(brisel::platform::read_regular_file(dir / "font", 4096, failure), std::nullopt);
    EXPECT_EQ(failure.kind, Kind::unopened);
    EXPECT_EQ(failure.reason, "permission denied");
  }
  // The limit itself is within it.
  brisel::platform::ReadFailure failure;
  EXPECT_EQ(brisel::platform::read_regular_file(dir / "large", 4097, failure)->size(), 4097u);
}

TEST(PlatformAtomicWrite, ReplacesALinkInsteadOfWritingThroughIt) {
  kestrun::test::TempDir dir;
  const auto elsewhere = dir / "elsewhere";
  kestrun::test::writeFile(elsewhere, {'o', 'l', 'd'});
  const auto target = dir / "target";
  fs::create_symlink(elsewhere, target);
  std::string error;
  ASSERT_TRUE(brisel::platform::write_file_atomically(target, "new", error)) << error;
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(read_text(elsewhere), "old");
}

// Two writers to one target never mix their bytes: the result is always one writer's content.
TEST(PlatformAtomicWrite, ConcurrentWritersNeverMix) {
  kestrun::test::TempDir dir;
  const auto target = dir / "shared";
  const std::string a(60000, 'a');
  const std::string b(45000, 'b');
  std::atomic<bool> failed{false};
  auto writer = [&](const std::string& content) {
    std::string error;
    for (int i = 0; i < 20; ++i) {
      if (!brisel::platform::write_file_atomically(target, content, error)) failed = true;
    }
  };
  std::thread first(writer, std::cref(a));
  std::thread second(writer, std::cref(b));
  for (int i = 0; i < 40; ++i) {
    const std::string seen = read_text(target);
    EXPECT_TRUE(seen.empty() || seen == a || seen == b) << seen.size();
  }
  first.join();
  second.join();
  EXPECT_FALSE(failed);
  const std::string final_content = read_text(target);
  EXPECT_TRUE(final_content == a || final_content == b);
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"shared"});
}

// A writer killed at random points while it replaces a 4 MiB file, again and again: the target
// always holds the old or the new content whole, and the start-up cleanup removes every temporary
// the dead writers left.
TEST(PlatformAtomicWrite, KilledWritersLeaveOldOrNewContentWhole) {
  kestrun::test::TempDir dir;
  const fs::path target = dir / "big.bin";
  constexpr std::size_t kWords = (4u << 20) / 8;
  std::uint64_t seen = 0;  // the generation the target last held
  int roundsLeavingOne = 0;
  const auto save = [&](int round, int step) {
    const std::vector<std::uint64_t> words(kWords, (std::uint64_t(round) << 32) + std::uint64_t(step));
    std::string error;
    brisel::platform::write_file_atomically(
        target, {reinterpret_cast<const char*>(words.data()), words.size() * 8}, error);
  };
  const auto check = [&](int round) {
    std::ifstream in(target, std::ios::binary);
    std::vector<std::uint64_t> words(kWords + 1);
    in.read(reinterpret_cast<char*>(words.data()), std::streamsize(words.size() * 8));
    const std::size_t got = std::size_t(in.gcount());
    ASSERT_EQ(got, kWords * 8) << "round " << round;
    ASSERT_TRUE(std::all_of(words.begin(), words.begin() + kWords,
                            [&](std::uint64_t w) { return w == words[0]; }))
        << "round " << round << ": a torn file";
    ASSERT_GE(words[0], seen) << "round " << round;
    seen = words[0];
    // Each write first removes what dead writers left: the last killed writer's temporary at most
    // (and, on a busy machine, one whose dead writer's pid already names another process).
    const std::size_t left = entries(dir.path()).size() - 1;
    EXPECT_LE(left, 2u) << "round " << round;
    roundsLeavingOne += left != 0;
  };
  // A hundred kills land before, inside and after writes; a sanitizer build on a busy machine runs
  // them all well inside the test's time limit.
  kestrun::test::killAtRandomPoints(100, 20261213, save, check);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GT(seen, std::uint64_t{1} << 32) << "no write of a killed child ever finished";
  EXPECT_GT(roundsLeavingOne, 0) << "no kill landed inside a write";
  const std::size_t left = entries(dir.path()).size() - 1;  // the temporaries of killed writers
  // On a busy machine a dead writer's pid may already name another process; its temporary is
  // rightly kept, since that process could be the one writing it.
  std::vector<fs::path> kept{"big.bin"};
  for (const fs::path& name : entries(dir.path())) {
    const std::string text = name.native();
    const std::size_t dash = text.rfind('-');
    const std::size_t dot = dash == std::string::npos ? dash : text.rfind('.', dash);
    if (dot == std::string::npos) continue;
    const pid_t owner = pid_t(std::atoi(text.substr(dot + 1, dash - dot - 1).c_str()));
    if (owner > 0 && (::kill(owner, 0) == 0 || errno == EPERM)) kept.push_back(name);
  }
  EXPECT_EQ(brisel::platform::remove_stale_temporaries(dir.path()).size(), left - (kept.size() - 1));
  std::vector<fs::path> after = entries(dir.path());
  std::sort(after.begin(), after.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(after, kept);
}

TEST(PlatformStaleTemporaries, RemovesOnlyTheSafeWritesOwnOfDeadProcesses) {
  kestrun::test::TempDir dir;
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // reaped: its pid names no process now
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(getpid());
  const std::vector<std::string> removed = {"card.mcr." + dead + "-0a1b2c3d4e.tmp",
                                            "settings.ini." + dead + "-zzzzzzzzzz.tmp"};
  const std::vector<std::string> kept = {
      "card.mcr",
      "card.mcr." + live + "-0a1b2c3d4e.tmp",    // a writer of this process may be busy
      "card.mcr." + dead + "-0a1b2c3d4.tmp",     // nine letters
      "card.mcr." + dead + "-0A1B2C3D4E.tmp",    // upper case
      "card.mcr.0" + dead + "-0a1b2c3d4e.tmp",   // a leading zero
      "." + dead + "-0a1b2c3d4e.tmp",            // no target name
      "notes.tmp",
      "disc-path.pending",
  };
  for (const auto& name : removed) std::ofstream(dir / name) << "partial";
  for (const auto& name : kept) std::ofstream(dir / name) << "keep";
  fs::create_directory(dir / ("saves." + dead + "-0a1b2c3d4e.tmp"));
  fs::create_symlink(dir / "card.mcr", dir / ("link." + dead + "-0a1b2c3d4e.tmp"));

  std::vector<fs::path> gone = brisel::platform::remove_stale_temporaries(dir.path());
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<fs::path>{dir / removed[0], dir / removed[1]}));
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ("saves." + dead + "-0a1b2c3d4e.tmp")));
  EXPECT_TRUE(fs::is_symlink(dir / ("link." + dead + "-0a1b2c3d4e.tmp")));
  EXPECT_TRUE(brisel::platform::remove_stale_temporaries(dir / "missing").empty());
}

// The save itself clears what dead writers of its own target left, and nothing else.
TEST(PlatformStaleTemporaries, TheSaveRemovesItsTargetsStaleTemporaries) {
  kestrun::test::TempDir dir;
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(getpid());
  for (const std::string& name : {"card.mcr." + dead + "-0a1b2c3d4e.tmp", "card.mcr." + live + "-0a1b2c3d4e.tmp",
                                 "card." + dead + "-0a1b2c3d4e.tmp", "card.mcr.bak." + dead + "-0a1b2c3d4e.tmp"})
    std::ofstream(dir / name) << "partial";
  std::string error;
  ASSERT_TRUE(brisel::platform::write_file_atomically(dir / "card.mcr", "whole", error)) << error;
  std::vector<fs::path> left = entries(dir.path());
  std::sort(left.begin(), left.end());
  std::vector<fs::path> expected{"card.mcr", "card.mcr." + live + "-0a1b2c3d4e.tmp", "card." + dead + "-0a1b2c3d4e.tmp",
                                 "card.mcr.bak." + dead + "-0a1b2c3d4e.tmp"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// A work that returns in time is waited for; one that does not is left to run on (here, until the
// test lets it go), and the caller goes on at its budget.
TEST(PlatformRunWithin, AWorkThatDoesNotReturnInTimeIsLeftAndTheCallerGoesOn) {
  int done = 0;
  EXPECT_TRUE(brisel::platform::run_within(std::chrono::seconds(30), [&done] { done = 1; }));
  EXPECT_EQ(done, 1);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  EXPECT_FALSE(brisel::platform::run_within(std::chrono::milliseconds(100),
                                            [released] { released.wait(); }));
  release->set_value();
}

// The running clock leaves out the time the process did not run: a child that looks at it every
// 10 ms for 3 s of the steady clock is stopped (SIGSTOP) for 1.5 s of them; its clock counts at
// most one look's most of the stop, and so does its reading at the child's start, taken afterwards
// from the steady clock's moment.
TEST(PlatformRunningClock, LeavesOutTheTimeTheProcessWasStopped) {
  using Clock = std::chrono::steady_clock;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    const Clock::time_point start = Clock::now();
    const std::int64_t ranFrom = brisel::platform::ran_ms();
    while (Clock::now() - start < std::chrono::seconds(3)) {
      brisel::platform::ran_ms();
      usleep(10'000);
    }
    const std::int64_t figures[3] = {
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
        brisel::platform::ran_ms() - ranFrom,
        (brisel::platform::ran_ns() - brisel::platform::ran_ns_at(start)) / 1'000'000};
    const bool written = write(pipeEnds[1], figures, sizeof figures) == sizeof figures;
    _exit(written ? 0 : 1);
  }
  close(pipeEnds[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(kill(child, SIGCONT), 0);
  std::int64_t figures[3] = {};
  const ssize_t got = read(pipeEnds[0], figures, sizeof figures);
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof figures));
  const std::int64_t wall = figures[0];
  const std::int64_t ran = figures[1];
  EXPECT_GE(wall, 3000);
  EXPECT_GT(ran, 0);
  EXPECT_LE(ran, wall - 1500 + brisel::platform::kRanMostPerLookMs) << "steady " << wall << " ms";
  EXPECT_GE(figures[2], ran - 20);
  EXPECT_LE(figures[2], ran + 20) << "steady " << wall << " ms";
}

// run_within's budget is the process's running time: a work that takes 3 s of the steady clock
// while the process is stopped for 2.5 s of them returns within a budget of 1.5 s.
TEST(PlatformRunWithin, ABudgetLeavesOutTheTimeTheProcessWasStopped) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    const char returned =
        brisel::platform::run_within(std::chrono::milliseconds(1500),
                                     [] { std::this_thread::sleep_for(std::chrono::seconds(3)); })
            ? 'y'
            : 'n';
    _exit(write(pipeEnds[1], &returned, 1) == 1 ? 0 : 1);
  }
  close(pipeEnds[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(kill(child, SIGCONT), 0);
  char returned = 0;
  const ssize_t got = read(pipeEnds[0], &returned, 1);
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1);
  EXPECT_EQ(returned, 'y') << "the time stopped was counted against the budget";
}

TEST(PlatformExecutable, NamesThisProgram) {
  const auto path = brisel::platform::executable_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "brisel_tests");
}

}  // namespace

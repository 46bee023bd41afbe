// The private compositor and the watch of its output, with two of weston's demo clients as the
// programs watched: one draws a 250x250 window whose picture changes every frame, the other shows
// a picture file, here one of a single colour.
#include "support/wayland_output.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrun::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kGround = 0x121620;
constexpr std::uint64_t kAnimatedPixels = 250 * 250;  // the animated client's window

// Starts a client on the compositor, its output to /dev/null; -1 when it did not start.
pid_t startClient(const PrivateCompositor& compositor, std::vector<std::string> argv) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (!variable.starts_with("DISPLAY=") && !variable.starts_with("WAYLAND_DISPLAY=") &&
        !variable.starts_with("XDG_RUNTIME_DIR="))
      environment.emplace_back(variable);
  }
  environment.push_back("WAYLAND_DISPLAY=" + compositor.socket());
  environment.push_back("XDG_RUNTIME_DIR=" + compositor.runtimeDir());
  std::vector<char*> env;
  for (std::string& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

void endClient(pid_t client) {
  ::kill(client, SIGTERM);
  waitpid(client, nullptr, 0);
}

// Waits, at most `within`, until `done` holds.
template <typename Test>
bool awaitFor(std::chrono::milliseconds within, Test done) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits, at most ten seconds, until the watch has seen more than `after` changes and then none for
// half a second.
bool awaitStill(const OutputWatch& watch, std::size_t after) {
  std::size_t last = watch.changes();
  auto since = std::chrono::steady_clock::now();
  return awaitFor(10s, [&] {
    const std::size_t now = watch.changes();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    }
    return now > after && std::chrono::steady_clock::now() - since >= 500ms;
  });
}

// The processes of this group still running (a finished one its parent has not reaped is not).
int runningInGroup(pid_t group) {
  int running = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "stat");
    std::string line;
    if (!std::getline(file, line)) continue;
    // pid (name) state ppid pgrp ...: the name may hold anything, so fields count from its end.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z') ++running;
  }
  return running;
}

std::string logOf(const PrivateCompositor& compositor) {
  std::ifstream file(compositor.logPath());
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A PNG file of one colour (0xRRGGBB).
void writeSolidPng(const std::string& path, std::uint32_t width, std::uint32_t height,
                   std::uint32_t colour) {
  const auto word = [](std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
  };
  const auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    word(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    word(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                               static_cast<uInt>(body.size()))));
  };
  std::string header;
  word(header, width);
  word(header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);  // no filter
    for (std::uint32_t x = 0; x < width; ++x)
      for (const int shift : {16, 8, 0}) rows.push_back(static_cast<char>(colour >> shift));
  }
  uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                     reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size())),
            Z_OK);
  packed.resize(packedSize);
  std::string file("\x89PNG\r\n\x1a\n", 8);
  chunk(file, "IHDR", header);
  chunk(file, "IDAT", packed);
  chunk(file, "IEND", "");
  std::ofstream(path, std::ios::binary) << file;
}

// A client's window appears on the watched desktop, changes while it draws and is gone once the
// client ends, leaving the desktop as the baseline had it; then the compositor goes with all it
// launched and its runtime folder.
TEST(WaylandOutput, AClientWindowIsSeenToAppearChangeAndGoAndTheCompositorLeavesNothing) {
  std::string runtimeDir;
  pid_t server = -1;
  OutputWatch::Seen seen;
  std::chrono::system_clock::time_point launched;
  {
    PrivateCompositor compositor;
    ASSERT_FALSE(compositor.socket().empty()) << "weston did not start:\n" << logOf(compositor);
    runtimeDir = compositor.runtimeDir();
    server = compositor.process();
    EXPECT_EQ(std::filesystem::status(runtimeDir).permissions(), std::filesystem::perms::owner_all);
    OutputWatch watch(compositor, kGround);
    ASSERT_TRUE(watch.watching()) << "no baseline was taken:\n" << logOf(compositor);

    launched = std::chrono::system_clock::now();
    const pid_t client = startClient(compositor, {KESTRUN_WESTON_SIMPLE_SHM});
    ASSERT_GT(client, 0);
    // Its window appears (one change) and then changes with every frame it draws.
    const bool drew = awaitFor(10s, [&] { return watch.changes() >= 10; });
    endClient(client);
    ASSERT_TRUE(drew) << "changes seen: " << watch.changes();
    // Its window is taken away: one change more, then none.
    EXPECT_TRUE(awaitStill(watch, watch.changes()));
    seen = watch.stop();
  }

  ASSERT_TRUE(seen.watched);
  EXPECT_FALSE(seen.lost);
  EXPECT_EQ(seen.width, 1280u);
  EXPECT_EQ(seen.height, 1024u);
  ASSERT_TRUE(seen.appeared);
  ASSERT_TRUE(seen.appearedMs.has_value());
  const auto shown =
      seen.firstWith([](const OutputWatch::Shot& shot) { return shot.windowPixels > 10'000; });
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->at, *seen.appearedMs);
  EXPECT_EQ(shown->sentAt, seen.appearedAt);
  // A picture asked for just before the launch may already show the window, but none that came
  // before it.
  EXPECT_GE(seen.startedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double, std::milli>(shown->answered)),
            launched);
  // Before the window nothing differed from the baseline; the window never covered more than its
  // own size (the rest of the desktop stood as it was).
  for (const OutputWatch::Shot& shot : seen.history) {
    if (shot.at < *seen.appearedMs) {
      EXPECT_EQ(shot.windowPixels, 0u) << "at " << shot.at << " ms";
    }
    EXPECT_LE(shot.windowPixels, kAnimatedPixels) << "at " << shot.at << " ms";
  }
  EXPECT_GE(seen.changes.size(), 10u);
  EXPECT_EQ(seen.history.back().windowPixels, 0u);
  std::cout << "shots: " << seen.history.size() << ", median period " << seen.medianPeriod()
            << " ms\n";

  EXPECT_FALSE(std::filesystem::exists(runtimeDir));
  EXPECT_EQ(::kill(server, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the compositor was not reaped";
  EXPECT_EQ(runningInGroup(server), 0) << "a process the compositor launched is left";
}

// Every pixel of exactly the watched colour is counted, wherever it is: none on the desktop, and
// at least the picture's own in a window that shows a picture of that colour alone.
TEST(WaylandOutput, PixelsOfTheWatchedColourAreCounted) {
  PrivateCompositor compositor;
  ASSERT_FALSE(compositor.socket().empty()) << "weston did not start:\n" << logOf(compositor);
  const std::string picture = compositor.runtimeDir() + "/ground.png";
  ASSERT_NO_FATAL_FAILURE(writeSolidPng(picture, 200, 150, kGround));
  OutputWatch watch(compositor, kGround);
  ASSERT_TRUE(watch.watching()) << "no baseline was taken:\n" << logOf(compositor);
  const pid_t client = startClient(compositor, {KESTRUN_WESTON_IMAGE, picture});
  ASSERT_GT(client, 0);
  const bool shown = awaitStill(watch, 0);
  const OutputWatch::Seen seen = watch.stop();
  endClient(client);
  ASSERT_TRUE(shown) << "changes seen: " << seen.changes.size();

  ASSERT_TRUE(seen.appearedMs.has_value());
  for (const OutputWatch::Shot& shot : seen.history) {
    if (shot.at < *seen.appearedMs) {
      EXPECT_EQ(shot.ground, 0u) << "at " << shot.at << " ms";
    }
  }
  const OutputWatch::Shot& last = seen.history.back();
  EXPECT_GE(last.ground, 200u * 150u);
  EXPECT_LE(last.ground, last.windowPixels);
}

// A watch whose compositor goes while it watches ends, and says it lost it.
TEST(WaylandOutput, AWatchWhoseCompositorGoesSaysItWasLost) {
  std::optional<PrivateCompositor> compositor(std::in_place);
  ASSERT_FALSE(compositor->socket().empty()) << "weston did not start:\n" << logOf(*compositor);
  OutputWatch watch(*compositor, kGround);
  ASSERT_TRUE(watch.watching()) << "no baseline was taken:\n" << logOf(*compositor);
  compositor.reset();
  EXPECT_TRUE(awaitFor(10s, [&] { return watch.lost(); }));
  const OutputWatch::Seen seen = watch.stop();
  EXPECT_TRUE(seen.watched);
  EXPECT_TRUE(seen.lost);
}

// Stands are the spans between shots whose digests differ, from a time on.
TEST(WaylandOutput, StandsRunBetweenChangesOfTheDigest) {
  OutputWatch::Seen seen;
  const std::vector<std::pair<double, std::uint64_t>> shots = {
      {0, 1}, {10, 1}, {20, 2}, {30, 2}, {40, 2}, {50, 2}, {60, 3}, {70, 4}, {80, 4}};
  for (const auto& [at, digest] : shots) seen.history.push_back({.at = at, .digest = digest});

  const std::vector<OutputWatch::Seen::Stand> stands = seen.standsFrom(0);
  ASSERT_EQ(stands.size(), 3u);
  EXPECT_EQ(stands[0].from, 0);
  EXPECT_EQ(stands[0].until, 20);
  EXPECT_EQ(stands[1].ms, 40);
  EXPECT_EQ(stands[2].until, 70);
  const OutputWatch::Seen::Stand longest = seen.longestStand(0);
  EXPECT_EQ(longest.ms, 40);
  EXPECT_EQ(longest.from, 20);
  EXPECT_EQ(longest.until, 60);
  // From a time on, the stand in progress then is measured from that time.
  EXPECT_EQ(seen.longestStand(45).ms, 15);
  EXPECT_EQ(seen.longestStand(80).ms, 0);
  EXPECT_EQ(seen.medianPeriod(), 10);
}

}  // namespace
}  // namespace kestrun::test

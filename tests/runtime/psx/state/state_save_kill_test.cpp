// A `state save` killed part-way, again and again: the state file always holds a whole state, the
// next save removes what the killed writers left beside it, and the next start of the program
// leaves no temporary in the run's folders.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/state/machine_state.h"
#include "runtime/psx/state/state_file.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<fs::path> temporariesUnder(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path());
  }
  return found;
}

// Reads one byte from the child; false when none came within a minute.
bool awaitByte(int fd) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&ready, 1, 60'000) == 1 && ::read(fd, &byte, 1) == 1;
}

// A child that boots the synthetic title, says so on the pipe, then saves its state to `target`
// without end, writing a byte after every save. It ends only by the parent's kill.
[[noreturn]] void saveForever(const kestrun::synth::SynthTitle& title, const fs::path& disc, const fs::path& target,
                              int pipe) {
  ::alarm(60);
  ::setenv("KESTRUN_SYNTH_DISC", disc.c_str(), 1);
  psx::config::set_runtime("KESTRUN_CARD", (target.parent_path() / "card.mcr").string());
  psx::config::set_runtime("KESTRUN_PAD_RECORD", "0");
  kestrun::synth::SynthSession synth(title);
  psx::host::TitleSession& session = synth.open();
  if (!session.boot()) _exit(3);
  for (int i = 0; i < 5; ++i) session.step();
  std::string error;
  for (;;) {
    if (::write(pipe, "s", 1) != 1) _exit(4);
    if (!psx::state::saveToFile(session.game()->core, target.string(), error)) _exit(5);
  }
}

TEST(StateSaveKill, KilledSavesLeaveAWholeStateAndNoTemporaryAfterTheNextStart) {
  const kestrun::test::TempDir dir;
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  const fs::path states = dir / "scratch" / "states";
  fs::create_directories(states);
  const fs::path target = states / "quick.state";

  // A writer that died long ago, for certain: its temporary must go with the rest.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  kestrun::test::writeFile(states / ("quick.state." + std::to_string(gone) + "-0a1b2c3d4e.tmp"),
                           std::vector<std::uint8_t>(1000, 7));
  kestrun::test::writeFile(states / ("other.bin." + std::to_string(gone) + "-0a1b2c3d4e.tmp"), {1});

  std::mt19937_64 random(20261215);
  int temporariesSeen = 0;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      saveForever(title, dir / "synth.chd", target, fds[1]);
    }
    ::close(fds[1]);
    // Booted; then one whole save gives the time a save takes, and the kill lands within two.
    ASSERT_TRUE(awaitByte(fds[0])) << "round " << round << ": the child did not boot";
    const Clock::time_point started = Clock::now();
    ASSERT_TRUE(awaitByte(fds[0])) << "round " << round;
    const auto save = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % std::max<std::uint64_t>(1, 2 * save.count())));
    ::kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    ::close(fds[0]);

    std::vector<std::uint8_t> bytes = kestrun::test::readFile(target);
    psx::state::StateFile::OpenError openError;
    EXPECT_TRUE(psx::state::StateFile::open(std::move(bytes), openError)) << "round " << round << ": " << openError.text;
    // Every save first removes its dead predecessors' temporaries: at most the last one is left.
    std::size_t beside = 0;
    for (const fs::path& path : temporariesUnder(states)) beside += path.filename().native().starts_with("quick.state.");
    EXPECT_LE(beside, 1u) << "round " << round;
    temporariesSeen += beside != 0;
  }
  RecordProperty("rounds_that_left_a_temporary", temporariesSeen);

  const auto run = kestrun::synth::runIn(dir.path(), KESTRUN_SYNTH, {},
                                         {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=2",
                                          "KESTRUN_CARD=scratch/states/card.mcr"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(temporariesUnder(dir.path()), std::vector<fs::path>{}) << run.output;
}

}  // namespace

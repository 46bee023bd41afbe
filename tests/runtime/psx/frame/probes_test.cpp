// Snapshots, the store watch and the pad frame probes on a test Game.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/psx/config/config.h"
#include "runtime/psx/frame/pad_frame_probes.h"
#include "runtime/psx/machine/debug/snapshot.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

namespace fs = std::filesystem;
using psx::cpu::ExecutableWriteSource;

// Run-only knob values for the test's lifetime.
class Knobs {
 public:
  using Values = std::vector<std::pair<std::string, std::string>>;
  // A knob that set_runtime refuses fails the test by name, but the loop goes on and sets the
  // rest.
  explicit Knobs(Values values) : values_(std::move(values)) {
    for (const auto& [name, value] : values_) EXPECT_TRUE(psx::config::set_runtime(name, value)) << name;
  }
  // Clears by name each knob the constructor set, so that the next case of a loop, or the next
  // test, does not start with these values.
  ~Knobs() {
    for (const auto& [name, value] : values_) psx::config::clear_runtime(name);
  }

 private:
  // Kept as the list of names to clear, which is why the constructor takes the values by value and
  // moves them in.
  Values values_;
};

// A Game whose relative output paths land in a fresh directory.
class ProbeTest : public MachineTest {
 protected:
  // The old working directory is read before the body changes it. The probes are given relative
  // paths such as scratch/raw, so the change must come before any of them writes.
  ProbeTest() : previous(fs::current_path()) { fs::current_path(dir.path()); }
  // The body runs before the members are destroyed, so the process has left the temporary
  // directory by the time dir goes away.
  ~ProbeTest() override { fs::current_path(previous); }

  bool snap(std::uint32_t frame) { return fs::exists(dir / ("scratch/raw/snap_" + std::to_string(frame) + ".bin")); }

  TempDir dir;
  fs::path previous;
};

// Each case ticks thirteen frames under one set of knobs, then compares the files on disk with the
// frames expected and the snapshotter's own count.
TEST_F(ProbeTest, SnapshotsFollowTheScheduleAndTheSignalUpToTheMaximum) {
  struct Case {
    std::string at, every, max;
    std::vector<std::uint32_t> written;  // of frames 0..12, with SIGUSR1 raised before frame 7
    std::string refusal;
  };
  // In the second case the multiples of 5 give 0, 5 and 10, the list gives 3 and 9, and the signal
  // gives 7: six files, under the maximum of 8. In the third, frames 3 and 7 use up a maximum of
  // 2, so 9 is refused with a logged reason. A malformed list schedules nothing, yet the signal
  // still works.
  const std::vector<Case> cases = {
      {"", "0", "8", {7}, ""},                     // only the signal
      {"9,3", "5", "8", {0, 3, 5, 7, 9, 10}, ""},  // 0 is a multiple; frame 7 by the signal
      {"3,9", "0", "2", {3, 7}, "KESTRUN_SNAP_MAX=2 reached; frame 9 (scheduled) not written"},
      {"1,x", "0", "8", {7}, "KESTRUN_SNAP_AT='1,x' is not a list of frame numbers; nothing is scheduled"},
      {"", "0", "0", {}, "KESTRUN_SNAP_MAX=0 reached; frame 7 (SIGUSR1) not written"},
  };
  for (const Case& c : cases) {
    // Snapshot names depend only on the frame number, so files left by the case before would be
    // counted as this one's.
    fs::remove_all(dir / "scratch");
    Knobs knobs({{"KESTRUN_SNAP_AT", c.at}, {"KESTRUN_SNAP_EVERY", c.every}, {"KESTRUN_SNAP_MAX", c.max}});
    LogCapture log;
    psx::debug::Snapshotter snapshotter;
    for (std::uint32_t frame = 0; frame <= 12; ++frame) {
      if (frame == 7) {
        // raise returns only after the handler has run. The default action of SIGUSR1 ends the
        // process, so the snapshotter must have its handler installed by now.
        std::raise(SIGUSR1);
        std::raise(SIGUSR1);  // two requests before one tick take one snapshot
      }
      snapshotter.tick(core, frame);
    }
    std::vector<std::uint32_t> written;
    for (std::uint32_t frame = 0; frame <= 12; ++frame) {
      if (!snap(frame)) continue;
      written.push_back(frame);
      const fs::path file = dir / ("scratch/raw/snap_" + std::to_string(frame) + ".bin");
      // The main file is the 2 MiB of RAM; the 1 KiB scratchpad goes into a file of its own beside
      // it.
      EXPECT_EQ(fs::file_size(file), 2'097'152u);
      EXPECT_EQ(fs::file_size(file.string() + ".spad"), 1'024u);
    }
    EXPECT_EQ(written, c.written) << c.at << " every " << c.every << " max " << c.max;
    EXPECT_EQ(snapshotter.written, static_cast<int>(c.written.size()));
    if (!c.refusal.empty()) {
      EXPECT_TRUE(log.contains(c.refusal)) << log.all();
    }
  }
}

TEST_F(ProbeTest, RamImagesHoldRamAndScratchpadOrReportWhyNot) {
  // File offsets are the addresses without their segment bits: 0x80012340 lands at 0x12340 of the
  // RAM file, and 0x1F800010 at 0x10 of the scratchpad file.
  core.mem_w32(0x80012340, 0xCAFEF00D, ExecutableWriteSource::mapped_store);
  core.mem_w8(0x1F800010, 0x5A, ExecutableWriteSource::mapped_store);
  LogCapture log;
  ASSERT_TRUE(psx::debug::Snapshotter::writeRam(core, "out/ram.bin"));
  const std::vector<std::uint8_t> ram = readFile(dir / "out/ram.bin");
  const std::vector<std::uint8_t> spad = readFile(dir / "out/ram.bin.spad");
  ASSERT_EQ(ram.size(), 2'097'152u);
  ASSERT_EQ(spad.size(), 1'024u);
  // The image keeps the guest's little-endian order, so 0xCAFEF00D starts with 0x0D and has 0xCA
  // three bytes on.
  EXPECT_EQ(ram[0x12340], 0x0D);
  EXPECT_EQ(ram[0x12343], 0xCA);
  EXPECT_EQ(spad[0x10], 0x5A);
  EXPECT_TRUE(log.has("snap", "guest RAM -> out/ram.bin (+ .spad)"));

  // A regular file stands where the output directory would have to be, so the write cannot
  // succeed. The failure must be returned and logged, with no scratchpad file left behind.
  writeFile(dir / "plain", {1});
  EXPECT_FALSE(psx::debug::Snapshotter::writeRam(core, "plain/ram.bin"));
  EXPECT_TRUE(log.contains("[snap:error] ")) << log.all();
  EXPECT_FALSE(fs::exists(dir / "plain/ram.bin.spad"));
}

TEST_F(ProbeTest, TheStoreWatchLogsCappedHitsInItsRange) {
  // The range is half open, at most three hits are logged, and the register dump is switched on.
  Knobs knobs({{"KESTRUN_CW", "80001000,80001010"}, {"KESTRUN_CW_MAX", "3"}, {"KESTRUN_CW_GPR", "1"}});
  LogCapture log;
  core.storeWatch.configure();
  EXPECT_TRUE(log.has("cw", "watch [80001000,80001010)"));
  // Distinct values for pc, ra (register 31) and sp (register 29) show that each log field comes
  // from the right place.
  core.pc = 0x80040000;
  core.gpr[31] = 0x80041234;
  core.gpr[29] = 0x801FFF00;
  core.mem_w32(0x80001004, 0x11223344, ExecutableWriteSource::mapped_store);
  core.mem_w16(0x00001008, 0xBEEF, ExecutableWriteSource::mapped_store);  // the same word, physical
  // The last byte inside the range; the next store, at 0x80001010, is the first address outside
  // it.
  core.mem_w8(0xA000100F, 0x7F, ExecutableWriteSource::mapped_store);     // uncached
  core.mem_w32(0x80001010, 1, ExecutableWriteSource::mapped_store);        // past the end
  core.mem_w32(0x80001000, 2, ExecutableWriteSource::mapped_store);        // counted, not logged
  // The cap limits the log lines and not the count: the stores at 1004, 1008, 100F and 1000 make
  // four, and the one at 1010 is left out.
  EXPECT_EQ(core.storeWatch.hits, 4u);
  EXPECT_TRUE(log.has("cw", "#1 f0 store w4 [80001004]=11223344 pc=80040000 ra=80041234 sp=801FFF00"));
  EXPECT_TRUE(log.has("cw", "#2 f0 store w2 [80001008]=0000BEEF pc=80040000 ra=80041234 sp=801FFF00"));
  EXPECT_TRUE(log.has("cw", "#3 f0 store w1 [8000100F]=0000007F pc=80040000 ra=80041234 sp=801FFF00"));
  EXPECT_FALSE(log.contains("#4 "));
  EXPECT_TRUE(log.contains("[cw]   gprs: zero=00000000 at="));
  EXPECT_TRUE(log.contains(" sp=801FFF00 fp=00000000 ra=80041234"));

  // An empty range is still announced but leaves the watch disarmed.
  core.storeWatch.arm({0, 0});
  EXPECT_TRUE(log.has("cw", "watch [80000000,80000000)"));
  EXPECT_EQ(core.storeWatch.armed, 0u);
}

// One address without its partner is refused as a whole; no end of the range is assumed.
TEST_F(ProbeTest, AMalformedWatchArmsNothing) {
  Knobs knobs(Knobs::Values{{"KESTRUN_CW", "80001000"}});
  LogCapture log;
  psx::debug::StoreWatch watch;
  watch.configure();
  EXPECT_TRUE(log.has("cw:error", "KESTRUN_CW='80001000' is not a 'lo,hi' pair; no watch is armed"));
  EXPECT_EQ(watch.armed, 0u);
}

TEST_F(ProbeTest, PadFramesDumpThenPoke) {
  Knobs knobs({{"KESTRUN_PAD_DUMP_AT", "4,2"}, {"KESTRUN_GUEST_POKE", "80050000:AB,80050004:1234:2,80050008:DEADBEEF:4"}});
  LogCapture log;
  psx::debug::PadFrameProbes probes;
  // Frame 1 is not in the dump list, but the pokes are applied all the same, as they belong to
  // every frame.
  probes.service(game->core, game->displayPresenter, 1);
  EXPECT_EQ(core.mem_r32(0x80050000), 0xABu);
  EXPECT_EQ(core.mem_r32(0x80050004), 0x1234u);
  EXPECT_EQ(core.mem_r32(0x80050008), 0xDEADBEEFu);
  EXPECT_TRUE(log.has("poke", "every frame: [80050004] = 1234 (2 byte(s))"));
  // Zeroing the word makes the order visible: the dump of frame 2 must hold 0, and memory must
  // hold 0xAB again afterwards.
  core.mem_w32(0x80050000, 0, ExecutableWriteSource::mapped_store);
  probes.service(game->core, game->displayPresenter, 2);  // the dump sees the word before this frame's poke
  EXPECT_EQ(readFile(dir / "scratch/bin/padram_2.bin")[0x50000], 0);
  EXPECT_EQ(core.mem_r32(0x80050000), 0xABu);
  EXPECT_EQ(readFile(dir / "scratch/bin/padram_2.bin.spad").size(), 1024u);
  // rfind with a start of 0 tests only the beginning of the text, so a result of 0 means the scene
  // dump opens with this header.
  EXPECT_EQ(readText(dir / "scratch/bin/padscene_2.txt").rfind("[scene] f0 OT@0x80000000", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "scratch/bin/padram_3.bin"));
}

TEST_F(ProbeTest, AMalformedPokeListPokesNothing) {
  // In turn: no value, a width that is not 1, 2 or 4, an address that is not hexadecimal, and one
  // field too many.
  for (const char* text : {"80050000", "80050000:1:3", "zz:1", "80050000:1:2:4"}) {
    Knobs knobs(Knobs::Values{{"KESTRUN_GUEST_POKE", text}});
    LogCapture log;
    psx::debug::PadFrameProbes probes;
    probes.service(game->core, game->displayPresenter, 0);
    EXPECT_TRUE(probes.pokes.empty()) << text;
    EXPECT_TRUE(log.has("poke:error", std::string("KESTRUN_GUEST_POKE=") + text +
                                          " REFUSED: expected <hexaddr>:<hexval>[:1|2|4] separated by commas; "
                                          "nothing is poked"))
        << text;
  }
}

}  // namespace
}  // namespace kestrun::test

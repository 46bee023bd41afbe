// The arena and pause drivers against a menu layout of our own written into guest RAM, through the
// game's debug menu as a developer sends it.
#include "game/debug/dev_tools.h"

#include "game/title_machine.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/input/pad_phase_replay.h"

namespace kestrun::test {
namespace {

using jostleton::debug::DevArena;

constexpr std::uint32_t kPage0 = 0x800B4000;
constexpr std::uint32_t kPage1 = 0x800B4100;
constexpr std::uint32_t kFlow = 0x800B5000;
constexpr std::uint32_t kMenuScreen = 0x8009F8A4;
constexpr std::uint32_t kSelection = 0x8009E5DC;

std::size_t occurrences(const std::string& text, std::string_view fragment) {
  std::size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

class DevToolsTest : public TitleMachineTest {
 public:
  void SetUp() override {
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
    // The level table has a stride of six bytes, so arena 3 sits at 0x8004DDE2, arena 5 at
    // 0x8004DDEE and arena 9 at 0x8004DE06. Arena 4 is left out, which is what lets a warp to it
    // be refused.
    for (std::uint32_t arena : {3u, 5u, 9u}) core.mem_w16(0x8004DDD0 + 6 * arena, 0x0101, kStore);
  }
  void w32(std::uint32_t address, std::uint32_t value) { core.mem_w32(address, value, kStore); }
  // One table entry is four words: mode, arena, name pointer and string pointer. The arena number
  // is added to both pointers, so the listing shows which entry each came from.
  void entry(std::uint32_t at, std::uint32_t mode, std::uint32_t arena) {
    w32(at, mode);
    w32(at + 4, arena);
    w32(at + 8, 0x800B6000 + arena);
    w32(at + 12, 0x800B7000 + arena);
  }
  // Page 0: arena 3 battle and tournament; page 1: arena 5 battle; page 2 invalid; page 3 valid but
  // beyond the end.
  void residentMenu() {
    // The table is pairs of page pointer and entry count, so page n has its pointer at 0x800BA324
    // + 8n. Writing it is enough for the tools to take the menu as resident, and the tests make
    // the menu leave again by zeroing this first word.
    w32(0x800BA324, kPage0);
    w32(0x800BA328, 2);
    w32(0x800BA32C, kPage1);
    w32(0x800BA330, 1);
    w32(0x800BA334, 0x80010000);
    w32(0x800BA338, 1);
    w32(0x800BA33C, kPage1);
    w32(0x800BA340, 1);
    entry(kPage0, 1, 3);
    entry(kPage0 + 16, 2, 3);
    entry(kPage1, 1, 5);
  }
  std::string run(std::string_view line) {
    std::string reply;
    // A refused request still counts as a command that ran: the result is true and the refusal is
    // in the reply.
    EXPECT_TRUE(runtime.debugMenu().run(core, psx::debug::CommandArgs(line), reply)) << line;
    return reply;
  }
  void apply(std::uint32_t from, std::uint32_t to) {
    // Both ends are included. The two drivers see the same frame number, as several tests depend
    // on exact frames.
    for (std::uint32_t frame = from; frame <= to; ++frame) {
      jostleton::session(core).devArena.applyArmed(core, frame);
      jostleton::session(core).devPause.applyArmed(core, frame);
    }
  }
  DevArena& arena() { return jostleton::session(core).devArena; }

  static constexpr auto kStore = psx::cpu::ExecutableWriteSource::mapped_store;
};

TEST_F(DevToolsTest, ArenasListsValidPagesUntilTheFirstInvalidOne) {
  EXPECT_EQ(run("arenas"),
            "the menu overlay is not resident (0x800B32B4 holds 0x00000000): its arena table at 0x800BA324 is only "
            "readable while the menu owns the slot");
  residentMenu();
  // Page 3 points at good entries but is not listed, because the scan ends at page 2.
  EXPECT_EQ(run("arenas"),
            "menu arena table at 0x800BA324 / counts 0x800BA328"
            "\n  arena  3  page 0 index 0  mode 1  name 0x800B6003  str 0x800B7003  type 0x0101"
            "\n  arena  3  page 0 index 1  mode 2  name 0x800B6003  str 0x800B7003  type 0x0101"
            "\n  arena  5  page 1 index 0  mode 1  name 0x800B6005  str 0x800B7005  type 0x0101"
            "\n3 arena entry(s)");
}

TEST_F(DevToolsTest, WarpArmsOnlyArenasOfTheLevelTable) {
  residentMenu();
  // The level table decides what may be armed, not the menu's pages: arena 4 has no level entry,
  // while arena 9 further down is on no page and is still armed.
  EXPECT_EQ(run("warp arena 4/battle"), "refused: arena 4 is not in the guest's level table at 0x8004DDD0");
  EXPECT_FALSE(arena().armed);
  EXPECT_EQ(run("warp 3/tournament"),
            "armed: arena 3 (tournament, table page 0 index 1) — the frame driver will run the game's own menu flow "
            "and select it");
  EXPECT_TRUE(arena().tournament);
  EXPECT_EQ(run("warp 9/battle"),
            "armed: arena 9 (battle) — the menu overlay is not resident right now, so the frame driver will select it "
            "when the menu returns");
  EXPECT_EQ(arena().arena, 9u);
}

TEST_F(DevToolsTest, StartIsTappedEveryNinetyFramesUntilTheMenuIsResident) {
  run("warp 5/battle");
  {
    LogCapture log;
    apply(1, 200);
    // Taps fall on frames 1, 91 and 181. The next would be due at 271, past the end of this run.
    EXPECT_EQ(occurrences(log.all(), "so Start was pressed through the pad to leave the attract demo"), 3u);
    EXPECT_TRUE(log.contains("arena 5 at f181: the menu overlay is not resident"));
  }
  residentMenu();
  apply(201, 201);
  EXPECT_EQ(arena().stage, 1);

  // Arms a fresh request and takes the menu away, so the driver would have to press Start again
  // while the replay holds the pad. One frame is enough for it to give up.
  run("warp 5/battle");
  w32(0x800BA324, 0);
  game->pad.recorder.replay = std::make_unique<psx::input::PhaseReplay>(psx::input::PadRecording{}, 10);
  game->pad.recorder.replay->state = psx::input::PhaseReplay::State::driving;
  LogCapture log;
  apply(300, 300);
  EXPECT_TRUE(log.contains("arena 5 not applied at f300: a pad replay owns input, so Start cannot leave the attract "
                           "demo"));
  EXPECT_FALSE(arena().armed);
}

TEST_F(DevToolsTest, TheBattleFlowRunsTheGameStepAndCommitsThroughTheMenu) {
  residentMenu();
  w32(0x800BA72C + 4, 0x800B7458);  // the battle screen is a screen of the menu overlay
  w32(kFlow, 0x800BA72C);           // the flow table reaching it
  // The stub replaces the game's own menu step, so the step is seen to be called but changes
  // nothing in RAM.
  putTracingStub(0x800B5360);
  core.imageCatalog().activate("menu", {0xB32B4, 0xBB2B4}, 1);
  w32(kMenuScreen, 0x800B6CF4);
  run("warp 5/battle");
  LogCapture log;
  apply(1, 2);
  EXPECT_TRUE(log.contains("arena 5 at f1: menu screen 0x800B6CF4"));
  EXPECT_EQ(arena().stage, 2);
  EXPECT_EQ(core.mem_r32(0x800B95F0), 0u);
  ASSERT_EQ(trace().size(), 1u);
  // a1 to a3 are copied from the trace itself, so the comparison binds only the routine, a0 and
  // the return address.
  EXPECT_EQ(trace()[0], (TracedCall{0x800B5360, kFlow, trace()[0].a1, trace()[0].a2, trace()[0].a3, 0x800B53C8}));
  // The test writes the selection itself, since the stubbed step cannot. The driver commits on the
  // next frame, once it reads arena 5 here.
  w32(kSelection, 5);
  apply(3, 3);
  // The cursor bytes match the place of arena 5 in the table: page 1, index 0.
  EXPECT_EQ(core.mem_r8(0x8005A64A), 1u);
  EXPECT_EQ(core.mem_r8(0x8005A64B), 0u);
  EXPECT_TRUE(log.contains("arena 5 (battle) committed at f3 by the game's own menu flow: guest arena selection "
                           "0x00000005, arena cursor 01/00, on menu screen 0x800B6CF4"));
  EXPECT_EQ(arena().stage, 3);
  // Committing does not end the request. It stays armed at stage 3 until the menu screen word
  // changes, which counts as entering the arena.
  w32(kMenuScreen, 0x8009F000);
  apply(4, 4);
  EXPECT_TRUE(log.contains("arena 5 (battle) entered at f4"));
  EXPECT_FALSE(arena().armed);
}

TEST_F(DevToolsTest, RequestsThatCannotFinishAreAbandoned) {
  residentMenu();
  run("warp 3/tournament");
  LogCapture log;
  apply(1, 2);
  // No flow table was written in this test, so the request ends at the second frame instead of
  // waiting for the time limit.
  EXPECT_TRUE(log.contains("arena 3 (tournament) abandoned at f2: the menu overlay has no flow table reaching "
                           "0x8009EB84"));
  EXPECT_FALSE(arena().armed);

  w32(0x800BA324, 0);
  run("warp 3/battle");
  apply(10, 10);
  // The limit runs on frame numbers and not on driver calls, so three calls are enough: 2410 - 10
  // = 2400 is still allowed and 2411 is one too many.
  apply(2410, 2410);
  EXPECT_TRUE(arena().armed) << "2400 frames after the start it still runs";
  apply(2411, 2411);
  EXPECT_TRUE(log.contains("arena 3 abandoned at f2411 after 2400 frame(s)"));
  EXPECT_FALSE(arena().armed);
}

TEST_F(DevToolsTest, PauseIsRefusedForThePageStateAndTapsStartOnlyInItsScene) {
  EXPECT_EQ(run("pause up"), "refused: the pause page is not open, send `pause open` first");
  w32(0x8005A624, 1);
  EXPECT_EQ(run("pause open"), "refused: the pause page is already open");
  EXPECT_EQ(run("pause confirm"), "armed: the frame driver presses the pad at the next frame boundary");
  LogCapture log;
  apply(7, 8);
  // Two frames were applied but the pad was pressed once, so a press request is used up by its
  // first frame.
  EXPECT_EQ(occurrences(log.all(), "pause confirm pressed"), 1u);

  w32(0x8005A624, 0);
  run("pause open");
  // Frame 100 becomes the start of the request even though the scene is wrong, and the later
  // counts run from it.
  apply(100, 130);  // not the pause scene: no taps
  w32(0x8009F658, 0x8009F720);
  apply(131, 160);
  EXPECT_EQ(occurrences(log.all(), "pause open: Start pressed"), 1u);
  // The scene became right at frame 131, but the tap comes at 160, which is 60 frames after the
  // start. Taps keep to the request's own count and do not follow the scene change.
  EXPECT_TRUE(log.contains("pause open: Start pressed at f160"));
  apply(161, 700);
  EXPECT_TRUE(log.contains("pause open: Start pressed at f700"));
  apply(701, 701);
  // Frame 700 is 600 frames in and still taps; frame 701 is over the limit, and the request is
  // dropped.
  EXPECT_TRUE(log.contains("pause open abandoned at f701 after 600 frame(s): scene 0x8009F720, guest flags 0x00000000"));
  EXPECT_EQ(jostleton::session(core).devPause.kind, 0);

  run("pause open");
  // The new request counts from its own first frame, so the lower frame number does no harm, and
  // opening at frame 9 is reported as 4 frames.
  apply(5, 5);
  w32(0x8005A624, 1);
  apply(9, 9);
  EXPECT_TRUE(log.contains("pause open at f9 after 4 frame(s): guest flags 0x00000001"));
}

}  // namespace
}  // namespace kestrun::test

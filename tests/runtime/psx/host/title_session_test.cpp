// Title sessions in process: boot, the end reasons and their order, the budget and the quit flag,
// and the one-presentation contract of a step.
#include <gtest/gtest.h>

#include <functional>

#include "runtime/psx/game/game.h"
#include "runtime/psx/host/product_host.h"
#include "runtime/psx/host/title_session.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "synth_title.h"

namespace {

using psx::host::EndReason;
using psx::host::TitleSession;

// A title whose frames present as often as the test says and run a hook after each.
class ScriptedRuntime final : public psx::game::GameRuntime {
 public:
  // Commits the frame presentsPerStep times and only then runs the hook, so a hook sees a fence
  // that has already moved for its frame. It holds plain references, so the Game and the runtime
  // must outlive it.
  class Driver final : public psx::game::FrameDriver {
   public:
    Driver(Game& owner, ScriptedRuntime& script) : game(owner), runtime(script) {}
    void stepFrame(Core&, std::uint32_t frame) override {
      for (int i = 0; i < runtime.presentsPerStep; ++i) game.framePresenter.commitUnpresented();
      if (runtime.afterStep) runtime.afterStep(game, frame);
    }

   private:
    Game& game;
    ScriptedRuntime& runtime;
  };

  // The base class parses and loads the executable; the boundary address is set only when that
  // succeeded, because the header means nothing otherwise. An entry of 0x80010000 puts the
  // display-frame routine at 0x80010080.
  psx::cpu::PsxExeLoad admitExecutable(Core& core, std::span<const std::uint8_t> bytes) override {
    psx::cpu::PsxExeLoad load = GameRuntime::admitExecutable(core, bytes);
    if (load.loaded) frameBoundary.address = load.header.entry + kestrun::synth::kDisplayFrameOffset;
    return load;
  }
  void registerOverrides(Game& game) override { frameBoundary.bind(game.platformHle); }
  // Returning null here is how a test gets a title without a driver, which makes boot end the
  // process.
  std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override {
    if (!withDriver) return nullptr;
    return std::make_unique<Driver>(game, *this);
  }

  int presentsPerStep = 1;
  bool withDriver = true;
  std::function<void(Game&, std::uint32_t)> afterStep;
  psx::hle::StockVSync frameBoundary;
};

class TitleSessionTest : public ::testing::Test {
 protected:
  // The caller owns the unbooted session. Sessions made in one test share the fixture's process
  // objects, so a spent budget, a quit flag or a latched fault carries over to the next one unless
  // the test resets it.
  std::unique_ptr<TitleSession> session(TitleSession::Role role = TitleSession::Role::Window) {
    return synth.make(role);
  }
  // The synthetic title's catalog over a scripted runtime, kept at `runtime`.
  std::unique_ptr<psx::host::TitleCatalog> scriptedCatalog() {
    auto owned = std::make_unique<ScriptedRuntime>();
    // The plain pointer is taken before the move, since `owned` is null afterwards. It stays good
    // for as long as the catalog holds the runtime.
    runtime = owned.get();
    return std::make_unique<psx::host::SingleTitleCatalog>(title.identity(), "scratch/bin", std::move(owned));
  }

  kestrun::synth::SynthTitle title{SYNTH_EXE};
  // Must stay declared before `synth`: scriptedCatalog() fills it while `synth` is being
  // initialised, and a later declaration would set it back to null.
  ScriptedRuntime* runtime = nullptr;
  kestrun::synth::SynthSession synth{title, scriptedCatalog()};
  std::unique_ptr<psx::host::TitleCatalog>& catalog = synth.catalog;
  psx::host::TitleAvailability& availability = synth.availability;
  kestrun::synth::HeadlessServices& process = synth.process;
  // These names refer to the objects inside `synth`, so writing `quit` or `budget` in a test
  // changes what the sessions read.
  psx::render::RenderDevice& device = process.device;
  bool& quit = process.quit;
  psx::host::RunBudget& budget = process.budget;
  psx::host::SessionServices& services = process.services;
};

TEST_F(TitleSessionTest, WindowSessionEndsWhenItsBudgetIsSpent) {
  kestrun::test::LogCapture log;
  budget.limit = 120;
  auto s = session();
  // runToEnd boots the session itself. With one commit a step, the steps, the budget used and the
  // fence must all come to 120.
  EXPECT_EQ(psx::host::ProductHost::runToEnd(*s), EndReason::BudgetReached);
  EXPECT_EQ(s->steps, 120u);
  EXPECT_EQ(budget.used, 120u);
  EXPECT_EQ(s->game()->framePresenter.fence, 120u);
  EXPECT_TRUE(log.has("session", "Synthetic Title reached its run budget of 120 step(s)"));
  EXPECT_TRUE(log.has("boot", "live control channel not requested, store observer armed"));
  s.reset();
  EXPECT_TRUE(log.has("runtime", "run complete: product_steps=120 presentation_fences=120"));
}

TEST_F(TitleSessionTest, EndReasonsAreTestedInOrder) {
  struct Case {
    bool fault, ret, ended, quitFlag, debugQuit;
    EndReason expected;
  };
  // Each of the first three rows also raises every reason that ranks lower, so the expected one
  // can win only by being tested first. The last two rows raise the quit flag and the debug
  // server's quit separately, to show that either is enough alone.
  const Case cases[] = {
      {true, true, true, true, true, EndReason::DrawFault},
      {false, true, true, true, true, EndReason::ReturnToSelector},
      {false, false, true, true, true, EndReason::RunEnded},
      {false, false, false, true, false, EndReason::QuitRequested},
      {false, false, false, false, true, EndReason::QuitRequested},
  };
  for (const Case& c : cases) {
    // The device and the quit flag are shared by all rows; without this reset the fault latched in
    // the first row would end the later sessions too.
    device.fault = {};
    device.usable = true;
    quit = false;
    runtime->afterStep = [&](Game& game, std::uint32_t frame) {
      // Frames count from 1, so a reason raised at frame 3 with three steps counted shows that the
      // session ends on the very step that raised it.
      if (frame != 3) return;
      if (c.fault) game.device.latchFault(psx::render::FaultCause::drawListCycle, "ordering-table walk", "detail");
      game.returnRequested = c.ret;
      game.runEnded = c.ended;
      quit = c.quitFlag;
      game.dbgServer.quitRequested = c.debugQuit;
    };
    auto s = session();
    EXPECT_EQ(psx::host::ProductHost::runToEnd(*s), c.expected);
    EXPECT_EQ(s->steps, 3u);
  }
  EXPECT_FALSE(quit) << "a window session consumes the player's quit";
}

TEST_F(TitleSessionTest, PanelSessionRunsThroughQuitAndBudget) {
  // Both conditions that end a window session hold before boot: the budget is spent (2 of 2) and
  // quit is set. The five steps then show that a panel session neither acts on them nor changes
  // them.
  budget.limit = 2;
  budget.used = 2;
  quit = true;
  auto s = session(TitleSession::Role::Panel);
  ASSERT_TRUE(s->boot());
  for (int i = 0; i < 5; ++i) s->step();
  EXPECT_EQ(s->endReason, EndReason::None);
  EXPECT_EQ(s->steps, 5u);
  EXPECT_TRUE(quit);
  EXPECT_EQ(budget.used, 2u) << "panel steps are not counted against the budget";
}

TEST_F(TitleSessionTest, BootChecksTheTitleOnce) {
  kestrun::test::LogCapture log;
  auto s = session();
  ASSERT_TRUE(s->boot());
  Game* first = s->game();
  // A second boot succeeds without making another Game, so pointers taken after the first one stay
  // valid.
  EXPECT_TRUE(s->boot());
  EXPECT_EQ(s->game(), first);
  EXPECT_TRUE(log.has("session", "Synthetic Title (KEST_000.02) booted"));

  // A missing file is refused before any Game is made, hence the null game() below.
  availability.missing = 1;
  auto missing = session();
  EXPECT_FALSE(missing->boot());
  EXPECT_EQ(missing->game(), nullptr);
  EXPECT_TRUE(log.has("boot:error", "Synthetic Title has no authenticated executable"));

  availability.missing = 0;
  // Sixteen zero bytes count as present but are no PS-X EXE: they lack the signature and are far
  // shorter than its header. This refusal comes after the Game is made, so game() is not null.
  availability.bytes.assign(16, 0);
  auto refused = session();
  EXPECT_FALSE(refused->boot());
  EXPECT_FALSE(refused->booted());
  EXPECT_NE(refused->game(), nullptr) << "the unbooted Game stays until the session goes";
}

// How the host turns the way a session ended into the process's exit status.
TEST_F(TitleSessionTest, HostExitStatusFollowsTheEndReason) {
  kestrun::test::TempDir dir;
  const std::filesystem::path exe = dir / kestrun::synth::kSerial;
  // The host reads the executable from the path in argv[1], so a real file is written under the
  // serial's name.
  kestrun::test::writeFile(exe, title.exe());
  std::string program = "kestrun-synth";
  std::string path = exe.string();
  char* argv[] = {program.data(), path.data(), nullptr};
  struct Case {
    std::function<void(Game&)> atThirdStep;
    int status;
    const char* line;
  };
  // A draw fault exits with 3 and its full explanation in the log, while a requested quit and a
  // finished run are both normal ends with 0.
  const Case cases[] = {
      {[](Game& game) {
         game.device.latchFault(psx::render::FaultCause::drawListCycle, "ordering-table walk",
                                "node 0x80010000 was met again");
       },
       3,
       "Synthetic Title: The game asked to draw a list that never ends, which hangs a PlayStation, so it will close. "
       "draw-list cycle at ordering-table walk: node 0x80010000 was met again"},
      {[](Game& game) { game.input.requestQuit(); }, 0, "Synthetic Title was asked to quit after 3 step(s)"},
      {[](Game& game) { game.runEnded = true; }, 0, "Synthetic Title ended its run after 3 step(s)"},
  };
  for (const Case& c : cases) {
    // A capture for each row keeps a line logged by an earlier run from satisfying this one. The
    // host is new each time too, but it runs over the same catalog, so the hook set on `runtime`
    // reaches it.
    kestrun::test::LogCapture log;
    runtime->afterStep = [&c](Game& game, std::uint32_t frame) {
      if (frame == 3) c.atThirdStep(game);
    };
    psx::host::ProductHost host(*catalog);
    EXPECT_EQ(host.run(2, argv), c.status) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << log.all();
  }
  kestrun::test::LogCapture log;
  runtime->afterStep = {};
  // The file keeps its full size and only its contents become zeros, so the refusal, status 2, is
  // about what the file holds and not about a short or absent file.
  kestrun::test::writeFile(exe, std::vector<uint8_t>(title.exe().size(), 0));
  psx::host::ProductHost host(*catalog);
  EXPECT_EQ(host.run(2, argv), 2);
  EXPECT_TRUE(log.contains("[boot:error] KEST_000.02 is not a PS-X EXE")) << log.all();
}

using TitleSessionDeathTest = TitleSessionTest;

TEST_F(TitleSessionDeathTest, BrokenContractsEndTheProcess) {
  // In this style the child process runs the test binary again up to the statement under test, so
  // no death touches the parent. The settings changed between the statements do persist in the
  // parent and add up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected texts are regular expressions, which is why the parentheses are escaped.
  EXPECT_DEATH(session()->core(), "synthetic asked for its Core before boot\\(\\)");
  runtime->presentsPerStep = 2;
  EXPECT_DEATH(
      {
        auto s = session();
        s->boot();
        s->step();
      },
      "FrameDriver violated the native frame contract at frame 1: presentation fence advanced 2 time\\(s\\), "
      "expected exactly 1");
  runtime->presentsPerStep = 0;
  EXPECT_DEATH(
      {
        auto s = session();
        s->boot();
        s->step();
      },
      "presentation fence advanced 0 time\\(s\\)");
  // presentsPerStep is still 0 here, but it plays no part: boot itself ends the process before a
  // step can run.
  runtime->withDriver = false;
  EXPECT_DEATH(session()->boot(), "the title runtime installed no FrameDriver");
}

}  // namespace

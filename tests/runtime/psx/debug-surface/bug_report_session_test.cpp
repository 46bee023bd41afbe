// The bug-report run in process: over the synthetic title from the report key to the committed
// report directory, and over a bare Game through the hooks one by one.
#include "runtime/psx/debug-surface/debug_surface.h"
#include "runtime/psx/game/bug_report_session.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/ui/bug_report_document.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sdl_video.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

namespace fs = std::filesystem;
using bug_report::FormOutcome;
using psx::debug::BugReportSession;
using State = BugReportSession::State;

// Reads the file byte for byte. A file that cannot be opened gives an empty string, so the
// searches for expected text fail with a message instead of throwing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A root that does not exist counts as empty, because the error code overload yields an end
// iterator. The order is whatever the file system gives, so callers compare counts or a single
// entry.
std::vector<fs::path> entries(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) out.push_back(entry.path());
  return out;
}

// Shows the form on our node tree and lets the test act on it as the player would.
class TestFormHost final : public psx::debug::BugReportFormHost {
 public:
  // onShow runs before the form is handed back, so a save or cancel requested there is already
  // waiting when the session first looks at the outcome. The returned pointer goes into the
  // optional and is valid until closeBugReport() resets it.
  bug_report::Form* showBugReport(const bug_report::Draft& draft) override {
    shows += 1;
    form.emplace(document, draft, bug_report::FormOptions{"Fira Sans", "Report a bug"});
    if (onShow) onShow(*form);
    return &*form;
  }
  void closeBugReport() override {
    closes += 1;
    form.reset();
  }

  // Declared before the form that is built on it, so that it is destroyed after the form.
  psx::ui::BugReportDocument document;
  std::optional<bug_report::Form> form;
  std::function<void(bug_report::Form&)> onShow;
  int shows = 0;
  int closes = 0;
};

// The player's second try, made from the idle frames of the hold loop.
std::function<void()> gIdleAction;
// A plain function can capture nothing, so the test's lambda is reached through the global. With
// no action set it does nothing.
void idleService(DbgServer&, Core&) {
  if (gIdleAction) gIdleAction();
}
void noPause(DbgServer&, Core&) {}
void noRelease(DbgServer&) {}
// The game keeps a pointer to this table, which is why it has static storage and outlives every
// session.
constexpr DbgServer::Service kIdleHook = {noPause, idleService, noRelease};

// Fixture for reports over a booted synthetic title. It makes the disc in a temporary directory
// and points the report root and the memory card there, so each test starts with no reports of its
// own.
class SynthReport : public ::testing::Test {
 protected:
  SynthReport() {
    std::string error;
    EXPECT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
    psx::config::set_runtime("KESTRUN_BUG_REPORT_DIR", root.string());
    psx::config::set_runtime("KESTRUN_CARD", (dir / "card.mcr").string());
  }
  // Runtime settings and gIdleAction outlive the fixture. The action captures locals of the test
  // by reference, so it must not stay set for the next test.
  ~SynthReport() override {
    psx::config::clear_runtime("KESTRUN_BUG_REPORT_DIR");
    psx::config::clear_runtime("KESTRUN_CARD");
    gIdleAction = nullptr;
  }

  std::unique_ptr<psx::host::TitleSession> boot() {
    auto session = synth.make();
    EXPECT_TRUE(session->boot());
    return session;
  }
  // Steps until the run is idle again; false when it never gets there.
  static bool stepThrough(psx::host::TitleSession& session) {
    // Ten steps leave room to spare: a capture that finds no usable frame gives up on its fourth
    // field turn, and the form is decided within the step that shows it.
    for (int i = 0; i < 10; ++i) {
      session.step();
      if (session.game()->bugReport.state == State::idle) return true;
    }
    return false;
  }

  // The order of these members matters: root and disc are built from dir, and synth refers to
  // title. The variable in disc may name a file that is not there yet, since the constructor body
  // makes it before boot() is called.
  kestrun::test::TempDir dir;
  const fs::path root = dir / "reports";
  kestrun::test::ScopedEnv disc{"KESTRUN_SYNTH_DISC", (dir / "synth.chd").string()};
  kestrun::synth::SynthTitle title{SYNTH_EXE};
  kestrun::synth::SynthSession synth{title};
};

TEST_F(SynthReport, ASavedReportHoldsItsCapturesTextAndRecipe) {
  kestrun::test::LogCapture log;
  auto session = boot();
  Game& game = *session->game();
  TestFormHost host;
  host.onShow = [](bug_report::Form& form) {
    form.fill({"Freeze on title", "The picture stopped."});
    form.requestSave();
  };
  game.bugReport.formHost = &host;
  // These steps give the pad recording some frames. Without a recorded pad frame the report has no
  // repro.pad, as the bare test below shows.
  for (int i = 0; i < 12; ++i) session->step();

  // Twice in one frame is one report.
  game.bugReport.request();
  game.bugReport.request();
  ASSERT_TRUE(stepThrough(*session)) << log.all();
  // Both counts are one: the second request started nothing, and the form that was shown was also
  // closed.
  EXPECT_EQ(host.shows, 1);
  EXPECT_EQ(host.closes, 1);

  const std::vector<fs::path> reports = entries(root);
  ASSERT_EQ(reports.size(), 1u) << log.all();
  const fs::path report = reports[0];
  EXPECT_TRUE(report.filename().string().ends_with("-freeze-on-title")) << report;
  // The time stamp varies, so only the length is compared: 15 characters of date and time plus 16
  // of slug make 31. An extra suffix would show up here.
  EXPECT_EQ(report.filename().string().size(), std::string("20240305-060708-freeze-on-title").size());
  EXPECT_TRUE(log.contains("report saved: " + report.string())) << log.all();
  // This marker is what tells a draft from other folders. A finished report must lose it, or
  // pruning could take the report for an abandoned draft.
  EXPECT_FALSE(fs::exists(report / ".bug-report-draft"));

  for (const char* file : {"report.json", "README.md", "screen.png", "psx.png", "repro.pad", "memcard.mcr",
                           "state.bin"})
    EXPECT_TRUE(fs::is_regular_file(report / file)) << file << "\n" << log.all();
  // A PlayStation memory card image is 128 KiB, or 131072 bytes.
  EXPECT_EQ(fs::file_size(report / "memcard.mcr"), 128u * 1024u);

  const std::string json = slurp(report / "report.json");
  // The recipe line carries the literal placeholder <report>, not the path of this run's temporary
  // directory.
  for (const char* text : {"\"summary\": \"Freeze on title\"", "\"description\": \"The picture stopped.\"",
                           "\"file\": \"screen.png\"", "\"label\": \"GPU device render of the same frame\"",
                           "\"file\": \"repro.pad\"", "\"name\": \"render path\"", "\"value\": \"record\"",
                           "KESTRUN_LOAD_STATE=<report>/state.bin", "\"name\": \"build\""})
    EXPECT_NE(json.find(text), std::string::npos) << text << "\n" << json;
  // The search is case-sensitive, so the label "GPU device render of the same frame" required
  // above does not trip it.
  EXPECT_EQ(json.find("Device render"), std::string::npos) << "the clean frame was caught";
  // With -e, jq exits non-zero when the expression is false or null, so the status alone carries
  // the result. It also proves that the file parses as JSON, which the text searches cannot.
  const auto jq = kestrun::test::runProgram(
      {"jq", "-e", ".format == \"bug-report/1\" and .application == \"Synthetic Title\"",
       (report / "report.json").string()});
  EXPECT_EQ(jq.status, 0) << jq.output << json;

  // The game goes on after the report; a second one gets a name of its own.
  host.onShow = [](bug_report::Form& form) {
    form.fill({"Freeze on title", ""});
    form.requestSave();
  };
  // The summary is the same and the clock may not have moved on by a second, so both reports can
  // want the same name. Two entries mean that the first was not overwritten.
  game.bugReport.request();
  ASSERT_TRUE(stepThrough(*session));
  EXPECT_EQ(entries(root).size(), 2u);
}

TEST_F(SynthReport, ARefusedSaveKeepsTheFormUpUntilTheSecondTry) {
  kestrun::test::LogCapture log;
  auto session = boot();
  Game& game = *session->game();
  TestFormHost host;
  host.onShow = [](bug_report::Form& form) {
    // A summary of only blanks and tabs counts as missing, so this first save is refused.
    form.fill({" \t", "kept"});
    form.requestSave();
  };
  game.bugReport.formHost = &host;
  game.dbgServer.hooks = &kIdleHook;
  int idleFrames = 0;
  // The endpoint's service also runs at every field's end; only the hold's idle frames find the form.
  gIdleAction = [&] {
    // After the refusal the outcome is pending again, which is the moment to act. The
    // requestSave() below takes it out of pending, so the second try is made once and idleFrames
    // ends at 1.
    if (!host.form || host.form->outcome() != FormOutcome::pending) return;
    ++idleFrames;
    EXPECT_EQ(host.document.root()->find_by_id("error")->text_content(), "write a one-line summary first");
    EXPECT_EQ(host.form->text().description, "kept") << "the player's text stays";
    host.form->fill({"Second try", "kept"});
    host.form->requestSave();
  };
  session->step();
  game.bugReport.request();
  ASSERT_TRUE(stepThrough(*session)) << log.all();
  EXPECT_EQ(idleFrames, 1);
  EXPECT_TRUE(log.contains("save refused: write a one-line summary first")) << log.all();
  const std::vector<fs::path> reports = entries(root);
  ASSERT_EQ(reports.size(), 1u);
  // The folder takes its name from the summary that was finally accepted.
  EXPECT_TRUE(reports[0].filename().string().ends_with("-second-try"));
}

TEST_F(SynthReport, ClosingTheWindowWithTheFormUpDropsTheReport) {
  kestrun::test::LogCapture log;
  auto session = boot();
  Game& game = *session->game();
  TestFormHost host;  // the player never decides
  game.bugReport.formHost = &host;
  bool closed = false;
  // requestQuit() reports through this pointer to a local. It is unbound at the end because closed
  // goes out of scope before the session that owns the input.
  game.input.bindQuitFlag(&closed);
  game.dbgServer.hooks = &kIdleHook;
  gIdleAction = [&] {
    // The service also runs at field ends with no form up. Without this check the quit would come
    // before the report had started.
    if (host.form) game.input.requestQuit();
  };
  session->step();
  game.bugReport.request();
  ASSERT_TRUE(stepThrough(*session)) << log.all();
  EXPECT_TRUE(closed);
  EXPECT_EQ(host.closes, 1);
  EXPECT_TRUE(log.contains("report cancelled; nothing saved")) << log.all();
  EXPECT_TRUE(entries(root).empty()) << "the draft is gone";
  game.input.bindQuitFlag(nullptr);
}

TEST_F(SynthReport, WithoutAnOverlayTheDraftIsDroppedAndAbandonedDraftsArePruned) {
  // What a killed run left behind, beside a finished report and a folder that is no draft.
  fs::create_directories(root / "20240305-060708.draft");
  // The marker file makes this folder an abandoned draft. The folder mine.draft has the same
  // ending but no marker, so it must be left alone.
  std::ofstream(root / "20240305-060708.draft" / ".bug-report-draft");
  std::ofstream(root / "20240305-060708.draft" / "state.bin") << "x";
  fs::create_directories(root / "20240101-000000-crash");
  fs::create_directories(root / "mine.draft");

  kestrun::test::LogCapture log;
  auto session = boot();
  // The first step prunes without any report being requested.
  session->step();
  EXPECT_FALSE(fs::exists(root / "20240305-060708.draft"));
  EXPECT_TRUE(fs::is_directory(root / "20240101-000000-crash"));
  EXPECT_TRUE(fs::is_directory(root / "mine.draft"));

  // No form host is set and no window is shown, so the request goes to the game's own overlay,
  // which cannot show the form. The run then ends as a cancelled one, hence both log lines.
  session->game()->bugReport.request();
  ASSERT_TRUE(stepThrough(*session));
  // The two entries are the finished report and mine.draft.
  EXPECT_EQ(entries(root).size(), 2u) << "the report's draft is gone";
  EXPECT_TRUE(log.contains("the overlay cannot show the report form; nothing saved")) << log.all();
  EXPECT_TRUE(log.contains("report cancelled; nothing saved")) << log.all();
}

// The form in the real overlay of a shown window: a player types 100 characters in one burst and
// presses Ctrl+Return at once, all before the next frame; the saved summary holds every one.
TEST_F(SynthReport, ABurstOfTypingThenCtrlReturnSavesEveryCharacter) {
  // Both settings must be in place before boot(), since the overlay is expected to be up right
  // after it.
  psx::config::set_runtime("KESTRUN_SHOW_WINDOW", "1");
  psx::config::set_runtime("KESTRUN_ASSET_DIR", KESTRUN_ASSET_ROOT);
  kestrun::test::LogCapture log;
  auto session = boot();
  Game& game = *session->game();
  ASSERT_TRUE(game.overlay.initialised()) << log.all();

  // The overlay shows the form; the burst is queued as the form comes up.
  class BurstHost final : public psx::debug::BugReportFormHost {
   public:
    BurstHost(Game& owner, std::string typed) : game(owner), text(std::move(typed)) {}
    bug_report::Form* showBugReport(const bug_report::Draft& draft) override {
      // The form has to exist before the keys are queued, so that they are meant for it and not
      // for the game.
      bug_report::Form* form = game.overlay.showBugReport(draft);
      psx::input::InputInjection& inject = game.input.injection;
      const psx::input::WindowId window = SDL_GetWindowID(game.device.sdlWindow());
      using psx::input::InjectedPress;
      // Each character is sent as a keyboard would: press, text, release. The key name is upper
      // case while the text event carries the character itself. The cast to unsigned char is there
      // because toupper() is undefined for negative values.
      for (const char c : text) {
        const std::string key(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        inject.key(window, key, InjectedPress::press, 1);
        inject.text(window, std::string(1, c));
        inject.key(window, key, InjectedPress::release, 1);
      }
      // Ctrl is pressed before Return and released after it, so that Return arrives as
      // Ctrl+Return.
      inject.key(window, "224", InjectedPress::press, 1);  // left Ctrl
      inject.key(window, "Return", InjectedPress::press, 1);
      inject.key(window, "Return", InjectedPress::release, 1);
      inject.key(window, "224", InjectedPress::release, 1);
      return form;
    }
    void closeBugReport() override { game.overlay.closeBugReport(); }
    Game& game;
    std::string text;
  };
  std::string typed;
  // Steps of 7 through 26 letters give a, h, o, v, c and so on, visiting all 26 before repeating.
  // Neighbours always differ, so swapped characters change the text.
  for (int i = 0; i < 100; ++i) typed += static_cast<char>('a' + (i * 7) % 26);
  BurstHost host(game, typed);
  game.bugReport.formHost = &host;
  session->step();
  game.bugReport.request();
  ASSERT_TRUE(stepThrough(*session)) << log.all();
  const std::vector<fs::path> reports = entries(root);
  ASSERT_EQ(reports.size(), 1u) << log.all();
  const std::string json = slurp(reports[0] / "report.json");
  // The quotes on both sides make this an exact match: a summary cut short or with extra
  // characters fails.
  EXPECT_NE(json.find("\"summary\": \"" + typed + "\""), std::string::npos) << json;
  psx::config::clear_runtime("KESTRUN_SHOW_WINDOW");
  psx::config::clear_runtime("KESTRUN_ASSET_DIR");
}

// A Game with no title code: the hooks are driven by hand.
class BareTitle final : public psx::game::GameRuntime {};

// Fixture that calls the session's hooks directly, with no title stepping in between, so that a
// test decides which frames are sealed, which are presented and when a field ends. SDL video is
// started once for the whole suite.
class BareReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrun::test::startSdlVideo(); }
  BareReport() {
    psx::config::set_runtime("KESTRUN_BUG_REPORT_DIR", (dir / "reports").string());
    game = std::make_unique<Game>(runtime);
    psx::debug::startBugReports(game->bugReport);
    game->bugReport.formHost = &host;
    host.onShow = [](bug_report::Form& form) {
      form.fill({"Blended", ""});
      form.requestSave();
    };
  }
  ~BareReport() override { psx::config::clear_runtime("KESTRUN_BUG_REPORT_DIR"); }

  kestrun::test::TempDir dir;
  BareTitle runtime;
  std::unique_ptr<Game> game;
  TestFormHost host;
};

TEST_F(BareReport, InBetweenPresentsNeverCountAndTheFourthTurnReports) {
  kestrun::test::LogCapture log;
  BugReportSession& run = game->bugReport;
  // Taken before the request so that pruning is out of the way and the next turn opens the draft.
  run.atFieldBoundary(game->core);  // the first turn prunes only
  run.request();
  run.atFieldBoundary(game->core);
  ASSERT_EQ(run.state, State::capturing);
  ASSERT_TRUE(run.draft);

  run.frameSealed(game->core, 7);
  ASSERT_TRUE(run.held);
  EXPECT_EQ(run.heldSequence, 7u);
  EXPECT_EQ(run.held->width, game->core.gpuDevice->displayArea().width);
  // Three bytes per pixel with no row padding: an area of 256 by 240 would give 184320 bytes.
  EXPECT_EQ(run.held->rgb.size(), static_cast<std::size_t>(run.held->width * run.held->height * 3));
  run.frameSealed(game->core, 8);
  EXPECT_EQ(run.heldSequence, 7u) << "only the first sealed frame is held";

  psx::present::PresentNote blended;
  // The held frame is 7. This present shows 7 mixed with 6, and the other shows 8 whole, so
  // neither is a clean picture of the held frame.
  blended.shownSequence = 7;
  blended.blendSequence = 6;
  psx::present::PresentNote other;
  other.shownSequence = 8;
  // Three turns pass without a match and the run keeps waiting. The turn after the loop is the
  // fourth, where it stops waiting and goes on without the picture.
  for (int turn = 1; turn <= 3; ++turn) {
    run.presented(game->core, blended);
    run.presented(game->core, other);
    run.atFieldBoundary(game->core);
    EXPECT_EQ(run.state, State::capturing) << "turn " << turn;
    EXPECT_EQ(host.shows, 0);
  }
  // The journal needs a row before the turn that finishes the report, or there would be nothing to
  // put in owners.jsonl.
  game->ownerJournal.record(game->core, psx::present::OwnerFinding{}, true);
  // This one call shows the form, saves the report and returns to idle, because onShow asks for
  // the save at once.
  run.atFieldBoundary(game->core);
  EXPECT_EQ(run.state, State::idle);
  EXPECT_EQ(host.shows, 1);
  EXPECT_FALSE(run.draft);
  EXPECT_FALSE(run.held);

  const std::vector<fs::path> reports = entries(dir / "reports");
  ASSERT_EQ(reports.size(), 1u) << log.all();
  // No present matched the held frame, so the picture is left out and report.json gives the reason
  // instead.
  EXPECT_FALSE(fs::exists(reports[0] / "psx.png"));
  EXPECT_FALSE(fs::exists(reports[0] / "repro.pad")) << "no pad frame was recorded";
  EXPECT_TRUE(fs::is_regular_file(reports[0] / "owners.jsonl")) << "the journal held a row";
  const std::string json = slurp(reports[0] / "report.json");
  EXPECT_NE(json.find("\"value\": \"not captured (no frame was sealed and shown whole in 4 fields)\""),
            std::string::npos)
      << json;
  // The searched text spans two lines, so it also depends on the line break and the six-space
  // indent of the JSON.
  EXPECT_NE(json.find("\"name\": \"pad frame\",\n      \"value\": \"0\""), std::string::npos) << json;
  EXPECT_NE(json.find("(pad frame 0)"), std::string::npos) << "the state recipe names pad frame 0\n" << json;
  EXPECT_NE(json.find("\"role\": \"context\",\n      \"label\": \"Owner journal: draws with no owner, held intervals\""),
            std::string::npos)
      << json;
}

TEST_F(BareReport, RequestsWhileAReportRunsAreDroppedAndARunWithoutAReportTouchesNothing) {
  BugReportSession& run = game->bugReport;
  // The root does not exist yet, and turns without a request must not create it.
  for (int i = 0; i < 3; ++i) run.atFieldBoundary(game->core);
  EXPECT_FALSE(fs::exists(dir / "reports")) << "pruning creates nothing";

  run.request();
  run.atFieldBoundary(game->core);
  ASSERT_EQ(run.state, State::capturing);
  run.request();
  EXPECT_EQ(run.state, State::capturing);
  // It is not too late to swap the action here: the form is shown only on the fourth turn after
  // the one that opened the draft.
  host.onShow = [](bug_report::Form& form) { form.requestCancel(); };
  for (int i = 0; i < 4; ++i) run.atFieldBoundary(game->core);
  EXPECT_EQ(run.state, State::idle);
  EXPECT_EQ(host.shows, 1);
  EXPECT_TRUE(entries(dir / "reports").empty()) << "a cancelled report leaves nothing";
}

TEST_F(BareReport, ARootThatCannotBeCreatedLeavesTheRunIdle) {
  kestrun::test::LogCapture log;
  std::ofstream(dir / "file") << "x";
  // The root is changed after the constructor started bug reports, so the test relies on it being
  // read when a report begins. A directory cannot be created below a regular file, which forces
  // the failure.
  psx::config::set_runtime("KESTRUN_BUG_REPORT_DIR", (dir / "file" / "reports").string());
  game->bugReport.request();
  game->bugReport.atFieldBoundary(game->core);
  EXPECT_EQ(game->bugReport.state, State::idle);
  // The match ends at the last colon, because the system's own error text after it differs between
  // platforms.
  EXPECT_TRUE(log.contains("cannot start a report under " + (dir / "file" / "reports").string() +
                                       ": cannot create " + (dir / "file" / "reports").string() + ": "))
      << log.all();
}

// The whole chain in kestrun-synth: the report key typed through the REPL reaches the pad's hotkey
// poll, the field turn opens the draft and writes the captures, and a run without the in-game
// overlay drops the report, leaving the root as it found it.
TEST(SynthReportRun, TheReportKeyWithoutAnOverlayLeavesNothing) {
  kestrun::test::TempDir dir;
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  fs::create_directories(dir / "reports" / "kept");
  // Eight frames after the key cover the turn that opens the draft and up to four turns of
  // capture.
  const std::string script = "run 5\nkey b tap\nrun 8\nend\n";
  kestrun::test::writeFile(dir / "script.txt", std::vector<std::uint8_t>(script.begin(), script.end()));
  const kestrun::test::ProcessResult r =
      kestrun::synth::runIn(dir.path(), "bash", {"-c", std::string(KESTRUN_SYNTH) + " < script.txt"},
                            {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_REPL=1",
                             "KESTRUN_BUG_REPORT_DIR=reports", "KESTRUN_CARD=card.mcr"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "the overlay cannot show the report form; nothing saved")) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "[bugreport] report cancelled; nothing saved")) << r.output;
  // A build without the feature would leave the root untouched as well. This check shows that the
  // report really ran and was dropped.
  EXPECT_FALSE(kestrun::synth::holds(r, "not available in this build")) << r.output;
  // Only the folder made beforehand remains, so neither a draft nor a report was left behind.
  EXPECT_EQ(entries(dir / "reports"), std::vector<fs::path>{dir / "reports" / "kept"});
}

}  // namespace

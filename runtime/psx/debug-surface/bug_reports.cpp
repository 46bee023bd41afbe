// The bug-report run: draft → wait for a clean screenshot → captures → form → commit or discard.
// The waiting is spread over field turns and the presenters' own calls; the report itself runs in
// one field turn, holding the game until the player decides.
#include "runtime/psx/debug-surface/debug_surface.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "brisel/log.h"
#include "bug_report/form.h"
#include "bug_report/report.h"
#include "brisel/platform.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/debug/image_writer.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/platform/fs.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/state/machine_state.h"
#include "runtime/psx/ui/ui_overlay.h"

#ifndef KESTRUN_BUILD_ID
#define KESTRUN_BUILD_ID "0000000+kestrun-00000000"
#endif

namespace psx::debug {

namespace {

namespace fs = std::filesystem;
using bug_report::AttachmentRole;
using bug_report::Draft;
using State = BugReportSession::State;

constexpr const char* kChannel = "bugreport";

// An empty name counts as no name, so callers test for null alone and choose their own fallback.
const char* userDataName(const Game& game) {
  const char* name = game.hostIdentity().userDataName;
  return name != nullptr && *name != '\0' ? name : nullptr;
}

// A configured directory is used exactly as given; only the host default gets the "bug-reports"
// folder added. The result is empty only when nothing is configured and the host has no user-data
// directory.
std::optional<fs::path> reportRoot(Core& core) {
  const std::string configured = psx::config::bug_report_dir();
  if (!configured.empty()) return fs::path(configured);
  const char* name = userDataName(*core.game);
  std::optional<fs::path> base = brisel::platform::user_data_directory(name != nullptr ? name : "kestrun");
  if (!base) return std::nullopt;
  return *base / "bug-reports";
}

// Both ways to fail are logged here, so the caller only has to drop the request when the result is
// empty. The application name falls back from the product name to the user-data name to "kestrun",
// so it is not left blank.
std::optional<Draft> openDraft(Core& core) {
  const std::optional<fs::path> root = reportRoot(core);
  if (!root) {
    brisel::error(kChannel, "no user-data directory on this host; set KESTRUN_BUG_REPORT_DIR");
    return std::nullopt;
  }
  const Game& game = *core.game;
  std::string application(game.productName);
  if (application.empty()) application = userDataName(game) != nullptr ? userDataName(game) : "kestrun";
  std::string error;
  std::optional<Draft> draft = Draft::open(*root, application, std::chrono::system_clock::now(), error);
  if (!draft) brisel::error(kChannel, "cannot start a report under {}: {}", root->string(), error);
  return draft;
}

// A capture that cannot be attached costs a warning, not the report: the remaining captures still
// run.
void attachOrWarn(Draft& draft, const char* file, AttachmentRole role, const char* label) {
  std::string error;
  if (!draft.attach(file, role, label, error)) brisel::warn(kChannel, "{} is not in the report: {}", file, error);
}

// Reached from presented when the held frame comes up, or from atFieldBoundary when the wait runs
// out. A path the draft refuses counts as done, which ends the wait and keeps later presents from
// asking again.
void shootScreen(BugReportSession& run, Core& core) {
  std::string error;
  const std::optional<fs::path> path = run.draft->pathFor(BugReportSession::kScreenshotFile, error);
  if (!path) {
    brisel::warn(kChannel, "{} is not in the report: {}", BugReportSession::kScreenshotFile, error);
    run.screenshotDone = true;
    return;
  }
  if (core.game->renderState != nullptr) {
    core.game->displayPresenter.catchUp();  // a dropped picture is built for the report after all
    core.game->renderState->presentShot(path->c_str());
  }
  std::error_code ec;
  // Success is judged by the file on disk. The error_code form does not throw, and a failed lookup
  // reads as no file, so screenshotDone stays false and a later present may try again.
  run.screenshotDone = fs::exists(fs::symlink_status(*path, ec));
}

// Each capture stands alone, and the two saved flags gathered on the way decide at the end which
// reproduction steps the report can offer.
void attachCaptures(BugReportSession& run, Core& core, Draft& draft) {
  Game& game = *core.game;
  // Refused paths for these captures are dropped without a log line; the file is just left out.
  std::string ignored;
  auto pathOf = [&draft, &ignored](const char* name) { return draft.pathFor(name, ignored); };

  if (run.screenshotDone) attachOrWarn(draft, "screen.png", AttachmentRole::screenshot, "On screen");

  // The device render is only worth comparing with a screenshot of the same frame. When the wait
  // ran out, the shot was taken of whatever was showing and shotAtHeldFrame is false, so the
  // report states the absence instead.
  if (run.held && !run.held->rgb.empty() && run.shotAtHeldFrame) {
    if (auto path = pathOf("psx.png");
        path && writeImageRgb24(path->c_str(), run.held->rgb.data(), run.held->width, run.held->height))
      attachOrWarn(draft, "psx.png", AttachmentRole::reference, "GPU device render of the same frame");
  } else {
    draft.addFact("Device render", fmt::format("not captured (no frame was sealed and shown whole in {} fields)",
                                               BugReportSession::kReferenceWaitFields));
  }

  if (game.renderState != nullptr) {
    if (auto path = pathOf("motion.png"); path && game.renderState->clip.write(path->c_str()))
      attachOrWarn(draft, "motion.png", AttachmentRole::screenshot, "The last second of presents before the report");
  }

  if (!game.ownerJournal.rows.empty()) {
    if (auto path = pathOf("owners.jsonl"); path && game.ownerJournal.writeJsonl(core, path->string()))
      attachOrWarn(draft, "owners.jsonl", AttachmentRole::context, "Owner journal: draws with no owner, held intervals");
  }

  const psx::input::PadRecordReplay& recorder = game.pad.recorder;
  const std::uint64_t frames = recorder.recording.frames;
  bool padSaved = false;
  if (auto path = pathOf("repro.pad"); path && recorder.saveRecording(path->c_str(), 0)) {
    attachOrWarn(draft, "repro.pad", AttachmentRole::reproduction, "Pad recording from boot");
    padSaved = true;
  }

  // These are the bytes the recorder kept from the start of the recording, because a replay from
  // boot has to begin with the same card.
  if (!recorder.cardBytes.empty()) {
    std::string error;
    if (auto path = pathOf("memcard.mcr");
        path && Fs::writeFile(path->string(), recorder.cardBytes.data(), recorder.cardBytes.size(), error))
      attachOrWarn(draft, "memcard.mcr", AttachmentRole::reproduction, "Memory card the recording started from");
  }

  // A failed save is written into the report as a fact, so its reader can see why the steps fall
  // back to the pad recording.
  bool stateSaved = false;
  if (auto path = pathOf("state.bin")) {
    std::string error;
    if (psx::state::saveToFile(core, path->string(), error)) {
      attachOrWarn(draft, "state.bin", AttachmentRole::reproduction, "Machine state at the reported frame");
      stateSaved = true;
    } else {
      draft.addFact("Machine state", "not captured: " + error);
    }
  }

  // The recorder holds a count while frames are numbered from 0, so 1200 recorded frames make the
  // reported frame 1199. Zero is kept at 0, since the unsigned subtraction would wrap to a huge
  // number.
  const std::string padFrame = std::to_string(frames == 0 ? 0 : frames - 1);
  draft.addFact("pad frame", padFrame);
  draft.addFact("present frame", std::to_string(game.displayPresenter.pictures));
  draft.addFact("render path", std::string(psx::present::renderPathName(core.renderPath)));
  draft.addFact("build", KESTRUN_BUILD_ID);

  // The saved state is preferred because it starts at the reported frame; the pad recording is the
  // second choice, and with neither saved the report carries no reproduction steps.
  if (stateSaved) {
    draft.setReproduction(
        {"Load the machine state saved at the reported frame and run on from it without input. The pad recording "
         "replays the same session from boot only on the build that recorded it (pad frame " +
             padFrame + ").",
         {"Copy memcard.mcr to a writable place outside the report: the state restores the card it held at the "
          "reported frame into that copy.",
          "Run the title with the variables below. It screenshots the reported scene 30 pad frames after the load to "
          "scratch/screenshots/padshot_30.ppm."},
         "KESTRUN_CARD=<copy of memcard.mcr> KESTRUN_LOAD_STATE=<report>/state.bin KESTRUN_PAD_SHOT_AT=30"});
  } else if (padSaved) {
    // The shot frame here counts from boot, such as 1199, whereas the state steps above count 30
    // frames from the load.
    draft.setReproduction(
        {"Replay the pad recording from boot on the memory card it started from; pad frame " + padFrame +
             " is the reported frame.",
         {"Copy memcard.mcr to a writable place outside the report: the game writes to its card.",
          "Run the title with the variables below. The replay runs at real speed and screenshots the reported frame "
          "to scratch/screenshots/padshot_" +
              padFrame + ".ppm."},
         "KESTRUN_CARD=<copy of memcard.mcr> KESTRUN_PAD_REPLAY=<report>/repro.pad KESTRUN_PAD_SHOT_AT=" + padFrame});
  }
}

// The Game's own overlay as the form's host.
class OverlayFormHost final : public BugReportFormHost {
 public:
  // Keeps a reference only, so the overlay must outlive the host; holdForm builds one on its stack
  // for a single hold.
  explicit OverlayFormHost(UiOverlay& overlay) : overlay_(overlay) {}
  bug_report::Form* showBugReport(const Draft& draft) override { return overlay_.showBugReport(draft); }
  void closeBugReport() override { overlay_.closeBugReport(); }

 private:
  UiOverlay& overlay_;
};

// Blocks the game thread until the form is saved, cancelled or interrupted by a quit, and returns
// true only after a successful commit. A host set on the session takes the place of the game's own
// overlay.
bool holdForm(BugReportSession& run, Core& core, Draft& draft) {
  Game& game = *core.game;
  OverlayFormHost overlay(game.overlay);
  BugReportFormHost& host = run.formHost != nullptr ? *run.formHost : overlay;
  bug_report::Form* form = host.showBugReport(draft);
  if (form == nullptr) {
    brisel::error(kChannel, "the overlay cannot show the report form; nothing saved");
    return false;
  }
  bool saved = false;
  for (;;) {
    const bug_report::FormOutcome outcome = form->outcome();
    if (outcome == bug_report::FormOutcome::cancel) break;
    if (outcome == bug_report::FormOutcome::save) {
      std::string error;
      if (const std::optional<fs::path> done = draft.commit(form->text(), error)) {
        brisel::info(kChannel, "report saved: {}", done->string());
        saved = true;
        break;
      }
      brisel::warn(kChannel, "save refused: {}", error);
      // The refusal goes back to the form, so the player keeps the text and can save again or
      // cancel. The continue skips the idle beat, so rejectSave has to move the outcome off save;
      // otherwise the loop would commit again at once without pause.
      form->rejectSave(error);
      continue;
    }
    // A debug client's quit ends the hold as a cancel, as it ends the debug pause; so does closing
    // the window, which the player would otherwise wait on with the form still up.
    if (game.dbgServer.quitRequested.load() || game.input.quitRequested()) break;
    // The field turn does not return while the form is up, so host input and repaints get their
    // turn here.
    idleFrame(game.dbgServer, core);
  }
  host.closeBugReport();
  return saved;
}

// Both failing ends of holdForm return normally, so the watchdog is resumed after a cancel or a
// missing form just as after a save.
void report(BugReportSession& run, Core& core, Draft& draft) {
  // The game is held from the captures on: writing the pictures of a busy screen may take longer
  // than the watchdog's frame timeout.
  psx::platform::Watchdog::suspend();
  // Captured before the form opens, so the machine state belongs to the reported frame and the
  // form is handed a draft that already has its files.
  attachCaptures(run, core, draft);
  const bool saved = holdForm(run, core, draft);
  psx::platform::Watchdog::resume();
  if (!saved) brisel::info(kChannel, "report cancelled; nothing saved");
}

// Moves a request along by one step per field. One boundary opens the draft, and later ones wait
// for presented to take the screenshot; the first boundary that finds it taken, or finds the wait
// used up, runs the whole report.
void atFieldBoundary(BugReportSession& run, Core& core) {
  if (!run.pruned) {
    // Set before the attempt, so pruning is tried once per session even without a root. It also
    // runs ahead of openDraft, so this run's own draft cannot be among those pruned.
    run.pruned = true;
    if (const std::optional<fs::path> root = reportRoot(core)) Draft::pruneAbandoned(*root);
  }
  switch (run.state) {
    case State::capturing:
      if (!run.screenshotDone) {
        // Gives up at the boundary whose number equals the limit. With a limit of 3, counts 0 and
        // 1 return and count 2 goes on to shoot. The report then follows even if that shot
        // produced no file.
        if (run.boundaryCount++ < BugReportSession::kReferenceWaitFields - 1) return;
        shootScreen(run, core);
      }
      report(run, core, *run.draft);
      // The draft is released only after report has returned, since report and the form work on it
      // by reference.
      run.state = State::idle;
      run.draft.reset();
      run.held.reset();
      return;
    case State::requested:
      if (std::optional<Draft> opened = openDraft(core))
        run.draft = BugReportSession::DraftHandle(new Draft(std::move(*opened)), [](Draft* open) { delete open; });
      else
        run.draft.reset();
      // Leftovers from an earlier report would let presented match an old sequence or make the
      // wait look finished.
      run.held.reset();
      run.screenshotDone = false;
      run.shotAtHeldFrame = false;
      run.boundaryCount = 0;
      // A draft that could not be opened drops the request; the player has to ask again.
      run.state = run.draft ? State::capturing : State::idle;
      return;
    case State::idle: return;
  }
}

// Each sealed frame replaces the one before, so presented can only match the newest.
void frameSealed(BugReportSession& run, Core& core, std::uint64_t sequence) {
  psx::gpu::GpuDevice& gpu = *core.gpuDevice;
  const psx::gpu::DisplayArea area = gpu.displayArea();
  // The size comes from the display area but the position from the draw area, so the picture is of
  // the frame being drawn rather than the one scanned out.
  const auto [x, y] = gpu.drawAreaOrigin();
  psx::gpu::RgbPicture picture = gpu.picture({x, y, area.width, area.height}, false);
  run.held = BugReportSession::HeldPicture{picture.width, picture.height, std::move(picture.rgb)};
  run.heldSequence = sequence;
}

// Shoots only when the present shows the held frame alone. With frame 120 held, a present of 119,
// one without a sequence, or one blending 120 with another frame leaves the wait running.
void presented(BugReportSession& run, Core& core, const psx::present::PresentNote& note) {
  if (!run.held || run.screenshotDone || !note.shownSequence || *note.shownSequence != run.heldSequence ||
      note.blendSequence)
    return;
  shootScreen(run, core);
  // Copied from the result, so a shot that left no file does not claim to match the device render.
  run.shotAtHeldFrame = run.screenshotDone;
}

// Filled by position, so the order must follow the members of Service. The session keeps a pointer
// to this table, which therefore has to live as long as the program.
constexpr BugReportSession::Service kService = {atFieldBoundary, frameSealed, presented};

}  // namespace

void startBugReports(BugReportSession& session) { session.hooks = &kService; }

}  // namespace psx::debug

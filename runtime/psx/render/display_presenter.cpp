/*
 * Builds pictures of the guest's display, holds each until its due time and puts it on the window
 * without making the guest wait for the GPU where that can be helped. A build, full or in-between,
 * is followed by showAt, which stores it in `scheduled`; when due, showScheduled hands it to
 * present. If the GPU is still drawing, the picture becomes `owed` and is tried again later.
 * `stale` marks a build that was skipped because the previous picture was still in flight. Every
 * new build first finishes the pending show, and captureFrame reads `pictures` after build has
 * raised it.
 */
#include "runtime/psx/render/display_presenter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/config/parse.h"
#include "runtime/psx/debug/image_writer.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/aspect.h"
#include "runtime/psx/render/gpu_perf.h"
#include "runtime/psx/render/render_session.h"
#include "runtime/psx/render/render_state.h"

namespace psx::present {
namespace {

// Lists are sorted once here because listed() searches them by halves, which needs ascending
// order.
std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// The range check comes before the cast: without it a count past 32 bits would wrap, so
// 0x100000005 would match a listed 5.
bool listed(const std::vector<std::uint32_t>& list, std::uint64_t n) {
  return n <= 0xFFFFFFFFu && std::binary_search(list.begin(), list.end(), static_cast<std::uint32_t>(n));
}

// The title's fixed display height, 0 when it fixes none (or the machine runs without a session).
int titleDisplayHeight(Core& core) {
  const psx::render::RenderSession* session = psx::sessionOf<psx::render::RenderSession>(core.parts);
  return session != nullptr ? session->titleDisplayHeight() : 0;
}

}  // namespace

// Splits an optional interval off the end: "out:30" gives "out" every 30 pictures, "out" gives
// every picture. The last colon counts, so "a:b:5" keeps "a:b" as its directory. A tail that is no
// positive number belongs to the path: "out:" and "out:0" are kept whole, with interval 1. The
// interval is therefore at least 1, which dumpDisplay needs for its modulo.
DumpSetting parseDumpSetting(const std::string& text) {
  DumpSetting setting{text, 1};
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return setting;
  const std::string tail = text.substr(colon + 1);
  if (tail.empty() || !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return setting;
  const std::optional<std::int32_t> interval = psx::config::parseInt(tail);
  if (!interval || *interval <= 0) return setting;
  return {text.substr(0, colon), *interval};
}

DisplayPresenter::DisplayPresenter(Core& machine)
    : core(machine),
      shotFrames(sorted(psx::config::gpu_shot_frames())),
      presentShotFrames(sorted(psx::config::present_shot_frames())),
      dump(parseDumpSetting(psx::config::gpu_dump_dir())),
      dueShow([](DisplayPresenter& presenter) {
        // Read before any presenting, so that whatever waits the two shows below add are charged
        // to the game by countWaits.
        const std::uint64_t waits = presenter.waitsSoFar();
        presenter.presentOwed();
        if (presenter.scheduled && presenter.scheduled->dueMs <= presenter.clock.now()) presenter.showScheduled();
        presenter.countWaits(waits);
      }) {}

// Unlike titleDisplayHeight, which accepts a machine without a session, everything that reaches
// the renderer goes through here and ends the process when there is none.
psx::render::RenderSession& DisplayPresenter::session() const {
  psx::render::RenderSession* found = psx::sessionOf<psx::render::RenderSession>(core.parts);
  if (found == nullptr) {
    brisel::error("presentation", "the display presenter's machine runs in no session");
    std::abort();
  }
  return *found;
}

psx::render::RenderState& DisplayPresenter::renderState() const { return session().renderer(); }

// Position and width follow the GPU's display area; a height fixed by the title replaces only the
// height.
psx::gpu::VramRect DisplayPresenter::presentedRect(Core& core) {
  const psx::gpu::DisplayArea area = core.gpuDevice->displayArea();
  const int fixed = titleDisplayHeight(core);
  return {area.x, area.y, area.width, fixed > 0 ? fixed : area.height};
}

// A fixed height also moves the first line to 0, since the picture then fills the whole window: a
// title fixed at 240 gives {240, 0}, whatever lines the GPU scans out.
ScanoutWindow DisplayPresenter::scanoutWindow(Core& core) {
  const int fixed = titleDisplayHeight(core);
  if (fixed > 0) return {fixed, 0};
  const psx::gpu::DisplayArea area = core.gpuDevice->displayArea();
  return {area.nominalHeight, area.firstLine};
}

// Rounded up to whole nanoseconds, so the sleep is not shorter than asked: 1.0000005 ms becomes
// 1000001 ns.
void DisplayPresenter::sleepMs(double ms) {
  std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(ms * 1e6))));
}

// Leaves nothing scheduled, sleeping up to the due time if need be. The picture may still be owed
// afterwards, because present does not wait for the GPU; settleShow is the stronger form.
void DisplayPresenter::finishShow() {
  presentOwed();
  if (!scheduled) return;
  const double remaining = scheduled->dueMs - clock.now();
  if (remaining > 0) clock.sleep(remaining);
  showScheduled();
}

// Also waits for the GPU when the picture is still owed, so that it goes out before its caller
// starts another build.
void DisplayPresenter::settleShow() {
  finishShow();
  if (!owed) return;
  renderState().settlePicture();
  presentOwed();
}

// `paced` says the picture had a due time, so putting it off makes it late. `owedLate` keeps that
// through the retries, which pass false, and one picture adds one to `lateShows` however often it
// is retried. A picture first tried at 100.0 ms sets its next try for 100.5 ms.
void DisplayPresenter::present(bool paced) {
  // Putting a picture on the window while the GPU still draws it would make the present wait for
  // the GPU; it goes out as soon as the GPU is done, and the guest runs on meanwhile.
  constexpr double kRetryMs = 0.5;
  if (renderState().showWouldWait()) {
    owed = true;
    owedLate = owedLate || paced;
    retryMs = clock.now() + kRetryMs;
    return;
  }
  if (owed && owedLate) lateShows += 1;
  owed = false;
  owedLate = false;
  renderState().show();
}

void DisplayPresenter::presentOwed() {
  if (owed) present(false);
}

// Needs `scheduled` to be set. It is copied and cleared first, so the calls below already find
// nothing scheduled. The show is counted and reported even if present left the picture owed.
void DisplayPresenter::showScheduled() {
  const Scheduled done = *scheduled;
  scheduled.reset();
  present(done.paced);
  shows += 1;
  reportCompletion();
  session().pictureShown(core, done.note);
  brisel::debug("presentseq",
                "at={:.3f}ms fence={} shown={} from={} t={} n={} fields={}/{} composed={} cut={} logic={} due={:.3f}ms",
                clock.now(), done.note.presentSequence,
                done.note.shownSequence ? static_cast<std::int64_t>(*done.note.shownSequence) : -1,
                done.note.blendSequence ? static_cast<std::int64_t>(*done.note.blendSequence) : -1,
                done.note.blendFraction, done.note.intervalFields, done.note.cadenceFields, done.note.cadenceParts,
                done.note.inBetween ? 1 : 0, done.note.cut ? 1 : 0, done.note.logicFrame, done.dueMs);
}

// Clearing the completion makes each build report at most once: in-between pictures shown after it
// set none, so they report nothing.
void DisplayPresenter::reportCompletion() {
  if (!pendingCompletion) return;
  if (*pendingCompletion == PresentCompletion::mainPresent) {
    psx::platform::Watchdog::mainPresentComplete();
  } else {
    psx::platform::Watchdog::progress();
  }
  pendingCompletion.reset();
}

// True for pictures that a shot or capture will read; these are not dropped, and the waits of
// building them are not charged to the game.
bool DisplayPresenter::capturing(std::uint64_t count) const {
  return readsRecordPicture(count) || listed(presentShotFrames, count);
}

bool DisplayPresenter::readsRecordPicture(std::uint64_t count) const {
  return listed(shotFrames, count) || renderState().capturesEveryPicture();
}

std::uint64_t DisplayPresenter::waitsSoFar() const { return renderState().pictureWaits; }

// Takes the difference from a reading made earlier by the caller, so waits outside such a bracket,
// as in show or repaint, stay out of `gameWaits`.
void DisplayPresenter::countWaits(std::uint64_t before) { gameWaits += waitsSoFar() - before; }

// Skips the build when the previous picture is still in flight, since building would have to wait
// for it. `count` is the number of the build the picture belongs to, used to spare those a capture
// needs. Returns true when it was dropped; `stale` then lets catchUp build it later if something
// needs it.
bool DisplayPresenter::dropPicture(std::uint64_t count) {
  // A pane's picture is read by the selector's own build, never presented on its own: building it
  // over running work waits for nothing.
  psx::render::RenderState& state = renderState();
  if (state.paneRouted || capturing(count) || !state.pictureInFlight()) return false;
  droppedPictures += 1;
  stale = true;
  // What the game itself follows of the display is kept up as if the picture had been built.
  const psx::gpu::VramRect rect = presentedRect(core);
  state.latchDisplay(rect);
  psx::picture::announceOnChange(core, rect.width);
  return true;
}

// Builds the last picture again if it was dropped or, for a caller that wants the record's
// picture, if it was a warming build. The matching counter is taken back first, so that the
// picture is counted once in the summary.
void DisplayPresenter::catchUp(bool recordPicture) {
  psx::render::RenderState& state = renderState();
  if (stale) {
    droppedPictures -= 1;
  } else if (recordPicture && state.warmingBuild) {
    state.recordPictures.warming -= 1;  // built again, now from its record
  } else {
    return;
  }
  buildDisplay(true);
}

// Settles the pending show first, so this can wait for the GPU; a dropped picture avoids exactly
// that. `captureBuild` holds only during the build itself.
void DisplayPresenter::buildDisplay(bool capture) {
  settleShow();
  stale = false;
  psx::render::RenderState& state = renderState();
  const psx::gpu::VramRect rect = presentedRect(core);
  state.newOverlayFrame();
  state.captureBuild = capture;
  state.buildDisplay(rect, scanoutWindow(core));
  state.captureBuild = false;
  psx::picture::announceOnChange(core, rect.width);
  state.preseqCapture();
}

// Calls the renderer's show directly instead of present, so the picture is not put off as owed.
void DisplayPresenter::showRestored() {
  finishShow();
  psx::render::RenderState& state = renderState();
  state.showingRestored = true;
  buildDisplay(false);
  state.showingRestored = false;
  state.show();
  shows += 1;
}

void DisplayPresenter::build(PresentCompletion completion) {
  // Read before finishShow, so the waits of finishing the previous picture count too.
  const std::uint64_t waits = waitsSoFar();
  finishShow();
  logVramScan();
  // `pictures` rises only at the end, so the picture being built is number `pictures + 1` and the
  // first is 1.
  const bool capture = capturing(pictures + 1);
  if (!dropPicture(pictures + 1)) buildDisplay(readsRecordPicture(pictures + 1));
  if (!capture) countWaits(waits);
  // Runs before the count rises, so dump names start at 0: the first build is f00000 here but 1 in
  // the shot lists.
  dumpDisplay();
  pictures += 1;
  inBetweensSinceBuild = 0;
  pendingCompletion = completion;
}

// Belongs to the build before it, so it uses `pictures` as it stands and leaves the completion
// alone. In-between shots are named by both counts: the second one after build 120 gets the stem
// "120_2".
void DisplayPresenter::buildInBetween() {
  const std::uint64_t waits = waitsSoFar();
  finishShow();
  const bool shotAfter = listed(presentShotFrames, pictures);
  const bool dropped = !shotAfter && dropPicture(pictures);
  if (!dropped) buildDisplay(false);
  if (!capturing(pictures)) countWaits(waits);
  inBetweenPictures += 1;
  inBetweensSinceBuild += 1;
  // A listed build count also catches the in-between pictures built after it, each as it is built
  // (the step-end capture only ever sees the step's last picture).
  if (listed(presentShotFrames, pictures))
    armPresentShot(std::to_string(pictures) + "_" + std::to_string(inBetweensSinceBuild));
}

// Panes, like host pictures below, settle the pending show but enter no picture count; only
// showing them does.
void DisplayPresenter::buildPanes(std::span<const psx::render::Pane> panes) {
  settleShow();
  psx::render::RenderState& state = renderState();
  state.newOverlayFrame();
  state.buildPanes(panes);
}

void DisplayPresenter::buildHostPicture(const std::uint8_t* rgba, PixelSize size, float fade) {
  settleShow();
  psx::render::RenderState& state = renderState();
  state.newOverlayFrame();
  state.buildImage(rgba, size, fade);
}

// Shows at once, waiting for the GPU instead of leaving the picture owed, and without a note for
// the session.
void DisplayPresenter::show() {
  settleShow();
  renderState().settlePicture();
  present(false);
  shows += 1;
  reportCompletion();
}

void DisplayPresenter::showAt(std::optional<double> dueMs, const PresentNote& note) {
  const std::uint64_t waits = waitsSoFar();
  finishShow();
  lastNote = note;
  if (const std::uint32_t milliHz = core.parts->timing.displayFieldRate().milliHz(); milliHz != 0) {
    // Millihertz to milliseconds a field: 50000 gives 20 ms. The check above keeps a rate of 0
    // from dividing.
    session().perf().planned(note, 1'000'000.0 / milliHz);
  }
  // Without a due time the picture is due now, so it is shown straight away below and, being
  // unpaced, is not counted as late if the GPU delays it.
  const double due = dueMs ? *dueMs : clock.now();
  scheduled = Scheduled{due, note, dueMs.has_value()};
  if (clock.now() >= due) showScheduled();
  countWaits(waits);
}

// A dropped picture has to be built before it can be painted, so it takes the full path; otherwise
// the picture already there is painted again with a new overlay.
void DisplayPresenter::repaint() {
  settleShow();
  if (stale) {
    catchUp(false);
    renderState().settlePicture();
    present(false);
    return;
  }
  psx::render::RenderState& state = renderState();
  state.newOverlayFrame();
  state.repaint();
}

bool DisplayPresenter::shot(const std::string& path, std::string* why) {
  catchUp(true);
  return renderState().shot(path.c_str(), why);
}

void DisplayPresenter::captureFrame() {
  const std::uint64_t n = pictures;
  // Done before anything is armed, so that the capture reads the picture built again. Only the
  // display shots ask for the record's picture.
  if (listed(shotFrames, n) || listed(presentShotFrames, n)) catchUp(listed(shotFrames, n));
  if (listed(shotFrames, n)) {
    const std::string path = "scratch/screenshots/shot_" + std::to_string(n) + ".ppm";
    brisel::info("shot", "present {} -> arming display capture to {}", n, path);
    psx::render::RenderState& state = renderState();
    if (state.recordPresents() && !state.recordPresented) {
      // On the record path the shots are of record pictures, at the internal resolution.
      brisel::warn("shot",
                   "picture {} came from the software GPU's VRAM, not from a frame record ({}): there is no picture "
                   "at the internal resolution, nothing written to {}",
                   n, session().presentedRecords().current == nullptr ? "the title had sealed no frame yet"
                                                                      : "its record could not be drawn",
                   path);
    } else {
      state.shot(path.c_str());
    }
  }
  if (listed(presentShotFrames, n)) armPresentShot(std::to_string(n));
}

std::string DisplayPresenter::pictureSummary() const {
  const psx::render::RenderState& state = renderState();
  const psx::render::SinkIdleState& sink = state.sinkIdle;
  // Dropped pictures were counted by build or buildInBetween, so they are taken off: 100 and 50
  // with 10 dropped make 140, and 70 at scale give a share of 0.500.
  const std::uint64_t built = pictures + inBetweenPictures - droppedPictures;
  // The share of every picture built, warming ones included.
  const double share =
      built == 0 ? 0.0
                 : static_cast<double>(state.recordPictures.atScale) / static_cast<double>(built);
  return fmt::format(
      "built={} dropped={} shown={} late={} no_image={} at_scale={} enlarged={} warming={} "
      "waits={} at_scale_share={:.3f}",
      built, droppedPictures, sink.presented, lateShows, sink.skipped, state.recordPictures.atScale,
      state.recordPictures.enlarged, state.recordPictures.warming, gameWaits, share);
}

void DisplayPresenter::armPresentShot(const std::string& stem) {
  const std::string path = "scratch/screenshots/present_" + stem + ".png";
  renderState().presentShot(path.c_str());
}

void DisplayPresenter::logVramScan() {
  static const brisel::Channel channel{"vramscan"};
  // Leaves before the scan, which walks all 1024 x 512 pixels.
  if (!channel.enabled()) return;
  const std::span<const std::uint16_t> vram = core.gpuDevice->vram();
  std::uint64_t lit = 0;
  // Starts as an inverted box that any lit pixel corrects; an all-black VRAM logs
  // (1024,512)-(-1,-1) with a count of 0.
  int minX = 1024, minY = 512, maxX = -1, maxY = -1;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 1024; ++x) {
      // The top bit is no part of the colour, so a pixel with only that bit set counts as black.
      if ((vram[static_cast<std::size_t>(y) * 1024 + static_cast<std::size_t>(x)] & 0x7FFF) == 0) continue;
      ++lit;
      minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
    }
  }
  const psx::gpu::DisplayArea area = core.gpuDevice->displayArea();
  brisel::debug("vramscan", "f{} disp@({},{}) {}x{}  nonblack={} bbox=({},{})-({},{})", pictures, area.x, area.y,
                area.width, area.height, lit, minX, minY, maxX, maxY);
}

// A dump that cannot be written is logged once; the rest are counted and the count is logged when
// the presenter goes.
void DisplayPresenter::dumpDisplay() {
  // With an interval of 30, pictures 0, 30 and 60 are written. An empty directory turns dumps off.
  if (dump.directory.empty() || pictures % static_cast<std::uint64_t>(dump.interval) != 0) return;
  char name[32];
  std::snprintf(name, sizeof name, "/f%05llu.ppm", static_cast<unsigned long long>(pictures));
  const std::string path = dump.directory + name;
  psx::gpu::GpuDevice& gpu = *core.gpuDevice;
  // Read from the GPU device's own picture, not the renderer's, so a dump is right even when the
  // build was dropped.
  const psx::gpu::RgbPicture picture = gpu.picture(presentedRect(core), gpu.displayArea().is24Bit);
  dumps += 1;
  std::string why;
  if (psx::debug::writeImageRgb24(path.c_str(), picture.rgb.data(), picture.width, picture.height, &why)) return;
  if (dumpsFailed++ == 0) {
    brisel::error("gpudump", "f{}: {}; KESTRUN_GPU_DUMP's later failures are counted, not logged", pictures, why);
  }
}

DisplayPresenter::~DisplayPresenter() {
  if (dumpsFailed == 0) return;
  brisel::error("gpudump", "{} of {} frame dump(s) could not be written to {}", dumpsFailed, dumps, dump.directory);
}

}  // namespace psx::present

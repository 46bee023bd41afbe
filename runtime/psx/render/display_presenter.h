#pragma once
// Builds pictures and shows them, each at most once and in order. A show may be scheduled for a
// due time on the steady clock; at most one waits at a time, and every build, schedule, show or
// repaint first waits for its time and performs it, so no picture is overtaken. While guest code
// runs, showIfDue performs a show whose time has come.
//
// The guest never waits for the GPU: a picture whose GPU work is still running when its time comes
// is shown as soon as that work is done (late), and while the last picture's work is running no
// new picture is built (it is dropped), unless a capture asks for that very picture. The picture
// counts include the dropped ones, so captures at listed counts are the same pictures in every
// run; a dropped picture is built after all when a screenshot or a repaint asks for it.
//
// The presenter also writes the screenshots listed in KESTRUN_SHOT_AT and KESTRUN_PRESENT_SHOT_AT
// and the frame dumps of KESTRUN_GPU_DUMP ("dir" or "dir:N", every Nth build).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/gpu/pixel_size.h"
#include "runtime/psx/present/present_note.h"
#include "runtime/psx/present/scanout_window.h"

class Core;

namespace psx::render {
struct Pane;
class RenderSession;
class RenderState;
}  // namespace psx::render

namespace psx::present {

// The frame-dump setting: "dir" dumps every build, "dir:N" (N a positive decimal) every Nth.
struct DumpSetting {
  std::string directory;
  std::int32_t interval = 1;
};
DumpSetting parseDumpSetting(const std::string& text);

class DisplayPresenter {
 public:
  explicit DisplayPresenter(Core& machine);
  // Says how many frame dumps could not be written, when any could not.
  ~DisplayPresenter();
  DisplayPresenter(const DisplayPresenter&) = delete;
  DisplayPresenter& operator=(const DisplayPresenter&) = delete;

  // The displayed VRAM rectangle (the title's display height when it fixes one) and its scanout
  // window.
  static psx::gpu::VramRect presentedRect(Core& core);
  static ScanoutWindow scanoutWindow(Core& core);

  void build(PresentCompletion completion);
  void buildInBetween();
  // Draws the panes into the present image (the title selector's screen).
  void buildPanes(std::span<const psx::render::Pane> panes);
  // Draws a host RGBA picture of the size 4:3 into the present image, dimmed by the fade.
  void buildHostPicture(const std::uint8_t* rgba, PixelSize size, float fade);
  void show();
  // Builds and shows the picture of a machine state just loaded, without counting a build, so the
  // loaded picture is on screen at once, also while the game is held.
  void showRestored();
  // Schedules the show of the picture built last; at once when no due time is given or it passed.
  void showAt(std::optional<double> dueMs, const PresentNote& note);
  // Performs a scheduled show whose time has come; never sleeps. The executor polls it between
  // slices and links nothing of the renderer, so the show goes through a pointer set at construction.
  void showIfDue() {
    if ((scheduled && scheduled->dueMs <= clock.now()) || (owed && retryMs <= clock.now())) dueShow(*this);
  }
  // Sleeps until a scheduled show is due and performs it; a picture still being drawn then is put
  // on the window as soon as it is done (late), never waited for. Nothing when none is scheduled.
  void finishShow();
  // The same, also waiting for the picture's GPU work, so that it is on the window afterwards.
  void settleShow();
  // Builds the newest picture when it was dropped, so that what a capture or the window reads is
  // it; for a capture of the record picture, also one shown from the software core's VRAM while the
  // record programs were made.
  void catchUp(bool recordPicture = true);
  void repaint();
  bool shot(const std::string& path, std::string* why = nullptr);
  // Screenshots at the listed build counts.
  void captureFrame();
  // "built=... dropped=... shown=... late=... no_image=... at_scale=... enlarged=... warming=...
  // waits=... at_scale_share=..." for the run-end report (the waits are the game's own; the share
  // is of every picture built).
  std::string pictureSummary() const;

  // Steady-clock milliseconds, the scale the pacer's deadlines use.
  static double steadyNowMs() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e6;
  }
  static void sleepMs(double ms);

  // The clock and the sleep the schedule uses; tests put their own in.
  struct Clock {
    double (*now)() = &DisplayPresenter::steadyNowMs;
    void (*sleep)(double ms) = &DisplayPresenter::sleepMs;
  };
  Clock clock;

  Core& core;
  std::uint64_t pictures = 0;  // builds so far: the frame number of dumps and screenshots
  std::uint64_t inBetweenPictures = 0;
  std::uint32_t inBetweensSinceBuild = 0;  // in-between pictures built since the last build
  std::uint64_t shows = 0;
  std::uint64_t droppedPictures = 0;  // builds and in-between builds skipped for the GPU's sake
  std::uint64_t lateShows = 0;        // paced shows put off past their due time for the GPU's sake
  // Waits for the GPU in the game's own builds and scheduled shows, those no capture asked for:
  // none, since a picture is dropped or its show owed instead.
  std::uint64_t gameWaits = 0;
  std::vector<std::uint32_t> shotFrames;
  std::vector<std::uint32_t> presentShotFrames;
  DumpSetting dump;
  std::uint64_t dumps = 0;          // frame dumps attempted
  std::uint64_t dumpsFailed = 0;    // of them not written: the first is logged, the rest counted
  std::optional<PresentCompletion> pendingCompletion;
  std::optional<PresentNote> lastNote;

 private:
  struct Scheduled {
    double dueMs = 0;
    PresentNote note;
    bool paced = false;  // the due time is a deadline of the pacer
  };

  // Puts the picture built last on the window, or owes it until the GPU has finished drawing it.
  void present(bool paced);
  // The owed present, once the GPU is done; never waits.
  void presentOwed();

  // Whether the picture of this count is dropped: the last picture's work is still on the GPU and
  // no capture asks for this one. Counts the drop.
  bool dropPicture(std::uint64_t count);
  bool capturing(std::uint64_t count) const;
  // Whether a capture reads the record picture of this count (a display shot, or every picture):
  // it is drawn at the scale, waiting for the record programs if it must. A present shot takes
  // what the window shows.
  bool readsRecordPicture(std::uint64_t count) const;
  // The render state's waits so far; `countWaits` adds those made since to the game's own.
  std::uint64_t waitsSoFar() const;
  void countWaits(std::uint64_t before);
  // capture: a capture reads this very picture, so it is drawn as the record path draws it.
  void buildDisplay(bool capture);
  void showScheduled();
  void reportCompletion();
  void logVramScan();
  // Writes the next presented picture to scratch/screenshots/present_<stem>.png.
  void armPresentShot(const std::string& stem);
  void dumpDisplay();
  // The session the machine runs in, and its render state.
  psx::render::RenderSession& session() const;
  psx::render::RenderState& renderState() const;

  std::optional<Scheduled> scheduled;
  bool stale = false;  // the newest picture was dropped: the present image holds an older one
  bool owed = false;     // a show came due while its picture was still being drawn
  bool owedLate = false;  // ... and it was due at a deadline of the pacer
  double retryMs = 0;     // when the owed present is tried again
  void (*dueShow)(DisplayPresenter&) = nullptr;
};

}  // namespace psx::present

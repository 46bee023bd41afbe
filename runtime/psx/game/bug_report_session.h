#pragma once
// The player's bug report of one Game. The report key asks for one; at the next field turn a
// draft report directory is opened, the game runs on for at most four more fields to catch a
// clean screenshot of a frame whose software-GPU picture is also held, then it is frozen while
// every capture that can be made goes into the draft (screenshot, that picture, the present clip,
// the pad recording with the card it started from, the machine state), with facts and a recipe to
// reproduce it. The form is shown and the game held in idle frames until the player saves (the
// draft is committed) or cancels (it is deleted). Everything runs on the emulation thread, at field
// turns and inside the presenters' own calls.
//
// The work itself sits above the Game with the rest of the debug surface, which installs it when it
// starts the reports (runtime/psx/debug-surface/debug_surface.h); until then the hooks cost a test
// of one pointer, and nothing is ever reported.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/psx/present/present_note.h"

class Core;

namespace bug_report {
class Draft;
class Form;
}  // namespace bug_report

namespace psx::debug {

// Who shows the report form: the in-game overlay, unless another host is set. A run without an
// overlay (no shown window) cannot take a report's text.
class BugReportFormHost {
 public:
  virtual ~BugReportFormHost() = default;
  // Shows the form for the draft over the frozen game; null when it cannot.
  virtual bug_report::Form* showBugReport(const bug_report::Draft& draft) = 0;
  virtual void closeBugReport() = 0;
};

class BugReportSession {
 public:
  enum class State : std::uint8_t { idle = 0, requested = 1, capturing = 2 };

  struct Service {
    void (*atFieldBoundary)(BugReportSession&, Core&);
    void (*frameSealed)(BugReportSession&, Core&, std::uint64_t sequence);
    void (*presented)(BugReportSession&, Core&, const psx::present::PresentNote&);
  };

  // The open draft; the debug surface that opens it supplies its deleter, so the Game's own
  // libraries need not know the report library.
  using DraftHandle = std::unique_ptr<bug_report::Draft, void (*)(bug_report::Draft*)>;

  struct HeldPicture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> rgb;  // three bytes a pixel, row by row
  };

  static constexpr const char* kScreenshotFile = "screen.png";
  // Fields the run waits for a clean screenshot; the last takes whatever the window shows.
  static constexpr int kReferenceWaitFields = 4;

  BugReportSession() = default;
  BugReportSession(const BugReportSession&) = delete;
  BugReportSession& operator=(const BugReportSession&) = delete;

  // The report key: only an idle run becomes requested.
  void request() {
    if (state == State::idle) state = State::requested;
  }
  // At every field turn, after the debug pause was honoured.
  void atFieldBoundary(Core& core) {
    if (hooks != nullptr) hooks->atFieldBoundary(*this, core);
  }
  // For every sealed frame record, before it is presented.
  void frameSealed(Core& core, std::uint64_t sequence) {
    if (hooks != nullptr && state == State::capturing && !held) hooks->frameSealed(*this, core, sequence);
  }
  // Right after every scheduled show.
  void presented(Core& core, const psx::present::PresentNote& note) {
    if (hooks != nullptr && state == State::capturing) hooks->presented(*this, core, note);
  }

  State state = State::idle;
  int boundaryCount = 0;
  bool pruned = false;
  DraftHandle draft{nullptr, nullptr};
  std::optional<HeldPicture> held;
  std::uint64_t heldSequence = 0;
  bool screenshotDone = false;
  bool shotAtHeldFrame = false;
  // Shows the form in place of the Game's overlay when set.
  BugReportFormHost* formHost = nullptr;
  const Service* hooks = nullptr;
};

}  // namespace psx::debug

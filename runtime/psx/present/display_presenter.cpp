/*
 * Keeps at most one show pending: showAt() stores it, and the next build or show performs it
 * first, so it is counted under its own completion rather than the next picture's.
 */
#include "runtime/psx/present/display_presenter.h"

#include <chrono>
#include <cmath>
#include <thread>


namespace psx::present {
void DisplayPresenter::finishShow() {
  if (!showScheduled) return;
  if (showDue) {
    const double ahead = *showDue - steadyNowMs();
    // A due time 1e7 ms or more ahead is not waited for. The sleep rounds up to a whole nanosecond
    // so it cannot end early.
    if (ahead > 0 && ahead < 1e7) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(ahead * 1e6))));
    }
  }
  performShow();
}

void DisplayPresenter::build(PresentCompletion kind) {
  if (showScheduled) performShow();
  completion = kind;
  pictures += 1;
}

void DisplayPresenter::buildInBetween() {
  if (showScheduled) performShow();
  inBetweenPictures += 1;
}

void DisplayPresenter::showAt(std::optional<double> dueMs, const PresentNote& note) {
  lastNote = note;
  showScheduled = true;
  showDue = dueMs;
  if (!dueMs || *dueMs <= steadyNowMs()) performShow();
}

void DisplayPresenter::show() {
  if (showScheduled) performShow();
  shows += 1;
  heartbeat(completion);
}

bool DisplayPresenter::shot(const std::string&) { return false; }

}  // namespace psx::present

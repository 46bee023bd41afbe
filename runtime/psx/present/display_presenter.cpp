#include "runtime/psx/present/display_presenter.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "runtime/psx/platform/watchdog.h"

namespace psx::present {
namespace {

double steadyNowMs() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e6;
}

// A shown picture is the watchdog's heartbeat; the boot picture only counts as progress.
void heartbeat(PresentCompletion completion) {
  if (completion == PresentCompletion::mainPresent) {
    psx::platform::Watchdog::mainPresentComplete();
  } else {
    psx::platform::Watchdog::progress();
  }
}

}  // namespace

void DisplayPresenter::finishShow() {
  if (!showScheduled) return;
  if (showDue) {
    const double ahead = *showDue - steadyNowMs();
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

void DisplayPresenter::showIfDue() {
  if (showScheduled && (!showDue || *showDue <= steadyNowMs())) performShow();
}

bool DisplayPresenter::shot(const std::string&) { return false; }

void DisplayPresenter::performShow() {
  showScheduled = false;
  showDue.reset();
  shows += 1;
  heartbeat(completion);
}

}  // namespace psx::present

#pragma once
// Builds display pictures and shows them at their due time. The renderer and its window arrive
// with the render subsystem; until then every picture goes to a null sink that only counts what
// was built and shown, which is what a headless run needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/platform/watchdog.h"
#include "runtime/psx/present/present_note.h"

class Core;

namespace psx::present {

class DisplayPresenter {
 public:
  explicit DisplayPresenter(Core& machine) : core(machine) {}
  DisplayPresenter(const DisplayPresenter&) = delete;
  DisplayPresenter& operator=(const DisplayPresenter&) = delete;

  // Waits for the due time of a scheduled show and performs it; nothing when none is scheduled.
  void finishShow();
  void build(PresentCompletion completion);
  void buildInBetween();
  // Schedules the built picture's show at the due time (at once when absent or already due).
  void showAt(std::optional<double> dueMs, const PresentNote& note);
  void show();
  // Performs a scheduled show whose due time has passed; polled while guest code runs, so it is
  // inline: the machine's executor calls it and links nothing of this library.
  void showIfDue() {
    if (showScheduled && (!showDue || *showDue <= steadyNowMs())) performShow();
  }
  bool shot(const std::string& path);
  void captureFrame() {}
  psx::gpu::RecordRect presentedRect(Core&) const { return displayedRect; }

  Core& core;
  psx::gpu::RecordRect displayedRect{0, 0, 320, 240};
  std::uint64_t pictures = 0;  // pictures built
  std::uint64_t inBetweenPictures = 0;
  std::uint64_t shows = 0;
  PresentCompletion completion = PresentCompletion::mainPresent;
  std::optional<PresentNote> lastNote;

 private:
  static double steadyNowMs() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e6;
  }
  // A shown picture is the watchdog's heartbeat; the boot picture only counts as progress.
  static void heartbeat(PresentCompletion completion) {
    if (completion == PresentCompletion::mainPresent) {
      psx::platform::Watchdog::mainPresentComplete();
    } else {
      psx::platform::Watchdog::progress();
    }
  }
  void performShow() {
    showScheduled = false;
    showDue.reset();
    shows += 1;
    heartbeat(completion);
  }

  bool showScheduled = false;
  std::optional<double> showDue;
};

}  // namespace psx::present

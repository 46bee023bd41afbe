#pragma once
// Builds display pictures and shows them at their due time. The renderer and its window arrive
// with the render subsystem; until then every picture goes to a null sink that only counts what
// was built and shown, which is what a headless run needs.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/psx/gpu/record_rect.h"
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
  // Performs a scheduled show whose due time has passed; polled while guest code runs.
  void showIfDue();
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
  void performShow();

  bool showScheduled = false;
  std::optional<double> showDue;
};

}  // namespace psx::present

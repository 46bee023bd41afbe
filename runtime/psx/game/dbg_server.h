#pragma once
// The debug endpoint as one title run sees it: the pause the field turns honour, the fields a step
// lets through, the quit request a client sets, an optional focus on another machine, and the
// service through which the game thread works the process-wide mailbox whose posted command lines
// reach the verb table. The endpoint itself is built above the Game with the rest of the debug
// surface, which installs its service when it starts the endpoint (runtime/psx/debug-surface/
// debug_surface.h); until then the field turn's calls cost a test of one pointer.

#include <atomic>
#include <cstdint>

class Core;

class DbgServer {
 public:
  // The endpoint's work behind the calls the field turn and the Game make.
  struct Service {
    void (*honourPause)(DbgServer&, Core&);
    void (*service)(DbgServer&, Core&);
    void (*release)(DbgServer&);
  };

  DbgServer() = default;
  DbgServer(const DbgServer&) = delete;
  DbgServer& operator=(const DbgServer&) = delete;
  ~DbgServer() {
    if (hooks != nullptr) hooks->release(*this);
  }

  // At the start of every field turn: holds the game thread while paused.
  void honourPause(Core& core) {
    if (paused && hooks != nullptr) hooks->honourPause(*this, core);
  }
  // At the end of every field turn: runs the posted line, if any, and posts its reply.
  void service(Core& core) {
    if (hooks != nullptr) hooks->service(*this, core);
  }
  // The pause hotkeys: P flips the pause, period pauses and lets one more field through.
  void togglePause() {
    paused = !paused;
    stepBudget = 0;
  }
  void stepOneFrame() {
    paused = true;
    grantSteps(1);
  }
  // Adds fields to the step budget, saturating at its largest value.
  void grantSteps(std::uint32_t fields) {
    const std::int64_t sum = std::int64_t{stepBudget} + fields;
    stepBudget = sum > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(sum);
  }

  bool focused = false;
  Core* focusCore = nullptr;
  bool paused = false;
  std::int32_t stepBudget = 0;
  std::atomic<bool> quitRequested{false};
  const Service* hooks = nullptr;
};

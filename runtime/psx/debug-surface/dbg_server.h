#pragma once
// The debug endpoint as one title run sees it: the pause the field turns honour, the fields a step
// lets through, the quit request a client sets, an optional focus on another machine, and the
// game-thread side of the process-wide mailbox through which posted command lines reach the
// verb table. The endpoint's library installs its service at `start` (or `claimEndpoint`); until
// then the field turn's calls cost a test of one pointer.

#include <atomic>
#include <cstdint>
#include <string>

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

  // Opens the endpoint for this run when KESTRUN_DEBUG_SERVER names a port.
  void start();
  // Takes the process-wide endpoint when it is free or already ours.
  bool claimEndpoint();

  // At the start of every field turn: holds the game thread while paused.
  void honourPause(Core& core) {
    if (paused && hooks != nullptr) hooks->honourPause(*this, core);
  }
  // At the end of every field turn: runs the posted line, if any, and posts its reply.
  void service(Core& core) {
    if (hooks != nullptr) hooks->service(*this, core);
  }
  // One idle beat for a caller that holds the game thread itself: host input, a repaint, the
  // mailbox, then 15 ms of sleep.
  void idleFrame(Core& core);
  // Runs one line, the endpoint's own verbs first; every reply line ends with a line feed.
  void runCommand(Core& core, const char* line, std::string& reply);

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

#pragma once
// The Game's debug endpoint as the sessions see it: the process-wide endpoint claim, the quit flag
// a debug client sets, and the pause and pending command served at field turns. This build serves
// no debug commands; a configured port is reported and left closed.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"

class Core;

class DbgServer {
 public:
  DbgServer() = default;
  DbgServer(const DbgServer&) = delete;
  DbgServer& operator=(const DbgServer&) = delete;
  ~DbgServer() {
    std::lock_guard lock(channelMutex());
    if (owner() == this) owner() = nullptr;
  }

  void start() {
    const std::uint16_t port = psx::config::debug_server_port();
    if (port == 0 || !claimEndpoint()) return;
    static std::once_flag reported;
    std::call_once(reported, [port] {
      brisel::warn("debug", "debug endpoint on port {} is not served by this build", port);
    });
  }

  // Takes the process-wide endpoint when it is free or already ours.
  bool claimEndpoint() {
    std::lock_guard lock(channelMutex());
    if (owner() != nullptr && owner() != this) return false;
    owner() = this;
    return true;
  }

  void honourPause(Core*) {}
  void service(Core*) {}

  // The pause hotkeys: P flips the pause, period pauses and lets one more frame through.
  void togglePause() {
    paused = !paused;
    stepCount = 0;
  }
  void stepOneFrame() {
    paused = true;
    stepCount += 1;
  }

  std::atomic<bool> quit{false};
  bool paused = false;
  std::uint32_t stepCount = 0;

 private:
  static std::mutex& channelMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static DbgServer*& owner() {
    static DbgServer* holder = nullptr;
    return holder;
  }
};

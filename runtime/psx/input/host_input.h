#pragma once
// The host's keyboard and gamepads as the host and the sessions see them: the player's quit flag
// and the overlay that takes input first. A headless run reads no devices.

class RmlOverlay;

namespace psx::input {

class HostInput {
 public:
  HostInput() = default;
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  // The flag the player's quit sets.
  void bindQuitFlag(bool* flag) { quitFlag = flag; }
  void requestQuit() {
    if (quitFlag != nullptr) *quitFlag = true;
  }
  void attachOverlay(RmlOverlay* attached) { overlay = attached; }
  void detachOverlay() { overlay = nullptr; }

  bool* quitFlag = nullptr;
  RmlOverlay* overlay = nullptr;
};

}  // namespace psx::input

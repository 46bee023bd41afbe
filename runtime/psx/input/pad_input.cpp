/*
 * Builds port 1's word in layers that can each overrule the last: host devices, forced input,
 * suppression, then the recorder. Edges and the title's delivery come from the final word, which
 * is kept for the next frame's comparison. Port 2 passes through polling and suppression only. A
 * session must be attached before any frame is serviced.
 */
#include "runtime/psx/input/pad_input.h"

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/input/host_input.h"

using psx::input::InjectedPress;

void Pad::setPlayerInputSuppressed(bool suppressed) {
  playerInputSuppressed = suppressed;
  if (session != nullptr && hostInput != nullptr) session->setOverlayLive(*hostInput, !suppressed);
}

void Pad::pollHostInput() {
  if (hostInput == nullptr) return;
  const psx::input::HostPoll polled =
      hostInput->poll(session->padWindowShown(), static_cast<unsigned>(session->padPorts()));
  word = polled.port[0];
  port2Word = polled.port[1];
  port2Driven = polled.port2Driven;
  // While suppressed, this turn neither counts down injected taps nor takes hotkey requests.
  if (playerInputSuppressed) return;
  hostInput->injection.afterInputTurn();
  if (hostInput->takePauseRequest()) session->togglePause();
  if (hostInput->takeStepRequest()) session->stepOneFrame();
  if (hostInput->takeBugReportRequest()) session->requestBugReport();
}

// Counts serviced frames from 0. While active it overrides the host word even with a neutral one;
// a negative stop_at means no end.
std::uint16_t Pad::forcedWord(std::uint16_t polled) {
  if (!forcedInputRead) {
    forcedInput = psx::config::forced_input();
    forcedInputRead = true;
  }
  const std::uint32_t n = forcedFrames;
  forcedFrames += 1;
  const bool active = (forcedInput.buttons || forcedInput.hold) &&
                      (forcedInput.stop_at < 0 || static_cast<long>(n) < forcedInput.stop_at);
  if (!active) return polled;
  if (forcedInput.hold && *forcedInput.hold != 0xFFFF && n >= static_cast<std::uint32_t>(forcedInput.hold_at)) {
    return *forcedInput.hold;
  }
  // Bits 3 and 4 are both clear for 8 frames in every 32: frames 0 to 7 press, 8 to 31 are
  // neutral, 32 presses again.
  if ((n & 0x18) != 0) return 0xFFFF;
  return forcedInput.buttons.value_or(0xFFFF);
}

void Pad::serviceFrame() {
  const bool shown = session->padWindowShown();
  pollHostInput();
  word = forcedWord(word);
  // Done before the recorder, so a replayed word still reaches the title.
  if (playerInputSuppressed) {
    word = 0xFFFF;
    port2Word = 0xFFFF;
  }
  if (!recorder.configured) {
    psx::input::PadSessionConfig config;
    config.recordPath = psx::config::pad_record_path();
    config.replayPath = psx::config::pad_replay_path();
    config.resumePath = psx::config::pad_resume_path();
    config.windowShown = shown;
    config.hostOnlyScreen = hostOnlyScreen;
    psx::input::PadSession* owner = session;
    config.cardSnapshot = [owner] { return owner->cardSnapshot(); };
    recorder.configure(config);
  }
  const std::uint64_t phase = session->inputPhase();
  word = recorder.service(phase, word);
  if (hostInput != nullptr) hostInput->injection.afterPadFrame();
  // The word is active low: 0xFFFF followed by 0xBFFF gives pressed 0x4000, Cross.
  pressed = static_cast<std::uint16_t>(previousWord & ~word);
  released = static_cast<std::uint16_t>(word & ~previousWord);
  previousWord = word;
  session->padFrameProbe(recorder.servicedFrames == 0 ? 0 : recorder.servicedFrames - 1);
  psx::input::PadDelivery delivery;
  delivery.port1[2] = static_cast<std::uint8_t>(word);
  delivery.port1[3] = static_cast<std::uint8_t>(word >> 8);
  delivery.port2[2] = static_cast<std::uint8_t>(port2Word);
  delivery.port2[3] = static_cast<std::uint8_t>(port2Word >> 8);
  delivery.port2Driven = port2Driven;
  session->deliverPad(delivery);
}

std::string Pad::injectButtons(std::uint16_t mask, InjectedPress press, int count, unsigned port) {
  const int ports = session->padPorts();
  if (port >= static_cast<unsigned>(ports)) {
    return fmt::format("pad: this title reads {} controller port(s); port {} was not pressed", ports, port + 1);
  }
  // A release skips these refusals, so a button pressed earlier can still be let go.
  if (press != InjectedPress::release) {
    if (recorder.replayDriving()) return "pad: a pad replay owns the guest's input; nothing was pressed";
    if (playerInputSuppressed) return "pad: this Game does not hold the player's input; nothing was pressed";
  }
  return hostInput->padButtons(mask, press, count, port);
}

// Setting previousWord as well keeps a button held across the restore from counting as a new
// press.
void Pad::restoreWord(std::uint16_t saved) {
  word = saved;
  previousWord = saved;
  pressed = 0;
  released = 0;
}

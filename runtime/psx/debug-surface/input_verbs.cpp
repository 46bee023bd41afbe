// Input verbs: the title driven as a player would. The pad verbs press the console's buttons
// through the pad service; the others push host keyboard, text, mouse, controller and touch input
// through the input injection, so it reaches the overlay and the pad like real devices. The
// handlers only read words; the effect and the reply text come from the operation they call.

#include <SDL3/SDL.h>

#include <string>

#include "brisel/log.h"
#include "runtime/psx/debug-surface/debug_verbs.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/render/render_device.h"

namespace psx::debug::verbs {

namespace {

using psx::input::InjectedPress;

// A last word "p2" (on a line of at least two words) picks port 2 and is not counted.
struct PadPort {
  // Handlers test this instead of the line's own word count, so a trailing port word never passes
  // for a button or a frame count.
  std::size_t counted = 0;
  unsigned port = 0;
};
// For "tap cross 10 p2" this gives counted 3 and port 1. For "press p2" it gives counted 1, so the
// verb answers its usage instead of taking "p2" as a button name.
PadPort padPort(const Call& call) {
  const std::size_t words = call.args.count();
  if (words >= 2 && call.args.word(words - 1) == "p2") return {words - 1, 1};
  return {words, 0};
}

std::uint16_t buttonMask(std::string_view word) { return static_cast<std::uint16_t>(padButtonBit(word)); }

// Shared by press and release, which pass a frame count of 0. The button word is not checked here:
// whatever mask it gives goes to the pad, whose text is the reply.
void padButton(const Call& call, InjectedPress kind, std::string_view usage) {
  const PadPort port = padPort(call);
  if (port.counted < 2) {
    call.reply(usage);
    return;
  }
  call.reply(gameOf(call).pad.injectButtons(buttonMask(call.args.word(1)), kind, 0, port.port));
}

psx::input::InputInjection& injection(const Call& call) { return gameOf(call).input.injection; }

// The window injected events are addressed to: none while no window is open.
psx::input::WindowId window(const Call& call) {
  SDL_Window* shown = gameOf(call).device.sdlWindow();
  return shown != nullptr ? SDL_GetWindowID(shown) : 0;
}

}  // namespace

void press(const Call& call) { padButton(call, InjectedPress::press, "usage: press <button> [p2]"); }
void release(const Call& call) { padButton(call, InjectedPress::release, "usage: release <button> [p2]"); }

// Sets all 16 buttons of a port at once from an active-low mask, where a clear bit means held.
// With FFFE, bit 0 is pressed and the other fifteen bits are released.
void hold(const Call& call) {
  const PadPort port = padPort(call);
  const std::optional<std::uint32_t> mask = port.counted >= 2 ? call.args.hex(1) : std::nullopt;
  if (!mask) {
    call.reply("usage: hold <active-low-hex> [p2]");
    return;
  }
  Pad& pad = gameOf(call).pad;
  const auto low = static_cast<std::uint16_t>(*mask);
  std::string pressed;
  // The complement is computed as an int, so it is cast back to 16 bits. FFFF holds nothing: the
  // press is skipped, its text stays empty and the reply is the release text alone.
  if (low != 0xFFFF) pressed = pad.injectButtons(static_cast<std::uint16_t>(~low), InjectedPress::press, 0, port.port);
  const std::string released = pad.injectButtons(low, InjectedPress::release, 0, port.port);
  call.reply(pressed.empty() ? released : pressed + "; " + released);
}

void tap(const Call& call) {
  const PadPort port = padPort(call);
  if (port.counted < 2) {
    call.reply("usage: tap <button> [frames] [p2]");
    return;
  }
  // A missing count becomes 0, while a word that is not a number leaves this empty and brings the
  // usage line. Testing the counted words keeps "tap cross p2" from reading "p2" as the count.
  const std::optional<std::uint32_t> asked = port.counted >= 3 ? call.args.number(2) : std::uint32_t{0};
  if (!asked) {
    call.reply("usage: tap <button> [frames] [p2]");
    return;
  }
  // A count of 0, typed or left out, means 4 frames.
  const std::uint32_t frames = *asked == 0 ? 4 : *asked;
  // The pad takes a signed count, so anything above 0x7FFFFFFF is clamped to it rather than
  // turning negative.
  const int count = frames > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(frames);
  call.reply(gameOf(call).pad.injectButtons(buttonMask(call.args.word(1)), InjectedPress::tap, count, port.port));
}

void padRecording(const Call& call) {
  const psx::input::PadRecordReplay& recorder = gameOf(call).pad.recorder;
  const std::uint64_t frames = recorder.recording.frames;
  // "save" without a path is not an error: it falls through to the status line at the end.
  if (call.args.word(1) == "save" && call.args.count() >= 3) {
    // Read before the path is resolved, because scratchPath may create folders and a line with a
    // bad count should touch nothing on disk.
    const std::optional<std::uint32_t> asked = numberOr(call, 3, 0);
    if (!asked) {
      call.reply("usage: padrec [save <path> [frames]]");
      return;
    }
    const std::uint64_t limit = *asked;
    const std::optional<std::string> path = scratchPath(call, 2);
    // scratchPath has already replied with the reason for refusing.
    if (!path) return;
    std::string why;
    const bool saved = recorder.saveRecording(path->c_str(), limit, &why);
    // The first figure is worked out from the limit: with 250 frames captured, a limit of 100
    // prints "100 of 250", while 0 or 300 prints "250 of 250".
    call.reply(fmt::format("padrec save -> {} ({} of {} frames){}", *path,
                           limit > 0 && limit < frames ? limit : frames, frames,
                           saved ? "" : " FAILED: " + why));
    return;
  }
  call.reply(fmt::format("padrec: {} frames captured; 'padrec save <path> [nframes]' cuts a replay", frames));
}

void key(const Call& call) {
  const PressWords words = pressWords(call);
  // A bare "key" still yields valid press words, the default tap, so the word count is tested as
  // well.
  if (!words.valid || call.args.count() < 2) {
    call.reply("usage: key <name|scancode> [down|up|tap] [frames]");
    return;
  }
  call.reply(injection(call).key(window(call), call.args.word(1), words.kind, words.count));
}

void text(const Call& call) { call.reply(injection(call).text(window(call), call.args.rest(1))); }

void mouse(const Call& call) {
  const std::string_view form = call.args.word(1);
  // The wheel and move forms must be split off first, since pressWords would read their word 2 as
  // a press kind.
  if (form == "wheel") {
    const std::optional<float> dy = call.args.decimal(2);
    if (!dy) {
      call.reply("usage: mouse wheel <dy> [dx]");
      return;
    }
    // An absent dx means 0, but one that is present and unreadable is refused.
    const std::optional<float> dx = call.args.count() > 3 ? call.args.decimal(3) : 0.0f;
    if (!dx) {
      call.reply("usage: mouse wheel <dy> [dx]");
      return;
    }
    // The line gives dy first while the pair is x then y, so "mouse wheel -1 2" sends {2, -1}.
    call.reply(injection(call).mouseWheel(window(call), {*dx, *dy}));
    return;
  }
  if (form == "move") {
    const std::optional<float> x = call.args.decimal(2);
    const std::optional<float> y = call.args.decimal(3);
    if (!x || !y) {
      call.reply("usage: mouse move <x> <y>");
      return;
    }
    call.reply(injection(call).mouseMove(window(call), {*x, *y}));
    return;
  }
  const PressWords words = pressWords(call);
  if (!words.valid || call.args.count() < 2) {
    call.reply(
        "usage: mouse move <x> <y> | mouse <left|middle|right|x1|x2> [down|up|tap] [frames] | mouse wheel <dy> [dx]");
    return;
  }
  // Any first word other than "wheel" or "move" arrives here as a button name, unchecked.
  call.reply(injection(call).mouseButton(window(call), form, words.kind, words.count));
}

// Unlike the keyboard, mouse and touch verbs, these calls carry no window. The "make" and "axis"
// forms come first because their later words are not press words.
void gamepad(const Call& call) {
  const std::string_view form = call.args.word(1);
  if (form == "make") {
    call.reply(injection(call).gamepadMake(call.args.word(2)));
    return;
  }
  if (form == "axis") {
    const std::optional<std::int32_t> value = call.args.integer(3);
    if (!value) {
      call.reply("usage: gamepad axis <name> <value>");
      return;
    }
    call.reply(injection(call).gamepadAxis(call.args.word(2), *value));
    return;
  }
  const PressWords words = pressWords(call);
  if (!words.valid || call.args.count() < 2) {
    call.reply(
        "usage: gamepad <button> [down|up|tap] [frames] | gamepad axis <name> <value> | gamepad make "
        "<abxy|shapes|abxy-swapped|generic>");
    return;
  }
  call.reply(injection(call).gamepadButton(form, words.kind, words.count));
}

// Every word is read before the action is looked at, so "up" needs coordinates too, and a bad
// frame count refuses even a move.
void touch(const Call& call) {
  const std::optional<std::int32_t> finger = call.args.integer(1);
  const std::string_view action = call.args.word(2);
  const std::optional<float> x = call.args.decimal(3);
  const std::optional<float> y = call.args.decimal(4);
  const std::optional<std::uint32_t> frames = numberOr(call, 5, 6);
  // A count too large for an int is refused here, where tap clamps it.
  if (!finger || !x || !y || !frames || *frames > 0x7FFFFFFFu) {
    call.reply("usage: touch <finger> <down|move|up|tap> <x> <y> [frames]");
    return;
  }
  // A move is not a press kind, so it leaves before the mapping below, and its frame count goes
  // unused.
  if (action == "move") {
    call.reply(injection(call).touchMove(window(call), *finger, {*x, *y}));
    return;
  }
  // Already the right kind for "tap", so the chain below only changes it for "down" and "up" and
  // refuses other words. The action cannot be left out.
  InjectedPress kind = InjectedPress::tap;
  if (action == "down") {
    kind = InjectedPress::press;
  } else if (action == "up") {
    kind = InjectedPress::release;
  } else if (action != "tap") {
    call.reply("usage: touch <finger> <down|move|up|tap> <x> <y> [frames]");
    return;
  }
  call.reply(injection(call).touch(window(call), *finger, kind, {*x, *y}, static_cast<int>(*frames)));
}

}  // namespace psx::debug::verbs

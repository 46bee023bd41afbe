#pragma once
// The handlers of the debug verb table, by family, and the helpers they share. Only the table
// (debug_commands.cpp) and the family sources include this.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/psx/debug-surface/debug_commands.h"
#include "runtime/psx/input/input_injection.h"

class Game;

namespace psx::debug::verbs {

using Call = DebugCommands::Call;

// The Game of the call's machine.
Game& gameOf(const Call& call);
// The folder, under the working directory, that every file a verb writes lies in.
inline constexpr std::string_view kScratchFolder = Fs::kScratchFolder;

// The file a verb writes, or a state it loads: word i of the line when the line has more than i
// words, else the fallback, taken as a plain relative path inside the scratch folder. An absolute
// path, a ".." or a link on the way (the file itself included) is refused: the reply names the
// reason and the result is empty. Folders missing on the way are made; those still empty when the
// verb is done are removed again.
std::optional<std::string> scratchPath(const Call& call, std::size_t i, std::string_view fallback = {});
// Whether the file at a path resolved by scratchPath is a link (a sibling file a verb writes too).
bool isLink(const std::string& path);

// Word i read by `number` when the line has it, the fallback when it does not, and nothing when
// the word is there but is not a plain decimal number: the verb then replies its usage line.
std::optional<std::uint32_t> numberOr(const Call& call, std::size_t i, std::uint32_t fallback);
// ASCII letters compared without regard to case.
bool sameIgnoringCase(std::string_view a, std::string_view b);
// Replies what a text view writes, line by line.
void replyView(const Call& call, void (*writer)(Core&, std::FILE*));

// The press kind of word 2 (down, up, tap or none) and the count of word 3 (6 when absent).
struct PressWords {
  psx::input::InjectedPress kind = psx::input::InjectedPress::tap;
  bool valid = true;
  int count = 6;
};
PressWords pressWords(const Call& call);

// Memory and execution.
void readBytes(const Call& call);
void readWords(const Call& call);
void writeByte(const Call& call);
void writeHalfword(const Call& call);
void writeWord(const Call& call);
void callGuest(const Call& call);
void registers(const Call& call);
void watch(const Call& call);
void unwatch(const Call& call);
void watchHits(const Call& call);
void guestLedger(const Call& call);
void dumpRam(const Call& call);

// Input.
void press(const Call& call);
void release(const Call& call);
void hold(const Call& call);
void tap(const Call& call);
void padRecording(const Call& call);
void key(const Call& call);
void text(const Call& call);
void mouse(const Call& call);
void gamepad(const Call& call);
void touch(const Call& call);

// Pictures, VRAM and ordering tables.
void renderPath(const Call& call);
void latchGpuFault(const Call& call);
void setInternalResolution(const Call& call);
void shot(const Call& call);
void deviceShot(const Call& call);
void presentShot(const Call& call);
void presentSequence(const Call& call);
void vramRegion(const Call& call);
void vramRaw(const Call& call);
void vramPixels(const Call& call);
void scene(const Call& call);
void display(const Call& call);
void otAttribution(const Call& call);
void otWhere(const Call& call);

// Run, state, sound and settings.
void debugChannels(const Call& call);
void cvars(const Call& call);
void cvar(const Call& call);
void owners(const Call& call);
void spuWav(const Call& call);
void spuState(const Call& call);
void xaDump(const Call& call);
void state(const Call& call);
void session(const Call& call);
void menu(const Call& call);

}  // namespace psx::debug::verbs

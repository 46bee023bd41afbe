/*
 * Runs one debug command against a machine and supplies the helpers that the verb handlers share.
 * The first word selects a row of a fixed table; a word without a row goes to the running title's
 * own debug menu, whose text is passed on line by line. A handler receives one Call holding the
 * machine, the arguments, the reply sink and the list of folders made for its output, and that
 * list lasts for a single command. The same table supplies the help text and tells callers whether
 * a verb needs the machine.
 */
#include "runtime/psx/debug-surface/debug_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>

#include "brisel/log.h"
#include "runtime/psx/debug-surface/debug_verbs.h"
#include "runtime/psx/machine/debug/text_capture.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/platform/fs.h"

namespace psx::debug {

namespace {

// One row of the table. The rows are filled by position, so a new member has to be added to each
// of them.
struct Verb {
  std::string_view name;
  std::string_view usage;
  std::string_view help;
  void (*handler)(const DebugCommands::Call&);
  // Nonzero for a verb that does its work without touching the machine; reachesMachine returns the
  // inverse. The handler is given the core either way.
  std::uint8_t no_machine;
};

using namespace verbs;

// Searched in this order; a verb matches by its whole name only.
constexpr std::array<Verb, 46> kVerbs = {{
    {"r", "r <hex> [n]", "read n bytes of guest RAM (default 16, at most 256)", readBytes, 0},
    {"rw", "rw <hex> [n]", "read n words of guest RAM (default 8)", readWords, 0},
    {"w8", "w8 <addr> <val>", "write a guest byte", writeByte, 0},
    {"w16", "w16 <addr> <val>", "write a guest halfword", writeHalfword, 0},
    {"w32", "w32 <addr> <val>", "write a guest word", writeWord, 0},
    {"call", "call <addr> [a0..a3]", "call a guest function now; reports v0/v1", callGuest, 0},
    {"regs", "regs", "the guest registers", registers, 0},
    {"watch", "watch <lo> <hi>", "log every guest store into [lo, hi)", watch, 0},
    {"unwatch", "unwatch", "stop the store watch", unwatch, 0},
    {"hits", "hits", "store-watch hits so far", watchHits, 0},
    {"press", "press <button> [p2]",
     "hold a pad button (up/down/left/right/x/o/t/sq/start/select/l1..r3) on the virtual gamepad (p2: port 2)", press,
     1},
    {"release", "release <button> [p2]", "let go of a pad button on the virtual gamepad (p2: port 2)", release, 1},
    {"hold", "hold <hex> [p2]", "the virtual gamepad's buttons as an active-low pad mask (p2: port 2)", hold, 1},
    {"tap", "tap <button> [frames] [p2]", "a pad button on the virtual gamepad for n pad frames (default 4; p2: port 2)",
     tap, 1},
    {"padrec", "padrec [save <path> [frames]]", "frames captured / cut the live session into a replay", padRecording,
     1},
    {"debug", "debug <channels>", "enable these log channels (replaces the set)", debugChannels, 1},
    {"cvars", "cvars", "every knob with its value and layer, then the environment audit", cvars, 1},
    {"cvar", "cvar <name> [value]", "set a knob for this run; bare clears it", cvar, 1},
    {"guest", "guest", "the executor's counters now", guestLedger, 0},
    {"owners", "owners [n|write]", "the owner journal: draws with no owner, held intervals", owners, 0},
    {"renderpath", "renderpath [record|device]", "switch the live render path; bare prints it", renderPath, 1},
    {"gpufault", "gpufault",
     "latch the presentation device off as a failed submit does; the player's notice and exit follow", latchGpuFault, 1},
    {"setires", "setires <0..8>", "live internal resolution (0 = auto)", setInternalResolution, 1},
    {"shot", "shot [path]", "the displayed picture: the record image, or the device's VRAM", shot, 0},
    {"vkshot", "vkshot [path]", "the device's capture of the displayed picture", deviceShot, 1},
    {"pshot", "pshot [path]", "the present image the player sees", presentShot, 1},
    {"preseq", "preseq <N> [dir]", "dump the next N presented frames, interpolated ones included", presentSequence, 0},
    {"vram", "vram <path> [x y w h]", "a VRAM region (default all of it)", vramRegion, 0},
    {"vramraw", "vramraw <path>", "raw 16-bit VRAM", vramRaw, 0},
    {"vkpix", "vkpix <x> <y> [n]", "raw VRAM words at x,y", vramPixels, 0},
    {"dumpram", "dumpram [path]", "main RAM to path and the scratchpad to path.spad", dumpRam, 0},
    {"wav", "wav <path>", "record SPU output to a WAV", spuWav, 0},
    {"spu", "spu <path>", "the SPU state section to path; the reply has the last field's mix", spuState, 0},
    {"xadump", "xadump <channel> <lba> <path> [seconds]",
     "play an XA channel of file 1 off the disc to a 44.1 kHz WAV", xaDump, 0},
    {"scene", "scene", "the classified display list of the last ordering table", scene, 0},
    {"disp", "disp", "the scanned-out VRAM rect and the draw area origin", display, 0},
    {"otattr", "otattr [addr|packets|trace A|watch A L|who A [L]]", "who submitted this frame's packets", otAttribution,
     0},
    {"otwhere", "otwhere <packet> <ot-base> [entries]", "a packet's bucket in the last ordering table", otWhere, 0},
    {"state", "state save|load <path>", "the whole machine, refused on any mismatch", state, 0},
    {"session", "session return", "end this session and show the title selector", session, 1},
    {"menu", "menu", "every overlay row with its live value, to the log", menu, 1},
    {"key", "key <name|scancode> [down|up|tap] [frames]",
     "a keyboard key as SDL events (tap holds 6 input turns); a name with a space by number (224 Left Ctrl); hold a "
     "modifier down for a chord",
     key, 1},
    {"text", "text <utf8>", "typed text as an SDL text-input event", text, 1},
    {"mouse", "mouse move <x> <y> | <button> [down|up|tap] [frames] | wheel <dy> [dx]",
     "the mouse as SDL events, in window coordinates", mouse, 1},
    {"gamepad", "gamepad <button> [down|up|tap] [frames] | axis <name> <value> | make <abxy|shapes|abxy-swapped|generic>",
     "an SDL virtual gamepad, attached on first use, of a make SDL types by its USB ids", gamepad, 1},
    {"touch", "touch <finger> <down|move|up|tap> <x> <y> [frames]", "a finger as SDL touch events, in window coordinates",
     touch, 1},
}};

// Returns a pointer into the static table, so it stays valid after the call; null means the word
// may still belong to the title.
const Verb* find(std::string_view name) {
  for (const Verb& verb : kVerbs) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}

// The width of 40 is a minimum: a longer usage is printed whole and pushes its help text to the
// right.
void helpLine(std::string_view usage, std::string_view help, const Reply& reply) {
  reply(fmt::format("  {:<40} {}", usage, help));
}

}  // namespace

// Returns whether somebody took the command, not whether it worked: a table verb that replies with
// a refusal still gives true.
bool DebugCommands::run(Core& core, const CommandArgs& args, const Reply& reply) {
  if (const Verb* verb = find(args.word(0))) {
    // Owned here rather than in scratchPath, so the entries outlive the handler and are released
    // only once it has finished writing.
    std::vector<std::unique_ptr<Fs::NewFolders>> madeFolders;
    verb->handler(Call{core, args, reply, madeFolders});
    while (!madeFolders.empty()) madeFolders.pop_back();  // the deepest, made last, first
    return true;
  }
  // Asked only after the table, so a title verb that shares a name with a row above is not
  // reached.
  const psx::game::TitleDebugMenu& menu = core.runtime.debugMenu();
  std::string text;
  const bool taken = menu.run(core, args, text);
  // Forwarded even when the menu did not take the command, so whatever it wrote still reaches the
  // client.
  forEachLine(text, reply);
  return taken;
}

// Lists the verbs in groups: the caller's own first, then the table, then those of the running
// title.
void DebugCommands::help(Core& core, std::span<const VerbUsage> extra, const Reply& reply) {
  for (const VerbUsage& verb : extra) helpLine(verb.usage, verb.help, reply);
  for (const Verb& verb : kVerbs) helpLine(verb.usage, verb.help, reply);
  const psx::game::TitleDebugMenu& menu = core.runtime.debugMenu();
  for (const psx::game::DebugVerb& verb : menu.verbs) helpLine(menu.usage(verb), verb.help, reply);
}

// An unknown word counts as reaching the machine, because it may be a title verb and those run on
// the core. So "regs" and an unlisted word give true, while "tap" gives false.
bool DebugCommands::reachesMachine(std::string_view verb) {
  const Verb* entry = find(verb);
  return entry == nullptr || entry->no_machine == 0;
}

namespace verbs {

// Dereferences without a test, so it is only for handlers whose core has a Game attached.
Game& gameOf(const Call& call) { return *call.core.game; }

// Uses lstat because stat would follow the link and describe its target. A path that cannot be
// examined also gives false, so false does not mean the file exists.
bool isLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Turns a client's word into a path below the scratch folder, or replies with the reason and
// returns empty, so the handler only has to stop. Word 0 is the verb, so the first argument is i =
// 1. The fallback goes through the same checks.
std::optional<std::string> scratchPath(const Call& call, std::size_t i, std::string_view fallback) {
  const std::string_view asked = call.args.count() > i ? call.args.word(i) : fallback;
  const std::string_view verb = call.args.word(0);
  const auto refuse = [&](std::string_view why) {
    call.reply(fmt::format("{}: refused: {} {}; give a path inside {}/", verb, asked, why, kScratchFolder));
    return std::nullopt;
  };
  if (asked.empty()) return refuse("is empty");
  if (asked.front() == '/') return refuse("is an absolute path");
  // The path is rebuilt part by part from the fixed folder, so the client's text is not used as a
  // path directly. For example, "a//./b.png" adds only "/a" and "/b.png".
  std::string path(kScratchFolder);
  bool exists = true;
  // The bound includes the size itself, so a trailing slash yields one last empty part, which is
  // skipped. After the final part, at is one past the size and the loop ends.
  for (std::size_t at = 0; at <= asked.size();) {
    std::size_t end = asked.find('/', at);
    if (end == std::string_view::npos) end = asked.size();
    const std::string_view part = asked.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return refuse("leaves the folder through '..'");
    path += '/';
    path += part;
    // Past the first missing part nothing can be a link; the writer makes the folders.
    if (exists) {
      struct stat info {};
      // Checked after each part is added, so a link in the middle of the path is caught as well as
      // one at its end.
      exists = ::lstat(path.c_str(), &info) == 0;
      if (exists && S_ISLNK(info.st_mode)) return refuse("passes through a link");
    }
  }
  // Input such as "." or "./" passes the checks above but adds no part, leaving the bare folder,
  // which cannot be written as a file.
  if (path.size() == kScratchFolder.size()) return refuse("names no file");
  // A folder that cannot be made shows up as the write failing.
  call.madeFolders.push_back(std::make_unique<Fs::NewFolders>(path));
  return path;
}

// The fallback stands in for a missing word only. A word that is present goes to the number
// parser, so a typing error is not silently replaced by the default.
std::optional<std::uint32_t> numberOr(const Call& call, std::size_t i, std::uint32_t fallback) {
  if (call.args.count() <= i) return fallback;
  return call.args.number(i);
}

// Folds only the letters A to Z, independent of locale. Giving both end iterators makes different
// lengths unequal without reading past the shorter one.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Lets a writer that prints to a C stream serve as a command: its output is collected first and
// then sent as separate reply lines.
void replyView(const Call& call, void (*writer)(Core&, std::FILE*)) {
  const std::optional<std::string> text = captureText([&](std::FILE* out) { writer(call.core, out); });
  if (!text) {
    call.reply("no reply stream");
    return;
  }
  forEachLine(*text, call.reply);
}

// Reads word 2 as the kind and word 3 as the count, as in "key a tap 10". Callers must test valid
// before using the rest, because a bad word leaves its field at the default.
PressWords pressWords(const Call& call) {
  PressWords words;
  const std::string_view kind = call.args.word(2);
  if (kind == "down") {
    words.kind = psx::input::InjectedPress::press;
  } else if (kind == "up") {
    // A bare "key a" is a tap. The count cannot be given without a kind, since in "key a 10" the
    // 10 is read as the kind and makes the words invalid.
    words.kind = psx::input::InjectedPress::release;
  } else if (kind == "tap" || kind.empty()) {
    words.kind = psx::input::InjectedPress::tap;
  } else {
    words.valid = false;
  }
  const std::optional<std::uint32_t> count = numberOr(call, 3, 6);
  // The count is stored as an int, so 2147483647 is the largest accepted; 2147483648 would not fit
  // and is refused. Zero passes.
  if (!count || *count > 0x7FFFFFFFu) {
    words.valid = false;
  } else {
    words.count = static_cast<int>(*count);
  }
  return words;
}

}  // namespace verbs

}  // namespace psx::debug

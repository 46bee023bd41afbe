// Run, state, sound and settings verbs: the log's channels, the knobs' run-only layer, sound
// capture, whole-machine states, the return to the title selector and the overlay's rows.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel/cvar.h"
#include "brisel/log.h"
#include "runtime/psx/audio/wav_writer.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/debug-surface/debug_verbs.h"
#include "runtime/psx/machine/debug/text_capture.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/platform/fs.h"
#include "runtime/psx/state/core_device_state.h"
#include "runtime/psx/state/machine_state.h"

namespace psx::debug::verbs {

namespace {

// The longest clip `xadump` decodes; the clip is held in memory before it is written.
constexpr std::uint32_t kXaDumpMaxSeconds = 600;
// Stereo frames per second. At the longest clip this makes 600 * 44100 = 26460000 frames, or
// 105840000 bytes at 4 bytes each, so the 32-bit sums in xaDump do not overflow.
constexpr std::uint32_t kXaDumpRate = 44100;

// Knobs that name a file or folder the program reads or writes. They are given when the run
// starts; set from a command line they would let a writing verb reach outside the scratch folder.
constexpr std::string_view kPathKnobs[] = {
    "KESTRUN_RAMDUMP",   "KESTRUN_LOAD_STATE", "KESTRUN_BUG_REPORT_DIR",       "KESTRUN_PAD_RECORD",
    "KESTRUN_PAD_REPLAY", "KESTRUN_PAD_RESUME", "KESTRUN_ASSET_DIR",            "KESTRUN_SETTINGS",
    "KESTRUN_OVERRIDE_DIFF_REPORT", "KESTRUN_REACH_REPORT", "KESTRUN_OWNERS_DIR", "KESTRUN_CARD",
    "KESTRUN_GPU_DUMP",  "KESTRUN_PRESENT_SINK", "KESTRUN_WAV",                 "KESTRUN_MEMCENSUS_OUT",
    "KESTRUN_LOG_FILE",
};

// Whole names are compared without regard to case, so `kestrun_wav` is caught as well. A new knob
// that names a file has to be added to the table, or `cvar` will accept it.
bool namesAPath(std::string_view knob) {
  return std::any_of(std::begin(kPathKnobs), std::end(kPathKnobs),
                     [&](std::string_view path) { return sameIgnoringCase(knob, path); });
}

}  // namespace

// The rest of the line is one list. With no operand the empty list goes to the log and the
// configuration alike, and the reply shows it as (none).
void debugChannels(const Call& call) {
  const std::string_view list = call.args.rest(1);
  brisel::enable_channels(list);
  psx::config::note_runtime_debug_channels(list);
  call.reply(fmt::format("debug channels = {}", list.empty() ? std::string_view("(none)") : list));
}

void cvars(const Call& call) {
  for (const std::string& line : psx::config::cvar_report_lines(true)) call.reply(line);
}

// A knob the running program has a live setter for is applied as that setter applies it: the
// enhancement settings to the Game's, clamped as at start, and the render path to the machine.
void cvar(const Call& call) {
  // The value is the rest of the line, so it may hold spaces. An empty value means clear, which is
  // why the checks below treat it apart.
  const std::string_view name = call.args.word(1);
  const std::string_view value = call.args.rest(2);
  if (name.empty()) {
    call.reply("cvar <KESTRUN_NAME> <value> sets it for this run; `cvar <name>` clears it");
    return;
  }
  // The refusals all come before the first change, so a refused line leaves the knob as it was.
  // This one and the next cover clearing too: `cvar KESTRUN_WAV` is rejected just like setting it.
  if (namesAPath(name)) {
    call.reply(fmt::format("cvar {} -> REJECTED: it names a file or folder; give it when the run starts", name));
    return;
  }
  if (sameIgnoringCase(name, "KESTRUN_DEBUG")) {
    call.reply(fmt::format("cvar {} -> REJECTED: the log reads it at start; `debug <channels>` switches the channels",
                           name));
    return;
  }
  const bool renderPathKnob = sameIgnoringCase(name, "KESTRUN_RENDER_PATH");
  // An empty value passes, since it clears the knob. Other words are stopped here, before they are
  // stored in the run-only layer.
  if (renderPathKnob && !value.empty() && !sameIgnoringCase(value, "record") && !sameIgnoringCase(value, "device")) {
    call.reply(fmt::format("cvar {} = {} -> REJECTED: valid: record | device", name, value));
    return;
  }
  Game& game = gameOf(call);
  // May be null for a name that is no knob, so it is used only after the null test below.
  const brisel::cvar::VarBase* knob = psx::config::find_knob(name);
  bool done = false;
  if (value.empty()) {
    done = psx::config::clear_runtime(name);
    call.reply(fmt::format("cvar {} cleared -> {}", name, done ? "ok" : "REJECTED"));
  } else {
    done = psx::config::set_runtime(name, value);
    call.reply(fmt::format("cvar {} = {} -> {}", name, value, done ? "ok" : "REJECTED"));
  }
  // After a rejected change the live setters do not run, and the machine keeps what it had.
  if (!done || knob == nullptr) return;
  // A copy taken before reloadKnob, which may rewrite the run-only layer when it clamps. A
  // different text afterwards shows that the value given was out of range, and the note then tells
  // which one holds.
  const std::string given = knob->layer_string(brisel::cvar::Layer::Runtime);
  if (game.mods.reloadKnob(name) && knob->layer_string(brisel::cvar::Layer::Runtime) != given) {
    call.reply(fmt::format("NOTE: {} lies outside the range of {}; {} is in force", given, knob->name(),
                           knob->effective_string()));
  }
  // This runs for clearing as well as setting. The path is read back from the configuration rather
  // than from the typed value, and the reply prints the one now in force.
  if (renderPathKnob) {
    call.core.renderPath = psx::config::render_path(call.core.renderPath);
    call.reply(fmt::format("render path = {}", psx::present::renderPathName(call.core.renderPath)));
  }
}

void owners(const Call& call) {
  psx::present::OwnerJournal& journal = gameOf(call).ownerJournal;
  // `owners write` leaves this at 20, so it lists rows after its own reply just as a bare `owners`
  // does.
  std::uint64_t limit = 20;
  if (call.args.word(1) == "write") {
    // The target is asked for first: an empty one means the file is turned off, which is reported
    // ahead of a journal without rows.
    const std::string target = journal.path(call.core);
    if (target.empty())
      call.reply("owners: nothing written, the file is turned off (KESTRUN_OWNERS_DIR is empty)");
    else if (journal.rows.empty())
      call.reply("owners: nothing written, the journal has no rows yet");
    else if (std::string why; journal.writeJsonl(call.core, target, &why))
      call.reply(fmt::format("owners: {} row(s) written to {}", journal.rows.size(), target));
    else
      call.reply(fmt::format("owners: could not write {}: {}", target, why));
  } else if (const std::optional<std::uint32_t> asked = numberOr(call, 1, 20)) {
    limit = *asked;
  } else {
    call.reply("usage: owners [n|write]");
    return;
  }
  // Reached by the write branch too, whether or not the file was written; only a malformed count
  // returns earlier.
  forEachLine(journal.describe(limit), call.reply);
}

void spuWav(const Call& call) {
  if (call.args.count() < 2) {
    call.reply("usage: wav <path>");
    return;
  }
  const std::optional<std::string> path = scratchPath(call, 1);
  if (!path) return;
  std::string why;
  if (!gameOf(call).spuAudio.wavReopen(*path, &why)) {
    call.reply(fmt::format("wav failed: {}", why));
    return;
  }
  call.reply(fmt::format("wav -> {}", *path));
}

void spuState(const Call& call) {
  if (call.args.count() < 2) {
    call.reply("usage: spu <path>");
    return;
  }
  const std::optional<std::string> path = scratchPath(call, 1);
  if (!path) return;
  psx::state::CoreDeviceState section;
  std::string error;
  // The section is built in memory before the file is touched, so a refused save writes nothing.
  if (!section.save(call.core, psx::state::CoreDevice::spu, error)) {
    call.reply(fmt::format("spu REFUSED: {}", error));
    return;
  }
  const std::vector<std::uint8_t> bytes = section.bytesOut();
  if (!Fs::writeFile(*path, bytes.data(), bytes.size(), error)) {
    call.reply(fmt::format("spu REFUSED: {}", error));
    return;
  }
  // These figures come from the game's audio counters, not from the section just written.
  const SpuAudio& audio = gameOf(call).spuAudio;
  call.reply(fmt::format("spu -> {} bytes={} samples={} nonzero={} peak={}", *path, bytes.size(), audio.rendered,
                         audio.nonZero, audio.peak));
}

void xaDump(const Call& call) {
  const std::optional<std::uint32_t> channel = call.args.number(1);
  const std::optional<std::uint32_t> lba = call.args.number(2);
  const std::optional<std::uint32_t> seconds = numberOr(call, 4, 0);
  // The words are verb, channel, lba, path and seconds, so a count of at least 4 means the path is
  // there.
  if (!channel || !lba || call.args.count() < 4 || !seconds || *seconds > kXaDumpMaxSeconds) {
    call.reply(fmt::format("usage: xadump <channel> <lba> <path> [seconds] (at most {} seconds)", kXaDumpMaxSeconds));
    return;
  }
  const std::optional<std::string> path = scratchPath(call, 3);
  if (!path) return;
  Game& game = gameOf(call);
  if (!game.disc.isOpen()) {
    call.reply("xadump: no disc is open");
    return;
  }
  // The clip is decoded by a stream made for this call and freed when it ends. It needs the disc
  // attached and its state reset before play is called.
  auto stream = std::make_unique<psx::audio::XaStream>();
  stream->attach(&game.disc, &game.cdc);
  stream->reset();
  // Frames count from 0, hence the minus one: 100 hunks of 8 frames end at 799. The stream may run
  // to the end of the disc, so it is the budget below that limits the clip.
  const std::uint32_t lastFrame = game.disc.framesPerHunk() * game.disc.hunkCount() - 1;
  stream->play(static_cast<std::uint8_t>(*channel & 0xFF), *lba, lastFrame, false);

  // Counted in stereo frames. Seconds left out or given as 0 mean 3, so 132300 frames.
  const std::uint32_t budget = (*seconds != 0 ? *seconds : 3) * kXaDumpRate;
  std::vector<std::int16_t> samples;
  // The vector holds two samples for each frame, hence the halving. A stream that stops early
  // gives a shorter clip, and one that never becomes active gives a file with no sound data.
  while (stream->isActive() && samples.size() / 2 < budget) {
    std::int32_t frame[2];
    stream->pullSample(frame);
    // Keeps the low 16 bits and does not clamp: -1 becomes 0xFFFF and then -1 again.
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[0] & 0xFFFF)));
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[1] & 0xFFFF)));
  }
  // The clip is whole in memory: the file is written whole too, or not at all.
  const auto frames = static_cast<std::uint32_t>(samples.size() / 2);
  // Two channels of two bytes make 4 bytes a frame, so 132300 frames give the header a data size
  // of 529200.
  std::vector<std::uint8_t> file = psx::audio::WavWriter::header(kXaDumpRate, frames * 4);
  const auto* pcm = reinterpret_cast<const std::uint8_t*>(samples.data());
  // The samples are copied in the host's byte order; WAV data is little-endian, so the host has to
  // be too.
  file.insert(file.end(), pcm, pcm + std::size_t{frames} * 4);
  std::string error;
  if (!Fs::writeFile(*path, file.data(), file.size(), error)) {
    call.reply(fmt::format("xadump failed: {}", error));
    return;
  }
  call.reply(fmt::format("xadump -> {} ({} frames @ {} Hz)", *path, frames, kXaDumpRate));
}

void state(const Call& call) {
  const std::string_view action = call.args.word(1);
  // The count test also makes sure that word 2 exists, because its first character is read below.
  if ((action != "save" && action != "load") || call.args.count() < 3) {
    call.reply("usage: state save <path> | state load <path>");
    return;
  }
  // A state is saved inside the scratch folder; one is loaded from there too, or from any file
  // named by its absolute path (a bug report's state, say), which the loader checks whole.
  const bool outside = action == "load" && call.args.word(2).front() == '/';
  // An absolute path skips scratchPath for `load` alone; for `save` it goes through scratchPath
  // like any other.
  const std::optional<std::string> path = outside ? std::string(call.args.word(2)) : scratchPath(call, 2);
  if (!path) return;
  Core& core = gameOf(call).core;
  std::string error;
  if (action == "save") {
    if (!psx::state::saveToFile(core, *path, error)) {
      call.reply(fmt::format("state save REFUSED: {}", error));
      return;
    }
    call.reply(fmt::format("state saved {}", *path));
    return;
  }
  const std::optional<psx::state::StateOutcome> loaded =
      psx::state::loadFromFile(core, *path, error);
  if (!loaded) {
    call.reply(fmt::format("state load REFUSED: {}", error));
    return;
  }
  // The state has been loaded in both cases; `checked` only chooses the reply.
  call.reply(
      loaded->checked
          ? fmt::format("state loaded {}", *path)
          : fmt::format("state loaded {}, unchecked: it carries no digest (an older build saved "
                        "it), so damage to it could not be found before it loaded",
                        *path));
}

void session(const Call& call) {
  if (call.args.word(1) != "return") {
    call.reply("usage: session return");
    return;
  }
  Game& game = gameOf(call);
  if (!game.underSelector) {
    call.reply("session return REFUSED: this product has no title selector");
    return;
  }
  // Only a request is set here, and the verb returns with the session still running.
  game.returnRequested = true;
  call.reply("session return requested");
}

void menu(const Call& call) {
  const UiOverlay& overlay = gameOf(call).overlay;
  if (!overlay.initialised()) {
    call.reply("menu: overlay NOT initialised");
  } else if (!overlay.hasMenu()) {
    call.reply("menu: overlay is up but has NO DOCUMENT (check KESTRUN_ASSET_DIR)");
  } else {
    // The rows go to the log, not to the caller's reply, so the reply says where to look and
    // whether the overlay is shown.
    overlay.dumpMenu();
    call.reply(fmt::format("menu dumped to the log ({})", overlay.visible() ? "shown" : "hidden"));
  }
}

}  // namespace psx::debug::verbs

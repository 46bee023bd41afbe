/*
 * Defines the knobs of the development tools, registers them before main and turns their text into
 * typed settings. Each getter reads the current values on every call and keeps no parsed copy.
 * Lists, masks and offsets pass through small helpers that log a malformed text and then answer as
 * if the knob were unset, while the store watch and the pokes leave that report to the caller by
 * returning the raw text as well. The knobs are the only state the getters share.
 */
#include "runtime/psx/config/diagnostics.h"

#include "brisel/cvar.h"
#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/parse.h"

namespace {
const brisel::Channel kDiagnosticsChannel{"cfg"};
// Used only for the SPU offset message; the other messages here go to "cfg", the channel name
// config.cpp also uses.
const brisel::Channel kConfigChannel{"config"};
}  // namespace

namespace psx::config {
namespace {

using brisel::cvar::Var;

Var<std::string> cv_store_watch("KESTRUN_CW", "", kRunOnly);
Var<long> cv_store_watch_limit("KESTRUN_CW_MAX", 64, kRunOnly);
Var<bool> cv_store_watch_registers("KESTRUN_CW_GPR", false, kRunOnly);
Var<bool> cv_store_watch_backtrace("KESTRUN_CW_BT", false, kRunOnly);
Var<std::string> cv_snapshot_at("KESTRUN_SNAP_AT", "", kRunOnly);
Var<long> cv_snapshot_every("KESTRUN_SNAP_EVERY", 0, kRunOnly);
Var<long> cv_snapshot_max("KESTRUN_SNAP_MAX", 8, kRunOnly);
Var<long> cv_present_dump_first_fence("KESTRUN_FPS60_DUMP_FROM", 0, kRunOnly);
Var<std::string> cv_present_shot_frames("KESTRUN_PRESENT_SHOT_AT", "", kRunOnly);
Var<std::string> cv_gpu_dump_dir("KESTRUN_GPU_DUMP", "", kRunOnly);
Var<std::string> cv_gpu_shot_frames("KESTRUN_SHOT_AT", "", kRunOnly);
Var<long> cv_gpu_scene_dump_frame("KESTRUN_SCENEDUMP", -1, kRunOnly);
Var<bool> cv_gpu_validation("KESTRUN_GPU_DEBUG", false, kRunOnly);
Var<std::string> cv_present_sink("KESTRUN_PRESENT_SINK", "", kRunOnly);
// This knob, the frame limit and the code dump have no getter here. config.cpp finds them by name
// at start-up and warns when one is set.
Var<std::string> cv_movie_fps("KESTRUN_FMV_FPS", "", kRunOnly);
Var<long> cv_movie_max_frames("KESTRUN_FMV_MAXFRAMES", 0, kRunOnly);
Var<bool> cv_movie_dc_only("KESTRUN_FMV_DCONLY", false, kRunOnly);
Var<bool> cv_movie_dump_codes("KESTRUN_FMV_DUMPCODES", false, kRunOnly);
Var<std::string> cv_wav_capture_path("KESTRUN_WAV", "", kRunOnly);
Var<std::string> cv_spu_write_backtrace("KESTRUN_SPUBT", "", kRunOnly);
Var<std::string> cv_guest_poke("KESTRUN_GUEST_POKE", "", kRunOnly);
Var<std::string> cv_forced_buttons("KESTRUN_FORCE_BUTTONS", "", kRunOnly);
Var<std::string> cv_forced_hold("KESTRUN_FORCE_HOLD", "", kRunOnly);
Var<long> cv_forced_hold_at("KESTRUN_FORCE_HOLD_AT", 0, kRunOnly);
Var<long> cv_forced_stop_at("KESTRUN_FORCE_STOP_AT", -1, kRunOnly);
Var<std::string> cv_pad_shot_frames("KESTRUN_PAD_SHOT_AT", "", kRunOnly);
Var<std::string> cv_pad_dump_frames("KESTRUN_PAD_DUMP_AT", "", kRunOnly);
Var<bool> cv_no_host_pads("KESTRUN_PAD_NOPAD", false, kRunOnly);
Var<bool> cv_memory_census("KESTRUN_MEMCENSUS", false, kRunOnly);
Var<std::string> cv_memory_census_path("KESTRUN_MEMCENSUS_OUT", "", kRunOnly);

// Follows the knobs because it takes their addresses and objects in one source file are
// constructed in written order. A new knob has to be added here as well as above.
const Registration kDiagnosticsRegistration{
    &cv_store_watch,         &cv_store_watch_limit,     &cv_store_watch_registers,
    &cv_store_watch_backtrace, &cv_snapshot_at,         &cv_snapshot_every,
    &cv_snapshot_max,        &cv_present_dump_first_fence, &cv_present_shot_frames,
    &cv_gpu_dump_dir,        &cv_gpu_shot_frames,       &cv_gpu_scene_dump_frame,
    &cv_gpu_validation,      &cv_present_sink,          &cv_movie_fps,
    &cv_movie_max_frames,    &cv_movie_dc_only,         &cv_movie_dump_codes,
    &cv_wav_capture_path,    &cv_spu_write_backtrace,   &cv_guest_poke,
    &cv_forced_buttons,      &cv_forced_hold,           &cv_forced_hold_at,
    &cv_forced_stop_at,      &cv_pad_shot_frames,       &cv_pad_dump_frames,
    &cv_no_host_pads,        &cv_memory_census,         &cv_memory_census_path,
};

// Counts and limits: the low 32 bits after the positivity test.
int positiveOrZero(const Var<long>& var) {
  const long v = var.get();
  // Zero and negative values both become 0, which the store watch reads as no cap and the snapshot
  // schedule as no period.
  return v > 0 ? static_cast<int>(v) : 0;
}

std::vector<uint32_t> frameList(const Var<std::string>& var) {
  const std::string& text = var.get();
  // Tested first so that an unset knob gives an empty schedule without an error message.
  if (text.empty()) return {};
  // One bad entry drops the whole list, so a tool does not run on part of the requested frames.
  if (std::optional<std::vector<uint32_t>> frames = parseUnsignedList(text, 0)) return *frames;
  brisel::error(kDiagnosticsChannel.name(), "{}='{}' is not a list of frame numbers; nothing is scheduled", var.name(), text);
  return {};
}

// An empty result means no mask was given, which differs from a given mask of 0.
std::optional<uint16_t> buttonMask(const Var<std::string>& var) {
  const std::string& text = var.get();
  if (text.empty()) return std::nullopt;
  const std::optional<uint32_t> mask = parseUnsigned(text, 16);
  // The range is checked before the narrowing cast: FFFF is accepted, but 1FFFF is refused, where
  // the cast alone would have turned it into FFFF.
  if (!mask || *mask > 0xFFFF) {
    brisel::error(kDiagnosticsChannel.name(), "{}='{}' is not a hex pad mask; ignored", var.name(), text);
    return std::nullopt;
  }
  return static_cast<uint16_t>(*mask);
}

}  // namespace

// The text travels with the parsed range so that a caller can tell an unset knob from one that did
// not parse; nothing is logged here.
StoreWatchSettings store_watch() {
  StoreWatchSettings settings;
  settings.text = cv_store_watch.get();
  // Two hexadecimal numbers with a comma between them, as in 80010000,80010010.
  settings.range = parsePair(settings.text, {',', 16});
  settings.max_hits = positiveOrZero(cv_store_watch_limit);
  settings.registers = cv_store_watch_registers.get();
  settings.backtrace = cv_store_watch_backtrace.get();
  return settings;
}

SnapshotSchedule snapshot_schedule() {
  return {frameList(cv_snapshot_at), positiveOrZero(cv_snapshot_every),
          positiveOrZero(cv_snapshot_max)};
}

long present_dump_first_fence() { return cv_present_dump_first_fence.get(); }
std::vector<uint32_t> present_shot_frames() { return frameList(cv_present_shot_frames); }
std::string gpu_dump_dir() { return cv_gpu_dump_dir.get(); }
std::vector<uint32_t> gpu_shot_frames() { return frameList(cv_gpu_shot_frames); }
long gpu_scene_dump_frame() { return cv_gpu_scene_dump_frame.get(); }
bool gpu_validation() { return cv_gpu_validation.get(); }
std::string present_sink() { return cv_present_sink.get(); }
bool movie_dc_only() { return cv_movie_dc_only.get(); }
std::string wav_capture_path() { return cv_wav_capture_path.get(); }

// A malformed offset is logged and then returned as an empty optional, so the caller sees the same
// result as for an unset knob.
std::optional<uint32_t> spu_write_backtrace() {
  const std::string& text = cv_spu_write_backtrace.get();
  if (text.empty()) return std::nullopt;
  std::optional<uint32_t> offset = parseUnsigned(text, 16);
  if (!offset) {
    brisel::error(kConfigChannel.name(), "KESTRUN_SPUBT={} is not a hex SPU register offset; ignored", text);
  }
  return offset;
}

// Reads comma-separated items of the form address:value or address:value:width. For example,
// 80010000:FF:2,80010004:1 gives a two-byte poke of 0xFF and a one-byte poke of 1. Any bad item
// discards the whole list, so the result holds either all pokes or none.
std::optional<std::vector<GuestPoke>> guest_poke() {
  std::vector<GuestPoke> pokes;
  for (std::string_view item : splitList(cv_guest_poke.get(), ",")) {
    const std::vector<std::string_view> parts = splitList(item, ":");
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    const std::optional<uint32_t> address = parseUnsigned(parts[0], 16);
    const std::optional<uint32_t> value = parseUnsigned(parts[1], 16);
    // The width is decimal, unlike the two hexadecimal fields before it, and is one byte when left
    // out.
    const std::optional<uint32_t> width = parts.size() == 3 ? parseUnsigned(parts[2], 10) : 1u;
    if (!address || !value || !width || (*width != 1 && *width != 2 && *width != 4)) {
      return std::nullopt;
    }
    pokes.push_back({*address, *value, *width});
  }
  // A list without items ends here as an empty vector, which is distinct from the empty optional
  // returned for a malformed one.
  return pokes;
}

// The unparsed text, for a caller that wants to quote it when guest_poke returns nothing.
std::string guest_poke_text() { return cv_guest_poke.get(); }

ForcedInput forced_input() {
  return {buttonMask(cv_forced_buttons), buttonMask(cv_forced_hold),
          positiveOrZero(cv_forced_hold_at), cv_forced_stop_at.get()};
}

std::vector<uint32_t> pad_shot_frames() { return frameList(cv_pad_shot_frames); }
std::vector<uint32_t> pad_dump_frames() { return frameList(cv_pad_dump_frames); }
bool no_host_pads() { return cv_no_host_pads.get(); }
bool memory_census() { return cv_memory_census.get(); }
std::string memory_census_path() { return cv_memory_census_path.get(); }

namespace detail {
// Empty on purpose: being referenced from another source file is what brings this one, and the
// static registration above, into the program.
void link_diagnostic_knobs() {}
}  // namespace detail

}  // namespace psx::config

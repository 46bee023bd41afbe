#pragma once
// Diagnostic knobs: switches and schedules of the development tools (store watch, snapshots,
// screenshots and dumps at chosen frames, GPU validation, movie and audio captures, pokes,
// forced pad input, the memory-copy census). All are run-only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace psx::config {

struct StoreWatchSettings {
  std::string text;                                     // KESTRUN_CW as given
  std::optional<std::pair<uint32_t, uint32_t>> range;   // [lo, hi) when the text is a hex pair
  int max_hits = 0;                                     // 0: no cap
  bool registers = false;
  bool backtrace = false;
};

struct SnapshotSchedule {
  std::vector<uint32_t> frames;
  int every = 0;  // 0: no period
  int max = 0;
};

struct ForcedInput {
  std::optional<uint16_t> buttons;
  std::optional<uint16_t> hold;
  int hold_at = 0;
  long stop_at = -1;  // negative: never stop
};

struct GuestPoke {
  uint32_t address = 0;
  uint32_t value = 0;
  uint32_t width = 1;  // bytes: 1, 2 or 4
};

StoreWatchSettings store_watch();
SnapshotSchedule snapshot_schedule();
long present_dump_first_fence();
std::vector<uint32_t> present_shot_frames();
std::string gpu_dump_dir();
std::vector<uint32_t> gpu_shot_frames();
long gpu_scene_dump_frame();
bool gpu_validation();
std::string present_sink();
bool movie_dc_only();
std::string wav_capture_path();
std::optional<uint32_t> spu_write_backtrace();
std::optional<std::vector<GuestPoke>> guest_poke();
std::string guest_poke_text();
ForcedInput forced_input();
std::vector<uint32_t> pad_shot_frames();
std::vector<uint32_t> pad_dump_frames();
bool no_host_pads();
bool memory_census();
std::string memory_census_path();

namespace detail {
// Referenced by the environment audit so these knobs are always linked with it.
void link_diagnostic_knobs();
}  // namespace detail

}  // namespace psx::config

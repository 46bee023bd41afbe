#pragma once
// The runtime's knobs: every setting is a console variable with a KESTRUN_* name, registered
// before main, read through a getter here, and listed by the knob report. A knob's layers, from
// low to high: default, settings file, environment, and the runtime layer of the debug `cvar`
// verb.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel/cvar.h"
#include "runtime/psx/config/fallback_policy.h"
#include "runtime/psx/config/override_differential_config.h"
#include "runtime/psx/config/render_path.h"

namespace psx::config {

inline constexpr brisel::cvar::Options kSaved{false, {}};
inline constexpr brisel::cvar::Options kRunOnly{true, {}};

// Registers a group of knobs, in list order, when the static object is constructed.
class Registration {
 public:
  Registration(std::initializer_list<brisel::cvar::VarBase*> vars);
};

// "default", "settings", "env", "runtime"; "?" for anything else.
std::string_view layer_name(brisel::cvar::Layer layer);

struct Package {
  std::filesystem::path root;   // the APPDIR directory
  std::filesystem::path share;  // root/usr/share/kestrun, the packaged assets
};

// The launch configuration, copied into the host's process objects.
struct Config {
  bool nopace = false;
  bool repl = false;
  std::optional<Package> package;

  static Config fromEnvironment();
  std::string describe() const;
};

// The knob of that name or environment name; null when there is none.
brisel::cvar::VarBase* find_knob(std::string_view name);
// The runtime layer: changes for this run only.
bool set_runtime(std::string_view name, std::string_view value);
bool clear_runtime(std::string_view name);
void note_runtime_debug_channels(std::string_view list);

// "NAME = value [layer]" lines (with knobs), then the environment audit's summary and UNKNOWN lines.
std::vector<std::string> cvar_report_lines(bool with_knobs);
void report();
// Logs the report once per process, names every set knob whose feature this build lacks, and
// registers the audit that runs at exit.
void report_once();

void applyPackagedDefaults(const std::filesystem::path& share);
// Records the player's fullscreen choice in the settings layer and saves the settings file.
bool setFullscreen(bool on);

// Runtime knob getters.
bool no_audio();
uint16_t debug_server_port();
std::optional<std::vector<uint32_t>> store_observe_pcs();
std::string ramdump_path();
std::string load_state_path();
std::string bug_report_dir();
std::string pad_record_path();
std::string pad_replay_path();
std::string pad_resume_path();
long watchdog_seconds();
long spin_ticks();
long spin_runs();
long watchdog_boot_seconds();
long native_frames();
std::string asset_dir();
bool show_window();
psx::present::RenderPath render_path(psx::present::RenderPath fallback);
psx::cpu::FallbackPolicy dynarec_fallback_policy();
psx::cpu::OverrideDifferentialConfig override_differential_config();
std::string function_reach_report_path();
std::string owners_dir();
std::string card_path();
bool bug_report_clip();
bool fullscreen();
std::string picker_titles();

namespace detail {
// The effective KESTRUN_SETTINGS text (it has no getter of its own).
std::string settings_path_text();
}  // namespace detail

}  // namespace psx::config

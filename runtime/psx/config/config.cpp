/*
 * Defines the general KESTRUN_* knobs as static variables and hands them to the cvar registry
 * before main. Later code reads them through the small getters at the end, some of which turn the
 * raw value into a port, a path or a policy. The debug verb's changes go through find_knob into
 * the runtime layer, while packaging writes the default layer and the fullscreen choice the
 * settings layer. At start-up report_once loads the saved settings, logs the knobs with the
 * environment audit and schedules a last audit for exit. The knobs themselves are the shared
 * state, so a getter's answer can change during a run.
 */
#include "runtime/psx/config/config.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "brisel/config.h"
#include "brisel/log.h"
#include "brisel/text.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/config/parse.h"

namespace {
const brisel::Channel kCfgChannel{"cfg"};
}  // namespace

namespace psx::config {
namespace {

using brisel::cvar::Layer;
using brisel::cvar::Var;

// The general knobs, in registration order. Defaults that a packaged run changes are noted there.
Var<bool> cv_no_audio("KESTRUN_NOAUDIO", false, kRunOnly);
Var<long> cv_debug_server("KESTRUN_DEBUG_SERVER", 0, kRunOnly);
Var<std::string> cv_store_observe("KESTRUN_STORE_OBSERVE", "", kRunOnly);
Var<std::string> cv_ramdump("KESTRUN_RAMDUMP", "", kRunOnly);
Var<std::string> cv_load_state("KESTRUN_LOAD_STATE", "", kRunOnly);
Var<std::string> cv_bug_report_dir("KESTRUN_BUG_REPORT_DIR", "", kRunOnly);
Var<std::string> cv_pad_record("KESTRUN_PAD_RECORD", "", kRunOnly);
Var<std::string> cv_pad_replay("KESTRUN_PAD_REPLAY", "", kRunOnly);
Var<std::string> cv_pad_resume("KESTRUN_PAD_RESUME", "", kRunOnly);
Var<long> cv_watchdog("KESTRUN_WATCHDOG", 3, kRunOnly);
Var<long> cv_spin_ticks("KESTRUN_SPIN_TICKS", 8000000, kRunOnly);
Var<long> cv_spin_runs("KESTRUN_SPIN_RUNS", 48, kRunOnly);
Var<long> cv_watchdog_boot("KESTRUN_WATCHDOG_BOOT", -1, kRunOnly);
Var<long> cv_native_frames("KESTRUN_NATIVE_FRAMES", 0, kRunOnly);
Var<std::string> cv_asset_dir("KESTRUN_ASSET_DIR", "", kRunOnly);  // packaged: the share dir
Var<bool> cv_show_window("KESTRUN_SHOW_WINDOW", false, kRunOnly);  // packaged: true
Var<std::string> cv_settings("KESTRUN_SETTINGS", "", kRunOnly);
Var<std::string> cv_render_path("KESTRUN_RENDER_PATH", "record", kSaved);
Var<long> cv_dynarec_fallback_limit("KESTRUN_DYNAREC_FALLBACK_BLOCK_LIMIT", 1, kRunOnly);
Var<std::string> cv_override_diff("KESTRUN_OVERRIDE_DIFF", "", kRunOnly);
Var<long> cv_override_diff_first("KESTRUN_OVERRIDE_DIFF_FIRST", 16, kRunOnly);
Var<long> cv_override_diff_every("KESTRUN_OVERRIDE_DIFF_EVERY", 64, kRunOnly);
Var<long> cv_override_diff_dead_stack("KESTRUN_OVERRIDE_DIFF_DEAD_STACK", 8192, kRunOnly);
// The default comes from the differential's own header, so the knob report shows the path that is
// really in force when nobody sets one.
Var<std::string> cv_override_diff_report("KESTRUN_OVERRIDE_DIFF_REPORT",
                                         std::string(psx::cpu::kDefaultDifferentialReportPath),
                                         kRunOnly);
Var<std::string> cv_reach_report("KESTRUN_REACH_REPORT", "", kRunOnly);
Var<std::string> cv_owners_dir("KESTRUN_OWNERS_DIR", "scratch/owners", kRunOnly);
Var<std::string> cv_card("KESTRUN_CARD", "", kRunOnly);
Var<bool> cv_bug_report_clip("KESTRUN_BUG_REPORT_CLIP", true, kSaved);
// Lower case for the settings file; packaged: true.
Var<bool> cv_fullscreen("fullscreen", false, {false, "KESTRUN_FULLSCREEN"});
Var<std::string> cv_picker_titles("KESTRUN_PICKER_TITLES", "", kRunOnly);
Var<bool> cv_nopace("KESTRUN_NOPACE", false, kRunOnly);
Var<bool> cv_repl("KESTRUN_REPL", false, kRunOnly);
// The logger reads these two from the environment itself; the knobs show them in reports.
Var<std::string> cv_debug("KESTRUN_DEBUG", "", kRunOnly);
Var<std::string> cv_log_file("KESTRUN_LOG_FILE", "", kRunOnly);

// Must stay below the knobs: objects of one source file are constructed in the order they are
// written, and this one takes the address of each. A knob missing from the list is not registered
// here, so a lookup by name or the report would not meet it through this list.
const Registration kRegistration{
    &cv_no_audio,         &cv_debug_server,
    &cv_store_observe,    &cv_ramdump,
    &cv_load_state,       &cv_bug_report_dir,
    &cv_pad_record,       &cv_pad_replay,
    &cv_pad_resume,       &cv_watchdog,
    &cv_spin_ticks,       &cv_spin_runs,
    &cv_watchdog_boot,    &cv_native_frames,
    &cv_asset_dir,        &cv_show_window,
    &cv_settings,         &cv_render_path,
    &cv_dynarec_fallback_limit,
    &cv_override_diff,    &cv_override_diff_first,
    &cv_override_diff_every,
    &cv_override_diff_dead_stack,
    &cv_override_diff_report,
    &cv_reach_report,     &cv_owners_dir,
    &cv_card,             &cv_bug_report_clip,
    &cv_fullscreen,       &cv_picker_titles,
    &cv_nopace,           &cv_repl,
    &cv_debug,            &cv_log_file,
};

// Set by the first report_once call and not reset here, which limits the report and the exit
// handler to one each per process.
std::atomic<bool> g_reported{false};

// Knobs whose feature this build does not have yet. Set, each is named at start-up rather than
// silently ignored; a feature that arrives takes its knobs off this list.
struct UnavailableKnob {
  // The registered name, looked up as it stands; the three names below are registered in
  // diagnostics.cpp.
  const char* name;
  // Fills the gap in "... is set, but ... is not available in this build", so it reads as a noun
  // phrase with its article.
  const char* feature;
};
constexpr UnavailableKnob kUnavailableKnobs[] = {
    {"KESTRUN_FMV_FPS", "a movie frame rate"},
    {"KESTRUN_FMV_MAXFRAMES", "a movie frame limit"},
    {"KESTRUN_FMV_DUMPCODES", "a movie code dump"},
};

// Warns once for each listed knob that some layer above the default has set. It runs after
// load_settings, so a value from any source counts.
void reportUnavailableKnobs() {
  // The call does nothing at run time. The reference to it makes the linker keep diagnostics.cpp,
  // whose static objects register the listed knobs; without them each lookup below could return
  // null and the warnings would vanish silently.
  detail::link_diagnostic_knobs();
  for (const UnavailableKnob& knob : kUnavailableKnobs) {
    const brisel::cvar::VarBase* var = brisel::cvar::find(knob.name);
    // The test is on the layer, not the value: a knob set explicitly to its default value is still
    // named.
    if (var == nullptr || var->layer() == Layer::Default) continue;
    brisel::warn(kCfgChannel.name(), "{} is set, but {} is not available in this build; ignored", knob.name,
                 knob.feature);
  }
}

// Repeats the audit without the knob lines, so variables added to the environment during the run
// show up too. UNKNOWN lines are logged as plain information here, unlike in report.
void atExitAudit() {
  for (const std::string& line : cvar_report_lines(false)) brisel::info(kCfgChannel.name(), "at exit: {}", line);
}

// Folds only the ASCII letters A to Z, independent of the locale. The four-iterator form of
// std::equal also compares lengths, so "Record" matches "record" but "rec" does not.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

// Passes references on, so the listed variables need static lifetime, as the knobs of this
// program's groups have.
Registration::Registration(std::initializer_list<brisel::cvar::VarBase*> vars) {
  for (brisel::cvar::VarBase* var : vars) brisel::cvar::register_var(*var);
}

std::string_view layer_name(Layer layer) {
  switch (layer) {
    case Layer::Default: return "default";
    case Layer::Settings: return "settings";
    case Layer::Environment: return "env";
    case Layer::Runtime: return "runtime";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, which lets a
  // compiler warn when a new layer is left out.
  return "?";
}

// Reads the knobs at the moment of the call. The result is a copy, so later changes to nopace or
// repl in the runtime layer do not reach it.
Config Config::fromEnvironment() {
  Config config;
  config.nopace = cv_nopace.get();
  config.repl = cv_repl.get();
  const std::filesystem::path appdir(brisel::config::text("APPDIR"));
  // An empty or relative APPDIR leaves package unset, which means the run is not treated as
  // packaged. With /opt/k the share path becomes /opt/k/usr/share/kestrun.
  if (appdir.has_root_directory()) {
    config.package = Package{appdir, appdir / "usr" / "share" / "kestrun"};
  }
  return config;
}

std::string Config::describe() const {
  return fmt::format("nopace={} repl={} package={}", nopace, repl,
                     package ? package->root.string() : std::string("none"));
}

// By its own name or by the environment name it is also read under (ires: KESTRUN_IRES).
brisel::cvar::VarBase* find_knob(std::string_view name) {
  // A knob's own name wins over another knob's environment name.
  if (brisel::cvar::VarBase* var = brisel::cvar::find(name)) return var;
  brisel::cvar::VarBase* found = nullptr;
  brisel::cvar::enumerate([&](brisel::cvar::VarBase& var) {
    // The walk has no early exit, so the null test keeps the first match. Knobs without an
    // environment name of their own are passed over, or an empty search name would match them.
    if (found == nullptr && !var.env_name().empty() && var.env_name() == name) found = &var;
  });
  return found;
}

// Returns true only when the value was parsed and stored; on either failure the knob keeps what it
// had and a warning says why.
bool set_runtime(std::string_view name, std::string_view value) {
  brisel::cvar::VarBase* var = find_knob(name);
  // The two logger knobs only mirror what the logger read for itself, so setting them here would
  // change the report and not the logging. note_runtime_debug_channels writes the first one
  // directly instead.
  if (!var || name == "KESTRUN_DEBUG" || name == "KESTRUN_LOG_FILE") {
    brisel::warn(kCfgChannel.name(), "runtime: {} is not a knob this registry resolves; ignored",
                 brisel::text::printable(name));
    return false;
  }
  if (!var->apply(value, Layer::Runtime)) {
    brisel::warn(kCfgChannel.name(), "runtime: \"{}\" is not a valid value for {}; ignored",
                 brisel::text::printable(value), name);
    return false;
  }
  brisel::info(kCfgChannel.name(), "runtime: {} = {} (this run only)", name, var->effective_string());
  return true;
}

// Drops the runtime value so that the next lower layer holding one takes over. If KESTRUN_WATCHDOG
// was 10 at run time and nothing else set it, the log shows it back at 3 [default]. Clearing a
// knob that has no runtime value still returns true.
bool clear_runtime(std::string_view name) {
  brisel::cvar::VarBase* var = find_knob(name);
  if (!var) {
    brisel::warn(kCfgChannel.name(), "runtime: {} is not a knob; ignored", brisel::text::printable(name));
    return false;
  }
  var->clear(Layer::Runtime);
  brisel::info(kCfgChannel.name(), "runtime: {} cleared -> {} [{}]", name, var->effective_string(),
               layer_name(var->layer()));
  return true;
}

// Keeps the knob report in step with channels changed while running; it bypasses the refusal in
// set_runtime and does not touch the logger itself.
void note_runtime_debug_channels(std::string_view list) {
  cv_debug.set(std::string(list), Layer::Runtime);
}

std::vector<std::string> cvar_report_lines(bool with_knobs) {
  std::vector<std::string> lines;
  if (with_knobs) {
    brisel::cvar::enumerate([&lines](brisel::cvar::VarBase& var) {
      const Layer effective = var.layer();
      std::string line =
          fmt::format("{} = {} [{}]", var.name(), var.effective_string(), layer_name(effective));
      for (Layer layer : {Layer::Settings, Layer::Environment, Layer::Runtime}) {
        // Also lists values that are held but overridden, for example "KESTRUN_WATCHDOG = 10
        // [runtime] (env=5)". The default layer is left out of the loop, so an overridden default
        // is not shown.
        if (var.holds(layer) && layer != effective) {
          line += fmt::format(" ({}={})", layer_name(layer), var.layer_string(layer));
        }
      }
      lines.push_back(std::move(line));
    });
    // Sorted before the audit lines are added, so the summary and the UNKNOWN lines stay at the
    // end. The order is by byte, which puts the lower-case names after the KESTRUN_* ones.
    std::sort(lines.begin(), lines.end());
  }
  const EnvAudit audit = audit_environment();
  lines.push_back(fmt::format("env audit: {} KESTRUN_* set -> {} declared, {} title-supplied, {} unknown",
                              audit.set.size(), audit.declared.size(), audit.title_supplied.size(),
                              audit.unknown.size()));
  for (const std::string& name : audit.unknown) {
    lines.push_back(fmt::format("UNKNOWN {} is set and matched nothing", name));
  }
  return lines;
}

void report() {
  for (const std::string& line : cvar_report_lines(true)) {
    // Depends on the exact prefix that cvar_report_lines writes; change both together or unknown
    // variables drop to the information level.
    if (line.starts_with("UNKNOWN")) {
      brisel::warn(kCfgChannel.name(), "{}", line);
    } else {
      brisel::info(kCfgChannel.name(), "{}", line);
    }
  }
}

void report_once() {
  // The atomic exchange lets exactly one caller through, even with several threads. The others
  // return at once and do not wait for the first to finish loading the settings.
  if (g_reported.exchange(true)) return;
  // The saved settings first, so that the report shows the values in force and where they came from.
  load_settings();
  report();
  reportUnavailableKnobs();
  // Runs on a normal exit, not on abort. Static objects whose construction finished before this
  // call are destroyed after the handler, so the knobs and the channel are still usable in it.
  std::atexit(&atExitAudit);
}

// Changes only the default layer, so a saved setting, the environment or a runtime change still
// wins, and the report goes on showing these values as defaults.
void applyPackagedDefaults(const std::filesystem::path& share) {
  cv_show_window.set(true, Layer::Default);
  cv_fullscreen.set(true, Layer::Default);
  cv_asset_dir.set(share.string(), Layer::Default);
}

// The new value is in force in memory before the file is written, so a false result concerns the
// save and does not undo the choice.
bool setFullscreen(bool on) {
  // The player's choice wins over the environment's and over one made for this run.
  cv_fullscreen.clear(Layer::Runtime);
  cv_fullscreen.clear(Layer::Environment);
  cv_fullscreen.set(on, Layer::Settings);
  return save_settings();
}

bool no_audio() { return cv_no_audio.get(); }

// Maps the knob to a port: 1 acts as a plain "on" and selects 5959, 2 to 65535 are taken as the
// port itself, and anything else gives 0. So 8080 stays 8080, while -1 and 70000 both give 0.
uint16_t debug_server_port() {
  const long v = cv_debug_server.get();
  if (v == 1) return 5959;
  if (v >= 2 && v <= 65535) return static_cast<uint16_t>(v);
  return 0;
}

std::optional<std::vector<uint32_t>> store_observe_pcs() {
  // The addresses are read as hexadecimal. The optional is passed on as the parser returned it,
  // leaving the caller to deal with an empty one.
  return parseUnsignedList(cv_store_observe.get(), 16);
}

std::string ramdump_path() { return cv_ramdump.get(); }
std::string load_state_path() { return cv_load_state.get(); }
std::string bug_report_dir() { return cv_bug_report_dir.get(); }
std::string pad_record_path() { return cv_pad_record.get(); }
std::string pad_replay_path() { return cv_pad_replay.get(); }
std::string pad_resume_path() { return cv_pad_resume.get(); }
long watchdog_seconds() { return cv_watchdog.get(); }
long spin_ticks() { return cv_spin_ticks.get(); }
long spin_runs() { return cv_spin_runs.get(); }
long watchdog_boot_seconds() { return cv_watchdog_boot.get(); }
long native_frames() { return cv_native_frames.get(); }
std::string asset_dir() { return cv_asset_dir.get(); }
bool show_window() { return cv_show_window.get(); }

// The default text "record" matches without a message, so the fallback applies only when a layer
// holds some other text, an empty one included.
psx::present::RenderPath render_path(psx::present::RenderPath fallback) {
  const std::string& text = cv_render_path.get();
  if (equalsIgnoringCase(text, "record")) return psx::present::RenderPath::record;
  if (equalsIgnoringCase(text, "device")) return psx::present::RenderPath::device;
  brisel::warn(kCfgChannel.name(), "KESTRUN_RENDER_PATH='{}' matched no render path, using '{}'. Valid: record | device.",
               text, psx::present::renderPathName(fallback));
  return fallback;
}

psx::cpu::FallbackPolicy dynarec_fallback_policy() {
  const long v = cv_dynarec_fallback_limit.get();
  // The sign is tested before the cast, since -1 would otherwise become a huge unsigned limit. The
  // default 1 gives {true, 1, 1}, 0 gives an enabled policy that admits no block, and -1 gives
  // {false, 0, -1}, with the configured value kept for messages.
  return {v >= 0, v >= 0 ? static_cast<uint64_t>(v) : 0, v};
}

psx::cpu::OverrideDifferentialConfig override_differential_config() {
  return psx::cpu::overrideDifferentialConfigFrom(
      cv_override_diff.get(), cv_override_diff_first.get(), cv_override_diff_every.get(),
      cv_override_diff_dead_stack.get(), cv_override_diff_report.get());
}

std::string function_reach_report_path() { return cv_reach_report.get(); }
std::string owners_dir() { return cv_owners_dir.get(); }
// Blanks around the path are cut off, so a value made only of blanks counts as empty.
std::string card_path() { return std::string(brisel::text::trim(cv_card.get())); }
bool bug_report_clip() { return cv_bug_report_clip.get(); }
bool fullscreen() { return cv_fullscreen.get(); }
std::string picker_titles() { return cv_picker_titles.get(); }

namespace detail {
std::string settings_path_text() { return cv_settings.get(); }
}  // namespace detail

}  // namespace psx::config

#include "runtime/psx/game/mods.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <string>

#include "brisel/cvar.h"
#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/game/game_runtime.h"

namespace {

using brisel::cvar::Layer;
using brisel::cvar::Options;
using brisel::cvar::Var;

const brisel::Channel kFps60Channel{"fps60"};
const brisel::Channel kSettingsChannel{"cfg"};

Var<long> cv_aspect("aspect", 0, Options{false, "KESTRUN_ASPECT"});
Var<long> cv_widescreen("widescreen", 0, Options{false, "KESTRUN_WIDESCREEN"});
Var<long> cv_ires("ires", 1, Options{false, "KESTRUN_IRES"});
Var<bool> cv_fps60("fps60", false, Options{false, "KESTRUN_FPS60"});
Var<bool> cv_depth("depth", true, Options{false, "KESTRUN_DEPTH"});
Var<double> cv_picker_selected_share("picker_selected_share", 0.6,
                                     Options{false, "KESTRUN_PICKER_SELECTED_SHARE"});
Var<double> cv_picker_slant("picker_slant", 0.1, Options{false, "KESTRUN_PICKER_SLANT"});
Var<double> cv_picker_width_response("picker_width_response", 0.25,
                                     Options{false, "KESTRUN_PICKER_WIDTH_RESPONSE"});

const psx::config::Registration kRegistration{
    &cv_aspect,       &cv_widescreen,
    &cv_ires,         &cv_fps60,
    &cv_depth,        &cv_picker_selected_share,
    &cv_picker_slant, &cv_picker_width_response,
};

// Puts the field into the settings-file layer when it differs from the effective value. A value of
// the environment or of this run stays above the file's; the choice made now is what runs, so it
// becomes this run's value as well, and reports list it as the one in force.
template <typename T>
void keepChanged(Var<T>& var, T field) {
  if (var.get() == field) return;
  var.set(field, Layer::Settings);
  if (var.get() != field) var.set(field, Layer::Runtime);
}

void keepChangedShare(Var<double>& var, float field) {
  const auto differs = [&var, field] {
    const float effective = static_cast<float>(var.get());
    return std::isnan(field) || std::isnan(effective) || effective != field;
  };
  if (!differs()) return;
  var.set(static_cast<double>(field), Layer::Settings);
  if (differs()) var.set(static_cast<double>(field), Layer::Runtime);
}

// Brings the value of every layer into [low, high], so that what a report lists is what runs, and
// returns the effective value. A value outside is named in one warning (once for each value a
// variable holds), since a setting that silently means something else is hard to find.
template <typename T>
T clamped(Var<T>& var, T low, T high) {
  for (Layer layer : {Layer::Settings, Layer::Environment, Layer::Runtime}) {
    if (!var.holds(layer)) continue;
    const T value = var.at(layer);
    if (!(value < low) && !(high < value)) continue;
    const T result = value < low ? low : high;
    static std::mutex lock;
    static std::set<std::string> warned;
    std::lock_guard guard(lock);
    const std::string text = var.layer_string(layer);
    if (warned.insert(var.name() + "=" + text).second) {
      brisel::warn(kSettingsChannel.name(), "{} = {} is outside {}..{}; using {}", var.name(), text,
                   brisel::cvar::detail::format(low), brisel::cvar::detail::format(high),
                   brisel::cvar::detail::format(result));
    }
    var.set(result, layer);
  }
  return var.get();
}

// Each field and how it takes its variable's value.
struct Field {
  const brisel::cvar::VarBase* var;
  void (*take)(Mods& mods);
};
const Field kFields[] = {
    {&cv_aspect, [](Mods& m) { m.aspect = static_cast<std::int32_t>(clamped<long>(cv_aspect, 0, 3)); }},
    {&cv_widescreen, [](Mods& m) { m.widescreen = clamped<long>(cv_widescreen, 0, 1) == 1; }},
    {&cv_ires, [](Mods& m) { m.ires = static_cast<std::int32_t>(clamped<long>(cv_ires, 0, Mods::kMaxIres)); }},
    {&cv_fps60, [](Mods& m) { m.fps60 = m.interpolates && cv_fps60.get(); }},
    {&cv_depth, [](Mods& m) { m.depth = cv_depth.get(); }},
    {&cv_picker_selected_share,
     [](Mods& m) { m.pickerSelectedShare = static_cast<float>(clamped(cv_picker_selected_share, 0.0, 1.0)); }},
    // A fraction of the surface width; any larger would slant the panels off the screen.
    {&cv_picker_slant, [](Mods& m) { m.pickerSlant = static_cast<float>(clamped(cv_picker_slant, -1.0, 1.0)); }},
    {&cv_picker_width_response,
     [](Mods& m) { m.pickerWidthResponse = static_cast<float>(clamped(cv_picker_width_response, 0.01, 1.0)); }},
};

// The settings that hold a range have every layer brought into it after each load of the settings
// file (the first before the knob report at start).
void clampAll() {
  Mods scratch;
  for (const Field& field : kFields) field.take(scratch);
}
[[maybe_unused]] const bool kClampAfterLoads = (psx::config::after_settings_load(&clampAll), true);

}  // namespace

void Mods::init(bool titleInterpolates) {
  if (initialised) return;
  initialised = true;
  interpolates = titleInterpolates;
  psx::config::load_settings();
  for (const psx::game::TitleIntSetting& setting : titleSettings) {
    if (setting.variable == nullptr || !setting.variable->holds(Layer::Settings)) continue;
    const std::int64_t saved = std::stoll(setting.variable->layer_string(Layer::Settings));
    setting.variable->set(static_cast<long>(setting.snapped(saved)), Layer::Settings);
  }
  reload();
  const char* source = cv_fps60.holds(Layer::Environment) ? "KESTRUN_FPS60" : "settings";
  if (!interpolates && cv_fps60.get()) {
    brisel::warn(
        kFps60Channel.name(),
        "interpolated 60fps refused: this title declares no temporal interpolation (source: {})",
        source);
  }
  if (fps60)
    brisel::info(kFps60Channel.name(), "per-object interpolated 60fps on (source: {})", source);
}

void Mods::reload() {
  for (const Field& field : kFields) field.take(*this);
}

bool Mods::reloadKnob(std::string_view name) {
  for (const Field& field : kFields) {
    if (field.var->name() != name && field.var->env_name() != name) continue;
    field.take(*this);
    return true;
  }
  return false;
}

void Mods::setInternalResolution(std::int32_t scale) {
  ires = std::clamp(scale, 0, kMaxIres);
  cv_ires.set(ires, Layer::Runtime);
}

bool Mods::save() {
  keepChanged<long>(cv_aspect, aspect);
  keepChanged<long>(cv_widescreen, widescreen ? 1 : 0);
  keepChanged<long>(cv_ires, ires);
  keepChanged<bool>(cv_depth, depth);
  keepChangedShare(cv_picker_selected_share, pickerSelectedShare);
  keepChangedShare(cv_picker_slant, pickerSlant);
  keepChangedShare(cv_picker_width_response, pickerWidthResponse);
  if (interpolates) keepChanged<bool>(cv_fps60, fps60);
  return psx::config::save_settings();
}

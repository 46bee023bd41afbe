#include "runtime/psx/game/mods.h"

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

// Puts the field into the settings-file layer when it differs from the effective value.
template <typename T>
void keepChanged(Var<T>& var, T field) {
  if (var.get() != field) var.set(field, Layer::Settings);
}

void keepChangedShare(Var<double>& var, float field) {
  const float effective = static_cast<float>(var.get());
  if (std::isnan(field) || std::isnan(effective) || effective != field)
    var.set(static_cast<double>(field), Layer::Settings);
}

// The value clamped to [low, high]. A value outside is named in one warning (once for each value a
// variable holds), since a setting that silently means something else is hard to find.
template <typename T>
T clamped(const Var<T>& var, T low, T high) {
  const T value = var.get();
  if (!(value < low) && !(high < value)) return value;
  const T result = value < low ? low : high;
  static std::mutex lock;
  static std::set<std::string> warned;
  std::lock_guard guard(lock);
  if (warned.insert(var.name() + "=" + var.effective_string()).second) {
    brisel::warn(kSettingsChannel.name(), "{} = {} is outside {}..{}; using {}", var.name(), var.effective_string(),
                 brisel::cvar::detail::format(low), brisel::cvar::detail::format(high), brisel::cvar::detail::format(result));
  }
  return result;
}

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
  aspect = static_cast<std::int32_t>(clamped<long>(cv_aspect, 0, 3));
  widescreen = clamped<long>(cv_widescreen, 0, 1) == 1;
  ires = static_cast<std::int32_t>(clamped<long>(cv_ires, 0, kMaxIres));
  fps60 = interpolates && cv_fps60.get();
  depth = cv_depth.get();
  pickerSelectedShare = static_cast<float>(clamped(cv_picker_selected_share, 0.0, 1.0));
  pickerSlant = static_cast<float>(cv_picker_slant.get());
  pickerWidthResponse = static_cast<float>(clamped(cv_picker_width_response, 0.01, 1.0));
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

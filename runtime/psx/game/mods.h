#pragma once
// The enhancement settings of a Game: a wider aspect, the widescreen projection, the internal
// resolution, interpolated 60 frames per second, the depth option and the title selector's three
// layout values, each backed by a console variable that the settings file keeps and the
// environment can set. The presentation, renderer, frame presenter and selector read the fields;
// the overlay changes them and saves.

#include <cstdint>
#include <span>
#include <string_view>

namespace psx::game {
struct TitleIntSetting;
}

class Mods {
 public:
  static constexpr std::int32_t kMaxIres = 8;

  // First-time set-up (later calls do nothing): loads the settings file, snaps the title's saved
  // integer settings to their grids, takes the values and reports an fps60 the title cannot honour.
  void init(bool titleInterpolates);
  // Takes the effective values of the variables, clamped to what each field allows (the variables'
  // layers are clamped with them).
  void reload();
  // Takes one variable's value as reload does, by its name or environment name; false when it is
  // none of these settings.
  bool reloadKnob(std::string_view name);
  // The internal resolution for this run only (the settings file keeps the player's choice), also
  // as the variable's runtime value, so that reports list it.
  void setInternalResolution(std::int32_t scale);
  // Stores changed fields in the settings-file layer and writes the settings file; whether it was
  // written.
  bool save();

  std::int32_t aspect = 0;  // 0 native 4:3, 1 16:9, 2 21:9, 3 the sink's aspect
  bool widescreen = false;  // crop bands instead of widening, for titles with a crop-UI classifier
  std::int32_t ires = 1;    // record path scale up to kMaxIres; 0 derives it from the present height
  bool fps60 = false;
  bool depth = false;       // depth-ordered record drawing
  float pickerSelectedShare = 0.6f;
  float pickerSlant = 0.1f;
  float pickerWidthResponse = 0.25f;
  std::span<const psx::game::TitleIntSetting> titleSettings;
  bool initialised = false;
  bool interpolates = false;
  // Set when the title boots: widescreen needs the title's crop-UI classifier, depth the record
  // path, a wider aspect both the record path and the title's widescreen projection. The overlay
  // offers each only when it can act.
  bool widescreenAvailable = false;
  bool aspectAvailable = false;
  bool depthAvailable = false;
};

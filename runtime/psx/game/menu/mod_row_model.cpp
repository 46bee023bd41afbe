/*
 * Reads, names and advances the enhancement toggles through one table, where each key has a
 * getter, a setter and a list of names indexed by the value itself. value_text() and toggle() both
 * look the key up there, after handling "fullscreen", which lives in psx::config and not in Mods.
 * Availability comes from flags in Mods, and toggle() leaves an unavailable key unchanged.
 */
#include "runtime/psx/game/menu/mod_row_model.h"

#include <array>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/mods.h"

namespace psx::ui {

namespace {

const brisel::Channel kModRowChannel{"ui"};

constexpr const char* kOnOff[2] = {"Off", "On"};
constexpr const char* kAspectNames[4] = {"Vanilla", "16:9", "21:9", "Auto"};
constexpr const char* kWidescreenNames[2] = {"Extend", "Crop"};
// Every scale the record path takes (Mods::kMaxIres).
constexpr const char* kIresNames[9] = {"Auto", "1x (native)", "2x", "3x", "4x", "5x", "6x", "7x", "8x"};

// names must hold count entries and fallback must lie below count, because value_text() indexes
// names with either. A new row's values must run from 0 without gaps.
struct ToggleRow {
  const char* key;
  int (*get)(const Mods&);
  void (*set)(Mods&, int);
  const char* const* names;
  int count;
  int fallback;
};

constexpr std::array<ToggleRow, 5> kToggleRows{{
    {"aspect", [](const Mods& m) { return int{m.aspect}; }, [](Mods& m, int v) { m.aspect = v; }, kAspectNames, 4, 0},
    {"widescreen", [](const Mods& m) { return m.widescreen ? 1 : 0; }, [](Mods& m, int v) { m.widescreen = v == 1; },
     kWidescreenNames, 2, 0},
    {"ires", [](const Mods& m) { return int{m.ires}; }, [](Mods& m, int v) { m.ires = v; }, kIresNames, 9, 1},
    {"fps60", [](const Mods& m) { return m.fps60 ? 1 : 0; }, [](Mods& m, int v) { m.fps60 = v == 1; }, kOnOff, 2, 0},
    {"depth", [](const Mods& m) { return m.depth ? 1 : 0; }, [](Mods& m, int v) { m.depth = v == 1; }, kOnOff, 2, 1},
}};

const ToggleRow* rowOf(std::string_view key) {
  for (const ToggleRow& row : kToggleRows)
    if (key == row.key) return &row;
  return nullptr;
}

}  // namespace

bool ModRowModel::knows(std::string_view key) { return key == "fullscreen" || rowOf(key) != nullptr; }

bool ModRowModel::available(const Mods& mods, std::string_view key) {
  if (key == "widescreen") return mods.widescreenAvailable;
  if (key == "aspect") return mods.aspectAvailable;
  if (key == "fps60") return mods.interpolates;
  if (key == "depth") return mods.depthAvailable;
  return true;
}

bool ModRowModel::value_text(const Mods& mods, std::string_view key, std::string& out) {
  if (key == "fullscreen") {
    out = kOnOff[psx::config::fullscreen() ? 1 : 0];
    return true;
  }
  const ToggleRow* row = rowOf(key);
  if (row == nullptr) return false;
  int v = row->get(mods);
  // A stored value outside the table shows the fallback's name: ires 12 reads "1x (native)".
  if (v < 0 || v >= row->count) v = row->fallback;
  // Reads "Extend" while the toggle is unavailable, whatever is stored.
  if (key == "widescreen") v = mods.widescreen && mods.widescreenAvailable ? 1 : 0;
  out = row->names[v];
  return true;
}

void ModRowModel::toggle(Mods& mods, std::string_view key) {
  if (key == "fullscreen") {
    psx::config::setFullscreen(!psx::config::fullscreen());
    return;
  }
  const ToggleRow* row = rowOf(key);
  if (row == nullptr || !available(mods, key)) return;
  const int v = row->get(mods);
  // Goes round the names: ires 8 becomes 9 % 9 = 0, "Auto". Adding count keeps a negative stored
  // value from giving a negative result.
  row->set(mods, ((v + 1) % row->count + row->count) % row->count);
  if (!mods.save())
    brisel::warn(kModRowChannel.name(), "the {} setting was not saved; the new value holds for this run only", key);
}

// The table's five rows plus "fullscreen", which has no row there: 6.
int ModRowModel::toggle_count() { return static_cast<int>(kToggleRows.size()) + 1; }

}  // namespace psx::ui

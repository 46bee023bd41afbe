#pragma once
// The enhancement toggles of the overlay's settings pane: one fixed table of keys, each with its
// value names, over the Game's Mods, plus the window's fullscreen switch. Every change is saved to
// the settings file at once, so it holds in later runs.

#include <string>
#include <string_view>

class Mods;

namespace psx::ui {

class ModRowModel {
 public:
  // "fullscreen" and the five table keys.
  static bool knows(std::string_view key);
  // Whether the toggle can act on this title; true for every key not gated by a Mods flag.
  static bool available(const Mods& mods, std::string_view key);
  // The current value's name; false (out untouched) for an unknown key.
  static bool value_text(const Mods& mods, std::string_view key, std::string& out);
  // Moves to the next value, the first again after the last, and saves.
  static void toggle(Mods& mods, std::string_view key);
  static int toggle_count();
};

}  // namespace psx::ui

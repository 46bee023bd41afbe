#pragma once
// The overlay's view of the running title's debug menu: the markup of the debug pane (warp
// selectors, readout slots, a selector per verb parameter and a run row per listed verb, grouped by
// the menu's sections) and of the about pane; the player's choice for every parameter and warp
// level; the bindings of the rows whose target begins with "debug:"; and the command lines it
// composes and hands to the title's menu, whose replies go to a callback (the status line).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/game/debug_menu.h"
#include "runtime/psx/game/menu/menu_row.h"

class Game;

namespace psx::ui {

class TitleDebugRows {
 public:
  struct Selection {
    std::int64_t value = 0;
    bool set = true;
  };

  TitleDebugRows(Game* game, std::function<void(const std::string&)> reply);

  const psx::game::TitleDebugMenu* menu() const;
  static std::string readoutId(std::size_t index);
  std::string debugMarkup() const;
  std::string aboutMarkup() const;
  // A binding for a "debug:" target, or null when it names nothing that exists.
  std::unique_ptr<RowBinding> bind(std::string_view target);

  std::string valueText(std::size_t verb, std::size_t param) const;
  void step(std::size_t verb, std::size_t param, int delta);
  std::string line(std::size_t verb) const;
  bool available(std::size_t verb) const;
  void run(std::size_t verb) { send(line(verb)); }

  std::vector<const psx::game::WarpPlace*> warpChoices(std::size_t level) const;
  std::string warpText(std::size_t level) const;
  void warpStep(std::size_t level, int delta);
  bool warpAvailable() const;
  void warpGo();

  void send(const std::string& line);

  // The text of the build shown in the about pane.
  static const char* buildId();

 private:
  struct Range {
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    bool empty() const { return hi < lo; }
  };
  Range range(const psx::game::DebugParam& param) const;
  const psx::game::DebugParam& paramOf(std::size_t verb, std::size_t param) const;
  // The places at level: walks the chosen indices of the levels before; null when the walk fails.
  const std::vector<psx::game::WarpPlace>* walk(std::size_t level) const;

  Game* game_;
  std::function<void(const std::string&)> reply_;
  std::vector<std::array<Selection, psx::game::kMaxDebugParams>> selections_;
  std::vector<std::uint64_t> warpLevels_;
};

}  // namespace psx::ui

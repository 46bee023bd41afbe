#pragma once
// The title runtime of the selector's own Game: it installs nothing and runs no guest, and its
// debug menu ("Title Selection") lists the titles, starts one or moves the selection. The
// selector session takes the pending pick, focus request and steps at its next input service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/psx/game/debug_menu.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/host/picker_content.h"

namespace psx::host {

class PickerRuntime final : public psx::game::GameRuntime {
 public:
  class Menu final : public psx::game::TitleDebugMenu {
   public:
    explicit Menu(PickerRuntime& runtime);
  };

  PickerRuntime() : menu_(*this) {}

  void registerOverrides(Game&) override {}
  psx::game::TitleDebugMenu& debugMenu() override { return menu_; }

  // Binds the content of a running selector (null when none runs) and clears what was pending.
  void bind(const PickerContent* content);

  int panelCount() const;
  std::string_view panelSlug(int i) const;
  // The slug of probed title i, panel or not (what "pick" accepts, so it can say why a title
  // cannot start).
  std::string_view titleSlug(int i) const;
  int titleCount() const;
  std::string listing() const;
  std::string pick(std::string_view slug);
  std::string select(std::string_view word);

  std::optional<std::string> pendingPick;
  std::optional<int> pendingFocus;
  std::int32_t pendingSteps = 0;

 private:
  const PickerContent* content_ = nullptr;
  Menu menu_;
};

}  // namespace psx::host

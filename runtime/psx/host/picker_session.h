#pragma once
// The title selector's screen: the panels' live previews side by side on the selector's own Game,
// Left and Right on the pad (or the "select" verb) moving the focus, Start or Cross (or "pick")
// choosing. Each frame steps the focused panel, eases the layout and draws the panes; a choice
// discards the previews and hands back a fresh window session of the chosen title.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/psx/host/panel_sessions.h"
#include "runtime/psx/host/picker_layout.h"
#include "runtime/psx/host/picker_panes.h"
#include "runtime/psx/host/picker_runtime.h"

class Game;

namespace psx::host {

struct PickerResult {
  enum class Kind : std::uint8_t { Chosen = 0, Left = 1, DrawFault = 2, DisplayLost = 3 };
  Kind kind = Kind::Left;
  std::unique_ptr<TitleSession> session;  // the chosen title's window session
  bool interrupted = false;               // left on SIGINT or SIGTERM
};

class PickerSession final {
 public:
  // More than eight panels is a broken contract: logged, then the process aborts.
  PickerSession(PickerRuntime& runtime, const TitleCatalog& catalog, const PickerContent& content,
                SessionServices& services);
  ~PickerSession();
  PickerSession(const PickerSession&) = delete;
  PickerSession& operator=(const PickerSession&) = delete;

  // Draws the panes of every panel on the selector's Game.
  void build(const PickerLayout& layout);
  // Hands the focused panel the pane host that draws and shows the screen; the others an empty one.
  void attachPaneHost(const PickerLayout& layout);
  // Pad edges and the verbs' pending requests: the panel confirmed, or -1.
  int serviceInput(PickerLayout& layout);
  // Brings up the selector's own Game and the layout, then runs frames until one ends the screen.
  PickerResult run();
  void start();
  // One selector frame; a result when it ended the screen.
  std::optional<PickerResult> frame();

  PanelSessions& panels() { return panels_; }
  Game* game() const { return game_.get(); }
  const PickerLayout* layout() const { return layout_ ? &*layout_ : nullptr; }

 private:
  PickerRuntime& runtime;
  const TitleCatalog& catalog;
  const PickerContent& content;
  SessionServices& services;
  std::unique_ptr<Game> game_;
  PickerPanes panes;
  PanelSessions panels_;
  std::vector<PanelSource> sources;
  std::optional<PickerLayout> layout_;
  std::uint64_t frames = 0;
  bool builtThisFrame = false;
  int attached = -1;
};

}  // namespace psx::host

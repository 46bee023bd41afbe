// One run of one title on one Game: boot builds the Game and brings the title up to the point
// where its program runs; each step is one title frame with exactly one presentation; after every
// step a fixed list of end conditions is tested and the first that holds is the session's end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/debug-surface/repl.h"
#include "runtime/psx/game/frame_loop.h"
#include "runtime/psx/present/pane_host.h"
#include "runtime/psx/gpu/pixel_size.h"

class Core;
class Game;
struct SDL_GPUTexture;

namespace psx::render {
class RenderDevice;
}
namespace psx::input {
class HostInput;
}

namespace psx::host {

// One title's readiness to run.
struct TitleAvailability {
  const TitleIdentity* identity = nullptr;
  size_t index = 0;
  std::filesystem::path executable;
  std::vector<uint8_t> bytes;  // the image that passed the selection check
  uint8_t missing = 0;         // 0 available, 1 not provisioned, 2 identity mismatch
  std::string reason;
};

// What every title session of the process shares.
struct SessionServices {
  const psx::config::Config* config = nullptr;
  psx::render::RenderDevice* renderDevice = nullptr;
  psx::input::HostInput* hostInput = nullptr;
  bool* quitRequested = nullptr;
  RunBudget* budget = nullptr;
  psx::game::FrameLoopShell shell;
  // The configured save state is applied to the process's first window session only.
  bool configuredStatePending = true;
};

// A session's last built picture: its present image, the image's size and where the picture lies
// in it (x, y, width, height); all zero before boot.
struct PresentedPicture {
  SDL_GPUTexture* texture = nullptr;
  psx::present::PixelSize size;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

enum class EndReason : uint8_t {
  None = 0,
  ReturnToSelector = 1,
  RunEnded = 2,
  BudgetReached = 3,
  QuitRequested = 4,
  StartFailed = 5,  // only returned by the host, never stored
  DrawFault = 6,
  DisplayLost = 7,  // the display server went away
};

class TitleSession final {
 public:
  enum class Role : uint8_t { Panel = 0, Window = 1 };

  TitleSession(const TitleCatalog& catalog, const TitleAvailability& availability, Role role, bool underSelector,
               SessionServices& services);
  ~TitleSession();
  TitleSession(const TitleSession&) = delete;
  TitleSession& operator=(const TitleSession&) = delete;

  // True when booted (also when it already was).
  bool boot();
  // One host step; nothing when not booted, paused or ended.
  void step();
  bool endRequested(Game& game);
  void claimDebugEndpoint();

  const TitleIdentity& title() const { return *availability.identity; }
  bool booted() const { return machine->booted; }
  bool returnRequested() const;
  // Why the pad replay the run was asked for was refused; empty when there was none to refuse.
  std::string replayRefusal() const;
  // Why the last boot was refused; empty when none was. The status the program ends with then: 1
  // for a configured save state that could not be applied, else 2.
  const std::string& startRefusal() const { return refusal; }
  int startRefusalStatus() const { return refusalStatus; }
  // Aborts when no Game exists yet.
  Core& core();
  Game* game() const { return machine->game.get(); }

  PresentedPicture presentedPicture() const;
  void presentToPane(psx::present::PixelSize size);
  void presentToWindow();
  void applyPresentRoute();
  void setPaneHost(psx::present::PaneHost host);
  void setPlayerInput(bool on);
  void setAudible(bool on);
  void pause() { paused = true; }
  void resume() { paused = false; }

  EndReason endReason = EndReason::None;
  bool interrupted = false;  // the end was a SIGINT's or SIGTERM's
  uint64_t steps = 0;
  uint64_t lastStepFields = 0;
  bool ownPictureShown = false;

  // The longest a shown window's start waits for what the game's first pictures and its sound
  // need, how often it says what it waits for, and how often it takes a step (its picture changes
  // less often: psx::render::StartScreen::kRedrawMs).
  static constexpr int kStartWithinMs = 30'000;
  static constexpr int kStartReportEveryMs = 5'000;
  static constexpr int kStartFrameMs = 10;

 private:
  // A shown window's start (see psx::render::RenderState::beginStart): the window appears at once,
  // and the game's first field waits until its first pictures need no compile and the sound device
  // takes, so that the player sees and hears the title from that field on. One sequence on the
  // window's thread, bounded by kStartWithinMs of the process's running time; false when it was
  // left (a close, Escape, SIGINT or SIGTERM, a fault, the display server gone).
  bool prepareStart(Game& game);

  struct Machine {
    std::unique_ptr<Game> game;
    Repl repl;  // the developer's REPL over this Game
    bool booted = false;
  };

  const TitleCatalog& catalog;
  const TitleAvailability& availability;
  Role role;
  bool underSelector;
  SessionServices& services;
  std::unique_ptr<Machine> machine;
  bool paused = false;
  bool playerInput = false;
  bool audible = false;
  bool paneRouted = false;
  psx::present::PixelSize paneSize;
  psx::present::PaneHost paneHost;
  std::string refusal;
  int refusalStatus = 2;
};

}  // namespace psx::host

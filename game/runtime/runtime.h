#pragma once
// Jostleton's implementation of the title runtime: admits and authenticates the resident
// executable, starts the program natively, registers the game's overrides and creates the per-run
// session. The runtime keeps no per-run state.

#include <cstdint>
#include <memory>
#include <span>

#include "game/debug/debug_menu.h"
#include "game/input/recording_phase.h"
#include "game/runtime/title_data.h"
#include "runtime/psx/cd/stock_libcd.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/machine/hle/platform_hle.h"
#include "runtime/psx/render/aspect.h"

namespace jostleton {

// The resident code the executable's authenticated image covers (physical).
inline constexpr GuestAddressRange kResidentCode{0x10000, 0x6E9F0};
inline constexpr std::uint32_t kVSyncWait = 0x800320EC;
// The game's copy of the CD library: command, sync and file search are served natively; the
// game has none of the other entry points.
inline constexpr psx::cd::StockLibcdEntries kCdLibrary{.command = 0x8003EBF8, .sync = 0x8003E6B0,
                                                       .searchFile = 0x80034C6C};

class Runtime final : public psx::game::GameRuntime {
 public:
  explicit Runtime(const TitleData& data) : title(data) {}

  const TitleData& data() const { return title; }

  psx::cpu::PsxExeLoad admitExecutable(Core& core, std::span<const std::uint8_t> bytes) override;
  void startProgram(Core& core) override;
  void registerOverrides(Game& game) override;
  std::unique_ptr<psx::game::TitleSessionState> createSession(Game& game) override;
  std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override;
  psx::gpu::PacketPoolExtent packetPool(Core& core) const override;
  bool interpolates() const override { return true; }
  psx::present::ReplayFrame* replayFrame(Core& core) override;
  bool sealedFrameIsCut(Core& core) const override;
  const psx::present::GuestWidescreenProjection* guestWidescreenProjection() const override { return &projection; }
  psx::game::TitleDebugMenu& debugMenu() override { return menu; }
  std::uint64_t inputPhase(Core& core) const override;
  psx::state::NativeStatePort* nativeState(Core& core) override;
  void reportRun(Core& core) const override;

 private:
  TitleData title;
  psx::cd::StockLibcd libcd{kCdLibrary, {}, 0};
  psx::hle::StockVSync vsync{kVSyncWait, 0};
  RecordingPhase recordingPhase;
  // The game's picture widens as the player's aspect setting asks, with no limit of its own.
  psx::present::GuestWidescreenProjection projection;
  debug::DebugMenu menu;
};

}  // namespace jostleton

namespace jostleton {

// The data of the title runtime the Core runs; a Core of another runtime ends the process.
const TitleData& titleData(Core& core);

}  // namespace jostleton

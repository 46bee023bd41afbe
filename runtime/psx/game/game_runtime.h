#pragma once
// The interface a title implements to run on this runtime: what the title is and how it boots,
// draws, sounds and saves. Every operation but two has a default, so a title overrides only what
// it needs. One runtime per catalog title lives for the whole process; every Game refers to it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "brisel/cvar.h"
#include "runtime/psx/cd/cd_machine.h"
#include "runtime/psx/machine/core/guest_span.h"
#include "runtime/psx/machine/hle/psx_exe_image.h"
#include "runtime/psx/game/debug_menu.h"
#include "runtime/psx/machine/core/title_services.h"

class Core;
class Game;

namespace psx::input {
struct PadDelivery;
}
namespace psx::present {
class ReplayFrame;
class GuestWidescreenProjection;
class CropUiLayers;
}  // namespace psx::present
namespace psx::state {
class NativeStatePort;
}
namespace psx::frame {
struct FieldCadence;
}

namespace psx::game {

// The title's audio interface: the tap receives each display field's interleaved stereo frames.
class TitleAudio {
 public:
  virtual ~TitleAudio() = default;
  virtual void tap(const std::int16_t* frames, std::uint32_t count) = 0;
  // The music the sound test offers: the playing track's text (empty when none), the tracks and
  // their names; playing track -1 stops.
  virtual std::string playingTrack() const { return {}; }
  virtual std::int32_t trackCount() const { return 0; }
  virtual std::string_view trackName(std::int32_t) const { return {}; }
  virtual void playTrack(std::int32_t) {}
};

// One title frame per host step.
class FrameDriver {
 public:
  virtual ~FrameDriver() = default;
  // Runs exactly one title frame; the frame must advance the presentation fence exactly once.
  virtual void stepFrame(Core& core, std::uint32_t frame) = 0;
  // Whether the title's frames now show its own picture.
  virtual bool pastBootPrefix() const { return true; }
};

// The base of a title's per-run state; the Game owns it.
class TitleSessionState {
 public:
  virtual ~TitleSessionState() = default;
};

// The title's defaults for per-user files; either may be absent.
struct HostIdentity {
  const char* cardPath = nullptr;
  const char* userDataName = nullptr;
};

// A title-specific integer setting shown as an overlay row, on the grid minimum, minimum +
// increment, ... up to the largest grid point not above maximum.
struct TitleIntSetting {
  const char* key = nullptr;
  const char* caption = nullptr;
  const char* unit = "";
  brisel::cvar::Var<long>* variable = nullptr;
  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
  std::int64_t increment = 1;
  const char* const* names = nullptr;
  std::size_t nameCount = 0;

  // The value snapped to the grid.
  std::int64_t snapped(std::int64_t value) const;
  // The row text of the current value: its name, or the number followed by the unit.
  std::string text() const;
};

class GameRuntime : public psx::cd::StockReadListener {
 public:
  ~GameRuntime() override = default;

  // Loads the bytes as the machine's top-level program ("boot executable") by default.
  virtual psx::cpu::PsxExeLoad admitExecutable(Core& core, std::span<const std::uint8_t> bytes);
  virtual void startProgram(Core&) {}
  // A title must install its overrides and name its debug menu; the defaults (nothing, and a menu
  // without verbs) serve runtimes that only stand in for a title, such as test machines.
  virtual void registerOverrides(Game&) {}
  virtual std::unique_ptr<TitleSessionState> createSession(Game&) { return nullptr; }
  virtual std::unique_ptr<FrameDriver> createFrameDriver(Game&) { return nullptr; }
  virtual void deliverPad(Core&, const psx::input::PadDelivery&) {}
  virtual int padPorts() const { return 1; }
  // Physical main-RAM range in which landed CD transfers are published as a code image; empty by
  // default, so nothing is published.
  virtual GuestAddressRange guestCodeModuleWindow() const { return {0, 0}; }
  virtual psx::gpu::PacketPoolExtent packetPool(Core&) const { return {}; }
  virtual bool interpolates() const { return false; }
  virtual psx::present::ReplayFrame* replayFrame(Core&) { return nullptr; }
  virtual bool sealedFrameIsCut(Core&) const { return false; }
  // Steady-clock milliseconds at which the presentation is due; the Game's frame pacer by default.
  virtual std::optional<double> presentDeadline(Core& core, psx::frame::FieldCadence cadence);
  virtual int displayHeight() const { return 0; }
  virtual const psx::present::GuestWidescreenProjection* guestWidescreenProjection() const { return nullptr; }
  virtual const psx::present::CropUiLayers* cropUiLayers(Core&) const { return nullptr; }
  virtual std::span<const psx::present::OutlineFont> outlineFonts(Core&) const { return {}; }
  virtual const psx::present::OutlineGlyphs* outlineGlyphs(Core&) const { return nullptr; }
  virtual bool showsOwnLogo(Core&) const { return false; }
  virtual std::span<const psx::present::LogoTexture> logoTextures() const { return {}; }
  virtual std::optional<psx::host::LogoImage> panelLogo(Core& core) const;
  virtual bool guestPictureIsNativeWidth(Game&) const { return false; }
  virtual TitleDebugMenu& debugMenu();
  virtual TitleAudio* audio(Core&) { return nullptr; }
  virtual std::uint64_t inputPhase(Core&) const { return ~std::uint64_t{0}; }
  virtual psx::state::NativeStatePort* nativeState(Core&) { return nullptr; }
  virtual void reportRun(Core&) const {}
  virtual const HostIdentity* hostIdentity() const { return nullptr; }
  virtual std::span<const TitleIntSetting> titleIntSettings() const { return {}; }
};

}  // namespace psx::game

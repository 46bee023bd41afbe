#pragma once
// The aggregate of one emulated machine for one title session: the Core and every device,
// presenter and service that serves it, the title's runtime, session state and frame driver, and
// the flags through which the host, the overlay and the debug tools talk to the session. Always
// allocated on the heap (it holds the machine's RAM); used on the emulation thread only. Code
// anywhere reaches it through the back pointer the Core and most members hold.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/psx/audio/spu_audio.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/cd/stock_libcd.h"
#include "runtime/psx/cd/xa_stream.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/game/bug_report_session.h"
#include "runtime/psx/game/dbg_server.h"
#include "runtime/psx/machine/debug/field_digest.h"
#include "runtime/psx/frame/pad_frame_probes.h"
#include "runtime/psx/machine/debug/snapshot.h"
#include "runtime/psx/frame/frame_pacer.h"
#include "runtime/psx/frame/frame_presenter.h"
#include "runtime/psx/frame/frame_session.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/game/mods.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/hle/platform_hle.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/input/pad_input.h"
#include "runtime/psx/machine/sio/sio_pad.h"
#include "runtime/psx/movie/fmv.h"
#include "runtime/psx/movie/mdec_device.h"
#include "runtime/psx/machine/platform/dma_callbacks.h"
#include "runtime/psx/machine/platform/memcard.h"
#include "runtime/psx/render/aspect.h"
#include "runtime/psx/render/display_presenter.h"
#include "runtime/psx/render/gpu_perf.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/present/owner_journal.h"
#include "runtime/psx/present/present_session.h"
#include "runtime/psx/ui/ui_overlay.h"

namespace psx::host {
struct TitleIdentity;
}
// The renderer stays out of this header (and so out of the machine's includes); code that draws or
// asks the device includes runtime/psx/render.
namespace psx::render {
class RenderDevice;
class RenderState;
}  // namespace psx::render

class Game final : public psx::MachineHost,
                   public psx::audio::AudioSession,
                   public psx::input::PadSession,
                   public psx::present::PresentSession,
                   public psx::present::ProjectionSession,
                   public psx::frame::FrameSession {
 public:
  // A Game of a title session: the process's render device and host input.
  Game(psx::game::GameRuntime& gameRuntime, psx::render::RenderDevice& renderDevice,
       psx::input::HostInput& hostInput, const psx::config::Config& launch);
  // A Game on its own: it makes its own render device and host input.
  explicit Game(psx::game::GameRuntime& gameRuntime, const psx::config::Config& launch = {});
  ~Game();
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;

  // The second construction step, run as the constructors' last action: back pointers, the
  // render path, the disc wiring, the title's session state and frame driver.
  void wireRuntimeMembers();
  // The installed frame driver; a title that installed none is a broken contract (abort).
  psx::game::FrameDriver& requireFrameDriver() {
    if (frameDriver == nullptr) {
      brisel::error("frame-loop", "the title runtime installed no FrameDriver");
      std::abort();
    }
    return *frameDriver;
  }
  // The runtime's identity for per-user files, or an empty one.
  psx::game::HostIdentity hostIdentity() const {
    const psx::game::HostIdentity* declared = runtime.hostIdentity();
    return declared != nullptr ? *declared : psx::game::HostIdentity{};
  }
  // Lets go of the process-wide bindings this Game holds, so another Game can bind its own.
  void releaseHardwareBindings();
  void disablePresentation();

  // What the machine asks of its session.
  void showDisplayIfDue() override { displayPresenter.showIfDue(); }
  std::uint64_t displayPictures() const override { return displayPresenter.pictures; }
  void refuseDrawList(std::string_view where, std::string_view reason) override;
  std::string titleCardPath() const override;
  GuestAddressRange guestCodeModuleWindow() const override { return runtime.guestCodeModuleWindow(); }
  psx::gpu::PacketPoolExtent packetPool() override { return runtime.packetPool(core); }

  // What the sound asks of its session.
  Core& soundMachine() override { return core; }
  bool soundWindowShown() const override;
  psx::audio::XaCounters xaCounters() const override;
  void tapSound(const std::int16_t* frames, std::uint32_t count) override;
  bool soundFastForwarding() const override { return pad.recorder.fastForwarding(); }
  std::uint64_t paceResyncs() const override { return framePacer.resyncs; }
  double soundStartsPlaying() override { return framePacer.forgiveLateness(psx::frame::FramePacer::steadyNowMs()); }

  // What the pad service asks of its session.
  bool padWindowShown() const override;
  int padPorts() const override { return runtime.padPorts(); }
  void setOverlayLive(psx::input::HostInput& hostInput, bool live) override { hostInput.setOverlayLive(&overlay, live); }
  void togglePause() override { dbgServer.togglePause(); }
  void stepOneFrame() override { dbgServer.stepOneFrame(); }
  void requestBugReport() override { bugReport.request(); }
  psx::input::CardSnapshot cardSnapshot() override { return memcard.snapshot(); }
  std::uint64_t inputPhase() override { return runtime.inputPhase(core); }
  void padFrameProbe(std::uint32_t frame) override { padFrameProbes.service(core, displayPresenter, frame); }
  void deliverPad(const psx::input::PadDelivery& delivery) override;

  // What the presentation services ask of their session.
  psx::present::OwnerJournal& owners() override { return ownerJournal; }
  std::uint64_t presentationFence() const override { return framePresenter.fence; }
  const psx::host::TitleIdentity* titleIdentity() const override { return identity; }
  std::uint64_t screenKey(Core& machine) const override;
  std::string screenName(Core& machine, std::uint64_t key) const override;
  std::optional<psx::present::SourceImage> sourceImage(Core& machine, std::string_view name, bool boot) const override;

  // What the projection latches ask of their session.
  psx::present::GuestProjectionPlan& plan() override { return projectionPlan; }
  std::int32_t aspectSelector() const override { return mods.aspect; }
  bool cropBands() const override { return mods.widescreen && cropsUiLayers; }
  psx::present::PixelSize sinkSize() const override;
  const psx::present::GuestWidescreenProjection* titleProjection() const override {
    return runtime.guestWidescreenProjection();
  }
  const psx::present::CropUiLayers* titleCropUiLayers(Core& machine) const override {
    return runtime.cropUiLayers(machine);
  }

  // What the renderer and the display presenter ask of their session.
  psx::render::RenderState& renderer() override { return *renderState; }
  GpuPerf& perf() override { return gpuPerf; }
  psx::render::PresentedRecords presentedRecords() const override {
    return {framePresenter.current, framePresenter.inBetweenRecord, framePresenter.inBetweenIsCurrent};
  }
  psx::present::OutlineText& outlines() override { return outlineText; }
  psx::input::HostInput& hostInput() override { return input; }
  std::int32_t internalResolution() const override { return mods.ires; }
  bool depthOrdered() const override { return mods.depth; }
  int titleDisplayHeight() const override { return runtime.displayHeight(); }
  bool guestPictureIsNativeWidth() override { return runtime.guestPictureIsNativeWidth(*this); }
  void pictureShown(Core& machine, const psx::present::PresentNote& note) override {
    bugReport.presented(machine, note);
  }

  // What the frame presenter, the frame pacer and the in-between replay ask of their session.
  psx::present::DisplayPresenter& presenter() override { return displayPresenter; }
  bool unpaced() const override { return config.nopace || pad.fastForwarding(); }
  bool inBetweenFrames() const override { return mods.fps60; }
  void frameSealed(Core& machine, std::uint64_t sequence) override { bugReport.frameSealed(machine, sequence); }
  std::span<const psx::present::OutlineFont> outlineFonts(Core& machine) const override {
    return runtime.outlineFonts(machine);
  }
  const psx::present::OutlineGlyphs* outlineGlyphs(Core& machine) const override {
    return runtime.outlineGlyphs(machine);
  }
  bool sealedFrameIsCut(Core& machine) const override { return runtime.sealedFrameIsCut(machine); }
  psx::present::ReplayFrame* replayFrame(Core& machine) override { return runtime.replayFrame(machine); }
  std::optional<double> presentDeadline(Core& machine, psx::frame::FieldCadence cadence) override {
    return runtime.presentDeadline(machine, cadence);
  }

  // --- members, in construction order ---
  psx::config::Config config;
  std::unique_ptr<psx::render::RenderDevice> ownedDevice;
  psx::render::RenderDevice& device;
  std::unique_ptr<psx::input::HostInput> ownedInput;
  Core core;
  psx::frame::Timing timing;
  psx::frame::FramePacer framePacer;
  psx::diag::FieldDigest fieldDigest;
  Cd cd;
  psx::cd::Disc disc;
  psx::cd::CdController cdc;
  psx::audio::XaStream xa;
  psx::cd::CdMachine cdMachine;
  Hle hle;
  Sio0 sio0;
  DmaCallbackRegistry dmaCallbacks;
  psx::input::HostInput& input;
  Pad pad;
  psx::movie::Fmv fmv;
  psx::present::DisplayPresenter displayPresenter;
  std::unique_ptr<psx::render::RenderState> renderState;
  psx::frame::FramePresenter framePresenter;
  psx::present::OwnerJournal ownerJournal;
  psx::present::OutlineText outlineText;
  SpuAudio spuAudio;
  UiOverlay overlay;
  Mods mods;
  psx::present::GuestProjectionPlan projectionPlan;  // written only by the projection latches
  bool cropsUiLayers = false;
  bool runEnded = false;
  bool underSelector = false;
  bool returnRequested = false;
  DbgServer dbgServer;
  psx::debug::BugReportSession bugReport;
  GpuPerf gpuPerf;
  psx::debug::Snapshotter snapshotter;
  psx::debug::PadFrameProbes padFrameProbes;
  SpuDevice spu;
  psx::movie::MdecCoreInstance mdec;  // the MDEC core state
  PlatformHle platformHle{core.catalogGeneration};
  Memcard memcard;
  psx::MachineParts machineParts{core,   timing, hle, sio0, dmaCallbacks, platformHle, memcard, fieldDigest,
                                 pad.word, *this};
  psx::game::GameRuntime& runtime;
  std::string_view productName;
  const psx::host::TitleIdentity* identity = nullptr;
  std::string executablePath;
  std::unique_ptr<psx::game::TitleSessionState> sessionState;
  std::unique_ptr<psx::game::FrameDriver> frameDriver;
  bool productPrepared = false;

 private:
  struct Owned {
    std::unique_ptr<psx::render::RenderDevice> device;
    std::unique_ptr<psx::input::HostInput> input;
  };
  Game(psx::game::GameRuntime& gameRuntime, const psx::config::Config& launch, Owned owned);
};

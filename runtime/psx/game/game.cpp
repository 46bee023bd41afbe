#include "runtime/psx/game/game.h"

#include <cstdlib>

#include "brisel/log.h"
#include "runtime/psx/audio/spu_ports.h"
#include "runtime/psx/cd/cd_ports.h"
#include "runtime/psx/machine/core/dma.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/sio/sio_ports.h"
#include "runtime/psx/movie/mdec_ports.h"
#include "runtime/psx/machine/platform/io_peripherals.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/game/debug_menu.h"
#include "runtime/psx/game/menu/menu_document.h"

Game::Game(psx::game::GameRuntime& gameRuntime, psx::render::RenderDevice& renderDevice,
           psx::input::HostInput& hostInput, const psx::config::Config& launch)
    : config(launch),
      device(renderDevice),
      core(gameRuntime),
      input(hostInput),
      displayPresenter(core),
      renderState(std::make_unique<psx::render::RenderState>(*this, core, device)),
      runtime(gameRuntime) {
  wireRuntimeMembers();
}

Game::Game(psx::game::GameRuntime& gameRuntime, const psx::config::Config& launch)
    : Game(gameRuntime, launch,
           Owned{std::make_unique<psx::render::RenderDevice>(), std::make_unique<psx::input::HostInput>()}) {}

Game::Game(psx::game::GameRuntime& gameRuntime, const psx::config::Config& launch, Owned owned)
    : config(launch),
      ownedDevice(std::move(owned.device)),
      device(*ownedDevice),
      ownedInput(std::move(owned.input)),
      core(gameRuntime),
      input(*ownedInput),
      displayPresenter(core),
      renderState(std::make_unique<psx::render::RenderState>(*this, core, device)),
      runtime(gameRuntime) {
  wireRuntimeMembers();
}

void Game::wireRuntimeMembers() {
  core.game = this;
  cdMachine = {&cd, &cdc, &disc, &xa, &timing, &hle, &platformHle, &runtime};
  core.cdMachine = &cdMachine;
  core.catalogGeneration += 1;
  core.parts = &machineParts;
  timing.parts = &machineParts;
  // The overlay's menu is built here, above the toolkit.
  UiOverlay::menuFactory = &psx::ui::makeMenuDocument;
  input.attachOverlay(&overlay);
  renderState->overlay = &overlay;
  hle.parts = &machineParts;
  cd.game = this;
  memcard.parts = &machineParts;
  pad.session = this;
  fmv.game = this;
  pad.hostInput = &input;
  sio0.wire({&psx::frame::Timing::readEmulatedCpuTicks, &timing,
             [](void* machine) { static_cast<Core*>(machine)->raiseInterrupt(IrqBit::sio0); }, &core, &pad.word});
  spuAudio.session = this;
  overlay.game = this;

  mods.titleSettings = runtime.titleIntSettings();
  mods.init(runtime.interpolates());

  // The I/O map in first-match order: each device adds its own registers and DMA channels. (GPUSTAT
  // and GPUREAD come before the CD-ROM rows for reads, GP1 and GP0 after them for writes; the
  // windows do not overlap, so one order serves both.)
  core.ioMap.clear();
  psx::platform::registerPorts(core.ioMap);  // interrupt controller, root counters
  psx::input::registerPorts(core.ioMap);     // SIO0 pad port
  psx::gpu::registerPorts(core.ioMap);       // GPUSTAT/GP1, GPUREAD/GP0; DMA 2
  psx::cd::registerPorts(core.ioMap);        // CD-ROM registers; DMA 3
  psx::movie::registerPorts(core.ioMap);     // MDEC0/MDEC1; DMA 0 and 1
  psx::audio::registerPorts(core.ioMap);     // SPU status, transfer address and registers; DMA 4
  psx::dma::registerPorts(core.ioMap);       // DMA channel registers, DPCR, DICR; DMA 6

  core.renderPath = psx::config::render_path(psx::present::RenderPath::record);
  mods.depthAvailable = core.renderPath == psx::present::RenderPath::record;
  mods.aspectAvailable = mods.depthAvailable && runtime.guestWidescreenProjection() != nullptr;
  brisel::info("render", "render path: {}", core.renderPath == psx::present::RenderPath::device ? "device" : "record");

  cdc.reset();
  timing.bindCdcClock(&cdc);
  xa.reset();

  // LoadExec reads the named file from this opened disc; the machine only calls the reader it is given.
  hle.discReader = [this](const char* path, std::vector<std::uint8_t>& bytes) {
    return psx::cd::readDiscFile(disc, path, bytes);
  };

  // The BIOS C library's random-number seed starts at 1.
  core.mem_w32(0x80009010, 1, psx::cpu::ExecutableWriteSource::mapped_store);

  cdc.attach(&disc, &xa);
  xa.attach(&disc, &cdc);

  sessionState = runtime.createSession(*this);
  frameDriver = runtime.createFrameDriver(*this);
}

Game::~Game() {
  input.detachOverlay(&overlay);
  releaseHardwareBindings();
  disc.readReport("disc hunk cache at shutdown");
  memcard.syscallLog.report("at shutdown");
  frameDriver.reset();
  sessionState.reset();
}

void Game::disablePresentation() { device.presentation = false; }

psx::present::PixelSize Game::sinkSize() const { return device.sinkSize(); }

void Game::refuseDrawList(std::string_view where, std::string_view reason) {
  device.latchFault(psx::render::FaultCause::drawListCycle, where, reason);
}

std::string Game::titleCardPath() const {
  const psx::game::HostIdentity identity = hostIdentity();
  return identity.cardPath != nullptr ? identity.cardPath : "";
}

void Game::releaseHardwareBindings() {
  core.gte.release();
  spu.release();
  if (psx::movie::MdecCoreInstance::bound_ == &mdec) {
    MDEC_BindState(nullptr);
    mdec.release();
  }
  xa.releaseSamplePull();
}


bool Game::soundWindowShown() const { return device.shown(); }

bool Game::padWindowShown() const { return device.shown(); }

void Game::deliverPad(const psx::input::PadDelivery& delivery) {
  if (hle.biosPadShouldService()) runtime.deliverPad(core, delivery);
}

std::uint64_t Game::screenKey(Core& machine) const { return runtime.debugMenu().screenKey(machine); }

std::string Game::screenName(Core& machine, std::uint64_t key) const {
  return runtime.debugMenu().screenName(machine, key);
}

std::optional<psx::present::SourceImage> Game::sourceImage(Core& machine, std::string_view name, bool boot) const {
  return runtime.debugMenu().sourceImage(machine, name, boot);
}

// The SPU's per-field debug line reads the Game's XA stream.
psx::audio::XaCounters Game::xaCounters() const {
  return {static_cast<std::int32_t>(xa.writeIndex), xa.readPosition, xa.pulls, xa.sectorsDecoded};
}

void Game::tapSound(const std::int16_t* frames, std::uint32_t count) {
  if (psx::game::TitleAudio* tap = runtime.audio(core)) tap->tap(frames, count);
}

// The native CD library is told the Game's CD side here, where the Game is known.
void psx::cd::StockLibcd::bind(Game& game) const { install(game.cdMachine); }

#include "runtime/psx/game/game.h"

#include <cstdlib>

#include "brisel/log.h"

Game::Game(psx::game::GameRuntime& gameRuntime, psx::render::RenderDevice& renderDevice,
           psx::input::HostInput& hostInput, const psx::config::Config& launch)
    : config(launch),
      device(renderDevice),
      core(gameRuntime),
      input(hostInput),
      displayPresenter(core),
      renderState(std::make_unique<psx::render::RenderState>(*this, device)),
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
      renderState(std::make_unique<psx::render::RenderState>(*this, device)),
      runtime(gameRuntime) {
  wireRuntimeMembers();
}

void Game::wireRuntimeMembers() {
  core.game = this;
  core.catalogGeneration += 1;
  timing.game = this;
  timing.bindCdcClock(&cdc);
  input.attachOverlay(&overlay);
  hle.game = this;
  memcard.game = this;
  pad.game = this;
  spuAudio.game = this;
  overlay.game = this;

  core.renderPath = psx::config::render_path(psx::present::RenderPath::record);
  brisel::info("render", "render path: {}", core.renderPath == psx::present::RenderPath::device ? "device" : "record");

  hle.discReader = psx::hle::discFileReader(disc);

  // The BIOS C library's random-number seed starts at 1.
  core.mem_w32(0x80009010, 1, psx::cpu::ExecutableWriteSource::mapped_store);

  sessionState = runtime.createSession(*this);
  frameDriver = runtime.createFrameDriver(*this);
}

Game::~Game() {
  input.detachOverlay();
  releaseHardwareBindings();
  disc.readReport("disc hunk cache at shutdown");
  memcard.syscallLog.report("at shutdown");
  frameDriver.reset();
  sessionState.reset();
}

void Game::releaseHardwareBindings() {
  core.gte.release();
  if (SpuDevice::bound == &spu) SpuDevice::bound = nullptr;
  if (MdecDevice::bound == &mdec) MdecDevice::bound = nullptr;
}


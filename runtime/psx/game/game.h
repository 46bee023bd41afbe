#pragma once
// The aggregate of one emulated machine and the devices that serve it. This holds the members the
// machine and the frame loop reach through the Game pointer; the rest of the aggregate arrives
// with the host.

#include <cstdlib>
#include <memory>

#include "brisel/log.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/stock_libcd.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/debug/field_digest.h"
#include "runtime/psx/debug/gpu_perf.h"
#include "runtime/psx/frame/frame_pacer.h"
#include "runtime/psx/frame/frame_presenter.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/game/mods.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/input/sio0.h"
#include "runtime/psx/movie/mdec_device.h"
#include "runtime/psx/platform/dma_callbacks.h"
#include "runtime/psx/present/display_presenter.h"
#include "runtime/psx/present/owner_journal.h"

class Game {
 public:
  explicit Game(psx::game::GameRuntime& gameRuntime, const psx::config::Config& launch = {})
      : config(launch), core(gameRuntime) {
    wireRuntimeMembers();
  }
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;
  ~Game() { frameDriver.reset(); }

  // After every member exists: the Core learns its Game, and the catalog generation moves on.
  void wireRuntimeMembers() {
    core.game = this;
    core.renderPath = psx::config::render_path(psx::present::RenderPath::record);
    core.catalogGeneration += 1;
    timing.game = this;
    timing.bindCdcClock(&cdc);
    frameDriver = core.runtime.createFrameDriver(*this);
  }

  // The installed frame driver; a title that installed none ends the process.
  psx::game::FrameDriver& requireFrameDriver() {
    if (!frameDriver) {
      brisel::error("frame-loop", "the title runtime installed no FrameDriver");
      std::abort();
    }
    return *frameDriver;
  }

  psx::config::Config config;
  Core core;
  psx::frame::Timing timing;
  psx::frame::FramePacer framePacer;
  psx::diag::FieldDigest fieldDigest;
  psx::cd::CdController cdc;
  Hle hle;
  Sio0 sio0;
  DmaCallbackRegistry dmaCallbacks;
  psx::present::DisplayPresenter displayPresenter{core};
  psx::frame::FramePresenter framePresenter;
  psx::present::OwnerJournal ownerJournal;
  Mods mods;
  GpuPerf gpuPerf;
  SpuDevice spu;
  MdecDevice mdec;
  PlatformHle platformHle{core.catalogGeneration};
  psx::cd::StockLibcd* stockLibcd = nullptr;
  std::unique_ptr<psx::game::FrameDriver> frameDriver;
  bool productPrepared = false;
};

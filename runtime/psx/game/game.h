#pragma once
// The aggregate of one emulated machine and the devices that serve it. This holds the members the
// machine reaches through its Game pointer; the rest of the aggregate arrives with the host.

#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/stock_libcd.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/frame/timing.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/hle/hle.h"
#include "runtime/psx/hle/platform_hle.h"
#include "runtime/psx/input/sio0.h"
#include "runtime/psx/movie/mdec_device.h"
#include "runtime/psx/platform/dma_callbacks.h"
#include "runtime/psx/platform/memcard.h"

class Game {
 public:
  explicit Game(psx::game::GameRuntime& gameRuntime) : core(gameRuntime) { wireRuntimeMembers(); }
  // The card call report is the last word on what the guest was refused.
  ~Game() { memcard.syscallLog.report("at shutdown"); }
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;

  // After every member exists: the Core learns its Game, and the catalog generation moves on.
  void wireRuntimeMembers() {
    core.game = this;
    hle.game = this;
    memcard.game = this;
    core.renderPath = psx::config::render_path(psx::present::RenderPath::record);
    core.catalogGeneration += 1;
  }

  Core core;
  Hle hle;
  Sio0 sio0;
  psx::cd::CdController cdc;
  psx::frame::Timing timing;
  DmaCallbackRegistry dmaCallbacks;
  MdecDevice mdec;
  Memcard memcard;
  PlatformHle platformHle{core.catalogGeneration};
  psx::cd::StockLibcd* stockLibcd = nullptr;
};

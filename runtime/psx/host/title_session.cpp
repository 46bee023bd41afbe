#include "runtime/psx/host/title_session.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "brisel/text.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/catalog/title_disc.h"
#include "runtime/psx/debug-surface/debug_surface.h"
#include "runtime/psx/game/frame_loop.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/render/display_loss.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/boot/run_end_report.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/state/machine_state.h"

namespace {
const brisel::Channel kBootChannel{"boot"};
const brisel::Channel kSessionChannel{"session"};
const brisel::Channel kHostChannel{"host"};
}  // namespace

namespace psx::host {

TitleSession::TitleSession(const TitleCatalog& titles, const TitleAvailability& title, Role sessionRole,
                           bool selector, SessionServices& shared)
    : catalog(titles),
      availability(title),
      role(sessionRole),
      underSelector(selector),
      services(shared),
      machine(std::make_unique<Machine>()) {}

TitleSession::~TitleSession() {
  // The run is over: what the GPU still finishes while it is torn down is no picture a player sees.
  const psx::render::RenderDevice::EndingScope ending(services.renderDevice);
  if (machine->booted && machine->game != nullptr) {
    Game& game = *machine->game;
    game.core.hostTurnClock.reset();
    if (role == Role::Window) psx::RunEndReport{game}.emit(steps);
    services.shell.forgetCore(game.core);
  }
  paneHost = {};
  machine->game.reset();
  machine.reset();
}

bool TitleSession::boot() {
  if (machine->booted) return true;
  refusal.clear();
  refusalStatus = 2;
  const TitleIdentity& identity = *availability.identity;
  psx::game::GameRuntime& runtime = catalog.runtime(availability.index);
  if (availability.missing != 0) {
    refusal = fmt::format("{} has no authenticated executable", identity.title);
    brisel::error(kBootChannel.name(), "{}", refusal);
    return false;
  }

  machine->game.reset();  // an unbooted Game of a refused boot goes before the next is made
  machine->game = std::make_unique<Game>(runtime, *services.renderDevice, *services.hostInput, *services.config);
  machine->repl = Repl{};
  Game& game = *machine->game;
  Core& machineCore = game.core;
  game.underSelector = underSelector;
  game.productName = catalog.productName();
  game.identity = &identity;
  game.executablePath = availability.executable.string();

  if (underSelector) {
    applyPresentRoute();
    game.renderState->setPaneHost(std::move(paneHost));
    paneHost = {};
    game.pad.setPlayerInputSuppressed(!playerInput);
    game.spuAudio.output.setClaimed(audible);
  }

  SavedDisc(identity).bind(game.disc);
  if (!game.disc.open()) brisel::warn("disc", "{} runs with NO MEDIA in its CD drive", identity.title);

  const psx::cpu::PsxExeLoad admitted = runtime.admitExecutable(machineCore, availability.bytes);
  if (!admitted.loaded) {
    refusal = fmt::format("{} refused its executable {}: {}", identity.title, availability.executable.string(),
                          admitted.error);
    brisel::error(kBootChannel.name(), "{}", brisel::text::printable(refusal));
    return false;
  }
  brisel::info(kBootChannel.name(), "admitted {}: entry 0x{:08X} load 0x{:08X} text 0x{:X} sp 0x{:08X}",
               availability.executable.string(), admitted.header.entry, admitted.header.textAddress,
               admitted.header.textSize, machineCore.gpr[psx::cpu::kSp]);

  psx::config::report_once();
  services.shell.bindRunningCore(machineCore);
  psx::audio::spu::init();
  game.spuAudio.init();
  game.pad.init();
  game.memcard.install();

  // a0 = 1 and a1 = 0, as the BIOS leaves them when it starts a program.
  machineCore.gpr[psx::cpu::kA0] = 1;
  machineCore.gpr[psx::cpu::kA1] = 0;
  runtime.registerOverrides(game);
  game.cropsUiLayers = runtime.cropUiLayers(machineCore) != nullptr;
  game.mods.widescreenAvailable = game.cropsUiLayers;
  services.shell.prepareProduct(game);

  psx::debug::startEndpoint(game.dbgServer);
  psx::debug::startBugReports(game.bugReport);
  psx::cpu::configureStoreObserver(machineCore);
  brisel::info(kBootChannel.name(), "live control channel {}, store observer armed",
               psx::config::debug_server_port() != 0 ? "attached" : "not requested");

  // The present series restarts here, and from the renderer's start on its first picture counts
  // the wait for that picture.
  game.gpuPerf.restartPresentSeries();
  if (role == Role::Window) {
    // A start left (a close, Escape, a signal, the display server gone) shows nothing more: the
    // first step ends the run.
    const bool left = game.device.shown() && !paneRouted && !prepareStart(game);
    if (!left) {
      game.displayPresenter.build(psx::present::PresentCompletion::watchdogOnly);
      game.displayPresenter.show();
    }
    game.displayPresenter.captureFrame();  // a capture listed for the first picture takes this one
    // The title's first record begins here, on the VRAM the program finds.
    game.renderState->recordBegins(machineCore.gpuDevice->tap.record().sequence);
  }
  runtime.startProgram(machineCore);

  if (role == Role::Window && services.configuredStatePending) {
    services.configuredStatePending = false;
    std::string error;
    if (!psx::state::applyConfiguredState(machineCore, error)) {
      // The run ends in order, with status 1.
      refusal = error;
      refusalStatus = 1;
      return false;
    }
  }

  machine->booted = true;
  brisel::info(kSessionChannel.name(), "{} ({}) booted{}", identity.title, identity.serial,
               paused ? " — paused, waiting in its picker panel" : "");
  return true;
}

bool TitleSession::prepareStart(Game& game) {
  // The start's time is the process's running time: a start stopped (Ctrl+Z) or starved of the
  // processors meanwhile takes no longer by its bound or its report for that.
  const std::int64_t began = brisel::platform::ran_ms();
  const auto msSince = [began] { return static_cast<double>(brisel::platform::ran_ms() - began); };
  psx::render::RenderState& render = *game.renderState;
  const TitleIdentity& identity = *availability.identity;
  render.beginStart(std::string(identity.title));
  // However the start ends, what the builder makes from then on comes one a picture shown.
  const struct EndWork {
    psx::render::RenderState& render;
    ~EndWork() { render.endStartWork(); }
  } endWork{render};
  std::int64_t nextReport = began + kStartReportEveryMs;
  std::string waits;
  for (;;) {
    const auto frame = std::chrono::steady_clock::now();
    // One step of the start's own work, the start picture drawn again and the player's events taken
    // in (a close, Escape) first: what the step finds is then judged below.
    const psx::render::RenderState::StartProgress progress = render.startProgress();
    const bool pictures = render.startPrepared();
    const bool sound = game.spuAudio.deviceSettled();
    // What the game's first field waits for, for the log, and for the player.
    waits.clear();
    std::string doing = "Starting";
    const auto wait = [&](const std::string& what) { waits += (waits.empty() ? "" : ", ") + what; };
    if (!pictures) {
      if (!progress.deviceUp) {
        wait("the GPU device's creation");
        doing = "Starting the graphics device";
      } else if (progress.programsDone < progress.programsWanted) {
        wait(fmt::format("the record programs ({} of {} made and drawn once)",
                         progress.programsDone, progress.programsWanted));
        doing = fmt::format("Compiling shaders ({} of {})", progress.programsDone,
                            progress.programsWanted);
      } else {
        wait(!progress.broughtUp   ? "the rest of the GPU device and the UI"
             : !progress.pathDrawn ? "a picture through the present path"
                                   : "the GPU to finish the start's work");
        doing = "Preparing the picture";
      }
    }
    if (!sound) {
      wait(game.spuAudio.deviceWait());
      if (pictures) doing = "Waiting for the sound device";
    }
    if (waits.empty()) break;
    // The bar: the device, the rest of it, each program, the present path, the GPU's finish and the
    // sound; it is full once the game's first field may come.
    const double steps = static_cast<double>(progress.programsWanted) + 5;
    const double done = (progress.deviceUp ? 1 : 0) + (progress.broughtUp ? 1 : 0) +
                        static_cast<double>(progress.programsDone) + (progress.pathDrawn ? 1 : 0) +
                        (pictures ? 1 : 0) + (sound ? 1 : 0);
    render.stepStart(doing, done / steps);
    psx::platform::Watchdog::progress();
    // Escape during the start leaves it, as closing the window does.
    const bool escape = game.hostInput().keys[SDL_SCANCODE_ESCAPE];
    if (escape && services.quitRequested != nullptr) *services.quitRequested = true;
    const bool quit = escape || (services.quitRequested != nullptr && *services.quitRequested);
    if (psx::platform::Watchdog::interruptRequested() || quit || game.device.fault.latched ||
        psx::render::displayLost()) {
      brisel::info(kSessionChannel.name(), "{}'s start was left after {:.0f} ms", identity.title,
                   msSince());
      render.leaveStart();
      return false;
    }
    if (msSince() >= kStartWithinMs) {
      brisel::warn(kSessionChannel.name(),
                   "{} starts before its start was prepared, after {} ms: it still waits for {}",
                   identity.title, kStartWithinMs, waits);
      return true;
    }
    if (brisel::platform::ran_ms() >= nextReport) {
      brisel::info(kSessionChannel.name(), "{}'s start has waited {:.0f} ms for {}", identity.title,
                   msSince(), waits);
      nextReport += kStartReportEveryMs;
    }
    std::this_thread::sleep_until(frame + std::chrono::milliseconds(kStartFrameMs));
  }
  render.keepStartMoving();
  brisel::info(kSessionChannel.name(), "{}'s start was prepared in {:.0f} ms", identity.title,
               msSince());
  return true;
}

void TitleSession::step() {
  if (!machine->booted || paused || endReason != EndReason::None) return;
  Game& game = *machine->game;
  if (endRequested(game)) return;
  if (role == Role::Window && game.config.repl &&
      !machine->repl.beforeStep(game.core, static_cast<std::int64_t>(steps), &Repl::readStdinLine)) {
    endReason = EndReason::QuitRequested;
    return;
  }
  psx::game::FieldTurn::beginField(game.core);
  steps += 1;

  const double plannedBefore = game.gpuPerf.fieldsAdvanced;
  // Until the game's first picture is on the window, the start picture moves in its place.
  const bool shownWindow = role == Role::Window && game.device.shown();
  if (shownWindow && !game.gpuPerf.gamePictureShown()) game.renderState->keepStartMoving();
  const bool pastBootPrefix = game.requireFrameDriver().pastBootPrefix();
  const uint64_t picturesBefore = game.displayPresenter.pictures;

  services.shell.step(game.core, static_cast<uint32_t>(steps));

  if (!ownPictureShown && pastBootPrefix && game.core.gpuDevice->displayArea().enabled &&
      game.displayPresenter.pictures != picturesBefore) {
    ownPictureShown = true;
  }
  if (role == Role::Window) services.budget->used += 1;
  psx::game::FieldTurn::endField(game.core, static_cast<uint32_t>(steps));
  const double planned = game.gpuPerf.fieldsAdvanced - plannedBefore;
  lastStepFields = planned > 0 ? static_cast<uint64_t>(planned) : 0;
  // A field at whose end the game's first picture has not gone to the window is one the player
  // did not see.
  if (shownWindow && !game.gpuPerf.gamePictureShown() && planned > 0)
    game.gpuPerf.unseenFields += planned;
  endRequested(game);
}

bool TitleSession::endRequested(Game& game) {
  const TitleIdentity& identity = *availability.identity;
  // Before a fault or a quit: either may only be what the loss of the display server brought.
  if (psx::render::displayLost()) {
    endReason = EndReason::DisplayLost;
    return true;
  }
  if (game.device.fault.latched) {
    endReason = EndReason::DrawFault;
    return true;
  }
  if (game.returnRequested) {
    endReason = EndReason::ReturnToSelector;
    return true;
  }
  if (game.runEnded) {
    endReason = EndReason::RunEnded;
    brisel::info(kSessionChannel.name(), "{} ended its run after {} step(s)", identity.title, steps);
    return true;
  }
  // SIGINT or SIGTERM: the run ends here like a quit, with its report; the host exits with 130.
  if (psx::platform::Watchdog::interruptRequested()) {
    endReason = EndReason::QuitRequested;
    interrupted = true;
    brisel::info(kSessionChannel.name(), "interrupted: ending at the field turn");
    return true;
  }
  if (role == Role::Panel) return false;
  const bool playerQuit = services.quitRequested != nullptr && *services.quitRequested;
  if (services.quitRequested != nullptr) *services.quitRequested = false;
  if (playerQuit | game.dbgServer.quitRequested.exchange(false)) {
    endReason = EndReason::QuitRequested;
    brisel::info(kSessionChannel.name(), "{} was asked to quit after {} step(s)", identity.title, steps);
    return true;
  }
  const RunBudget& budget = *services.budget;
  if (budget.limit - 1 < budget.used) {
    endReason = EndReason::BudgetReached;
    brisel::info(kSessionChannel.name(), "{} reached its run budget of {} step(s)", identity.title, budget.limit);
    return true;
  }
  const psx::input::PadRecordReplay& pad = game.pad.recorder;
  if (budget.endsWithReplay && pad.configured && !pad.resume && !pad.replayDriving()) {
    endReason = EndReason::BudgetReached;
    if (pad.replayRefusal.empty())
      brisel::info(kSessionChannel.name(), "{} ran to the end of its pad replay after {} step(s)", identity.title, steps);
    return true;
  }
  return false;
}

std::string TitleSession::replayRefusal() const {
  return machine->game != nullptr ? machine->game->pad.recorder.replayRefusal : std::string();
}

void TitleSession::claimDebugEndpoint() {
  if (machine->game == nullptr) return;
  if (!psx::debug::claimEndpoint(machine->game->dbgServer)) {
    brisel::warn(kHostChannel.name(), "another session still holds the debug endpoint; {} cannot claim it",
                 availability.identity->title);
  }
}

bool TitleSession::returnRequested() const {
  return machine->booted && machine->game != nullptr && machine->game->returnRequested;
}

Core& TitleSession::core() {
  if (machine->game == nullptr) {
    brisel::error(kSessionChannel.name(), "{} asked for its Core before boot() — a session has no machine until it has booted",
                  availability.identity->slug);
    std::abort();
  }
  return machine->game->core;
}

PresentedPicture TitleSession::presentedPicture() const {
  PresentedPicture picture;
  if (machine->game == nullptr) return picture;
  psx::render::RenderState& state = *machine->game->renderState;
  picture.texture = state.presentTexture();
  if (picture.texture == nullptr) return picture;
  picture.size = state.presentSize;
  picture.x = state.viewport[0];
  picture.y = state.viewport[1];
  picture.width = state.viewport[2];
  picture.height = state.viewport[3];
  return picture;
}

void TitleSession::presentToPane(psx::present::PixelSize size) {
  paneRouted = true;
  paneSize = size;
  if (machine->game != nullptr) machine->game->renderState->presentToPane(size);
}

void TitleSession::presentToWindow() {
  paneRouted = false;
  paneSize = {};
  if (machine->game != nullptr) machine->game->renderState->presentToWindow();
}

void TitleSession::applyPresentRoute() {
  if (machine->game == nullptr) return;
  if (paneRouted) {
    machine->game->renderState->presentToPane(paneSize);
  } else {
    machine->game->renderState->presentToWindow();
  }
}

void TitleSession::setPaneHost(psx::present::PaneHost host) {
  if (machine->game != nullptr) {
    machine->game->renderState->setPaneHost(std::move(host));
  } else {
    paneHost = std::move(host);
  }
}

void TitleSession::setPlayerInput(bool on) {
  playerInput = on;
  if (machine->booted) machine->game->pad.setPlayerInputSuppressed(!on);
}

void TitleSession::setAudible(bool on) {
  audible = on;
  if (machine->booted) machine->game->spuAudio.output.setClaimed(on);
}

}  // namespace psx::host

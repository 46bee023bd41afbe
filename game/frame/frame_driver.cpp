#include "game/frame/frame_driver.h"

#include <bit>
#include <cstdlib>

#include "brisel/log.h"
#include "game/boot/boot_prefix.h"
#include "game/execution/guest_calls.h"
#include "game/runtime/session.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/game/frame_loop.h"
#include "runtime/psx/game/game.h"

namespace jostleton {
namespace {

using psx::cpu::accountGuestInstructions;
using psx::cpu::kRa;

constexpr const char* kFrameChannel = "jostleton-frame";
constexpr std::uint32_t kEnterReturn = 0x80027120;
constexpr std::uint32_t kUpdateReturn = 0x80027144;
constexpr std::uint32_t kPresentReturn = 0x80027154;
constexpr std::uint32_t kRootScene = 0x8004E0DC;
constexpr std::uint32_t kSceneTransition = 0x8009F658;
constexpr std::uint32_t kVblankCounter = 0x8006D8DC;

[[noreturn]] void brokenContract(std::string_view line) {
  brisel::error(kFrameChannel, "{}", line);
  std::abort();
}

void servicePending(Core& core) {
  if (core.pendingWork != 0) psx::cpu::servicePendingWork(core);
}

}  // namespace

void FrameDriver::stepFrame(Core& core, std::uint32_t frame) {
  Session& state = session(core);
  state.devArena.applyArmed(core, frame);
  state.devPause.applyArmed(core, frame);
  game.gpuPerf.frameBegin();
  game.timing.frameTick();
  psx::game::LogicFrame::begin(game, frame);
  delivered = 0;
  game.gpuPerf.markPre();
  game.gpuPerf.phaseBegin(GpuPerf::Phase::gameLogic);

  // A zero word is refused also before the first entry, when it equals the (empty) current state:
  // the loop would otherwise read state 0's routines from low memory.
  std::uint32_t word = core.mem_r32(kProcessStateWord);
  if (word == 0) brokenContract("retail process runner has no current state");
  bool entered = false;
  while (word != currentState) {
    if (word == 0) brokenContract("retail process runner has no current state");
    servicePending(core);
    enterProcessState(core, word);
    entered = true;
    word = core.mem_r32(kProcessStateWord);
    if (word != currentState) accountGuestInstructions(core, 4);
  }
  if (entered) {
    core.gpr[17] = 0x80060000;
    accountGuestInstructions(core, 1);
  }
  servicePending(core);

  const std::uint32_t update = core.mem_r32(currentState + 4);
  const std::uint32_t present = core.mem_r32(currentState + 8);
  if (update == 0 || present == 0) {
    brokenContract(fmt::format("process state 0x{:08X} has an incomplete update/present pair", currentState));
  }
  updateRoutine = update;
  presentRoutine = present;
  core.gpr[kRa] = kUpdateReturn;
  accountGuestInstructions(core, 4);
  runtime::runGuestCallToReturn(core, update, kUpdateReturn, "Jostleton process update");
  finishUpdateSlice(core);
  reportProgress(core, frame);
  game.gpuPerf.phaseEnd(GpuPerf::Phase::gameLogic);
  game.gpuPerf.phaseBegin(GpuPerf::Phase::present);
  if (delivered != 0) {
    state.frameCut.noteFrameEnded(core);
    game.framePresenter.commit(&core, delivered);
  } else {
    game.framePresenter.commitUnpresented();
  }
  game.gpuPerf.phaseEnd(GpuPerf::Phase::present);
  game.gpuPerf.frameEnd();
}

void FrameDriver::finishUpdateSlice(Core& core) {
  session(core).drawReplay.beforePresent(core, presentRoutine);
  core.gpr[kRa] = kPresentReturn;
  accountGuestInstructions(core, 4);
  runtime::runGuestCallToReturn(core, presentRoutine, kPresentReturn, "Jostleton guest call");
  accountGuestInstructions(core, 4);
}

void FrameDriver::enterProcessState(Core& core, std::uint32_t state) {
  currentState = state;
  core.gpr[psx::cpu::kS0] = state;
  core.mem_w32(kProcessStateWord, state, psx::cpu::ExecutableWriteSource::mapped_store);
  const std::uint32_t enter = core.mem_r32(state);
  if (enter == 0) brokenContract(fmt::format("process state 0x{:08X} has no enter function", state));
  core.gpr[kRa] = kEnterReturn;
  accountGuestInstructions(core, 4);
  runtime::runGuestCallToReturn(core, enter, kEnterReturn, "Jostleton guest call");
  accountGuestInstructions(core, 4);
  ++entries;
  dwell = 0;
  brisel::info(kFrameChannel, "process state -> 0x{:08X} (entry #{}, enter=0x{:08X} update=0x{:08X} present=0x{:08X})", state,
               entries, enter, core.mem_r32(state + 4), core.mem_r32(state + 8));
}

void FrameDriver::deliverDisplayFields(Core& core, std::uint32_t requested) {
  (void)core;
  if (requested < 1 || requested > 4) {
    brokenContract(fmt::format("retail display requested {} fields; expected a bounded positive cadence", requested));
  }
  const std::uint32_t fields = game.timing.vsyncFields(requested);
  if (delivered != 0) brokenContract("retail process iteration invoked DisplayFrame more than once");
  delivered = fields;
  for (std::uint32_t i = 0; i < fields; ++i) game.spuAudio.frame();
}

void FrameDriver::reportProgress(Core& core, std::uint32_t frame) {
  const std::uint32_t root = core.mem_r32(kRootScene);
  if (root != lastRootScene) {
    lastRootScene = root;
    ++rootSceneChanges;
    if (root != 0) {
      brisel::info(kFrameChannel,
                   "f{}: root app scene -> 0x{:08X} (change #{}, enter=0x{:08X} update=0x{:08X} present=0x{:08X}) — "
                   "the shell's own scene; the mode machine is 0x{:08X}",
                   frame, root, rootSceneChanges, core.mem_r32(root), core.mem_r32(root + 4), core.mem_r32(root + 8),
                   kSceneTransition);
    } else {
      brisel::info(kFrameChannel, "f{}: root app scene cleared to 0 — the shell has no scene to dispatch", frame);
    }
  }
  const std::uint32_t scene = core.mem_r32(kSceneTransition);
  if (scene != lastScene) {
    lastScene = scene;
    ++sceneChanges;
    if (scene != 0) {
      brisel::info(kFrameChannel,
                   "f{}: scene -> 0x{:08X} (change #{}, enter=0x{:08X} update=0x{:08X} present=0x{:08X}; "
                   "previous=0x{:08X} target=0x{:08X} flags=0x{:X} clock age {})",
                   frame, scene, sceneChanges, core.mem_r32(scene), core.mem_r32(scene + 4), core.mem_r32(scene + 8),
                   core.mem_r32(0x8009F660), core.mem_r32(0x8009F65C), core.mem_r32(0x8009F664),
                   core.mem_r32(0x8009F64C));
    } else {
      brisel::info(kFrameChannel, "f{}: scene machine has NO current scene", frame);
    }
  }
  dwell += 1;
  if (currentState == 0) {
    brisel::info(kFrameChannel, "f{}: no process state is active — nothing was updated or presented", frame);
  } else if (updateRoutine == 0) {
    brisel::info(kFrameChannel, "f{}: state 0x{:08X} is active but its update/present pair did NOT run this frame", frame,
                 currentState);
  } else if (std::has_single_bit(dwell)) {
    brisel::info(kFrameChannel,
                 "f{}: dwelling in state 0x{:08X} for {} frame(s) (update=0x{:08X} present=0x{:08X}, {} field(s) "
                 "delivered, vblank counter 0x{:08X}, app mode 0x{:08X} / scene 0x{:08X} unchanged for the whole dwell)",
                 frame, currentState, dwell, updateRoutine, presentRoutine, delivered, core.mem_r32(kVblankCounter),
                 lastRootScene, lastScene);
  }
}

}  // namespace jostleton

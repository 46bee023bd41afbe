/*
 * Connects the title to the generic PSX runtime: it admits the executable, runs the boot, installs
 * the overrides and creates the objects of a run. What changes during a run is kept in the
 * Session, which most of the small accessors look up from the Core on each call. The Session
 * therefore has to be in place in the Game before an executable is admitted or a frame is asked
 * about.
 */
#include "game/runtime/runtime.h"

#include <cstdlib>
#include <stdexcept>

#include "brisel/content.h"
#include "brisel/log.h"
#include "game/boot/boot_prefix.h"
#include "game/boot/module_images.h"
#include "game/execution/image_identity_state.h"
#include "game/execution/guest_calls.h"
#include "game/frame/frame_driver.h"
#include "game/render/ordering_tables.h"
#include "game/runtime/override_table.h"
#include "game/runtime/session.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/game/crt0_boot.h"
#include "runtime/psx/game/game.h"

namespace jostleton {
namespace {

// The game keeps its two packet pools' bounds in these words.
constexpr psx::gpu::GuestPacketPoolWindows kPacketPool{psx::gpu::GuestPacketPoolWindows::throughWords, 0, 0, 0,
                                                       0x8005F790, 0x8006379C, 0x8005F794, 0x800637A0};

}  // namespace

psx::cpu::PsxExeLoad Runtime::admitExecutable(Core& core, std::span<const std::uint8_t> bytes) {
  // Checked before anything is loaded, so that a Core run by another title is refused with an
  // error and its memory is left alone.
  if (&core.runtime != this) {
    psx::cpu::PsxExeLoad refused;
    refused.error = "Jostleton executable admission requires this title's Core";
    return refused;
  }
  Session& state = session(core);
  psx::cpu::PsxExeLoad load = psx::cpu::loadPsxExeImage(core, bytes, "jostleton-usa-resident");
  if (!load.loaded) return load;
  // Images recorded over the loaded text range are retired before the new code is bound, so none
  // of them still claims addresses that now hold this executable.
  state.execution.retireImagesOverlapping({load.header.textRamOffset, load.header.textEnd});
  // The loader publishes an image of its own; it is swapped for one that covers just
  // kResidentCode, and its absence here means the catalog is inconsistent.
  if (!core.imageCatalog().deactivate(load.image)) {
    throw std::logic_error("Jostleton resident loader lost its freshly published image");
  }
  // The digest is taken over the whole executable file, although the image covers only the code
  // range.
  const psx::cpu::ImageIdentity code =
      core.imageCatalog().activate("jostleton-usa-resident-code", kResidentCode, digestPrefix(brisel::content::sha256(bytes)));
  // The caller must get the replacement's identity, since the loader's image is no longer active.
  load.image = code;
  state.execution.bindAuthenticatedImage(runtime::GuestImage::resident, code, kResidentCode);
  return load;
}

void Runtime::startProgram(Core& core) {
  psx::game::Crt0Boot(title.identity.entry).run(core);
  brisel::info("boot", "executing finite Jostleton boot prefix; native FrameDriver owns repetition");
  runBootPrefix(core);
}

void Runtime::registerOverrides(Game& game) {
  libcd.bind(game);
  vsync.bind(game.platformHle);
  registerOverrideTable(game.core);
  render::nameOrderingTables(game.core);
}

std::unique_ptr<psx::game::TitleSessionState> Runtime::createSession(Game& game) {
  return std::make_unique<Session>(game.core);
}

std::unique_ptr<psx::game::FrameDriver> Runtime::createFrameDriver(Game& game) {
  return std::make_unique<FrameDriver>(game);
}

psx::gpu::PacketPoolExtent Runtime::packetPool(Core& core) const {
  // The extent is worked out from the Core on every call and not cached.
  psx::gpu::PacketPoolExtent extent = kPacketPool.extent(core);
  extent.declared = true;
  return extent;
}

psx::present::ReplayFrame* Runtime::replayFrame(Core& core) { return &session(core).drawReplay.frame; }

bool Runtime::sealedFrameIsCut(Core& core) const { return session(core).frameCut.cut; }

std::uint64_t Runtime::inputPhase(Core& core) const { return recordingPhase.of(core); }

psx::state::NativeStatePort* Runtime::nativeState(Core& core) { return session(core).execution.statePort(); }

void Runtime::reportRun(Core& core) const { runtime::reportGuestCallTurnCap(core); }

}  // namespace jostleton

namespace jostleton {

const TitleData& titleData(Core& core) {
  const auto* runtime = dynamic_cast<const Runtime*>(&core.runtime);
  if (runtime == nullptr) {
    brisel::error("jostleton-runtime", "the Core does not run this title");
    std::abort();
  }
  return runtime->data();
}

}  // namespace jostleton

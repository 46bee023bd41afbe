/*
 * Turns a running game into one block of save-state bytes and back, and wraps that in file and
 * startup entry points. The file functions build a short-lived MachineState on the core's game;
 * capture fills a StateImage, and restore parses bytes with StateFile into a StagedMachine.
 * Restore has a point of no return: before applySections runs, a refusal simply returns, and after
 * it a refusal must go through putBack with a fresh capture. The title's port takes part in each
 * phase beside the section table, and may be null. Messages travel up through the `error` strings.
 */
#include "runtime/psx/state/machine_state.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/platform/fs.h"
#include "runtime/psx/frame/replay_frame.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/state/field_io.h"
#include "runtime/psx/state/native_state_port.h"
#include "runtime/psx/state/section_table.h"
#include "runtime/psx/state/staged_machine.h"
#include "runtime/psx/state/state_file.h"

namespace psx::state {
namespace {

constexpr std::string_view kStateChannel = "state";

constexpr std::uint8_t kTitleEnvelope = 1;
// One envelope byte plus a four-byte version, as capture writes them; the port's own data starts
// at offset 5.
constexpr std::size_t kTitleHeaderBytes = 5;
constexpr std::uint32_t kInvalidationRanges = 2;

// Little-endian: 2C 01 00 00 gives 0x12C, or 300. Each byte is widened to 32 unsigned bits before
// its shift, since a plain byte would promote to signed int and 0x80 or more shifted by 24 would
// not fit. The caller must make sure that four bytes exist at `at`.
std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

// Decodes every machine section of the file, in the order they are applied; false with the first
// refusal's sentence.
bool decodeSections(Game& game, const StateFile& file, StagedMachine& staged, std::string& error) {
  // The test reads the index before the decrement, so the unsigned counter runs from 14 ("cd")
  // down to 0 ("cpu") and stops without wrapping.
  for (std::size_t i = kSectionCount; i-- > 0;) {
    const SectionRow& row = kSections[i];
    // The lookup is dereferenced unchecked: restore has already required every table name, and a
    // guard holds them all because capture wrote them.
    BlobReader in(*file.section(row.name));
    if (!row.read(game, in, staged, error)) return false;
  }
  return true;
}

// Stops at the first refusal, which leaves the sections already applied in the machine. A caller
// that gets false, or an exception, must therefore follow with putBack. `staged` must have come
// through a complete decodeSections.
bool applySections(Game& game, StagedMachine& staged, std::string& error) {
  for (std::size_t i = kSectionCount; i-- > 0;) {
    if (!kSections[i].apply(game, staged, error)) return false;
  }
  return true;
}

// Puts back the machine the guard holds, and the title's state as well when `port` is given (its
// restore had begun). A machine that cannot be put back is a broken contract: the process ends.
void putBack(Game& game, std::vector<std::uint8_t> guard, NativeStatePort* port) {
  StateFile::OpenError openError;
  std::string error;
  try {
    // The guard takes the same route as a file from disk, including the digest check, because
    // capture sealed it.
    std::optional<StateFile> before = StateFile::open(std::move(guard), openError);
    if (!before) {
      error = openError.text;
    } else {
      // Declared after `before`, so the staged spans are gone before the bytes they point into.
      auto previous = std::make_unique<StagedMachine>();
      if (decodeSections(game, *before, *previous, error) && applySections(game, *previous, error)) {
        // Without a port the title's live state was never touched: load only stages, and restored
        // had not been called.
        if (port == nullptr) return;
        // The payload must exist here: capture adds a title section whenever the game has a port,
        // and a port is passed only in that case.
        BlobReader in(before->titlePayload()->subspan(kTitleHeaderBytes));
        if (port->load(in, error)) {
          port->restored(game.core);
          return;
        }
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Each success returned above, so both a refusal and an exception end up here.
  brisel::error(kStateChannel, "the machine could not be put back after a refused load: {}", error);
  std::abort();
}

}  // namespace

NativeStatePort* MachineState::titlePort(Game& game) { return game.runtime.nativeState(game.core); }

// Returns nothing at the first section that fails, with the reason in `error`; the partly built
// image is dropped. It reads the live machine and serves both for saving and as restore's guard,
// so a change here affects the way back from a failed load too.
std::optional<std::vector<std::uint8_t>> MachineState::capture(std::string& error) {
  error.clear();
  StateImage image;
  for (const SectionRow& row : kSections) {
    BlobWriter out;
    if (!row.save(game, out, error)) return std::nullopt;
    if (!image.add(row.name, out.bytes)) {
      error = "section '" + std::string(row.name) + "' could not be appended";
      return std::nullopt;
    }
  }
  if (NativeStatePort* port = titlePort(game)) {
    BlobWriter out;
    out.u8(kTitleEnvelope);
    out.u32(port->version());
    // Kept apart from `error` so that the port's own sentence can follow a prefix.
    std::string portError;
    if (!port->save(out, portError)) {
      error = "the title's native state refused to save: " + portError;
      return std::nullopt;
    }
    if (!image.add(section::kTitle, out.bytes)) {
      error = "the title section could not be appended";
      return std::nullopt;
    }
  }
  image.seal();
  return image.take();
}

// Works in phases: open the bytes, compare them with this title, decode everything, capture the
// guard, apply, then refresh what depends on the new state. A new check belongs before the guard,
// where returning needs no undo.
std::optional<StateOutcome> MachineState::restore(std::span<const std::uint8_t> bytes, std::string& error) {
  error.clear();
  StateFile::OpenError openError;
  // The bytes are copied into the file object, so the staged spans refer to that copy and not to
  // the caller's buffer.
  std::optional<StateFile> file = StateFile::open({bytes.begin(), bytes.end()}, openError);
  if (!file) {
    error = openError.text;
    return std::nullopt;
  }
  StateOutcome outcome;
  outcome.sections = file->names();
  outcome.bytes = file->size();
  outcome.checked = file->sealed();
  NativeStatePort* port = titlePort(game);
  const std::optional<std::span<const std::uint8_t>> title = file->titlePayload();
  // This check and the next make the title section present exactly when the port is, which is why
  // the code below may use `port` after testing only `title`.
  if (port != nullptr && !title) {
    error = std::string("this title owns native state (section '") + port->sectionName() + "' version " +
            std::to_string(port->version()) +
            ") and this file carries no title section; loading it would desync on the first field";
    return std::nullopt;
  }
  if (port == nullptr && title) {
    error = "this file carries a title state section and this title declares none (GameRuntime::nativeState(Core &) "
            "returns null); loading it would resume a guest whose native owners are at their power-on values";
    return std::nullopt;
  }
  // decodeSections relies on this loop, as it dereferences each section without a test.
  for (const std::string_view name : section::kRequired) {
    if (!file->section(name)) {
      error = "the file carries " + std::to_string(file->entries().size()) + " sections and none of them is '" +
              std::string(name) + "', which this machine needs";
      return std::nullopt;
    }
  }
  if (title) {
    const std::span<const std::uint8_t> payload = *title;
    // The size is tested first, so the envelope byte and the version are read only when all five
    // header bytes are there. A payload of exactly five bytes passes and hands the port an empty
    // body.
    if (payload.size() < kTitleHeaderBytes || payload[0] != kTitleEnvelope) {
      error = "the title section envelope is " + std::to_string(payload.empty() ? 0 : payload[0]) +
              ", this build writes " + std::to_string(kTitleEnvelope);
      return std::nullopt;
    }
    const std::uint32_t version = readU32(payload, 1);
    // Only an equal version loads; an older one is refused just like a newer one.
    if (version != port->version()) {
      error = std::string("the file's title state is section '") + port->sectionName() + "' version " +
              std::to_string(version) + "; this title writes version " + std::to_string(port->version());
      return std::nullopt;
    }
  }

  if (!outcome.checked) {
    brisel::warn(kStateChannel, "the state carries no digest (an older build saved it), so damage to it cannot be "
                                "found before it loads");
  }

  // Every section is decoded and checked before anything changes.
  auto staged = std::make_unique<StagedMachine>();
  try {
    if (!decodeSections(game, *file, *staged, error)) return std::nullopt;
    if (title) {
      BlobReader in(title->subspan(kTitleHeaderBytes));
      std::string portError;
      // A refusal can return directly, because load stages its data and leaves the live title
      // state alone.
      if (!port->load(in, portError)) {
        error = "the title's native state refused to load: " + portError;
        return std::nullopt;
      }
    }
  } catch (const std::exception& e) {
    error = std::string("the state could not be read: ") + e.what();
    return std::nullopt;
  }

  // The guard: what the machine is now, to put back should a loader that loads in place refuse,
  // or anything of the restore throw.
  std::optional<std::vector<std::uint8_t>> guard = capture(error);
  if (!guard) return std::nullopt;
  // Tells the catch block which half threw. Once restored has begun, the title's state may be
  // partly changed and has to be put back too.
  bool portBegun = false;
  try {
    if (!applySections(game, *staged, error)) {
      // putBack keeps its own error string, so the sentence from the refused section still reaches
      // the caller.
      putBack(game, std::move(*guard), nullptr);
      return std::nullopt;
    }
    if (port != nullptr) {
      portBegun = true;
      port->restored(game.core);
    }
  } catch (const std::exception& e) {
    error = std::string(portBegun ? "the title's native state could not be restored: " : "a section stopped part way: ") +
            e.what();
    putBack(game, std::move(*guard), portBegun ? port : nullptr);
    return std::nullopt;
  }

  std::string cardError;
  // The state is already in place here, so a card that cannot be written is logged and the load
  // still succeeds.
  if (!game.memcard.saveRestoredImage(cardError)) {
    brisel::error(kStateChannel, "the restored memory card could not be written: {}; it stays in memory", cardError);
  }
  // Read after the apply; earlier it would give the field of the machine being replaced.
  outcome.field = game.timing.displayField().field;
  if (psx::present::ReplayFrame* replay = game.runtime.replayFrame(game.core)) replay->forget();
  if (game.renderState) {
    game.renderState->latchRestoredDisplay();
    game.displayPresenter.showRestored();
  }
  outcome.invalidationRanges = kInvalidationRanges;
  return outcome;
}

bool saveToFile(Core& core, const std::string& path, std::string& error) {
  error.clear();
  if (path.empty()) {
    error = "no path given";
    return false;
  }
  MachineState state(*core.game);
  const std::optional<std::vector<std::uint8_t>> bytes = state.capture(error);
  if (!bytes) return false;
  if (!Fs::writeFile(path, bytes->data(), bytes->size(), error)) return false;
  // The digest is left out, as it is in the names a load reports: 15 table sections plus a title
  // make 16 in both messages, while the file header counts 17.
  const std::size_t sections = kSectionCount + (MachineState::titlePort(*core.game) != nullptr ? 1 : 0);
  brisel::info(kStateChannel, "saved {}: {} bytes, {} sections, field {}", path, bytes->size(), sections,
               core.game->timing.displayField().field);
  return true;
}

std::optional<StateOutcome> loadFromFile(Core& core, const std::string& path, std::string& error) {
  error.clear();
  if (path.empty()) {
    error = "no path given";
    return std::nullopt;
  }
  // The size limit is handed to the read, so it applies to files only; restore called directly
  // with bytes does not check it.
  const std::optional<std::vector<std::uint8_t>> bytes = Fs::readFile(path, error, kMaxStateFileBytes);
  if (!bytes) return std::nullopt;
  MachineState state(*core.game);
  std::optional<StateOutcome> outcome = state.restore(*bytes, error);
  if (!outcome) return std::nullopt;
  brisel::info(kStateChannel, "loaded {}: {} bytes, {} sections, field {}, {} invalidation ranges", path,
               outcome->bytes, outcome->sections.size(), outcome->field, outcome->invalidationRanges);
  return outcome;
}

bool applyConfiguredState(Core& core, std::string& error) {
  error.clear();
  const std::string path = psx::config::load_state_path();
  if (path.empty()) return true;
  std::string loadError;
  if (!loadFromFile(core, path, loadError)) {
    // The setting and its path go in front of the reason, so a failed start names the knob to
    // change.
    error = "KESTRUN_LOAD_STATE=" + path + ": " + loadError;
    return false;
  }
  return true;
}

}  // namespace psx::state

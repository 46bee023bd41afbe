// The CD side: "cdc" (the CD-ROM controller and the XA stream it feeds) and "cd" (the native CD
// library's stock state).

#include <bit>
#include <cmath>

#include "runtime/psx/game/game.h"
#include "runtime/psx/state/field_io.h"
#include "runtime/psx/state/sections.h"
#include "runtime/psx/state/staged_machine.h"

namespace psx::state {
namespace {

using psx::cd::CdController;

// Written as the first byte of its section and checked before anything else is decoded. The walks
// below hand over values without names, so a field added, dropped or moved there changes what the
// bytes mean and needs a new number here.
constexpr std::uint8_t kCdcLayout = 9;
constexpr std::uint8_t kCdLayout = 8;
constexpr std::uint32_t kFifoBytes = 16;
// The highest value either queue cursor may hold, not a count: 7 passes and 8 is refused.
constexpr std::uint32_t kRingLast = 7;
constexpr std::uint32_t kOwedSlots = 4;

template <class F>
void walkResponse(CdController::Response& a, CdController::Response& b, F f) {
  f(a.code, b.code);
  f(a.bytes, b.bytes);
  f(a.length, b.length);
}

// One list of fields serves all three jobs: writing and reading pass the same object as `a` and
// `b`, while applying passes the live controller as `a` and the staged one as `b`. The order of
// the calls is the order in the stream, so a field added here is saved, read and applied alike.
template <class F>
void walkCdc(CdController& a, CdController& b, F f) {
  f(a.index, b.index);
  f(a.parameters, b.parameters);
  f(a.parameterCount, b.parameterCount);
  f(a.dataFifo, b.dataFifo);
  f(a.dataLength, b.dataLength);
  f(a.dataPosition, b.dataPosition);
  f(a.interruptEnable, b.interruptEnable);
  f(a.status, b.status);
  f(a.position, b.position);
  f(a.target, b.target);
  f(a.header, b.header);
  f(a.headerValid, b.headerValid);
  f(a.mode, b.mode);
  f(a.filterFile, b.filterFile);
  f(a.filterChannel, b.filterChannel);
  f(a.reading, b.reading);
  f(a.firstSector, b.firstSector);
  f(a.dataRequested, b.dataRequested);
  f(a.sectorWaiting, b.sectorWaiting);
  f(a.driveArmed, b.driveArmed);
  f(a.driveDeadline, b.driveDeadline);
  f(a.commandBusy, b.commandBusy);
  f(a.command, b.command);
  f(a.commandPhase, b.commandPhase);
  f(a.latchedParameter, b.latchedParameter);
  f(a.commandParameters, b.commandParameters);
  f(a.commandParameterCount, b.commandParameterCount);
  f(a.commandDeadline, b.commandDeadline);
  f(a.owedCount, b.owedCount);
  f(a.owedDeadlines, b.owedDeadlines);
  f(a.readIndex, b.readIndex);
  f(a.writeIndex, b.writeIndex);
  f(a.responsePosition, b.responsePosition);
  f(a.currentCount, b.currentCount);
  f(a.irqPending, b.irqPending);
  // Every slot travels, whether or not it lies between the queue cursors.
  for (std::size_t i = 0; i < a.responses.size(); ++i) walkResponse(a.responses[i], b.responses[i], f);
}

// The XA stream plays on from where it was: its cursors, decoder history and the frames it holds
// but has not played yet (the CD audio the SPU mixes and captures depends on them).
template <class F>
void walkXa(psx::audio::XaStream& a, psx::audio::XaStream& b, F f) {
  // `readPosition` and the ring's frames are not in this walk: writeXa, readXa and applyCdcSection
  // each handle them by hand after it.
  f(a.active, b.active);
  f(a.driveFed, b.driveFed);
  f(a.lba, b.lba);
  f(a.clipEnd, b.clipEnd);
  f(a.clipStart, b.clipStart);
  f(a.channel, b.channel);
  f(a.loop, b.loop);
  f(a.writeIndex, b.writeIndex);
  f(a.history[0][0], b.history[0][0]);
  f(a.history[0][1], b.history[0][1]);
  f(a.history[1][0], b.history[1][0]);
  f(a.history[1][1], b.history[1][1]);
  f(a.rate, b.rate);
  f(a.pulls, b.pulls);
  f(a.sectorsDecoded, b.sectorsDecoded);
  f(a.overflowStreak, b.overflowStreak);
  f(a.primed, b.primed);
  f(a.silentPulls, b.silentPulls);
}

// The ring frame the read position stands in: the fraction is cut off, then the low 32 bits are
// kept, so 4294967298.75 gives 2. The step through 64 bits matters, because converting a double
// too large for the target type is undefined. The position must be finite, not negative and below
// 2^64.
std::uint32_t xaReadFrame(const psx::audio::XaStream& xa) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(xa.readPosition));
}

void writeXa(BlobWriter& out, psx::audio::XaStream& xa) {
  walkXa(xa, xa, PutField{out});
  // Stored as its bit pattern, so the fraction between two frames comes back exactly.
  out.u64(std::bit_cast<std::uint64_t>(xa.readPosition));
  const std::uint32_t first = xaReadFrame(xa);
  const std::uint32_t fill = xa.fillLevel();
  out.u32(fill);
  // Only the frames still held are written, oldest first, wrapping at the ring's end. In a ring of
  // 8 frames, a first of 6 and a fill of 4 would give slots 6, 7, 0 and 1.
  for (std::uint32_t i = 0; i < fill; ++i) out.u32(xa.ring[(first + i) % psx::audio::XaStream::kRingFrames]);
}

bool readXa(BlobReader& in, psx::audio::XaStream& xa, std::string& error) {
  walkXa(xa, xa, GetField{in});
  xa.readPosition = std::bit_cast<double>(in.u64());
  const std::uint32_t fill = in.u32();
  if (!in.decoded("cdc", error)) return false;
  // This must hold before xaReadFrame may convert the position; a NaN or an infinity fails it too.
  const bool position = std::isfinite(xa.readPosition) && xa.readPosition >= 0 && xa.readPosition < 0x1p64;
  // The stored count repeats what the restored cursors already say, so a mismatch shows that they
  // do not belong together. The rate must be one of the two even when the stream is not active.
  if (!position || fill > psx::audio::XaStream::kRingFrames || xa.fillLevel() != fill ||
      (xa.rate != 18900 && xa.rate != 37800)) {
    error = "the cdc section carries an XA stream of " + std::to_string(fill) + " frames at " + std::to_string(xa.rate) +
            " Hz whose cursors do not agree";
    return false;
  }
  const std::uint32_t first = xaReadFrame(xa);
  // A frame takes four bytes. Dividing what is left, rather than multiplying `fill`, cannot
  // overflow: 10 bytes left hold 2 frames, so a fill of 3 fails and the loop below stores nothing.
  if (in.left() / 4 < fill) in.ok = false;
  for (std::uint32_t i = 0; i < fill && in.ok; ++i) xa.ring[(first + i) % psx::audio::XaStream::kRingFrames] = in.u32();
  return in.decoded("cdc", error);
}

template <class F>
void walkCd(Cd& a, Cd& b, F f) {
  f(a.response.bytes, b.response.bytes);
  f(a.responseValid, b.responseValid);
  f(a.position, b.position);
  f(a.finiteReadRunning, b.finiteReadRunning);
  f(a.finiteReadInProgress, b.finiteReadInProgress);
}

// The controller's own limits, each with the sentence that refuses a payload beyond it.
bool cdcLimits(const CdController& c, std::string& error) {
  const auto refuse = [&](const std::string& what) {
    error = "the cdc section carries " + what;
    return false;
  };
  const std::uint32_t fifo = static_cast<std::uint32_t>(c.dataFifo.size());
  // The cast lets one comparison cover both ends: a count of -1 would become 4294967295 and be
  // refused.
  if (static_cast<std::uint32_t>(c.parameterCount) > kFifoBytes) {
    return refuse(std::to_string(c.parameterCount) + " parameters; the FIFO holds " + std::to_string(kFifoBytes));
  }
  if (c.commandParameterCount > kFifoBytes) {
    return refuse(std::to_string(c.commandParameterCount) + " command parameters; the FIFO holds " +
                  std::to_string(kFifoBytes));
  }
  if (static_cast<std::uint32_t>(c.dataLength) > fifo) {
    return refuse(std::to_string(c.dataLength) + " data bytes; the FIFO holds " + std::to_string(fifo));
  }
  // Relies on the length check above: position <= length <= FIFO size. A position equal to the
  // length passes, with every byte already taken.
  if (static_cast<std::uint32_t>(c.dataPosition) > static_cast<std::uint32_t>(c.dataLength)) {
    return refuse("data position " + std::to_string(c.dataPosition) + " past its " + std::to_string(c.dataLength) +
                  " data bytes");
  }
  for (const CdController::Response& response : c.responses) {
    if (static_cast<std::uint32_t>(response.length) > kFifoBytes) {
      return refuse("a " + std::to_string(response.length) + "-byte response; a response holds " +
                    std::to_string(kFifoBytes));
    }
  }
  // Measured against a response's capacity, not the length of the one being read; 16 itself
  // passes.
  if (static_cast<std::uint32_t>(c.responsePosition) > kFifoBytes) {
    return refuse("response position " + std::to_string(c.responsePosition) + ", outside 0.." +
                  std::to_string(kFifoBytes));
  }
  if (c.index > 3) return refuse("register index " + std::to_string(c.index) + ", outside 0..3");
  // Compared value by value, since the last phase is 255 and a plain upper bound would let 3 to
  // 254 through.
  if (c.commandPhase != CdController::kMoving && c.commandPhase != CdController::kReady &&
      c.commandPhase != CdController::kWaiting && c.commandPhase != CdController::kStart) {
    return refuse("command phase " + std::to_string(c.commandPhase) + ", not one of 0, 1, 2 and 255");
  }
  return true;
}

}  // namespace

bool writeCdcSection(Game& game, BlobWriter& out, std::string&) {
  out.u8(kCdcLayout);
  walkCdc(game.cdc, game.cdc, PutField{out});
  writeXa(out, game.xa);
  return true;
}

// Decodes into the staged machine only, so a refused payload leaves the running game as it was.
bool readCdcSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("cdc", kCdcLayout, error)) return false;
  CdController& c = staged.cdc;
  walkCdc(c, c, GetField{in});
  if (!in.decoded("cdc", error)) return false;
  if (static_cast<std::uint32_t>(c.readIndex) > kRingLast || static_cast<std::uint32_t>(c.writeIndex) > kRingLast) {
    error = "the cdc section carries queue cursors (" + std::to_string(static_cast<std::uint32_t>(c.readIndex)) + "," +
            std::to_string(static_cast<std::uint32_t>(c.writeIndex)) + ") outside the 0.." + std::to_string(kRingLast) +
            " ring";
    return false;
  }
  if (c.owedCount > kOwedSlots) {
    error = "the cdc section owes " + std::to_string(c.owedCount) + " read completions; the model holds " +
            std::to_string(kOwedSlots);
    return false;
  }
  // The XA stream's bytes follow the controller's, so it is read last, and only once the
  // controller has passed its limits.
  return cdcLimits(c, error) && readXa(in, staged.xa, error);
}

// Checks nothing itself: it relies on a staged machine that readCdcSection accepted.
bool applyCdcSection(Game& game, StagedMachine& staged, std::string&) {
  walkCdc(game.cdc, staged.cdc, AssignField{});
  psx::audio::XaStream& xa = game.xa;
  walkXa(xa, staged.xa, AssignField{});
  // The cursors and this position must be in place before the frames are copied, because `first`
  // and the fill level are taken from the live stream. Slots outside the held frames keep their
  // old contents.
  xa.readPosition = staged.xa.readPosition;
  const std::uint32_t first = xaReadFrame(xa);
  for (std::uint32_t i = 0; i < xa.fillLevel(); ++i) {
    const std::uint32_t at = (first + i) % psx::audio::XaStream::kRingFrames;
    xa.ring[at] = staged.xa.ring[at];
  }
  return true;
}

bool writeCdSection(Game& game, BlobWriter& out, std::string&) {
  out.u8(kCdLayout);
  walkCd(game.cd, game.cd, PutField{out});
  return true;
}

bool readCdSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("cd", kCdLayout, error)) return false;
  Cd& cd = staged.cd;
  walkCd(cd, cd, GetField{in});
  if (!in.decoded("cd", error)) return false;
  // Without a valid response, whatever bytes the payload carried are zeroed, so they never reach
  // the game.
  if (!cd.responseValid) cd.response.bytes = {};
  if (cd.finiteReadInProgress != 0) {
    error = "the cd section claims a native stock read is IN PROGRESS; that is only true while the guest is inside "
            "the read call, and a state cannot be taken there";
    return false;
  }
  return true;
}

// Since reading refuses a read in progress, applying an accepted section leaves that field at 0.
bool applyCdSection(Game& game, StagedMachine& staged, std::string&) {
  walkCd(game.cd, staged.cd, AssignField{});
  return true;
}

}  // namespace psx::state

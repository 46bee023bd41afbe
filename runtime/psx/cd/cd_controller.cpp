// CD-ROM controller: ports, the response ring and the commands.
//
// A command byte starts a timed pipeline: 12,315 ticks until the controller looks at it, 1,815
// per parameter it moves out of the FIFO, 8,500 more until it executes, so a command with n
// parameters (written before the command byte) executes 12,315 + 1,815 n + 8,500 ticks after
// the write. Execution queues the first response at once; commands with a completion delay queue
// an INT2 that many ticks later, but only once the guest has acknowledged everything before it.
//
// The response ring holds seven entries; an eighth is dropped without a word (the hardware loses
// it too). While the ring is empty, port 1 keeps reading the last acknowledged response's bytes.

#include "runtime/psx/cd/cd_controller.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/cd/xa_stream.h"

namespace psx::cd {
namespace {

const brisel::Channel kCdc{"cdc"};

constexpr std::uint64_t kCommandStartTicks = 12'315;
constexpr std::uint64_t kParameterTicks = 1'815;
constexpr std::uint64_t kExecuteTicks = 8'500;
// Each pass of retirePendingCommand advances one phase. The longest command needs 19: one to
// start, 16 to move parameters, one to execute and one to complete, so 64 is a bound that is not
// reached.
constexpr int kRetirePasses = 64;

// Turns two packed decimal digits into a number: 0x32 gives 3 * 10 + 2 = 32. Digits above 9 are
// not rejected.
int bcd(std::uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }

// Bound by reset as the sector callback; with no disc attached a read simply fails.
bool readDiscRaw(Disc* disc, std::uint32_t lba, std::uint8_t* buffer, std::size_t length) {
  return disc != nullptr && disc->readRaw(lba, buffer, length);
}

bool readDiscSubq(Disc* disc, std::uint32_t lba, std::uint8_t* out) {
  return disc != nullptr && disc->subqPosition(lba, out);
}

}  // namespace

// --- the command table ---

// How the delay to a command's second response is found (from the state before execution).
enum class DelayRule : std::uint8_t { none, fixed, motorOn, stop, pause, seekTarget, seekHome };
// What the second response does when it completes.
enum class Completion : std::uint8_t { status, seek, init, identify };

struct CommandTable {
  using Handler = void (*)(CdController&, std::uint8_t s);
  // One command's rules: the accepted parameter count, the handler for the first response, and the
  // delay and effect of the second. The ticks field is read only by the fixed, motorOn and
  // seekHome rules, and completion matters only when the delay comes out nonzero.
  struct Entry {
    std::uint8_t opcode;
    std::uint8_t minParameters;
    std::uint8_t maxParameters;
    Handler handler;
    DelayRule delay;
    std::uint64_t ticks;
    Completion completion;
  };

  // The status passed in was captured before the handler ran, so a first response reports the old
  // state even where the handler has just changed it. The second response reads the live status
  // instead.
  static void ack(CdController& c, std::uint8_t s) { c.raise(CdcResponse::acknowledge, {&s, 1}); }
  static void ackOnly(CdController& c, std::uint8_t s) {
    brisel::debug(kCdc, "UNHANDLED cmd 0x{:02X} -> ack only", c.command);
    ack(c, s);
  }
  // The error bit is set only in the bytes sent; the controller's own status is left as it was.
  static void refuse(CdController& c, std::uint8_t s, std::uint8_t why) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(s | 0x01), why};
    c.raise(CdcResponse::error, bytes);
  }
  static void forgetHeader(CdController& c, std::uint8_t s) {
    c.headerValid = 0;
    ack(c, s);
  }
  // Converts minute, second and frame to a sector number, less the 150 frames of lead-in: 00:02:16
  // gives 0 + 2 * 75 + 16 - 150 = 16. Only the target changes; position follows when a read starts
  // or a seek completes.
  static void setloc(CdController& c, std::uint8_t s) {
    const auto& p = c.commandParameters;
    c.target = static_cast<std::uint32_t>(bcd(p[0]) * 4500 + bcd(p[1]) * 75 + bcd(p[2]) - 150);
    ack(c, s);
  }
  // The acknowledge is queued before the read starts, so a response raised by the read lands
  // behind it in the ring.
  static void readN(CdController& c, std::uint8_t s) {
    ack(c, s);
    c.position = c.target;
    c.startContinuousRead();
  }
  // Refused unless the status is zero. DelayRule::motorOn tests the same value and gives no delay
  // then, so a refused command has no second response.
  static void motorOn(CdController& c, std::uint8_t s) {
    if (s != 0) {
      refuse(c, s, 0x20);
      return;
    }
    c.status = 0x02;
    ack(c, s);
  }
  // After the acknowledge with the old status, the second response carries the zero stored here.
  static void stop(CdController& c, std::uint8_t s) {
    c.stopContinuousRead(CdController::ReadStop::quiet);
    c.status = 0;
    c.headerValid = 0;
    ack(c, s);
  }
  static void pause(CdController& c, std::uint8_t s) {
    c.stopContinuousRead(CdController::ReadStop::quiet);
    // Built from the status before the stop, so it overrides anything stopContinuousRead did to
    // it. Only bit 0x20 is cleared: 0x22 becomes 0x02 and the motor bit survives.
    c.status = static_cast<std::uint8_t>(s & ~0x20);
    ack(c, s);
  }
  // Position is not touched here; it returns to zero in completeCommand, once the delay has
  // passed.
  static void init(CdController& c, std::uint8_t s) {
    c.stopContinuousRead(CdController::ReadStop::quiet);
    c.status = 0x02;
    c.mode = 0;
    c.target = 0;
    ack(c, s);
  }
  static void setfilter(CdController& c, std::uint8_t s) {
    c.setFilter(c.commandParameters[0], c.commandParameters[1]);
    ack(c, s);
  }
  static void setmode(CdController& c, std::uint8_t s) {
    c.setMode(c.commandParameters[0]);
    ack(c, s);
  }
  // Answers with the eight header bytes alone, without a leading status byte, and is refused while
  // no valid header is held.
  static void getlocL(CdController& c, std::uint8_t s) {
    if (c.headerValid == 0) {
      refuse(c, s, 0x80);
      return;
    }
    c.raise(CdcResponse::acknowledge, c.header);
  }
  // The position data is built in a local buffer first, so a failed lookup queues one error and no
  // partial answer.
  static void getlocP(CdController& c, std::uint8_t s) {
    std::uint8_t q[8] = {};
    if (!c.getlocP(q)) {
      refuse(c, s, 0x80);
      return;
    }
    c.raise(CdcResponse::acknowledge, q);
  }
  static void getTN(CdController& c, std::uint8_t s) {
    psx::disc_toc::BcdPair range;
    if (c.disc == nullptr || !psx::disc_toc::track_range(*c.disc, range)) {
      refuse(c, s, 0x10);
      return;
    }
    const std::uint8_t bytes[3] = {s, range.first, range.second};
    c.raise(CdcResponse::acknowledge, bytes);
  }
  // The track number goes to track_start as the guest sent it; a missing disc or an unknown track
  // gives the same error.
  static void getTD(CdController& c, std::uint8_t s) {
    psx::disc_toc::BcdPair start;
    if (c.disc == nullptr || !psx::disc_toc::track_start(*c.disc, c.commandParameters[0], start)) {
      refuse(c, s, 0x10);
      return;
    }
    const std::uint8_t bytes[3] = {s, start.first, start.second};
    c.raise(CdcResponse::acknowledge, bytes);
  }
  // Only subfunction 0x20 has an answer of its own; the others are acknowledged with the status.
  static void test(CdController& c, std::uint8_t s) {
    if (c.commandParameters[0] == 0x20) {
      static constexpr std::uint8_t kVersion[4] = {0x94, 0x09, 0x19, 0xC0};
      c.raise(CdcResponse::acknowledge, kVersion);
      return;
    }
    ack(c, s);
  }

  // Handlers index commandParameters without checking, relying on execCommand to enforce the
  // minimum and maximum given here. A handler that reads p[n] therefore needs a minimum of at
  // least n + 1.
  static constexpr Entry kEntries[] = {
      {0x01, 0, 0, ack, DelayRule::none, 0, Completion::status},
      {0x02, 3, 3, setloc, DelayRule::none, 0, Completion::status},
      {0x03, 0, 1, forgetHeader, DelayRule::none, 0, Completion::status},
      {0x04, 0, 0, ackOnly, DelayRule::none, 0, Completion::status},
      {0x05, 0, 0, ackOnly, DelayRule::none, 0, Completion::status},
      {0x06, 0, 0, readN, DelayRule::none, 0, Completion::status},
      {0x07, 0, 0, motorOn, DelayRule::motorOn, 3'386'880, Completion::status},
      {0x08, 0, 0, stop, DelayRule::stop, 0, Completion::status},
      {0x09, 0, 0, pause, DelayRule::pause, 0, Completion::status},
      {0x0A, 0, 0, init, DelayRule::fixed, 4'100'000, Completion::init},
      {0x0B, 0, 0, ack, DelayRule::none, 0, Completion::status},
      {0x0C, 0, 0, ack, DelayRule::none, 0, Completion::status},
      {0x0D, 2, 2, setfilter, DelayRule::none, 0, Completion::status},
      {0x0E, 1, 1, setmode, DelayRule::none, 0, Completion::status},
      {0x0F, 0, 0, ackOnly, DelayRule::none, 0, Completion::status},
      {0x10, 0, 0, getlocL, DelayRule::none, 0, Completion::status},
      {0x11, 0, 0, getlocP, DelayRule::none, 0, Completion::status},
      {0x12, 1, 1, ack, DelayRule::fixed, 33'868, Completion::status},
      {0x13, 0, 0, getTN, DelayRule::none, 0, Completion::status},
      {0x14, 1, 1, getTD, DelayRule::none, 0, Completion::status},
      {0x15, 0, 0, ack, DelayRule::seekTarget, 0, Completion::seek},
      {0x16, 0, 0, forgetHeader, DelayRule::seekTarget, 0, Completion::seek},
      {0x19, 1, 1, test, DelayRule::none, 0, Completion::status},
      {0x1A, 0, 0, ack, DelayRule::fixed, 33'868, Completion::identify},
      {0x1B, 0, 0, readN, DelayRule::none, 0, Completion::status},
      {0x1C, 0, 0, ackOnly, DelayRule::none, 0, Completion::status},
      {0x1D, 2, 2, ackOnly, DelayRule::none, 0, Completion::status},
      {0x1E, 0, 0, forgetHeader, DelayRule::seekHome, 30'000'000, Completion::status},
  };

  // Returns null for an opcode not in the table. Being constexpr, it also lets the assertions
  // below check the table at build time.
  static constexpr const Entry* find(std::uint8_t opcode) {
    for (const Entry& e : kEntries) {
      if (e.opcode == opcode) return &e;
    }
    return nullptr;
  }

  // Gives the ticks from execution to the second response; zero means there is none. It must run
  // before the handler, which may stop the read or change the status and mode that are examined
  // here.
  static std::uint64_t delayFor(const CdController& c, const Entry& e, std::uint8_t s) {
    const bool wasReading = c.reading != 0;
    switch (e.delay) {
      case DelayRule::none: return 0;
      case DelayRule::fixed: return e.ticks;
      case DelayRule::motorOn: return s != 0 ? 0 : e.ticks;
      case DelayRule::stop: return ((s & 0x02) != 0 || wasReading) ? 33'868 : 5'000;
      case DelayRule::pause: {
        if (!wasReading) return 5'000;
        // The product is taken in 64 bits because 32 would overflow beyond sector 100,830. At
        // position 4,500 this gives 42,596 + 1,124,584 = 1,167,180 ticks at double speed, and
        // twice that, 2,334,360, at single speed.
        const std::uint64_t t = std::uint64_t{c.position} * 42'596 / 4'500 + 1'124'584;
        return (c.mode & 0x80) != 0 ? t : 2 * t;
      }
      case DelayRule::seekTarget: return c.seekTime(c.target);
      case DelayRule::seekHome: return c.seekTime(0) + e.ticks;
    }
    return 0;
  }
};

static_assert(sizeof(CommandTable::kEntries) / sizeof(CommandTable::Entry) == 28);
static_assert(CommandTable::find(0x17) == nullptr && CommandTable::find(0x18) == nullptr &&
              CommandTable::find(0x00) == nullptr && CommandTable::find(0x1F) == nullptr);
static_assert(CommandTable::find(0x03)->minParameters == 0 && CommandTable::find(0x03)->maxParameters == 1);

// --- ports ---

std::uint8_t CdController::read(unsigned port) {
  switch (port & 3) {
    case 0: {
      // Gathers the flags from live state on each read. Just after a reset the result is 0x18: the
      // parameter FIFO is empty and has room, and there are no response bytes, no data and no
      // command.
      std::uint8_t v = static_cast<std::uint8_t>(index & 3);
      if (parameterCount == 0) v |= 0x08;
      if (parameterCount < 16) v |= 0x10;
      const Response& r = resultsEntry();
      if (responsePosition < r.length) v |= 0x20;
      if (dataRequested != 0 && dataPosition < dataLength) v |= 0x40;
      // Busy from the command byte until it executed (start, moving and ready phases).
      if (commandBusy != 0 && commandPhase != kWaiting) v |= 0x80;
      return v;
    }
    case 1: {
      const Response& r = resultsEntry();
      // Bytes past the end read as zero. With an empty ring this still works on the last retired
      // entry, and since retiring it does not rewind responsePosition, only bytes not yet read
      // come out.
      if (responsePosition >= r.length) return 0;
      return r.bytes[static_cast<std::size_t>(responsePosition++)];
    }
    case 2: {
      if (dataRequested == 0 || dataPosition >= dataLength) return 0;
      const std::uint8_t v = dataFifo[static_cast<std::size_t>(dataPosition++)];
      // Taking the last byte ends the request, so the data flag on port 0 drops and later reads
      // give zero until data is requested again.
      if (dataPosition >= dataLength) sectorConsumed();
      return v;
    }
    default:
      // Even index values read the enable mask and odd ones the current interrupt number, with the
      // top three bits set in both: a waiting acknowledge reads as 0xE3, an empty ring as 0xE0.
      if ((index & 1) == 0) return static_cast<std::uint8_t>(interruptEnable | 0xE0);
      return static_cast<std::uint8_t>(0xE0 | currentIrqType());
  }
}

void CdController::write(unsigned port, std::uint8_t value) {
  switch (port & 3) {
    case 0: index = value & 3; return;
    case 1:
      if (index == 0) scheduleCommand(value);
      return;
    case 2:
      if (index == 0) {
        // A seventeenth byte is dropped; the sixteen already held stay as they are.
        if (parameterCount <= 15) parameters[static_cast<std::size_t>(parameterCount++)] = value;
      } else if (index == 1) {
        const std::uint8_t before = interruptEnable;
        interruptEnable = value;
        if (!queueEmpty()) {
          const std::uint8_t code = currentIrqType() & 0x1F;
          // A response that was masked when it became current raises its interrupt once the new
          // mask lets it through. With code 3 waiting, going from 0x18 to 0x1F does so, as 3 &
          // 0x18 is 0. If the old mask already passed it, nothing is raised a second time.
          if ((code & before) == 0 && (code & value) != 0) irqPending = 1;
        }
      }
      return;
    default:
      if (index == 0) {
        writeRequestRegister(value);
      } else if (index == 1) {
        // Any of the low three bits retires the whole current response, whatever its code, and at
        // most one per write. The test for an empty ring is required by retireCurrentResponse.
        if ((value & 7) != 0 && !queueEmpty()) retireCurrentResponse();
        if ((value & 0x40) != 0) parameterCount = 0;
      }
      return;
  }
}

// Moves whole words only and returns how many held data; the rest of the buffer is zeroed. A
// 2,048-byte sector gives 512 words, a 2,060-byte one 515.
int CdController::dmaRead(std::uint32_t* words, int n) {
  std::fill(words, words + n, 0u);
  if (dataRequested == 0) return 0;
  int taken = 0;
  while (taken < n && dataPosition + 4 <= dataLength) {
    // Copied bytewise because earlier single-byte reads of port 2 can leave dataPosition
    // unaligned.
    std::memcpy(&words[taken], &dataFifo[static_cast<std::size_t>(dataPosition)], 4);
    dataPosition += 4;
    ++taken;
  }
  // Fewer than four bytes left counts as consumed, and such a remainder is discarded.
  if (taken > 0 && dataPosition + 4 > dataLength) sectorConsumed();
  return taken;
}

// --- the response ring ---

const CdController::Response& CdController::resultsEntry() const {
  // The entry before readIndex is the one retired last. Adding 7 instead of subtracting 1 keeps
  // the remainder from going negative: 0 leads to slot 7.
  const std::int32_t at = queueEmpty() ? (readIndex + 7) % 8 : readIndex;
  return responses[static_cast<std::size_t>(at)];
}

// Runs each time a response reaches the front, whether it was raised into an empty ring or
// uncovered by a retirement. currentCount only goes up here, which is how service notices that
// something new has arrived.
void CdController::responseBecameCurrent() {
  responsePosition = 0;
  currentCount += 1;
  if ((currentIrqType() & interruptEnable & 0x1F) != 0) irqPending = 1;
}

void CdController::raise(CdcResponse code, std::span<const std::uint8_t> bytes) {
  // One slot stays unused so that equal indices can only mean empty. With readIndex 0 and
  // writeIndex 7 the ring is full.
  if ((writeIndex + 1) % 8 == readIndex) return;
  const bool wasEmpty = queueEmpty();
  Response& r = responses[static_cast<std::size_t>(writeIndex)];
  r.code = static_cast<std::uint8_t>(code);
  r.length = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), r.bytes.size()));
  std::copy_n(bytes.begin(), r.length, r.bytes.begin());
  writeIndex = (writeIndex + 1) % 8;
  // Behind other entries the new one waits silently; its interrupt is considered when
  // retireCurrentResponse reaches it.
  if (wasEmpty) responseBecameCurrent();
}

bool CdController::postDataReady() {
  // raise drops silently on a full ring, so the check is made here to let the caller know that
  // nothing was posted.
  if ((writeIndex + 1) % 8 == readIndex) return false;
  raise(CdcResponse::dataReady, {&status, 1});
  return true;
}

// The ring must not be empty: readIndex would step past writeIndex and seven stale entries would
// appear to be queued. The retired entry's bytes stay in their slot for resultsEntry.
void CdController::retireCurrentResponse() {
  readIndex = (readIndex + 1) % 8;
  if (!queueEmpty()) responseBecameCurrent();
}

// Reads the current response to its end but does not retire it, so the interrupt still has to be
// acknowledged. Bytes beyond the capacity are consumed and lost, and the return value counts only
// those copied.
int CdController::takeCurrentResponse(std::uint8_t* buffer, int capacity) {
  if (queueEmpty()) return 0;
  const Response& r = responses[static_cast<std::size_t>(readIndex)];
  int taken = 0;
  while (responsePosition < r.length) {
    const std::uint8_t v = r.bytes[static_cast<std::size_t>(responsePosition++)];
    if (taken < capacity) buffer[taken++] = v;
  }
  return taken;
}

// --- the machine ---

void CdController::reset() {
  // The host's delivery setting, the disc and the XA stream survive a reset. The tick source does
  // not: it must be bound again, and until then service advances neither the drive nor a command.
  const std::uint8_t keepHostDelivers = hostDeliversReady;
  Disc* keepDisc = disc;
  psx::audio::XaStream* keepStream = xaStream;
  index = 0;
  parameters.fill(0);
  parameterCount = 0;
  dataFifo.fill(0);
  dataLength = dataPosition = 0;
  interruptEnable = 0x1F;
  status = 0x02;
  position = target = 0;
  header.fill(0);
  headerValid = 0;
  mode = filterFile = filterChannel = 0;
  reading = 0;
  firstSector = dataRequested = sectorWaiting = 0;
  driveArmed = 0;
  driveDeadline = 0;
  commandBusy = command = 0;
  commandPhase = kStart;
  latchedParameter = 0;
  commandParameters.fill(0);
  commandParameterCount = 0;
  commandDeadline = 0;
  owedCount = 0;
  owedDeadlines.fill(0);
  owedHeld = 0;
  tickContext = nullptr;
  tickSource = nullptr;
  responses.fill(Response{});
  readIndex = writeIndex = responsePosition = 0;
  currentCount = 0;
  irqPending = 0;
  hostDeliversReady = keepHostDelivers;
  disc = keepDisc;
  xaStream = keepStream;
  readSectorCallback = readDiscRaw;
  subqCallback = readDiscSubq;
}

// Brings the controller up to the current tick: due sectors first, then owed read completions,
// then the command. Returns true when a response became current during the call.
bool CdController::service() {
  const std::uint64_t before = currentCount;
  if (driveArmed != 0 && tickSource != nullptr) {
    const std::uint64_t t = now();
    // Several sectors may be due after a long gap, so the loop catches up until the deadline lies
    // ahead, the drive is disarmed or serviceDueSector returns true.
    while (driveArmed != 0 && t >= driveDeadline) {
      if (serviceDueSector()) break;
    }
  }
  serviceReadCompletions();
  // The ring is tested after the two steps above, so a response they queue also holds back the
  // command's second one. Only one answer is run per call, so executing and completing take
  // separate calls.
  runPhaseAnswer(serviceCommand(queueEmpty()));
  return currentCount != before;
}

// Leaves tick unchanged and returns false when nothing is scheduled. The tick may already be past,
// since a completion held back by an unacknowledged response keeps its deadline.
bool CdController::nextDeadlineTicks(std::uint64_t& tick) const {
  bool any = false;
  std::uint64_t best = 0;
  auto consider = [&](std::uint64_t t) {
    if (!any || t < best) best = t;
    any = true;
  };
  if (driveArmed != 0) consider(driveDeadline);
  if (commandBusy != 0) consider(commandDeadline);
  // Only the first owed deadline is considered, so the earliest must stand at the front.
  if (owedCount > 0) consider(owedDeadlines[0]);
  if (any) tick = best;
  return any;
}

// --- commands ---

void CdController::scheduleCommand(std::uint8_t value) {
  command = value;
  commandPhase = kStart;
  commandParameterCount = 0;
  commandBusy = 1;
  commandDeadline = now() + kCommandStartTicks;
}

bool CdController::popParameter(std::uint8_t& out) {
  if (parameterCount <= 0) return false;
  out = parameters[0];
  std::copy(parameters.begin() + 1, parameters.end(), parameters.begin());
  parameters[15] = 0;
  parameterCount -= 1;
  return true;
}

// Walks the phases whose deadlines have passed. Each step adds to the previous deadline, not to
// the current tick, so a late call does not shift the timing. A command with two parameters
// written at tick 0 pops the first at 12,315, stores it and pops the second at 14,130, is ready at
// 15,945 and executes at 24,445.
CdController::PhaseAnswer CdController::serviceCommand(bool completionAllowed) {
  if (commandBusy == 0 || tickSource == nullptr) return PhaseAnswer::nothing;
  const std::uint64_t t = now();
  while (t >= commandDeadline) {
    switch (commandPhase) {
      case kMoving:
        if (commandParameterCount < 16) commandParameters[commandParameterCount++] = latchedParameter;
        // Having stored the latched byte, the phase goes on to look for the next one just as the
        // start phase does.
        [[fallthrough]];
      case kStart:
        if (popParameter(latchedParameter)) {
          commandPhase = kMoving;
          commandDeadline += kParameterTicks;
        } else {
          commandPhase = kReady;
          commandDeadline += kExecuteTicks;
        }
        break;
      // The phase is left at ready, so the caller must run execCommand, which moves it on;
      // otherwise the next call would answer execute again.
      case kReady: return PhaseAnswer::execute;
      default:
        // Phase and deadline are kept, so the completion is offered again on the next call.
        if (!completionAllowed) return PhaseAnswer::nothing;
        commandBusy = 0;
        commandDeadline = 0;
        return PhaseAnswer::complete;
    }
  }
  return PhaseAnswer::nothing;
}

void CdController::runPhaseAnswer(PhaseAnswer answer) {
  if (answer == PhaseAnswer::complete) completeCommand();
  if (answer == PhaseAnswer::execute) execCommand();
}

void CdController::execCommand() {
  const auto& p = commandParameters;
  brisel::debug(kCdc, "cmd 0x{:02X} args={} [{:02X} {:02X} {:02X}]", command, commandParameterCount, p[0], p[1], p[2]);
  const std::uint8_t s = status;
  const CommandTable::Entry* entry = CommandTable::find(command);
  // An unknown opcode and a wrong parameter count get the same error, and neither has a second
  // response.
  if (entry == nullptr || commandParameterCount < entry->minParameters ||
      commandParameterCount > entry->maxParameters) {
    CommandTable::refuse(*this, s, 0x20);
    finishCommandExecution(0);
    return;
  }
  // Must come before the handler, which can change the state that delayFor reads.
  const std::uint64_t delay = CommandTable::delayFor(*this, *entry, s);
  entry->handler(*this, s);
  finishCommandExecution(delay);
}

void CdController::finishCommandExecution(std::uint64_t delay) {
  if (delay == 0) {
    commandBusy = 0;
    commandDeadline = 0;
    return;
  }
  commandPhase = kWaiting;
  // Counted from the execution deadline, not from now. Command 0x12 with its one parameter
  // executes at 22,630 ticks and completes at 22,630 + 33,868 = 56,498.
  commandDeadline += delay;
}

// Applies the command's late effects before queuing the response, so the status sent is the one
// after a seek.
void CdController::completeCommand() {
  const CommandTable::Entry* entry = CommandTable::find(command);
  const Completion completion = entry != nullptr ? entry->completion : Completion::status;
  switch (completion) {
    case Completion::seek:
      position = target;
      status = 0x02;
      break;
    case Completion::init: position = 0; break;
    case Completion::identify: {
      // A licensed NTSC-U data disc.
      const std::uint8_t id[8] = {status, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'};
      raise(CdcResponse::complete, id);
      return;
    }
    case Completion::status: break;
  }
  raise(CdcResponse::complete, {&status, 1});
}

// Forces the pending command through its phases without waiting for emulated time.
// RetireTo::executed stops once the first response is queued and a second is still waiting;
// RetireTo::complete queues that one too, even if earlier responses are unacknowledged.
void CdController::retirePendingCommand(RetireTo to) {
  if (tickSource == nullptr) return;
  for (int pass = 0; pass < kRetirePasses && commandBusy != 0; ++pass) {
    if (to == RetireTo::executed && commandPhase == kWaiting) return;
    // Pulling the deadline to now makes exactly one phase due, because each phase then pushes it
    // ahead again.
    commandDeadline = now();
    runPhaseAnswer(serviceCommand(true));
  }
}

// Estimates a seek from the distance, the motor, the speed and whether a read is running. With the
// motor on, idle at sector 0 and at single speed, going to 1,000 takes 104,533 + 2,475,904 =
// 2,580,437 ticks.
std::uint64_t CdController::seekTime(std::uint32_t lba) const {
  const bool motorOn = (status & 0x02) != 0;
  // With the motor off the distance is measured from sector 0, whatever position holds.
  const std::int64_t from = motorOn ? static_cast<std::int64_t>(position) : 0;
  const std::int64_t d = std::abs(static_cast<std::int64_t>(lba) - from);
  const bool doubleSpeed = (mode & 0x80) != 0;
  // The floor of 20,000 ticks applies to distances below 192 sectors.
  std::uint64_t t = std::max<std::uint64_t>(static_cast<std::uint64_t>(d) * kCdTicksPerSecond / 324'000, 20'000);
  if (!motorOn) t += kCdTicksPerSecond;
  if (d >= 2'250) return t + 10'160'640;
  if (motorOn && reading == 0) return t + (doubleSpeed ? 1'237'952 : 2'475'904);
  // Reached only while reading or with the motor off, as the idle case has already returned.
  if (d >= 3 && d <= 11) t += doubleSpeed ? 903'168 : 1'806'336;
  return t;
}

// --- the native library's side ---

bool CdController::getlocL(std::uint8_t out[8]) const {
  if (headerValid == 0) return false;
  std::copy(header.begin(), header.end(), out);
  return true;
}

bool CdController::getlocP(std::uint8_t out[8]) const {
  return subqCallback != nullptr && subqCallback(disc, position, out);
}

void CdController::setMode(std::uint8_t value) {
  brisel::debug(kCdc, "setmode 0x{:02X} (speed={} xa-adpcm={} filter={} whole-sector={})", value,
                (value & 0x80) != 0 ? 2 : 1, (value >> 6) & 1, (value >> 3) & 1, (value >> 5) & 1);
  mode = value;
  if ((value & 0x40) == 0 && xaStream != nullptr) xaStream->stopForMode(value);
  // A sector event already scheduled is dropped and set again from now, since sectorPeriod depends
  // on the mode just stored.
  if (driveArmed != 0) {
    driveArmed = 0;
    scheduleSectorEvent();
  }
}

void CdController::setFilter(std::uint8_t file, std::uint8_t channel) {
  filterFile = file;
  filterChannel = channel;
  brisel::debug(kCdc, "setfilter file={} chan={}", file, channel);
}

void CdController::beginRead(std::uint32_t lba) {
  // The old command is completed first because a late seek or init completion would overwrite the
  // position set below.
  retirePendingCommand(RetireTo::complete);
  position = target = lba;
  startContinuousRead();
}

void CdController::issueCommand(std::uint8_t value) {
  index = 0;
  // An older command gets its first response before it is replaced; a second response still
  // waiting at this point is given up when scheduleCommand takes over.
  retirePendingCommand(RetireTo::executed);
  scheduleCommand(value);
}

}  // namespace psx::cd

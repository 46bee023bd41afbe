/*
 * Runs guest draw code on borrowed machine state and puts that state back afterwards. The
 * constructor copies the registers, arms the store rollback and opens a host-packet scope; the
 * destructor closes the scope, rolls the stores back and copies the registers in again. In
 * between, the caller stores blended values through the write functions and starts guest code, and
 * each way of starting it goes through call(). A run that ends early or reaches a side effect is
 * logged and reported as false.
 */
#include "runtime/psx/present/guest_redraw.h"

#include <cstdlib>
#include <exception>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/gpu/frame_record.h"
#include "runtime/psx/present/owner_journal.h"
#include "runtime/psx/present/present_session.h"

namespace psx::present {
namespace {

constexpr const char* kRedrawChannel = "redraw";
constexpr auto kMapped = psx::cpu::ExecutableWriteSource::mapped_store;

std::uint32_t criticalFlag(const Core& core) { return core.parts != nullptr ? core.parts->hle.irqEnabled : 0; }

// Saves r29 and r31 and gives them back at the end of the scope.
class StackAndReturn {
 public:
  // A resumed run can stop in the middle of a routine, before the code that pops its frame, so r29
  // and r31 may still belong to that routine afterwards.
  explicit StackAndReturn(Core& core) : core(core), sp(core.gpr[29]), ra(core.gpr[31]) {}
  ~StackAndReturn() {
    core.gpr[29] = sp;
    core.gpr[31] = ra;
  }
  StackAndReturn(const StackAndReturn&) = delete;
  StackAndReturn& operator=(const StackAndReturn&) = delete;

 private:
  Core& core;
  std::uint32_t sp;
  std::uint32_t ra;
};

psx::cpu::NotedPlace notedPlace(float x, float y, std::uint32_t function) {
  psx::cpu::NotedPlace place;
  place.x = x;
  place.y = y;
  place.function = function;
  return place;
}

}  // namespace

GuestRedraw::GuestRedraw(Core& machine)
    : core(machine),
      gte(machine.gte),
      hiLo{machine.hi, machine.lo},
      pc(machine.pc),
      writerLatch(machine.writerLatch),
      journal(psx::cpu::SideEffectMode::Discard),
      journalScope(machine, journal) {
  registers = machine.gpr;
  cop0 = machine.cop0;
  criticalSection = criticalFlag(machine);
  machine.writeRollback.arm();
  packetScope = machine.hostPackets.open();
}

GuestRedraw::~GuestRedraw() {
  // Restoring must not fail half-way: an exception here would leave the machine changed.
  [this]() noexcept {
    core.hostPackets.close(packetScope);
    core.writeRollback.rollBack();
  }();
  // These copies come after the rollback. The GTE is not among them, because its guard is a member
  // and gives the state back when the members are destroyed after this body.
  core.gpr = registers;
  core.cop0 = cop0;
  if (core.parts != nullptr) core.parts->hle.irqEnabled = criticalSection;
  core.hi = hiLo[0];
  core.lo = hiLo[1];
  core.pc = pc;
  core.writerLatch = writerLatch;
}

void GuestRedraw::writeWord(std::uint32_t address, std::uint32_t value) { core.mem_w32(address, value, kMapped); }
void GuestRedraw::writeWords(std::uint32_t address, std::span<const std::uint32_t> values) {
  const auto length = static_cast<std::uint32_t>(4 * values.size());
  // Into RAM, while nothing watches stores or keeps any, the words go in as one store that the
  // rollback still undoes or keeps word by word.
  if (core.storeWatch.armed == 0 && core.writeRollback.kept.empty() &&
      core.host_ptr({address, length}) != nullptr) {
    // The log size before the store shows how the store was recorded. If it added exactly one
    // entry, that entry covers the whole run and is split into 4-byte pieces, so 3 words leave 3
    // entries.
    const std::size_t logged = core.writeRollback.entries.size();
    core.mem_write(address, reinterpret_cast<const std::uint8_t*>(values.data()), length, kMapped);
    if (core.writeRollback.entries.size() == logged + 1) core.writeRollback.splitLast(4);
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i)
    writeWord(address + 4 * static_cast<std::uint32_t>(i), values[i]);
}

void GuestRedraw::writeHalf(std::uint32_t address, std::uint16_t value) { core.mem_w16(address, value, kMapped); }
void GuestRedraw::writeByte(std::uint32_t address, std::uint8_t value) { core.mem_w8(address, value, kMapped); }

std::uint32_t GuestRedraw::storingFunction() const {
  // The innermost dispatch lies at depth - 1, so depth 1 reads entry 0 and depth 256 reads entry
  // 255; a depth outside that range gives 0 instead of being used as an index.
  return core.hostDispatchDepth > 0 && core.hostDispatchDepth <= 256
             ? core.hostDispatchPcs[static_cast<std::size_t>(core.hostDispatchDepth - 1)]
             : 0;
}

void GuestRedraw::writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex) {
  writeWord(address, vertex.word);
  psx::cpu::NotedPlace place = notedPlace(vertex.place.x, vertex.place.y, storingFunction());
  place.depth = vertex.place.depth;
  place.w = vertex.place.w;
  place.tag = vertex.place.tag;
  core.vertexPlaces.note(address, vertex.word, place);
}

void GuestRedraw::writeCopy(std::uint32_t address, const VramCopy& c) {
  const auto word = [](std::int32_t x, std::int32_t y) {
    // The mask on x keeps the sign bits of a negative value out of the y half: (-1, 2) packs to
    // 0x0002FFFF.
    return (static_cast<std::uint32_t>(x) & 0xFFFF) | static_cast<std::uint32_t>(y) << 16;
  };
  const std::uint32_t words[3] = {word(c.sourceX, c.sourceY), word(c.destX, c.destY), word(c.width, c.height)};
  const float sub[3][2] = {{c.sourceSubX, c.sourceSubY}, {c.destSubX, c.destSubY}, {c.sizeSubX, c.sizeSubY}};
  const std::int32_t whole[3][2] = {{c.sourceX, c.sourceY}, {c.destX, c.destY}, {c.width, c.height}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The operands land at +4, +8 and +12, after the command word. A noted place is the whole
    // coordinate plus its fraction, such as 320 + 0.25 = 320.25, while the stored word has the
    // whole part alone.
    const std::uint32_t at = address + 4 + 4 * i;
    writeWord(at, words[i]);
    core.vertexPlaces.note(at, words[i],
                           notedPlace(static_cast<float>(whole[i][0]) + sub[i][0],
                                      static_cast<float>(whole[i][1]) + sub[i][1], storingFunction()));
  }
}

void GuestRedraw::keep(std::uint32_t address, std::uint32_t length) { core.keepStores({address, length}); }

void GuestRedraw::keepNothing() {
  if (!core.writeRollback.runs.empty()) core.writeRollback.runs.back().keepsListed = 0;
}

void GuestRedraw::applied(std::span<const std::uint32_t> callees) {
  // The full list is checked before the journal gets it, so a guest-code entry ends the program
  // before anything is withheld.
  for (std::uint32_t callee : callees) {
    if (core.nativeDispatcher->classifyUncached(callee) == psx::cpu::DispatchClass::guest_code) {
      brisel::error(kRedrawChannel, "applied callee 0x{:08X} is guest code, not a host service", callee);
      std::abort();
    }
  }
  journal.withhold(callees);
}

bool GuestRedraw::run(std::uint32_t entry, std::span<const std::uint32_t> arguments) {
  return call(entry, arguments, Call::game, 0, 0);
}

bool GuestRedraw::dispatch(std::uint32_t entry, std::span<const std::uint32_t> arguments) {
  return call(entry, arguments, Call::dispatched, 0, 0);
}

bool GuestRedraw::resumeTo(std::uint32_t entry, std::uint32_t resumePc, std::uint32_t stopAt) {
  const StackAndReturn saved(core);
  return call(entry, {}, Call::resumed, stopAt, resumePc);
}

// Runs the routine in legs, one more than there are skips. With skips A and B the first leg goes
// from entry to A.at, the second from A's resume address to B.at, and the third from B's resume
// address to stopAt. Arguments are loaded for the first leg; later legs go on with the registers
// as they stand. r29 and r31 are restored once at the very end, because the legs between need the
// live stack.
bool GuestRedraw::dispatchTo(std::uint32_t entry, std::uint32_t stopAt, std::span<const std::uint32_t> arguments,
                             std::span<const Skip> skips) {
  const StackAndReturn saved(core);
  if (skips.empty()) return call(entry, arguments, Call::resumed, stopAt, 0);
  if (!call(entry, arguments, Call::resumed, skips[0].at, 0)) return false;
  for (std::size_t i = 1; i <= skips.size(); ++i) {
    const Skip& skipped = skips[i - 1];
    // Taken before the action runs, since an action that calls guest code could change r31 and
    // lose the return address.
    const std::uint32_t resume = skipped.resume != 0 ? skipped.resume : core.gpr[31];
    if (skipped.action) skipped.action();
    const std::uint32_t stop = i < skips.size() ? skips[i].at : stopAt;
    if (!call(entry, {}, Call::resumed, stop, resume)) return false;
  }
  return true;
}

bool GuestRedraw::call(std::uint32_t entry, std::span<const std::uint32_t> arguments, Call kind,
                       std::uint32_t stopAt, std::uint32_t resumePc) {
  // Arguments fill r4 upwards and do not use the guest stack; r31 is the last register, so
  // anything after the 28th argument is dropped.
  for (std::size_t i = 0; i < arguments.size() && 4 + i < 32; ++i) core.gpr[4 + i] = arguments[i];
  const psx::cpu::ExecutionBudget budget{kBudgetCycles, kBudgetCycles};
  const psx::cpu::ExecutionControl::Unsuspendable pinned(core.executionControl(), budget);
  psx::cpu::ExecutionResult result;
  try {
    switch (kind) {
      case Call::game: result = psx::cpu::callOriginal(core, entry, budget); break;
      case Call::dispatched: result = psx::cpu::dispatchGuest(core, entry, budget, "redraw"); break;
      case Call::resumed:
        result = psx::cpu::resumeGuestToReturn(core, {entry, stopAt}, resumePc != 0 ? resumePc : entry, budget);
        break;
    }
  } catch (const psx::cpu::DiscardedRunTouchedDevice&) {
    // The journal holds the side effect that stopped the run.
    return reachedNoDevice(entry);
  }
  if (!result.returned()) {
    brisel::warn(kRedrawChannel, "the redraw of 0x{:08X} stopped: {} at 0x{:08X}", entry,
                 psx::cpu::executionExitName(result.reason), result.pc);
    refuse(entry, result.pc);
    return false;
  }
  // A normal return is not enough for success: the journal is asked here too whether the run met a
  // side effect.
  return reachedNoDevice(entry);
}

bool GuestRedraw::reachedNoDevice(std::uint32_t entry) {
  const std::optional<psx::cpu::SideEffect>& stop = journal.discardStop();
  if (!stop) return true;
  std::string returns;
  for (std::uint32_t caller : journal.discardStopCallers()) returns += fmt::format(" 0x{:08X}", caller);
  brisel::warn(kRedrawChannel, "the redraw of 0x{:08X} reached {} (stopped at pc 0x{:08X}, ra 0x{:08X}; returns{})", entry,
               psx::cpu::describeSideEffect(*stop), core.pc, core.gpr[31], returns);
  refuse(entry, stop->address);
  return false;
}

// The sample is the pc of an unfinished run or the address of the side effect. Without a present
// session nothing is recorded, and the caller still reports false.
void GuestRedraw::refuse(std::uint32_t entry, std::uint32_t sample) {
  PresentSession* session = psx::sessionOf<PresentSession>(core.parts);
  if (session == nullptr) return;
  OwnerFinding finding;
  finding.reason = OwnerReason::ReplayRefused;
  finding.code = entry;
  finding.sample = sample;
  session->owners().record(core, finding, false);
}

}  // namespace psx::present

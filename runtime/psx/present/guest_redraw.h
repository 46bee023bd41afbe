#pragma once
// A scope in which the game's own draw code may run a second time on a machine state that is then
// thrown away. While it lives every guest store is logged for rollback, host-packet edits go to a
// scope of their own and guest runs use a discarding side-effect journal, so a run that would touch
// a device or a host service is stopped there instead. At its end every store is undone (except
// ranges the redraw kept), and the registers, COP0, GTE, critical-section flag and writer latch
// are as they were, on every way out, exceptions included.
//
// It also offers motion sources the stores that put blended values into guest memory, and the
// ways to call guest code: the game's own routine, the routine as dispatched (a bound native
// override runs instead), or a resumed call that runs only up to an address and may skip stretches.

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "runtime/psx/machine/exec/side_effect_journal.h"
#include "runtime/psx/machine/exec/writer_latch.h"
#include "runtime/psx/machine/cpu/gte.h"
#include "runtime/psx/machine/gpu-device/host_packets.h"
#include "runtime/psx/present/gte_blend.h"

class Core;

namespace psx::present {

struct VramCopy;

class GuestRedraw {
 public:
  // One guest second: a ceiling for runaway code, not a time slice.
  static constexpr std::uint64_t kBudgetCycles = 33'868'800;

  enum class Call : std::uint8_t { game = 0, dispatched = 1, resumed = 2 };

  struct Skip {
    std::uint32_t at = 0;      // the pc at which the run is stopped
    std::uint32_t resume = 0;  // where it continues; 0: the return address, skipping the rest of that routine
    std::function<void()> action;  // done by hand while stopped, in place of the skipped code
  };

  explicit GuestRedraw(Core& core);
  ~GuestRedraw();
  GuestRedraw(const GuestRedraw&) = delete;
  GuestRedraw& operator=(const GuestRedraw&) = delete;

  void writeWord(std::uint32_t address, std::uint32_t value);
  // Consecutive words from address on: memory, rollback and vertex places end as after a
  // writeWord of each.
  void writeWords(std::uint32_t address, std::span<const std::uint32_t> values);
  void writeHalf(std::uint32_t address, std::uint16_t value);
  void writeByte(std::uint32_t address, std::uint8_t value);
  void writeVertex(std::uint32_t address, const psx::gte::ProjectedVertex& vertex);
  // The three words after a VRAM-copy command word at address, with their sub-pixel places.
  void writeCopy(std::uint32_t address, const VramCopy& copy);

  void keep(std::uint32_t address, std::uint32_t length);
  void keepNothing();
  // Host services the runs skip instead of being stopped by them; a guest-code callee aborts.
  void applied(std::span<const std::uint32_t> callees);

  bool run(std::uint32_t entry, std::span<const std::uint32_t> arguments);
  bool dispatch(std::uint32_t entry, std::span<const std::uint32_t> arguments);
  bool resumeTo(std::uint32_t entry, std::uint32_t resumePc, std::uint32_t stopAt);
  bool dispatchTo(std::uint32_t entry, std::uint32_t stopAt, std::span<const std::uint32_t> arguments,
                  std::span<const Skip> skips);
  bool call(std::uint32_t entry, std::span<const std::uint32_t> arguments, Call kind, std::uint32_t stopAt,
            std::uint32_t resumePc);
  // False when the journal stopped the last run at a side effect (logged and recorded).
  bool reachedNoDevice(std::uint32_t entry);

  Core& core;
  GteGuard gte;
  std::array<std::uint32_t, 32> registers{};
  std::array<std::uint32_t, 2> hiLo{};
  std::uint32_t pc = 0;
  std::array<std::uint32_t, 16> cop0{};
  std::uint32_t criticalSection = 0;
  psx::cpu::GuestWriterLatch writerLatch;
  psx::cpu::SideEffectJournal journal;
  psx::gpu::HostPackets::Scope packetScope;
  psx::cpu::SideEffectJournal::Scope journalScope;

 private:
  void refuse(std::uint32_t entry, std::uint32_t sample);
  std::uint32_t storingFunction() const;
};

}  // namespace psx::present

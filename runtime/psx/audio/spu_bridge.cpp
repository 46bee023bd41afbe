// The SPU device bridge: register and DMA accesses of the guest, the field runs, and the interrupt
// line.
//
// The core makes one sample per 768 guest clocks but runs only when someone asks: every access
// first catches it up to the guest clock (never more than twice the field's budget into the
// field), and the per-field audio completes each field to its exact budget. Key-on and key-off
// writes that would share a sample with an earlier unconsumed key write first advance the core to
// the next sample, so each write takes effect (the console's key registers only latch per
// sample); this advance happens also outside a field run.

#include <array>

#include "brisel/log.h"
#include "cores/psx/spu/spu_tables.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/audio/spu_device.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/debug/host_backtrace.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/hle/hle.h"

namespace psx::audio::spu {
namespace {

const brisel::Channel kSpuChannel("spu");

// Advances the core by d clocks inside the run.
void advance(SpuDevice& d, std::int32_t clocks) {
  const std::int32_t before = d.clocksToNextSample;
  d.clocksToNextSample = SPU_UpdateFromCDC(clocks);
  d.clocksRun += clocks;
  if (clocks >= before) d.pending = {};
}

// Works only inside a field run; between finishField and beginField the core stands still here. A
// target behind clocksRun runs nothing: the core may already be ahead, through a key write's
// advance or the carry of the last field.
void catchUp(SpuDevice& d) {
  if (!d.inField || d.core == nullptr || d.core->parts == nullptr) return;
  const std::uint64_t now = d.core->parts->timing.emulatedCpuTicks();
  std::int64_t target = 0;
  // fieldStart can lie ahead of the guest clock, since beginField chains it to the previous field;
  // the target then stays 0 instead of the unsigned difference wrapping.
  if (now > d.fieldStart) {
    const std::uint64_t limit = 2 * static_cast<std::uint64_t>(d.clockBudget);
    target = static_cast<std::int64_t>(now - d.fieldStart < limit ? now - d.fieldStart : limit);
  }
  const std::int64_t delta = target - d.clocksRun;
  if (delta > 0) advance(d, static_cast<std::int32_t>(delta));
}

// Index 0 and 1 are the key-on halves (0x188, 0x18A), 2 and 3 the key-off halves (0x18C, 0x18E),
// so i - 2 is the key-on half for the same voices. With key-on 0x0003 pending at 0x188, key-off
// 0x0001 at 0x18C advances the core first; key-off 0x0004 does not, if no key-off is pending
// there. The caller must pass an even offset in this range.
void spaceKeyWrite(SpuDevice& d, std::uint32_t offset, std::uint16_t value) {
  const std::size_t i = (offset - 0x188) / 2;
  const bool keyOffOfPendingOn = i >= 2 && (value & d.pending[i - 2]) != 0;
  if (d.pending[i] != 0 || keyOffOfPendingOn) {
    const std::int32_t u = d.clocksToNextSample > 0 ? d.clocksToNextSample : kSpuClocksPerSample;
    d.clocksToNextSample = SPU_UpdateFromCDC(u);
    // Counted as run, so later catch-ups run that much less and the field's total stays exact.
    d.clocksRun += u;
    d.pending = {};
  }
  // Nothing pending is lost by overwriting: the entry was zero or has just been cleared.
  d.pending[i] = value;
}

// Runs only while the channel is enabled, so its counters and transferAddress cover just the
// writes made in that time.
void logWrite(SpuDevice& d, std::uint32_t offset, std::uint16_t value) {
  d.loggedWrites += 1;
  if (offset < 0x180) {
    d.voiceWrites += 1;
    const std::uint32_t voice = offset >> 4;
    switch (offset & 0xF) {
      case 0x4: brisel::debug(kSpuChannel, "[spudbg] V{:02} pitch={:04X}", voice, value); break;
      case 0x6: brisel::debug(kSpuChannel, "[spudbg] V{:02} start={:04X}", voice, value); break;
      case 0x8:
      case 0xA:
        brisel::debug(kSpuChannel, "[spudbg] V{:02} adsr{}={:04X}", voice, (offset & 0xF) == 0x8 ? 1 : 2, value);
        break;
      default: break;
    }
  } else {
    // The mask drops bit 1, so one test matches both the left and right registers, 0x180 and
    // 0x182.
    if ((offset & 0x3FD) == 0x180) d.mainVolumeWrites += 1;
    if ((offset & 0x3FD) == 0x1B0) d.cdVolumeWrites += 1;
    if (offset == 0x18C) d.keyOffWrites += 1;
  }
  if (offset == 0x18C || offset == 0x18E) {
    brisel::debug(kSpuChannel, "[spudbg] KOFF off={:03X} val={:04X} (writes={}) field+{}", offset, value,
                  d.loggedWrites, d.clocksRun);
  } else if (offset == 0x188 || offset == 0x18A) {
    brisel::debug(kSpuChannel, "[spudbg] KON off={:03X} val={:04X} (writes={}) field+{}", offset, value,
                  d.loggedWrites, d.clocksRun);
  } else if (spu_core::reverbRegister(offset) != nullptr) {
    brisel::debug(kSpuChannel, "[spudbg] REVERB off={:03X} val={:04X} (writes={})", offset, value, d.loggedWrites);
  } else if (offset == 0x1AA) {
    brisel::debug(kSpuChannel, "[spudbg] SPUCNT={:04X} enable={} cdaudio={} reverb={} xfermode={} (writes={})",
                  value, value >> 15, value & 1, (value >> 7) & 1, (value >> 4) & 3, d.loggedWrites);
  } else if (offset == 0x1B0 || offset == 0x1B2) {
    brisel::debug(kSpuChannel, "[spudbg] CDVOL off={:03X} val={:04X} (writes={})", offset, value, d.loggedWrites);
  } else if (offset == 0x1A8) {
    d.dataPortWrites += 1;
    // Logs the 1st, 1001st, 2001st write and so on, as sample data can arrive in long runs.
    if (d.dataPortWrites % 1000 == 1) {
      brisel::debug(kSpuChannel, "[spudbg] SPU DATA-port write #{} (val={:04X})", d.dataPortWrites, value);
    }
  } else if (offset == 0x1A6) {
    // The register counts in units of 8 bytes: 0x0200 is address 0x1000.
    d.transferAddress = std::uint32_t{value} * 8;
    brisel::debug(kSpuChannel, "[spudbg] SPU xfer ADDR=0x{:05X}", d.transferAddress);
  }
  if (d.loggedWrites % 20000 == 0) {
    brisel::debug(kSpuChannel, "[spudbg] SUMMARY writes={} voice={} koff={} mainvol={} cdvol={}", d.loggedWrites,
                  d.voiceWrites, d.keyOffWrites, d.mainVolumeWrites, d.cdVolumeWrites);
  }
}

void traceWrite(std::uint32_t offset, std::uint16_t value) {
  std::array<void*, 32> frames{};
  const int captured = kestrun::host::captureBacktrace(frames.data(), 32);
  brisel::info("spubt", "off={:03X} val={:04X}", offset, value);
  kestrun::host::emitBacktrace(brisel::Level::Info, "spubt",
                               std::span<void* const>(frames.data(), static_cast<std::size_t>(captured)));
  brisel::info("spubt", "----");
}

}  // namespace

void init() {
  SPU_Init();
  SPU_Power();
}

// The order matters: the core catches up first, so that samples before this moment are made with
// the old register value, and the key spacing comes last before the write itself. With no device
// bound, the write still reaches the core, without timing.
void write(std::uint32_t offset, std::uint32_t value) {
  offset &= 0x3FF;
  const auto v = static_cast<std::uint16_t>(value);
  if (SpuDevice* d = SpuDevice::bound()) {
    catchUp(*d);
    if (kSpuChannel.enabled()) logWrite(*d, offset, v);
    if (d->watchedOffset && *d->watchedOffset == offset) traceWrite(offset, v);
    if (offset >= 0x188 && offset <= 0x18E && (offset & 1) == 0) spaceKeyWrite(*d, offset, v);
  }
  SPU_Write(0, offset, v);
}

std::uint16_t read(std::uint32_t offset) {
  if (SpuDevice* d = SpuDevice::bound()) catchUp(*d);
  return SPU_Read(0, offset & 0x3FF);
}

void dmaWrite(const std::uint32_t* words, int count) {
  if (SpuDevice* d = SpuDevice::bound()) {
    catchUp(*d);
    if (kSpuChannel.enabled()) {
      d->dmaCalls += 1;
      d->dmaWords += static_cast<std::uint64_t>(count);
      brisel::debug(kSpuChannel, "[spudbg] SPU-RAM DMA write: {} words (call {}, total {} words)", count, d->dmaCalls,
                    d->dmaWords);
    }
  }
  // The core was caught up once, before the loop, so the whole block lands at one point of its
  // time.
  for (int i = 0; i < count; ++i) SPU_WriteDMA(words[i]);
}

int dmaRead(std::uint32_t* words, int count) {
  if (SpuDevice* d = SpuDevice::bound()) catchUp(*d);
  for (int i = 0; i < count; ++i) words[i] = SPU_ReadDMA();
  return count;
}

// Chains each field to the end of the one before, so a late call does not shift the field grid.
// With a previous start of 1,000,000 and budgets of 564,480, the start is 1,564,480 though now is
// 1,570,000. At 2,200,000 the drift of 635,520 exceeds the budget, and the field starts at now
// instead.
void beginField(std::uint64_t now, std::int32_t budget) {
  SpuDevice* d = SpuDevice::bound();
  if (d == nullptr) return;
  // Needs the previous field's budget, so clockBudget is replaced only further down.
  std::uint64_t start = d->fieldContinues ? d->fieldStart + static_cast<std::uint64_t>(d->clockBudget) : now;
  const auto drift = static_cast<std::int64_t>(now - start);
  if (drift > budget || drift < -static_cast<std::int64_t>(budget)) start = now;
  d->fieldStart = start;
  d->inField = true;
  d->fieldContinues = true;
  d->clockBudget = budget;
}

// Runs what the field still lacks; what ran beyond it becomes the next field's first clocks. With
// a budget of 564,480 and 564,900 run, 420 is carried, and the next field's catch-up begins after
// those 420.
std::int32_t finishField(std::int32_t budget) {
  SpuDevice* d = SpuDevice::bound();
  if (d == nullptr) return 0;
  if (budget > d->clocksRun) advance(*d, budget - d->clocksRun);
  const std::int32_t carry = d->clocksRun > budget ? d->clocksRun - budget : 0;
  d->clocksRun = carry;
  d->inField = false;
  return carry;
}

int render(std::int16_t* out, int max) { return SPU_Render(out, max); }

// A falling line clears the status bit directly; a rising one raises the interrupt only if the bit
// is not already set, so a repeated assert does not raise it twice.
void raiseIrq(Core& core, bool level) {
  psx::MachineParts* parts = core.parts;
  if (parts == nullptr) return;
  constexpr std::uint32_t kBit = 1u << static_cast<unsigned>(IrqBit::spu);
  if (!level) {
    parts->hle.iStat &= ~kBit;
  } else if ((parts->hle.iStat & kBit) == 0) {
    core.raiseInterrupt(IrqBit::spu);
  }
}

}  // namespace psx::audio::spu

// The device cores' interrupt hook: only the SPU's line 9 reaches the machine from here.
extern "C" void IRQ_Assert(int line, bool asserted) {
  if (line != 9) return;
  SpuDevice* d = SpuDevice::bound();
  if (d == nullptr || d->core == nullptr) return;
  psx::audio::spu::raiseIrq(*d->core, asserted);
}

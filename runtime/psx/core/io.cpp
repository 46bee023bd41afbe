// I/O register dispatch. Every access that is neither RAM nor scratchpad ends here and is handed
// to the device that owns the register: the interrupt controller, SIO0 and the root counters
// first, then the CD-ROM controller, the GPU ports, the MDEC, the SPU and the DMA controller.
// Device registers answer with their whole value whatever the width; the caller keeps the low
// bits. A register is matched at its exact address unless a mask is given, so a byte access to
// an inner byte of a register is unmapped.
//
// Unmapped accesses at physical 0x1F000000 and above (expansion regions, the BIOS ROM window,
// the cache-control word) read 0 and drop stores with a debug line. Below that they hit a place
// where RAM would be but is not, which the memory model cannot honour: a register report, then
// abort.

#include <cstdlib>
#include <string>

#include "cores/psx/mdec/mdec.h"
#include "runtime/cpu/registers.h"
#include "runtime/psx/audio/spu_bridge.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/debug/backtrace.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/gpu/gpu_device.h"
#include "runtime/psx/platform/io_peripherals.h"

using psx::cpu::Gpr;

namespace {

const brisel::Channel kIoChannel{"io"};
const brisel::Channel kCdReadChannel{"cdcr"};
const brisel::Channel kCdWriteChannel{"cdcw"};
const brisel::Channel kCdBacktraceChannel{"cdcbt"};

constexpr const char* kCdRegisterLabels[4] = {"status", "resp", "DATA-FIFO", "irq"};

bool mdecPending(const psx::dma::DmaRegisters& dma) { return dma.mdecInWords > 0 || dma.mdecOutWords > 0; }

}  // namespace

std::uint32_t Core::io_read(std::uint32_t address, std::uint32_t width) {
  const std::uint32_t physical = address & 0x1FFFFFFF;
  std::uint32_t value = 0;
  if (psx::platform::readIoPeripheral(*this, address, value)) return value;
  if (physical == 0x1F801814) return gpuDevice->status(game != nullptr ? game->timing.emulatedCpuTicks() : 0);
  if ((physical & 0x1FFFFFF0) == 0x1F801800 && game != nullptr) {
    const unsigned index = address & 3;
    const std::uint8_t byte = game->cdc.read(index);
    irqStatLatch();
    brisel::debug(kCdReadChannel, "r[{:04X}]={:02X} bank={} {} pc={:08X} ra={:08X}", address & 0x180F, byte,
                  game->cdc.bank, kCdRegisterLabels[index], pc, gpr[Gpr::kRa]);
    return byte;
  }
  if (physical == 0x1F801810) return gpuDevice->read();
  if ((physical & 0x1FFFFFFB) == 0x1F801820) {
    if (mdecPending(dma)) mdec_dma_pump();
    return MDEC_Read(0, physical);
  }
  if (physical == 0x1F801DAE) return 0;  // SPU status: never busy
  if ((physical & 0x1FFFFC00) == 0x1F801C00) return psx::audio::spu::read(physical);
  if (physical >= 0x1F801080 && dmaRegisterRead(physical, value)) return value;

  warn_unmapped_ram(address, width, "read");
  brisel::debug(kIoChannel, "read{} @ 0x{:08X} -> 0 (ra={:08X} pc={:08X})", width * 8, address, gpr[Gpr::kRa], pc);
  return 0;
}

void Core::io_write(std::uint32_t address, std::uint32_t value, std::uint32_t width) {
  const std::uint32_t physical = address & 0x1FFFFFFF;
  if (psx::platform::writeIoPeripheral(*this, GuestStore{address, value, width})) return;
  if ((physical & 0x1FFFFFF0) == 0x1F801800 && game != nullptr) {
    const unsigned index = address & 3;
    brisel::debug(kCdWriteChannel, "w[{:04X}]={:02X} bank={} a0={:08X} s1={:08X} pc={:08X} ra={:08X}",
                  address & 0x180F, value & 0xFF, game->cdc.bank, gpr[Gpr::kA0], gpr[Gpr::kS1], pc, gpr[Gpr::kRa]);
    if (index == 1 && game->cdc.bank == 0 && kCdBacktraceChannel.enabled() && kCdWriteChannel.enabled()) {
      kestrun::host::logBacktrace(24);
    }
    game->cdc.write(index, static_cast<std::uint8_t>(value & 0xFF));
    irqStatLatch();
    return;
  }
  if (physical == 0x1F801814) {
    psx::gpu::gp1Write(*this, value);
    return;
  }
  if (physical == 0x1F801810) {
    gpuDevice->noteDrawEntry(game != nullptr ? static_cast<std::uint32_t>(game->timing.displayField().field) : 0);
    gpuDevice->gp0(value, psx::gpu::Gp0Origin{0, 0, ownerLedger.port(psx::present::WriterKind::mmio_gp0), std::nullopt});
    return;
  }
  if ((physical & 0x1FFFFFFB) == 0x1F801820) {
    MDEC_Write(0, physical, value);
    if (mdecPending(dma)) mdec_dma_pump();
    return;
  }
  if (physical == 0x1F801DA6) dma.spuTransferAddress = (value & 0xFFFF) * 8;
  if ((physical & 0x1FFFFC00) == 0x1F801C00) {
    psx::audio::spu::write(physical, value);
    return;
  }
  if (physical >= 0x1F801080 && dmaRegisterWrite(physical, value, width)) return;

  warn_unmapped_ram(address, width, "write");
  brisel::debug(kIoChannel, "write{} @ 0x{:08X} = 0x{:08X}", width * 8, address, value);
}

void Core::warn_unmapped_ram(std::uint32_t address, std::uint32_t width, const char* what) {
  const std::uint32_t physical = address & 0x1FFFFFFF;
  if (physical >= 0x1F000000) return;
  brisel::error("mem",
                "  guest: executor-pc=0x{:08X} (not necessarily the later host fault site) ra=0x{:08X} sp=0x{:08X} "
                "gp=0x{:08X} fp=0x{:08X}",
                pc, gpr[Gpr::kRa], gpr[Gpr::kSp], gpr[Gpr::kGp], gpr[Gpr::kFp]);
  brisel::error("mem", "  args : a0=0x{:08X} a1=0x{:08X} a2=0x{:08X} a3=0x{:08X}  v0=0x{:08X} v1=0x{:08X}",
                gpr[Gpr::kA0], gpr[Gpr::kA1], gpr[Gpr::kA2], gpr[Gpr::kA3], gpr[Gpr::kV0], gpr[Gpr::kV1]);
  brisel::error("mem", "  temps: t0=0x{:08X} t1=0x{:08X} t2=0x{:08X} t3=0x{:08X}  s0=0x{:08X} s1=0x{:08X}",
                gpr[Gpr::kT0], gpr[Gpr::kT1], gpr[Gpr::kT2], gpr[Gpr::kT3], gpr[Gpr::kS0], gpr[Gpr::kS1]);
  dumpStringishRegs();
  brisel::error("mem",
                "FATAL: UNMAPPED RAM {}{} @ 0x{:08X} (phys 0x{:08X}): the memory model does not map it, so the "
                "access cannot be honoured. Backtrace:",
                what, width * 8, address, physical);
  kestrun::host::logBacktrace(32);
  std::abort();
}

namespace {

// A byte of RAM or scratchpad seen on its own, with no device access.
const std::uint8_t* peekByte(const Core& core, std::uint32_t address) {
  if ((address & 0x1F800000) == 0) return &core.ram[address & 0x1FFFFF];
  if ((address & 0x1FFFFC00) == 0x1F800000) return &core.scratchpad[address & 0x3FF];
  return nullptr;
}

bool printable(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

}  // namespace

void Core::dumpStringishRegs() {
  unsigned examined = 0;
  unsigned resolved = 0;
  unsigned strings = 0;
  for (unsigned r = 1; r < 32; ++r) {
    if (r == Gpr::kGp || r == Gpr::kSp || r == Gpr::kFp) continue;
    ++examined;
    const std::uint32_t value = gpr[r];
    if (peekByte(*this, value) == nullptr) continue;
    ++resolved;

    std::string text;
    bool ended = false;  // stopped at a NUL or an unmapped byte
    bool unprintable = false;
    while (text.size() < 63) {
      const std::uint8_t* byte = peekByte(*this, value + static_cast<std::uint32_t>(text.size()));
      if (byte == nullptr || *byte == 0) {
        ended = true;
        break;
      }
      if (!printable(*byte)) {
        unprintable = true;
        break;
      }
      text.push_back(static_cast<char>(*byte));
    }
    if (!unprintable && ((ended && text.size() >= 4) || text.size() == 63)) {
      brisel::error("mem", "  string: {}=0x{:08X} -> \"{}\"", psx::cpu::gprName(r), value, text);
      ++strings;
    }

    std::string hex;
    std::string ascii;
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::uint8_t* byte = peekByte(*this, value + i);
      if (byte == nullptr) break;
      hex += fmt::format("{:02X} ", *byte);
      ascii.push_back(printable(*byte) ? static_cast<char>(*byte) : '.');
    }
    brisel::error("mem", "  bytes : {:<4}=0x{:08X}  {:<48} |{}|", psx::cpu::gprName(r), value, hex, ascii);
  }
  brisel::error("mem",
                "  strings: examined {} GPRs (excl gp/sp/fp), {} resolved into mapped RAM, {} looked like C strings. "
                "BLIND SPOT: only sees a string whose pointer is still live in a GPR here — one reached via a stack "
                "buffer or a struct field is NOT visible, so {} does not mean there was no name.",
                examined, resolved, strings, strings > 0 ? "this list" : "an empty list");
}

#pragma once
// The emulated console: the MIPS register file, 2 MiB of main RAM, the 1 KiB scratchpad, COP0,
// the GTE, the DMA registers, and the per-machine tables the recompiler, the native dispatcher,
// the presentation and the debugging code keep about the running guest.
//
// One Core is embedded in each Game and dies with it. It is large (RAM, shadow tables, the DMA
// staging buffer), so it is never placed on the stack. Its members are public data: the executor,
// the dispatcher, presentation and debugging code read and write them directly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "brisel/log.h"
#include "runtime/psx/machine/exec/executable_write_source.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/machine/exec/writer_latch.h"
#include "runtime/psx/config/render_path.h"
#include "runtime/psx/machine/core/dma.h"
#include "runtime/psx/machine/core/guest_span.h"
#include "runtime/psx/machine/core/io_map.h"
#include "runtime/psx/machine/core/write_rollback.h"
#include "runtime/psx/machine/cpu/gte.h"
#include "runtime/psx/machine/cpu/vertex_places.h"
#include "runtime/psx/machine/debug/ot_attr.h"
#include "runtime/psx/machine/debug/store_watch.h"
#include "runtime/psx/machine/gpu-device/host_packets.h"
#include "runtime/psx/machine/gpu-device/ot_tables.h"
#include "runtime/psx/machine/platform/spin_detector.h"
#include "runtime/psx/gpu/depth_test.h"
#include "runtime/psx/machine/debug/owner_ledger.h"

class Game;

namespace psx {
struct MachineParts;
}
namespace psx::game {
class GameRuntime;
}
namespace psx::gpu {
class GpuDevice;
}
namespace psx::cd {
struct CdMachine;
}
namespace psx::cpu {
class DynarecExecutor;
class ExecutionControl;
class ImageCatalog;
class NativeDispatcher;
class SideEffectJournal;
}  // namespace psx::cpu

// Interrupt lines of I_STAT and I_MASK.
enum class IrqBit : std::uint8_t {
  vblank = 0,
  gpu = 1,
  cdrom = 2,
  dma = 3,
  timer0 = 4,
  timer1 = 5,
  timer2 = 6,
  sio0 = 7,
  sio = 8,
  spu = 9,
  lightpen = 10,
};

class Core {
 public:
  static constexpr std::uint32_t kRamSize = 2 * 1024 * 1024;
  static constexpr std::uint32_t kScratchpadSize = 1024;
  static constexpr std::uint32_t kScratchpadBase = 0x1F800000;
  static constexpr std::uint32_t kTransferWords = 65'536;

  struct PictureAnnounce {
    std::uint8_t aspect = 0;
    std::int32_t nativeWidth = -1;
    std::int32_t renderWidth = -1;
  };

  explicit Core(psx::game::GameRuntime& gameRuntime);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  psx::cpu::ExecutionControl& executionControl() { return *ownedExecutionControl; }
  const psx::cpu::ExecutionControl& executionControl() const { return *ownedExecutionControl; }
  psx::cpu::ImageCatalog& imageCatalog() { return *ownedImageCatalog; }
  psx::cpu::DynarecExecutor& dynarecExecutor() { return *executor; }

  // Interrupts. I_STAT and I_MASK live in the Game's BIOS state; without a Game only the
  // pending-work bit is touched.
  std::uint32_t irqStatLatch();
  void raiseInterrupt(IrqBit bit);
  std::uint32_t irqPendingEnabled();
  bool irqPendingEnabled(IrqBit bit);

  // Guest memory. The top three address bits (the segment) are ignored; physical addresses with
  // bits 23-28 clear are main RAM (2 MiB mirrored four times), 0x1F800000-0x1F8003FF the
  // scratchpad, and everything else goes to the I/O dispatch. No access checks alignment.
  std::uint8_t* host_ptr(GuestSpan span);
  std::optional<GuestAddressRange> mappedMainRamRange(std::uint32_t address, std::uint32_t length) const;
  std::uint8_t mem_r8(std::uint32_t address);
  std::uint16_t mem_r16(std::uint32_t address);
  std::uint32_t mem_r32(std::uint32_t address);
  std::size_t readCString(std::uint32_t address, char* buffer, std::size_t capacity);
  std::uint32_t deviceRead(std::uint32_t address, std::uint32_t width);
  void mem_w8(std::uint32_t address, std::uint8_t value, psx::cpu::ExecutableWriteSource source);
  void mem_w16(std::uint32_t address, std::uint16_t value, psx::cpu::ExecutableWriteSource source);
  void mem_w32(std::uint32_t address, std::uint32_t value, psx::cpu::ExecutableWriteSource source);
  void mem_w32_unnotified(std::uint32_t address, std::uint32_t value);
  void mem_write(std::uint32_t address, const std::uint8_t* bytes, std::size_t length,
                 psx::cpu::ExecutableWriteSource source);
  // Keeps the shadows in step before a store; false means the store is speculative and unbooked.
  bool bookStore(std::uint8_t* host, GuestSpan span);
  // Whether any shadow that bookStore and the executor's access callbacks keep in step is active
  // (store watch, vertex places, write rollback, ordering-table attribution): while none is, guest
  // RAM and scratchpad accesses need not reach them.
  bool shadowsWatchAccesses() const;
  // Marks a span's stores in the innermost rollback run as kept.
  void keepStores(GuestSpan span);

  // I/O dispatch of every access that is neither RAM nor scratchpad.
  std::uint32_t io_read(std::uint32_t address, std::uint32_t width);
  void io_write(std::uint32_t address, std::uint32_t value, std::uint32_t width);
  void dumpStringishRegs();

  // Moves MDEC DMA words while the decoder can take or give them (movie/mdec_pump.cpp).
  void mdec_dma_pump();
  // Marks a DMA channel complete; an armed channel asks for an interrupt check.
  void completeChannel(psx::dma::DmaChannel channel);

  // --- members, in this order ---
  std::array<std::uint32_t, 32> gpr{};
  std::uint32_t hi = 0;
  std::uint32_t lo = 0;
  std::uint32_t pc = 0;
  std::array<std::uint8_t, kRamSize> ram{};
  std::array<std::uint8_t, kScratchpadSize> scratchpad{};
  Game* game = nullptr;
  psx::MachineParts* parts = nullptr;  // the parts beside the Core; null for a Core on its own
  psx::game::GameRuntime& runtime;
  psx::present::RenderPath renderPath = psx::present::RenderPath::record;
  OtAttr otAttr;
  PictureAnnounce pictureAnnounce;
  std::uint32_t lastDma2ListHead = 0;
  std::array<std::uint32_t, 256> hostDispatchPcs{};
  std::int32_t hostDispatchDepth = 0;
  psx::cpu::GuestCallCensus guestCallCensus;
  psx::dma::DmaRegisters dma;
  psx::cpu::GuestWriterLatch writerLatch;
  std::uint64_t catalogGeneration = 1;
  psx::present::OwnerLedger ownerLedger;
  psx::gpu::OtTables otTables;
  psx::gpu::HostPackets hostPackets;
  psx::present::DepthTest depthTest;
  std::uint32_t hostLeafMarker = 0;
  std::uint32_t hostLeafPc = 0;
  psx::cpu::SideEffectJournal* activeJournal = nullptr;
  psx::WriteRollback writeRollback;
  psx::cpu::VertexPlaces vertexPlaces;
  // Bit 0: an interrupt is pending. Bit 1: a host turn is due (atomic read-modify-write only).
  std::uint32_t pendingWork = 0;
  psx::cpu::HostTurnClock hostTurnClock;
  psx::debug::StoreWatch storeWatch;
  psx::platform::SpinDetectorState spinDetector;
  std::array<std::uint32_t, 16> cop0{};
  psx::cpu::Gte gte;
  std::unique_ptr<psx::gpu::GpuDevice> gpuDevice;
  std::unique_ptr<psx::cpu::ExecutionControl> ownedExecutionControl;
  std::unique_ptr<psx::cpu::ImageCatalog> ownedImageCatalog;
  std::unique_ptr<psx::cpu::DynarecExecutor> executor;
  std::unique_ptr<psx::cpu::NativeDispatcher> nativeDispatcher;
  bool mdecPumpReported = false;
  std::uint32_t mdecPumpDeferral = 0;
  std::array<std::uint32_t, kTransferWords> transferBuffer{};
  brisel::Channel spuDmaChannel{"spudma"};
  // The device registers in first-match order and the devices behind the DMA channels.
  psx::io::IoMap ioMap;
  // The CD side of the machine (owned by the Game): what the CD ports and the native CD library use.
  psx::cd::CdMachine* cdMachine = nullptr;

 private:
  void store(std::uint32_t address, std::uint32_t value, std::uint32_t width, bool notified,
             psx::cpu::ExecutableWriteSource source);
  void noteIrq(unsigned bit);
  void warn_unmapped_ram(std::uint32_t address, std::uint32_t width, const char* what);
};

#include "runtime/psx/machine/core/core.h"

#include "runtime/psx/machine/exec/execution.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/function_reach.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"
#include "runtime/psx/machine/exec/override_differential.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/sio/sio_pad.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"

namespace {
const brisel::Channel kIrqChannel{"irq"};
const brisel::Channel kOverrideDiffChannel{"override-diff"};
}

// Members not built in the initialiser list take their reset values from their declarations:
// registers, RAM and scratchpad zero, DPCR 0x07654321, the writer latch's return address 1, the
// catalog generation 1, vertex places empty with tracking off.
Core::Core(psx::game::GameRuntime& gameRuntime)
    : runtime(gameRuntime), ownerLedger(*this), vertexPlaces(&writeRollback), gte(*this) {
  gpuDevice = std::make_unique<psx::gpu::GpuDevice>(*this);
  // A Core on its own answers its GPU ports and its DMA registers; a Game registers every device.
  psx::gpu::registerPorts(ioMap);
  psx::dma::registerPorts(ioMap);
  ownedExecutionControl = std::make_unique<psx::cpu::ExecutionControl>();
  ownedImageCatalog = std::make_unique<psx::cpu::ImageCatalog>(catalogGeneration);
  executor = std::make_unique<psx::cpu::DynarecExecutor>(*this, &psx::config::dynarec_fallback_policy);
  nativeDispatcher = std::make_unique<psx::cpu::NativeDispatcher>(*this);
  // A configuration that cannot be honoured leaves the differential off; the run goes on.
  psx::cpu::OverrideDifferentialConfig differential = psx::config::override_differential_config();
  if (differential.refusal) {
    brisel::error(kOverrideDiffChannel.name(), "REFUSED, not armed: {}", *differential.refusal);
  } else if (!differential.selectors.empty()) {
    nativeDispatcher->attachDifferential(std::make_unique<psx::cpu::OverrideDifferential>(*this, std::move(differential)));
  }
  if (std::string reachPath = psx::config::function_reach_report_path(); !reachPath.empty()) {
    executor->attachFunctionReach(std::make_unique<psx::cpu::FunctionReach>(*ownedImageCatalog, std::move(reachPath)));
  }
  storeWatch.configure();
}

// The owned objects go in reverse declaration order: dispatcher, executor, catalog, execution
// control, GPU device; then the shadow tables.
Core::~Core() = default;

void Core::noteIrq(unsigned bit) {
  if (!kIrqChannel.enabled() || parts == nullptr) return;
  const Hle& hle = parts->hle;
  brisel::debug(kIrqChannel, "IRQ{} raised -> I_STAT=0x{:03X} (mask=0x{:03X}, {})", bit, hle.iStat, hle.iMask,
                (hle.iMask & (1u << bit)) != 0 ? "enabled" : "masked by the guest");
}

std::uint32_t Core::irqStatLatch() {
  if (parts == nullptr) return 0;
  parts->sio0.service();
  if (parts->timing.takeCdcIrq()) {
    parts->hle.iStat |= 1u << 2;
    pendingWork |= psx::cpu::kPendingInterrupt;
    noteIrq(2);
  }
  return parts->hle.iStat;
}

void Core::raiseInterrupt(IrqBit bit) {
  const unsigned n = static_cast<unsigned>(bit);
  if (parts != nullptr) parts->hle.iStat |= 1u << n;
  pendingWork |= psx::cpu::kPendingInterrupt;
  noteIrq(n);
}

std::uint32_t Core::irqPendingEnabled() {
  const std::uint32_t stat = irqStatLatch();
  return parts != nullptr ? stat & parts->hle.iMask : 0;
}

bool Core::irqPendingEnabled(IrqBit bit) {
  return (irqPendingEnabled() & (1u << static_cast<unsigned>(bit))) != 0;
}

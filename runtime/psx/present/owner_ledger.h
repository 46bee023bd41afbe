#pragma once
// Which guest writer last stored each RAM word. The ledger's tables arrive with the presentation
// subsystem; the machine calls these two operations on every store and GP0 port write.

#include <cstdint>

#include "runtime/psx/core/guest_span.h"

class Core;

namespace psx::present {

enum class WriterKind : std::uint8_t { guest, block_dma, mmio_gp0, load_image };

class OwnerLedger {
 public:
  explicit OwnerLedger(Core& machine) : core(machine) {}
  OwnerLedger(const OwnerLedger&) = delete;
  OwnerLedger& operator=(const OwnerLedger&) = delete;

  void noteStore(GuestSpan) {}
  std::uint32_t port(WriterKind) const { return 0; }

  Core& core;
};

}  // namespace psx::present

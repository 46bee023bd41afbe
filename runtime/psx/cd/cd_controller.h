#pragma once
// The CD-ROM controller as the machine's I/O dispatch, DMA and the clock see it. The controller
// model (commands, responses, sector timing) arrives with the CD subsystem; this keeps the
// register bank, the sector data FIFO, the interrupt latch flag and at most one scheduled event,
// which raises the interrupt when the clock services it at its tick.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace psx::cd {

class CdController {
 public:
  // Index 0 reads the status with the current bank in its low bits; 2 pops a data-FIFO byte.
  std::uint8_t read(unsigned index) {
    if (index == 0) return static_cast<std::uint8_t>(bank | 0x18);
    if (index == 2 && dataHead < dataFifo.size()) return dataFifo[dataHead++];
    return 0;
  }

  // Index 0 selects the register bank.
  void write(unsigned index, std::uint8_t value) {
    if (index == 0) bank = value & 3;
  }

  // Moves up to n words of the data FIFO into words, zero-fills the rest, and returns the words
  // taken from the FIFO.
  int dmaRead(std::uint32_t* words, int n) {
    int taken = 0;
    for (int i = 0; i < n; ++i) {
      if (dataFifo.size() - dataHead >= 4) {
        std::memcpy(&words[i], &dataFifo[dataHead], 4);
        dataHead += 4;
        ++taken;
      } else {
        words[i] = 0;
      }
    }
    if (dataHead >= dataFifo.size()) {
      dataFifo.clear();
      dataHead = 0;
    }
    return taken;
  }

  using TickSource = std::uint64_t (*)(void* context);
  void bindTickSource(void* context, TickSource source) {
    tickContext = context;
    tickSource = source;
  }
  std::uint64_t nowTicks() const { return tickSource != nullptr ? tickSource(tickContext) : 0; }

  // The earliest pending deadline; false when none.
  bool nextDeadlineTicks(std::uint64_t& tick) const {
    if (!scheduledEvent) return false;
    tick = *scheduledEvent;
    return true;
  }
  // The work due now; true when an interrupt became pending.
  bool service() {
    if (!scheduledEvent || nowTicks() < *scheduledEvent) return false;
    serviceTicks.push_back(nowTicks());
    scheduledEvent.reset();
    irqWaiting = true;
    return true;
  }

  std::uint8_t bank = 0;
  bool irqWaiting = false;       // an interrupt waits to be latched into I_STAT bit 2
  bool completionsHeld = false;  // owed data-ready completions wait for the hold's release
  std::uint32_t headLba = 0;
  std::vector<std::uint8_t> dataFifo;
  std::size_t dataHead = 0;
  std::optional<std::uint64_t> scheduledEvent;  // CPU tick of the one pending event
  std::vector<std::uint64_t> serviceTicks;      // the ticks at which events were serviced
  void* tickContext = nullptr;
  TickSource tickSource = nullptr;
};

}  // namespace psx::cd

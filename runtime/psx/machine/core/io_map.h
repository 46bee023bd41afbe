#pragma once
// The machine's I/O map: the device registers as one ordered table of rows and the devices behind
// the DMA channels. Each device fills its own rows and channel from its own ports file; the Game
// registers the devices in the dispatch order, so that order is visible in one place. The first
// row whose mask and match take the physical address answers; a row without a read (or write)
// leaves that direction to the rows after it.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

class Core;

namespace psx::io {

using ReadFn = std::uint32_t (*)(Core& core, std::uint32_t address, std::uint32_t width);
using WriteFn = void (*)(Core& core, std::uint32_t address, std::uint32_t value,
                         std::uint32_t width);

struct IoRow {
  std::uint32_t mask;   // applied to the physical address (segment bits removed)
  std::uint32_t match;  // what the masked address must equal
  const char* name;     // the register's name, as the debugger shows it
  ReadFn read;          // nullptr: reads go on to the next row
  WriteFn write;        // nullptr: writes go on to the next row

  bool takes(std::uint32_t physical) const { return (physical & mask) == match; }
};

// The device behind a DMA channel. `control` runs after every guest write of the channel's CHCR
// (the device looks at the start bit itself); `beforeControlRead`, when set, runs before the guest
// reads the channel's CHCR.
struct DmaDevice {
  const char* name = nullptr;
  void (*control)(Core& core) = nullptr;
  void (*beforeControlRead)(Core& core) = nullptr;
};

inline constexpr unsigned kDmaChannels = 7;

class IoMap {
 public:
  // Appends rows after those already registered.
  void addRows(std::span<const IoRow> rows) { table.insert(table.end(), rows.begin(), rows.end()); }
  void setDmaChannel(unsigned channel, const DmaDevice& device) { dma.at(channel) = device; }
  void clear() {
    table.clear();
    dma = {};
  }

  const IoRow* reader(std::uint32_t physical) const {
    for (const IoRow& row : table) {
      if (row.read != nullptr && row.takes(physical)) return &row;
    }
    return nullptr;
  }
  const IoRow* writer(std::uint32_t physical) const {
    for (const IoRow& row : table) {
      if (row.write != nullptr && row.takes(physical)) return &row;
    }
    return nullptr;
  }
  std::span<const IoRow> rows() const { return table; }
  const DmaDevice& dmaChannel(unsigned channel) const { return dma.at(channel); }

 private:
  std::vector<IoRow> table;
  std::array<DmaDevice, kDmaChannels> dma{};
};

}  // namespace psx::io

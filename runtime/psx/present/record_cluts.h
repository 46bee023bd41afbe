#pragma once
// CLUTs for the primitives of an in-between record, which are decoded afresh from captured packets
// and have none: the CLUT the shown record used for that VRAM place and mode when it has one, else
// the one now in VRAM. A CLUT row a title declares as cycled (a fixed list of palettes it steps
// through each frame) is cross-faded per colour channel at the in-between's t when it changed
// between the previous and the shown record, so an in-between never shows the new palette early.

#include <cstdint>
#include <span>
#include <vector>

class Core;

namespace psx::present {

struct FrameRecord;
struct DrawPrimitive;

struct PaletteCycle {
  std::uint16_t x = 0;        // VRAM column of the cycled CLUT
  std::uint16_t y = 0;        // its row
  std::uint32_t address = 0;  // guest address of the palettes the row cycles through
  std::uint32_t count = 0;    // number of 16-colour palettes there
};

class PaletteCycles {
 public:
  virtual ~PaletteCycles() = default;
  // Appends the title's cycled rows as they stand in this logic frame.
  virtual void listCycles(Core& core, std::vector<PaletteCycle>& out) const = 0;
};

class CycledRows {
 public:
  struct Row {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint64_t first = 0;  // palette k is halfwords[first + 16k, +16)
    std::uint32_t count = 0;
  };

  void sample(Core& core, const PaletteCycles* cycles);
  bool holds(const Row& row, std::span<const std::uint16_t> clut) const;
  // Whether a row at (x, y) holds both CLUTs among its palettes.
  bool steps(int x, int y, std::span<const std::uint16_t> from, std::span<const std::uint16_t> to) const;

  std::vector<PaletteCycle> declared;
  std::vector<Row> rows;
  std::vector<std::uint16_t> halfwords;
};

class RecordCluts {
 public:
  struct Indexed {
    std::uint32_t key = 0;  // texture mode << 16 | CLUT attribute halfword
    std::uint32_t clutIndex = 0;
    bool resolved = false;
  };
  struct Between {
    const FrameRecord* previous = nullptr;
    float t = 1.0f;
    const CycledRows* rows = nullptr;
  };

  static void collect(const FrameRecord& record, std::vector<Indexed>& out);
  static const Indexed* find(std::span<const Indexed> list, std::uint32_t key);
  void index(const FrameRecord& record);
  void index(const FrameRecord& record, const Between& between);
  // Gives the primitive its CLUT in the record's pool; false when the pool is full.
  bool resolve(FrameRecord& record, DrawPrimitive& primitive, std::span<const std::uint16_t> vram);

  std::vector<Indexed> current;
  std::vector<Indexed> previous;
  const FrameRecord* previousRecord = nullptr;
  const CycledRows* rows = nullptr;
  float t = 1.0f;
};

}  // namespace psx::present

#pragma once
// The ordering tables the title names, so the record can tell their slots apart, and the per-walk
// bookkeeping of nodes given a slot for the coming walk.

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/psx/gpu/frame_record.h"

namespace psx::gpu {

// The direction in which the game fills a named table: 0 descending, anything else ascending.
using OtWalk = std::uint8_t;

class OtTables {
 public:
  struct Area {
    std::uint16_t key = 0;   // the table's number in the record's slots
    std::uint32_t base = 0;  // RAM offset of slot 0
    std::uint32_t slots = 0;
    std::uint32_t stride = 0;  // bytes between slot nodes
    OtWalk walk = 0;
  };
  struct Assigned {
    std::uint32_t node = 0;   // RAM offset
    std::uint32_t order = 0;  // order of assignment (0 for placed entries)
    psx::present::OtSlot slot;
  };

  // Registers a table; an existing area with the same base is overwritten in place.
  void name(std::uint16_t key, std::uint32_t base, std::uint32_t slots, std::uint32_t stride, OtWalk walk);
  // The slot of a node in the first named table that holds it on a slot boundary.
  std::optional<psx::present::OtSlot> slotOf(std::uint32_t node) const;
  // True when the table with that key is filled descending, or no table has the key.
  bool descending(std::uint16_t key) const;
  void assign(std::uint32_t node, psx::present::OtSlot slot);
  void placeEmpty(psx::present::OtSlot slot, std::uint32_t node);
  std::optional<psx::present::OtSlot> emptyAfter(std::uint32_t node) const;
  void beginWalk();
  // The slot assigned last to a node; only between beginWalk and endWalk (fatal otherwise).
  std::optional<psx::present::OtSlot> assigned(std::uint32_t node) const;
  void endWalk();
  void clear();

  std::vector<Area> areas;
  std::vector<Assigned> assignedNodes;
  std::vector<Assigned> placed;
  bool sorted = true;
};

}  // namespace psx::gpu

// Named ordering tables: a linear scan over the handful of areas the title names, and the
// assigned buckets of one walk, sorted once at its start for binary search.

#include "runtime/psx/machine/gpu-device/ot_tables.h"

#include <algorithm>
#include <cstdlib>

#include "brisel/log.h"

namespace psx::gpu {

// The mask drops the segment bits and the two low bits, so 0x80012345 becomes 0x012344. An
// overwritten area keeps its place in the scan order.
void OtTables::name(std::uint16_t key, std::uint32_t base, std::uint32_t slots, std::uint32_t stride, OtWalk walk) {
  const std::uint32_t offset = base & 0x1FFFFC;
  for (Area& area : areas) {
    if (area.base == offset) {
      area = {key, offset, slots, stride, walk};
      return;
    }
  }
  areas.push_back({key, offset, slots, stride, walk});
}

std::optional<psx::present::OtSlot> OtTables::slotOf(std::uint32_t node) const {
  const std::uint32_t offset = node & 0x1FFFFC;
  for (const Area& area : areas) {
    // A zero stride would divide by zero below, and an offset under the base would wrap around in
    // the unsigned subtraction.
    if (area.stride == 0 || offset < area.base) continue;
    const std::uint64_t within = offset - area.base;
    // The size is computed in 64 bits so it cannot wrap. With base 0x1000, 4 slots and stride 8,
    // node 0x1010 is slot 2, while 0x1014 leaves remainder 4 and the scan goes on.
    if (within < std::uint64_t{area.slots} * area.stride && within % area.stride == 0) {
      return psx::present::OtSlot{area.key, static_cast<std::uint32_t>(within / area.stride)};
    }
  }
  return std::nullopt;
}

bool OtTables::descending(std::uint16_t key) const {
  for (const Area& area : areas) {
    // Keys need not be unique; the first area with the key decides.
    if (area.key == key) return area.walk == 0;
  }
  return true;
}

void OtTables::assign(std::uint32_t node, psx::present::OtSlot slot) {
  // The running order lets beginWalk keep repeated assignments of one node in sequence.
  assignedNodes.push_back({node & 0x1FFFFC, static_cast<std::uint32_t>(assignedNodes.size()), slot});
  sorted = false;
}

// Placed entries stay unsorted and leave the sorted flag alone; emptyAfter returns the first one
// placed for a node.
void OtTables::placeEmpty(psx::present::OtSlot slot, std::uint32_t node) { placed.push_back({node & 0x1FFFFC, 0, slot}); }

std::optional<psx::present::OtSlot> OtTables::emptyAfter(std::uint32_t node) const {
  const std::uint32_t offset = node & 0x1FFFFC;
  for (const Assigned& entry : placed) {
    if (entry.node == offset) return entry.slot;
  }
  return std::nullopt;
}

void OtTables::beginWalk() {
  std::sort(assignedNodes.begin(), assignedNodes.end(), [](const Assigned& a, const Assigned& b) {
    // std::sort is not stable, so equal nodes need the order as a tie-break.
    return a.node != b.node ? a.node < b.node : a.order < b.order;
  });
  sorted = true;
}

std::optional<psx::present::OtSlot> OtTables::assigned(std::uint32_t node) const {
  if (!sorted) {
    brisel::error("ot", "an assigned bucket was asked for outside a walk");
    std::abort();
  }
  const std::uint32_t offset = node & 0x1FFFFC;
  // Lands just past the last entry for the node, so the one before it is the latest assignment.
  const auto after = std::upper_bound(assignedNodes.begin(), assignedNodes.end(), offset,
                                      [](std::uint32_t key, const Assigned& a) { return key < a.node; });
  if (after == assignedNodes.begin() || std::prev(after)->node != offset) return std::nullopt;
  return std::prev(after)->slot;
}

void OtTables::endWalk() {
  assignedNodes.clear();
  placed.clear();
  // An empty list counts as sorted, so lookups find nothing until the next assign.
  sorted = true;
}

void OtTables::clear() {
  areas.clear();
  endWalk();
}

}  // namespace psx::gpu

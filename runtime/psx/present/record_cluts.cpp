/*
 * Gives primitives a palette index in a record's CLUT pool, keyed by texture mode and CLUT
 * attribute. CycledRows::sample copies the declared palettes out of guest memory, index builds
 * sorted key lists for the shown and previous records, and resolve then looks up each primitive.
 * The first lookup of a key settles its CLUT, by reuse, cross-fade or a copy from VRAM, and later
 * primitives with that key share the result. index must therefore run before resolve, and the
 * previous record and rows it is given must outlive those calls.
 */
#include "runtime/psx/present/record_cluts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::present {
namespace {

const brisel::Channel kClut{"clut"};

std::uint32_t keyOf(const DrawPrimitive& p) {
  return static_cast<std::uint32_t>(p.state.textureMode) << 16 | p.clutWord;
}

std::size_t clutSize(std::uint32_t key) { return (key >> 16) == 0 ? 16 : 256; }

std::uint16_t faded(std::uint16_t p, std::uint16_t c, double t) {
  // Zero is the transparent colour on this hardware, so a change to or from it is not blended but
  // takes the current value.
  if (p == 0 || c == 0) return c;
  std::uint32_t out = c & 0x8000;
  for (unsigned shift = 0; shift < 15; shift += 5) {
    const double a = (p >> shift) & 0x1F;
    const double b = (c >> shift) & 0x1F;
    // Channels 10 and 20 at t 0.5 give 15. The top bit is not blended; it comes from the current
    // colour.
    out |= (static_cast<std::uint32_t>(std::nearbyint(a + (b - a) * t)) & 0x1F) << shift;
  }
  // Rounding can turn two visible colours into transparent zero: 0x0001 and 0x0020 at t 0.5 round
  // to 0 in both channels, so the current colour is kept.
  return out == 0 ? c : static_cast<std::uint16_t>(out);
}

}  // namespace

void CycledRows::sample(Core& core, const PaletteCycles* cycles) {
  declared.clear();
  rows.clear();
  halfwords.clear();
  if (cycles == nullptr) return;
  cycles->listCycles(core, declared);
  for (const PaletteCycle& cycle : declared) {
    // The start offset is recorded before this cycle's halfwords are appended, 16 for each
    // palette.
    rows.push_back({cycle.x, cycle.y, halfwords.size(), cycle.count});
    for (std::uint32_t i = 0; i < cycle.count * 16; ++i) halfwords.push_back(core.mem_r16(cycle.address + 2 * i));
  }
}

bool CycledRows::holds(const Row& row, std::span<const std::uint16_t> clut) const {
  if (clut.size() != 16) return false;
  for (std::uint32_t k = 0; k < row.count; ++k) {
    const auto palette = halfwords.begin() + static_cast<std::ptrdiff_t>(row.first + 16 * k);
    if (std::equal(clut.begin(), clut.end(), palette)) return true;
  }
  return false;
}

// Both CLUTs must match palettes of the same row exactly; their order or distance in the cycle
// does not matter.
bool CycledRows::steps(int x, int y, std::span<const std::uint16_t> from, std::span<const std::uint16_t> to) const {
  if (from.size() != 16 || to.size() != 16) return false;
  return std::any_of(rows.begin(), rows.end(), [&](const Row& row) {
    return row.x == x && row.y == y && row.count > 0 && holds(row, from) && holds(row, to);
  });
}

void RecordCluts::collect(const FrameRecord& record, std::vector<Indexed>& out) {
  out.clear();
  for (const RecordEntry& entry : record.entries) {
    const auto* p = std::get_if<DrawPrimitive>(&entry);
    if (p == nullptr || !p->textured || p->state.textureMode > 1 || p->clutIndex == kNoClut) continue;
    out.push_back({keyOf(*p), p->clutIndex, false});
  }
  // Ordering by key, then pool index, makes unique keep the lowest index for each key and leaves
  // the list ready for binary search.
  std::sort(out.begin(), out.end(), [](const Indexed& a, const Indexed& b) {
    return a.key != b.key ? a.key < b.key : a.clutIndex < b.clutIndex;
  });
  out.erase(std::unique(out.begin(), out.end(), [](const Indexed& a, const Indexed& b) { return a.key == b.key; }),
            out.end());
}

const RecordCluts::Indexed* RecordCluts::find(std::span<const Indexed> list, std::uint32_t key) {
  const auto at = std::lower_bound(list.begin(), list.end(), key,
                                   [](const Indexed& e, std::uint32_t k) { return e.key < k; });
  return at != list.end() && at->key == key ? &*at : nullptr;
}

// Without a previous record or rows, resolve never cross-fades.
void RecordCluts::index(const FrameRecord& record) {
  collect(record, current);
  previous.clear();
  previousRecord = nullptr;
  rows = nullptr;
  t = 1.0f;
}

// The stored indices refer to this record's pool, so the record later passed to resolve must hold
// the same CLUTs at those indices.
void RecordCluts::index(const FrameRecord& record, const Between& between) {
  collect(record, current);
  if (between.previous != nullptr) {
    collect(*between.previous, previous);
  } else {
    previous.clear();
  }
  previousRecord = between.previous;
  rows = between.rows;
  t = between.t;
}

bool RecordCluts::resolve(FrameRecord& record, DrawPrimitive& primitive, std::span<const std::uint16_t> vram) {
  if (!primitive.textured || primitive.state.textureMode >= 2) return true;
  const std::uint32_t key = keyOf(primitive);
  const std::size_t n = clutSize(key);
  // The attribute packs the column in units of 16 and the row above it: 0x7812 gives x 288 and y
  // 480.
  const int x = (primitive.clutWord & 0x3F) * 16;
  const int y = (primitive.clutWord >> 6) & 0x1FF;
  auto at = std::lower_bound(current.begin(), current.end(), key,
                             [](const Indexed& e, std::uint32_t k) { return e.key < k; });
  if (at == current.end() || at->key != key) {
    std::vector<std::uint16_t> clut(n, 0);
    if (vram.size() >= 1024 * 512) {
      // Columns wrap within the row, so a 256-entry CLUT at x 1008 continues at column 0 after 16
      // entries. If the VRAM span is too small, the CLUT stays all zero.
      for (std::size_t i = 0; i < n; ++i) clut[i] = vram[static_cast<std::size_t>(y) * 1024 + ((x + i) & 1023)];
    }
    const std::uint32_t index = record.appendClut(clut);
    if (index == kNoClut) return false;
    // Inserting at the lower bound keeps the list sorted, and the new entry is marked resolved
    // because it has no shown CLUT to fade from.
    at = current.insert(at, {key, index, true});
  } else if (!at->resolved) {
    // Marked before the fade so that it happens once per key; a second pass would blend the
    // already blended CLUT.
    at->resolved = true;
    const Indexed* before = previousRecord != nullptr ? find(previous, key) : nullptr;
    // Cycled palettes have 16 colours, so 256-colour CLUTs are left out, and both pool ranges are
    // checked before spans are made over them.
    if (before != nullptr && rows != nullptr && n == 16 && before->clutIndex + n <= previousRecord->clutPool.size() &&
        at->clutIndex + n <= record.clutPool.size()) {
      const std::span<const std::uint16_t> prev{previousRecord->clutPool.data() + before->clutIndex, n};
      const std::span<const std::uint16_t> cur{record.clutPool.data() + at->clutIndex, n};
      if (!std::equal(prev.begin(), prev.end(), cur.begin()) && rows->steps(x, y, prev, cur)) {
        std::array<std::uint16_t, 16> blended{};
        for (std::size_t i = 0; i < n; ++i) blended[i] = faded(prev[i], cur[i], t);
        // The blend is appended as a new CLUT, leaving the shown one intact for whatever else
        // refers to it.
        const std::uint32_t index = record.appendClut(blended);
        if (index == kNoClut) return false;
        at->clutIndex = index;
        brisel::debug(kClut, "in-between at t={:.2f} cross-fades the cycled CLUT row ({}, {})", t, x, y);
      }
    }
  }
  primitive.clutIndex = at->clutIndex;
  return true;
}

}  // namespace psx::present

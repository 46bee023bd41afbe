#include "runtime/psx/gpu/record_raster_setup.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include <emmintrin.h>

#include "brisel/log.h"
#include "runtime/psx/gpu/record_geometry.h"
#include "runtime/psx/gpu/record_part_rows.h"
#include "runtime/psx/gpu/record_planner_walk.h"

namespace psx::gpu {

TransferRects wrappedRects(const VramRect& rect) {
  TransferRects out;
  if (rect.height < 1 || rect.width < 1) return out;
  const std::int32_t x0 = rect.x & 0x3FF;
  const std::int32_t w = std::min(rect.width, kVramWidth);
  const std::int32_t y0 = rect.y & 0x1FF;
  const std::int32_t h = std::min(rect.height, kVramHeight);
  const std::int32_t mainW = std::min(w, kVramWidth - x0);
  const std::int32_t mainH = std::min(h, kVramHeight - y0);
  const bool wrapX = w > kVramWidth - x0;
  const bool wrapY = h > kVramHeight - y0;
  out.push({x0, y0, x0 + mainW, y0 + mainH});
  if (wrapX) out.push({0, y0, w - mainW, y0 + mainH});
  if (wrapY) out.push({x0, 0, x0 + mainW, h - mainH});
  if (wrapX && wrapY) out.push({0, 0, w - mainW, h - mainH});
  return out;
}

RecordCanvas cropCanvas(const RecordRect& rect, std::int32_t n, std::int32_t d, std::int32_t k) {
  const std::int32_t h = rect.y1 - rect.y0;
  const std::int32_t kept = h * n / d;
  const std::int32_t top = rect.y0 + (h - kept) / 2;
  RecordCanvas c;
  c.x0 = rect.x0;
  c.y0 = top;
  c.x1 = rect.x1;
  c.y1 = top + kept;
  c.zoomedScale = d * k;
  c.unzoomedScale = n * k;
  c.sourceX0 = rect.x0;
  c.sourceY0 = rect.y0;
  c.sourceX1 = rect.x1;
  c.sourceY1 = rect.y1;
  c.cropOriginX = rect.x0 * n * k - ((d * k - n * k) * (rect.x1 - rect.x0)) / 2;
  c.cropOriginY = n * k * rect.y0;
  return c;
}

bool canvasSurvives(const RecordCanvas& canvas, std::int32_t width, std::int32_t margin) {
  return margin > 0 && canvas.margin == margin && canvas.x1 - canvas.x0 == width;
}

template <bool kExact>
bool WrittenMap::holds(const RecordRect& rect) const {
  if (clean || rect.empty()) return false;
  // Most often the rectangle lies wholly beside the bounds.
  if (rect.x0 >= bounds.x1 || bounds.x0 >= rect.x1 || rect.y0 >= bounds.y1 || bounds.y0 >= rect.y1) return false;
  // The rows noted for a word lie within the bounds and VRAM (whatever is noted widens the bounds
  // too), so only the columns are cut to them.
  const std::int32_t x0 = std::max({rect.x0, bounds.x0, 0}), x1 = std::min({rect.x1, bounds.x1, kVramWidth});
  if (x0 >= x1) return false;
  for (std::int32_t w = x0 / 64; w <= (x1 - 1) / 64; ++w) {
    const std::int32_t y0 = std::max(rect.y0, top[static_cast<std::size_t>(w)]);
    const std::int32_t y1 = std::min(rect.y1, bottom[static_cast<std::size_t>(w)]);
    if (y0 < y1 && (!kExact || bitmap.testRows(y0, y1 - y0, std::max(x0, w * 64), std::min(x1, w * 64 + 64))))
      return true;
  }
  return false;
}

bool WrittenMap::any(const RecordRect& rect) const { return holds<true>(rect); }
bool WrittenMap::mayHold(const RecordRect& rect) const { return holds<false>(rect); }

void WrittenMap::mark(const RecordRect& rect) {
  if (rect.empty()) return;
  markBits(rect);
  noteMarks(rect);
  widen(rect);
}

void WrittenMap::markBits(const RecordRect& rect) {
  if (rect.y1 - rect.y0 == 1) {
    bitmap.markSpan(rect.y0, rect.x0, rect.x1);  // a line pixel
  } else {
    bitmap.mark(rect);
  }
}

void WrittenMap::widen(const RecordRect& rect) {
  if (clean) {
    bounds = rect;
    clean = false;
  } else {
    bounds = unite(bounds, rect);
  }
}

void WrittenMap::clear() {
  if (clean) return;
  bitmap.clearColumns(bounds.x0, bounds.x1);  // every mark lies within the bounds
  top.fill(kVramHeight);
  bottom.fill(0);
  bounds = {};
  clean = true;
}

bool RingRun::overlaps(const RingRun& other, std::int32_t ring) const {
  struct Segment {
    std::int32_t begin, end;
  };
  const auto segments = [ring](const RingRun& run, Segment* out) {
    if (run.length <= 0) return 0;
    const std::int32_t start = static_cast<std::int32_t>(floorMod(run.start, ring));
    const std::int32_t length = std::min(run.length, ring);
    out[0] = {start, start + std::min(length, ring - start)};
    if (length > ring - start) {
      out[1] = {0, length - (ring - start)};
      return 2;
    }
    return 1;
  };
  Segment a[2], b[2];
  const int na = segments(*this, a);
  const int nb = segments(other, b);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < nb; ++j)
      if (a[i].begin < b[j].end && b[j].begin < a[i].end) return true;
  return false;
}

class RecordPlanner::Builder {
 public:
  struct PendingRect {
    std::int32_t target;
    RecordRect rect;
  };
  // The rows one triangle part writes on a plane of kind 0 or 1, kept whole rather than row by row.
  struct PendingRows {
    std::int32_t target;
    PartRows rows;
  };
  // A line pixel's plane-local place, written on a plane of kind 0 or 1.
  struct PendingPixel {
    std::int32_t x, y;
  };
  struct LinePixel {
    std::int32_t x, y, shiftX, shiftY;
    std::uint32_t colour;
  };
  struct Extent {
    RecordRect rect;
    bool any = false;
  };
  struct Remap {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    RecordRect captured;
    std::uint32_t weights = 0;
  };

  RecordRasterPlan plan;

  // ---- Planning calls -------------------------------------------------------------------

  void begin(std::int32_t scale, std::span<const RecordCanvas> canvases, const psx::present::DepthTest* depthTest,
             bool readBackOn, const std::optional<RecordReadBack>& readBack) {
    plan.scale = std::max(scale, 1);
    currentScale = plan.scale;
    cropPrePass = false;
    cropMapping = false;
    depth = depthTest;
    readBackEnabled = readBackOn;
    plan.capture.reset();
    givenReadBack = readBack;
    producedReadBack.reset();
    remap.reset();
    plan.ops.clear();
    for (auto& list : plan.quads) list.clear();
    plan.batches.clear();
    plan.clutPool = {};
    plan.uploadPool = {};
    plan.canvases = canvases;
    stateKnown = false;  // the clips depend on the canvases
    plan.anyCrop = std::any_of(canvases.begin(), canvases.end(), [](const RecordCanvas& c) { return c.crop(); });
    anyWidescreen = std::any_of(canvases.begin(), canvases.end(), [](const RecordCanvas& c) { return !c.crop(); });
    lastClose = {};
    committedQuads = {};
    nextOp = 0;
    clearPending();
    lineCount = 0;
    depthGroups = 0;
    if (!modelKeys.empty()) std::fill(modelSlots.begin(), modelSlots.end(), 0);
    modelKeys.clear();
    target(0);
  }

  void end(std::uint64_t sequence) {
    closeBatch();
    _mm_sfence();  // the quads stored around the caches are in place before the plan is read
    plan.readBack = producedReadBack ? producedReadBack : givenReadBack;
    brisel::debug("record_plan", "record {} scale {}: {} ops, {} quads, {} batches, {} depth groups, {} lines",
                  sequence, plan.scale, plan.ops.size(), plan.quadCount(), plan.batches.size(), depthGroups, lineCount);
  }

  void addEntries(const FrameRecord& record) {
    for (const auto& entry : record.entries) {
      std::visit(
          [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, DrawPrimitive>) addPrimitive(e);
            if constexpr (std::is_same_v<T, VramFill>) addFill(e);
            if constexpr (std::is_same_v<T, VramCopy>) addCopy(e);
            if constexpr (std::is_same_v<T, VramUpload>) addUpload(e);
            if constexpr (std::is_same_v<T, ReadBackTexture>) addReadBack(e);
          },
          entry);
    }
  }

  // ---- Target state ----------------------------------------------------------------------

  const RecordCanvas& canvasOf(std::int32_t i) const { return plan.canvases[static_cast<std::size_t>(i - 1)]; }

  void target(std::int32_t i) {
    targetIndex = i;
    offsetX = offsetY = 0;
    if (i > 0) {
      const RecordCanvas& c = canvasOf(i);
      offsetX = c.x0 - c.margin;
      offsetY = c.y0;
    }
    originX = offsetX * currentScale;
    originY = offsetY * currentScale;
    planeKind = 0;
    extentDivisor = plan.scale;
    if (i > 0 && canvasOf(i).crop()) {
      extentDivisor = std::max(canvasOf(i).zoomedScale, 1);
      planeKind = cropMapping ? 2 : 1;
      if (cropMapping) {
        originX = canvasOf(i).cropOriginX;
        originY = canvasOf(i).cropOriginY;
      }
    }
  }

  bool widescreenTarget() const { return targetIndex > 0 && !canvasOf(targetIndex).crop(); }

  [[gnu::always_inline]] PendingRect planeRect(const RecordRect& r) const {
    if (planeKind == 2) {
      const RecordCanvas& c = canvasOf(targetIndex);
      const std::int64_t s = currentScale;
      const std::int64_t z = std::max(c.zoomedScale, 1);
      return {targetIndex,
              {fdiv(r.x0 * s - c.cropOriginX, z), fdiv(r.y0 * s - c.cropOriginY, z), cdiv(r.x1 * s - c.cropOriginX, z),
               cdiv(r.y1 * s - c.cropOriginY, z)}};
    }
    return {targetIndex, {r.x0 - offsetX, r.y0 - offsetY, r.x1 - offsetX, r.y1 - offsetY}};
  }

  // Queues a scaled quad of the current target, minus the origin.
  // Quads go straight into the plan, after the last committed one of their plane, with the
  // index the op committing them will take; a commit without them drops them again.
  [[gnu::always_inline]] void place(const RecordRect& q, std::uint32_t param) {
    const RecordQuad& quad = plan.quads[static_cast<std::size_t>(targetIndex)].emplace_back(
        RecordQuad{q.x0 - originX, q.y0 - originY, q.x1 - originX, q.y1 - originY, nextOp, param,
                   static_cast<std::uint32_t>(planeKind), 0});
    noteExtent(pendingExtents[static_cast<std::size_t>(targetIndex)], quad, extentDivisor);
  }

  // Widens a plane's pending extent by a quad's native extent (divisor: the plane's scale).
  [[gnu::always_inline]] static void noteExtent(Extent& extent, const RecordQuad& q, std::int32_t divisor) {
    RecordRect e;
    if ((divisor & (divisor - 1)) == 0) {  // scales 1, 2, 4, 8: floor and ceiling by shifts
      const int k = std::countr_zero(static_cast<std::uint32_t>(divisor));
      const std::int32_t round = divisor - 1;
      e = {q.x0 >> k, q.y0 >> k, static_cast<std::int32_t>((std::int64_t{q.x1} + round) >> k),
           static_cast<std::int32_t>((std::int64_t{q.y1} + round) >> k)};
    } else {
      e = {fdiv(q.x0, divisor), fdiv(q.y0, divisor), cdiv(q.x1, divisor), cdiv(q.y1, divisor)};
    }
    if (e.empty()) return;
    extent.rect = extent.any ? unite(extent.rect, e) : e;
    extent.any = true;
  }
  [[gnu::always_inline]] void markWritten(const RecordRect& r) { pendingWritten.push_back(planeRect(r)); }
  void markReached(const RecordRect& r) { pendingReached.push_back(planeRect(r)); }
  void emit(const RecordRect& r, std::uint32_t param) {
    place(scaled(r, currentScale), param);
    markWritten(r);
    pendingHasQuads = true;
  }

  // ---- Commit, batches and depth groups -----------------------------------------------------

  // A new op at the end of the plan, all zero, for its shape to fill in and commit.
  RecordOp& newOp() { return plan.ops.emplace_back(); }

  void commit(const RecordOp& op, bool checkWrites) {
    plan.ops.push_back(op);
    commit(checkWrites);
  }

  // Commits the ops appended since the last commit (an op and its depth companion) with the
  // pending quads and marks, or drops them all when no quad was meant to be drawn.
  void commit(bool checkWrites) {
    if (!pendingHasQuads) {
      plan.ops.resize(nextOp);
      for (std::size_t j = 0; j < 3; ++j) plan.quads[j].resize(committedQuads[j]);
      clearPending();
      return;
    }
    pendingHasQuads = false;
    bool hazard = false;
    const WrittenMap& vram = batchMaps[0];
    for (const RecordRect& read : pendingReads) {
      if (vram.any(read)) {
        hazard = true;
        break;
      }
    }
    if (!hazard && checkWrites) {
      for (const PendingRect& w : pendingWritten) {
        if (batchMaps[static_cast<std::size_t>(w.target)].any(w.rect)) {
          hazard = true;
          break;
        }
      }
      for (std::size_t i = 0; i < pendingRows.size() && !hazard; ++i) {
        hazard = rowsMeet(batchMaps[static_cast<std::size_t>(pendingRows[i].target)], pendingRows[i].rows);
      }
      for (std::size_t t = 0; t < 3 && !hazard; ++t) hazard = pixelsMeet(batchMaps[t], pendingPixels[t]);
    }
    if (hazard) closeBatch();
    RecordOp& op = plan.ops[nextOp];
    if ((op[0] & 0x16000000u) == REC_F_DEPTH_TESTED) op[0] |= depthGroup();
    // The quads' native extents widen each plane's bounds once.
    for (std::size_t t = 0; t < 3; ++t)
      if (pendingExtents[t].any) batchMaps[t].widen(pendingExtents[t].rect);
    markRects(batchMaps, pendingWritten);
    for (const PendingRows& rows : pendingRows) markRows(batchMaps[static_cast<std::size_t>(rows.target)], rows.rows);
    for (std::size_t t = 0; t < 3; ++t) markPixels(batchMaps[t], pendingPixels[t]);
    if (givenReadBack) {
      const auto hits = [&](const std::vector<PendingRect>& list) {
        return std::any_of(list.begin(), list.end(), [&](const PendingRect& w) {
          return w.target == 0 && rectsOverlap(w.rect, givenReadBack->texture);
        });
      };
      const bool rowsHit = std::any_of(pendingRows.begin(), pendingRows.end(), [&](const PendingRows& rows) {
        return rows.target == 0 && rows.rows.each([&](std::int32_t x0, std::int32_t y, std::int32_t x1) {
          return rectsOverlap({x0, y, x1, y + 1}, givenReadBack->texture);
        });
      });
      const RecordRect& texture = givenReadBack->texture;
      const bool pixelHit = std::any_of(pendingPixels[0].begin(), pendingPixels[0].end(), [&](const PendingPixel& q) {
        return q.x >= texture.x0 && q.x < texture.x1 && q.y >= texture.y0 && q.y < texture.y1;
      });
      if (rowsHit || pixelHit || hits(pendingWritten) || hits(pendingReached)) givenReadBack.reset();
    }
    clearPending();
  }

  // Marks rectangles into the maps of their planes, noting the marks and widening each map's
  // bounds once with their union.
  static void markRects(std::array<WrittenMap, 3>& maps, const std::vector<PendingRect>& list) {
    std::array<RecordRect, 3> reach;
    std::array<bool, 3> marked{};
    for (const PendingRect& w : list) {
      if (w.rect.empty()) continue;
      const auto t = static_cast<std::size_t>(w.target);
      maps[t].markBits(w.rect);
      reach[t] = marked[t] ? unite(reach[t], w.rect) : w.rect;
      marked[t] = true;
    }
    for (std::size_t t = 0; t < 3; ++t) {
      if (!marked[t]) continue;
      maps[t].noteMarks(reach[t]);
      maps[t].widen(reach[t]);
    }
  }

  // Marks a part's rows into a map, widening its bounds once.
  static void markRows(WrittenMap& map, const PartRows& rows) {
    const RecordRect bounds = rows.mark(map.bitmap);
    if (bounds.empty()) return;
    map.noteMarks(bounds);
    map.widen(bounds);
  }

  // A pixel's word among a bitmap's words, or null for a pixel outside VRAM; its bit there is x % 64.
  template <typename Word>
  [[gnu::always_inline]] static Word* pixelWord(Word* bits, std::int32_t x, std::int32_t y) {
    if (static_cast<std::uint32_t>(x) >= static_cast<std::uint32_t>(kVramWidth) ||
        static_cast<std::uint32_t>(y) >= static_cast<std::uint32_t>(kVramHeight))
      return nullptr;
    return bits + static_cast<std::size_t>(y) * VramBitmap::kWordsPerRow + static_cast<std::size_t>(x) / 64;
  }

  // After pixels within columns x0 ... x1 and rows y0 ... y1 were marked straight into a map's
  // words: flags their rows, notes the marks and widens the map's bounds once.
  static void notePixelMarks(WrittenMap& map, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    map.bitmap.flagRows(y0, y1 + 1);  // rows between without marks cost a clear only
    const RecordRect bounds{x0, y0, x1 + 1, y1 + 1};
    map.noteMarks(bounds);
    map.widen(bounds);
  }

  // A line's whole scaled pixels placed straight into a plane's quads and its batch map's words:
  // each pixel's quad is its block, and the marks' bounds are the quads' native extent.
  // On a list too long to stay in the caches the quads are stored around them: the planner does
  // not read them again, and the stores then need not fetch the lines they fill.
  struct WholePixels {
    WholePixels(RecordQuadList& quads, std::size_t base, std::uint64_t* bits, std::int32_t scale, std::uint32_t op)
        : quad(quads.data() + base),
          bits(bits),
          scale(scale),
          op(op),
          streamed(quads.capacity() * sizeof(RecordQuad) >= kStreamedQuadBytes),
          size(_mm_setr_epi32(0, 0, scale, scale)) {}

    RecordQuad* quad;
    std::uint64_t* bits;
    std::int32_t scale;
    std::uint32_t op;
    bool streamed;
    __m128i size;  // added to a pixel's corner twice over: 0, 0, then the scale on both axes
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;

    [[gnu::always_inline]] void place(std::int32_t x, std::int32_t y, std::uint32_t colour) {
      store(x, y, colour);
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
      if (std::uint64_t* const word = pixelWord(bits, x, y)) *word |= std::uint64_t{1} << (x % 64);
    }

    // A pixel known to lie within VRAM, whose bounds the caller sets once (see within).
    [[gnu::always_inline]] void placeWithin(std::int32_t x, std::int32_t y, std::uint32_t colour) {
      store(x, y, colour);
      bits[static_cast<std::size_t>(y) * VramBitmap::kWordsPerRow + static_cast<std::size_t>(x) / 64] |=
          std::uint64_t{1} << (x % 64);
    }

    void within(const RecordRect& pixels) {
      x0 = pixels.x0;
      y0 = pixels.y0;
      x1 = pixels.x1 - 1;
      y1 = pixels.y1 - 1;
    }

    [[gnu::always_inline]] void store(std::int32_t x, std::int32_t y, std::uint32_t colour) {
      // x0, y0, x1, y1, then op, param, plane kind 0 and extra 0.
      // The corner as one 64-bit pair, repeated and moved by the block's size in its second half.
      const std::uint64_t corner = static_cast<std::uint32_t>(x * scale) |
                                   static_cast<std::uint64_t>(static_cast<std::uint32_t>(y * scale)) << 32;
      const __m128i block = _mm_add_epi32(_mm_set1_epi64x(static_cast<std::int64_t>(corner)), size);
      const __m128i info = _mm_setr_epi32(static_cast<std::int32_t>(op), static_cast<std::int32_t>(colour), 0, 0);
      auto* const out = reinterpret_cast<__m128i*>(quad);
      if (streamed) {
        _mm_stream_si128(out, block);
        _mm_stream_si128(out + 1, info);
      } else {
        _mm_storeu_si128(out, block);
        _mm_storeu_si128(out + 1, info);
      }
      ++quad;
    }
  };

  // After whole pixels were placed on plane t: gives back the quads' room not taken, and widens
  // the pending extent and notes the marks by the pixels' bounds.
  [[gnu::always_inline]] void placedWhole(const WholePixels& whole, std::size_t t) {
    RecordQuadList& quads = plan.quads[t];
    quads.resize(static_cast<std::size_t>(whole.quad - quads.data()));
    if (whole.x0 > whole.x1) return;
    pendingHasQuads = true;
    Extent& extent = pendingExtents[t];
    const RecordRect e{whole.x0, whole.y0, whole.x1 + 1, whole.y1 + 1};
    extent.rect = extent.any ? unite(extent.rect, e) : e;
    extent.any = true;
    notePixelMarks(batchMaps[t], whole.x0, whole.y0, whole.x1, whole.y1);
  }

  // Whether a line pixel is marked on a map (a mark lies within the map's bounds).
  static bool pixelsMeet(const WrittenMap& map, const std::vector<PendingPixel>& list) {
    if (map.clean) return false;
    const std::uint64_t* const bits = map.bitmap.bits.data();
    for (const PendingPixel& q : list) {
      const std::uint64_t* const word = pixelWord(bits, q.x, q.y);
      if (word && ((*word >> (q.x % 64)) & 1)) return true;
    }
    return false;
  }

  // Marks line pixels into a map (those within VRAM), noting and widening by their bounds once.
  static void markPixels(WrittenMap& map, const std::vector<PendingPixel>& list) {
    if (list.empty()) return;
    std::uint64_t* const bits = map.bitmap.bits.data();
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const PendingPixel& q : list) {
      x0 = std::min(x0, q.x);
      y0 = std::min(y0, q.y);
      x1 = std::max(x1, q.x);
      y1 = std::max(y1, q.y);
      if (std::uint64_t* const word = pixelWord(bits, q.x, q.y)) *word |= std::uint64_t{1} << (q.x % 64);
    }
    notePixelMarks(map, x0, y0, x1, y1);
  }

  static bool rowsMeet(const WrittenMap& map, const PartRows& rows) {
    return !map.clean && rows.meets(map.bitmap, map.bounds);
  }

  void clearPending() {
    for (std::size_t j = 0; j < 3; ++j) committedQuads[j] = static_cast<std::uint32_t>(plan.quads[j].size());
    nextOp = static_cast<std::uint32_t>(plan.ops.size());
    pendingRows.clear();
    for (auto& list : pendingPixels) list.clear();
    pendingExtents = {};
    pendingWritten.clear();
    pendingReached.clear();
    pendingReads.clear();
  }

  void closeBatch() {
    if (groupOpen) closeDepthGroup();
    RecordBatch batch;
    bool any = false;
    for (std::size_t j = 0; j < 3; ++j) {
      const std::uint32_t end = committedQuads[j];
      batch.planes[j] = {lastClose[j], end, batchMaps[j].clean ? RecordRect{} : batchMaps[j].bounds};
      any = any || lastClose[j] < end;
      lastClose[j] = end;
      batchMaps[j].clear();
    }
    if (any) plan.batches.push_back(batch);
  }

  std::uint32_t depthGroup() {
    const auto overlaps = [&](const std::vector<PendingRect>& list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const PendingRect& w) { return depthMaps[static_cast<std::size_t>(w.target)].any(w.rect); });
    };
    const bool overlap =
        overlaps(pendingWritten) || overlaps(pendingReached) ||
        std::any_of(pendingRows.begin(), pendingRows.end(), [&](const PendingRows& rows) {
          return rowsMeet(depthMaps[static_cast<std::size_t>(rows.target)], rows.rows);
        });
    if (groupOpen && overlap) closeDepthGroup();
    if (!groupOpen) {
      groupOpen = true;
      ++depthGroups;
    }
    markRects(depthMaps, pendingWritten);
    markRects(depthMaps, pendingReached);
    for (const PendingRows& rows : pendingRows) markRows(depthMaps[static_cast<std::size_t>(rows.target)], rows.rows);
    return depthWord;
  }

  void closeDepthGroup() {
    if (!groupOpen) return;
    for (WrittenMap& map : depthMaps) map.clear();
    depthWord ^= REC_F_DEPTH_PARITY;
    groupOpen = false;
  }

  // The model group of a key: its place among the keys of this plan in order of first use,
  // 1 to 127 and round again. The keys are found through an open-addressing table of places.
  std::uint32_t modelId(std::uint32_t key) {
    if (modelSlots.size() < 2 * (modelKeys.size() + 1)) {
      modelSlots.assign(std::max<std::size_t>(64, std::bit_ceil(4 * (modelKeys.size() + 1))), 0);
      for (std::size_t i = 0; i < modelKeys.size(); ++i) modelSlots[modelSlot(modelKeys[i])] = static_cast<std::uint32_t>(i + 1);
    }
    const std::size_t at = modelSlot(key);
    if (modelSlots[at] == 0) {
      modelKeys.push_back(key);
      modelSlots[at] = static_cast<std::uint32_t>(modelKeys.size());
    }
    return (modelSlots[at] - 1) % 127 + 1;
  }

  // The table slot holding the key, or the empty slot where it belongs.
  std::size_t modelSlot(std::uint32_t key) const {
    const std::size_t mask = modelSlots.size() - 1;
    std::uint32_t h = key;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    std::size_t at = h & mask;
    while (modelSlots[at] != 0 && modelKeys[modelSlots[at] - 1] != key) at = (at + 1) & mask;
    return at;
  }

  // ---- Draw primitives --------------------------------------------------------------------

  RecordOp& primitiveOp(const DrawPrimitive& p, RecordOpKind kind) {
    RecordOp& op = newOp();
    primitiveWords(op, p, kind);
    return op;
  }

  // The op words a draw state alone gives (see stateWords).
  struct StateWords {
    std::uint32_t flags = 0;
    std::array<std::uint32_t, 4> window{};  // REC_W_WINDOW_MASK_U ... REC_W_WINDOW_BASE_V
  };

  // The words of a primitive's op taken from the primitive and the planning state.
  [[gnu::always_inline]] void primitiveWords(RecordOp& op, const DrawPrimitive& p, RecordOpKind kind) {
    primitiveWords(op, p, kind, stateWords(p.state));
  }

  // The same with the words of the primitive's state already at hand.
  void primitiveWords(RecordOp& op, const DrawPrimitive& p, RecordOpKind kind, const StateWords& sw) const {
    std::uint32_t w = static_cast<std::uint32_t>(kind) | sw.flags;
    if (p.textured) w |= REC_F_TEXTURED;
    if (p.modulated) w |= REC_F_MODULATED;
    if (p.gouraud) w |= REC_F_GOURAUD;
    if (p.semiTransparent) w |= REC_F_SEMI;
    if (p.flipX) w |= REC_F_FLIP_X;
    if (p.flipY) w |= REC_F_FLIP_Y;
    if (remap) w |= REC_F_READ_BACK;
    if (p.outlineFont && currentScale >= 2) w |= REC_F_OUTLINE | static_cast<std::uint32_t>(*p.outlineFont & 3) << REC_F_FONT_SHIFT;
    op[REC_W_FLAGS] = w;
    op[REC_W_COLOUR] = packColour(p.vertices[0].r, p.vertices[0].g, p.vertices[0].b);
    op[REC_W_WINDOW_MASK_U] = sw.window[0];
    op[REC_W_WINDOW_BASE_U] = sw.window[1];
    op[REC_W_WINDOW_MASK_V] = sw.window[2];
    op[REC_W_WINDOW_BASE_V] = sw.window[3];
    op[REC_W_CLUT] = p.clutIndex == psx::present::kNoClut ? 0 : p.clutIndex;
    if (remap) {
      op[REC_W_REMAP_X] = static_cast<std::uint32_t>(remap->dx - remap->captured.x0);
      op[REC_W_REMAP_Y] = static_cast<std::uint32_t>(remap->dy - remap->captured.y0);
      op[REC_W_WEIGHTS] = remap->weights;
    }
  }

  // What a draw state alone gives a primitive (with the pass it is planned in): its op's state
  // flags and texture window words, its clips (in clips) and its whole texture page (in
  // polygonPage). Primitives in a row mostly share their state, so these are kept and worked out
  // again only for a different state.
  const StateWords& stateWords(const RecordDrawState& st) {
    if (!(stateKnown && stateCropPrePass == cropPrePass && stateCropMapping == cropMapping && sameState(st, knownState)))
      learnState(st);
    return knownWords;
  }

  // Whether two states are byte for byte alike (padding too: a difference there only costs a
  // needless refresh).
  static bool sameState(const RecordDrawState& a, const RecordDrawState& b) {
    static_assert(sizeof(RecordDrawState) % 16 == 0 && std::is_trivially_copyable_v<RecordDrawState>);
    const auto* pa = reinterpret_cast<const __m128i*>(&a);
    const auto* pb = reinterpret_cast<const __m128i*>(&b);
    __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(pa), _mm_loadu_si128(pb));
    for (std::size_t i = 1; i < sizeof(RecordDrawState) / 16; ++i)
      same = _mm_and_si128(same, _mm_cmpeq_epi8(_mm_loadu_si128(pa + i), _mm_loadu_si128(pb + i)));
    return _mm_movemask_epi8(same) == 0xFFFF;
  }

  [[gnu::noinline]] void learnState(const RecordDrawState& st) {
    std::memcpy(static_cast<void*>(&knownState), &st, sizeof(RecordDrawState));
    stateKnown = true;
    stateCropPrePass = cropPrePass;
    stateCropMapping = cropMapping;
    std::uint32_t w = 0;
    if (st.maskCheck) w |= REC_F_MASK_CHECK;
    if (st.maskSet) w |= REC_F_MASK_SET;
    w |= static_cast<std::uint32_t>(st.blendMode & 3) << REC_F_BLEND_SHIFT;
    w |= static_cast<std::uint32_t>(st.textureMode & 3) << REC_F_DEPTH_SHIFT;
    if ((st.skipParity == 0 || st.skipParity == 1) && !cropPrePass) {
      w |= REC_F_ROW_SKIP;
      if (st.skipParity == 1) w |= REC_F_SKIP_ODD;
    }
    knownWords.flags = w;
    const auto mx = static_cast<std::uint32_t>(st.windowMaskX);
    const auto my = static_cast<std::uint32_t>(st.windowMaskY);
    knownWords.window = {~(mx * 8),
                         (static_cast<std::uint32_t>(st.pageX) << textureShift(st)) +
                             (mx & static_cast<std::uint32_t>(st.windowOffsetX)) * 8,
                         ~(my * 8), (my & static_cast<std::uint32_t>(st.windowOffsetY)) * 8 + static_cast<std::uint32_t>(st.pageY)};
    static constexpr TexelRange kAll{0, 255};
    polygonPage = textureRects(st, kAll, kAll);
    workOutClips(st);
  }

  // Texels per halfword as a shift; the reserved mode 3 samples like 15-bit texels.
  static std::int32_t textureShift(const RecordDrawState& st) { return std::max(0, 2 - (st.textureMode & 3)); }

  void addPrimitive(const DrawPrimitive& p) {
    if (plan.anyCrop) {
      cropPrePass = true;
      cropMapping = p.uiLayer;
      for (const RecordCanvas& c : plan.canvases)
        if (c.crop()) currentScale = p.uiLayer ? c.unzoomedScale : c.zoomedScale;
      addShape(p);
      cropPrePass = false;
      cropMapping = false;
      currentScale = plan.scale;
    }
    computeRemap(p);
    addShape(p);
    if (anyWidescreen) addCanvasMargins(p);
    remap.reset();
  }

  void addShape(const DrawPrimitive& p) {
    switch (p.kind) {
      case DrawPrimitive::kPolygon: addPolygon(p); break;
      case DrawPrimitive::kLine: addLine(p); break;
      case DrawPrimitive::kSprite: addSprite(p); break;
      default: break;
    }
  }

  void computeRemap(const DrawPrimitive& p) {
    remap.reset();
    if (!givenReadBack || !p.textured || p.state.textureMode != givenReadBack->textureMode ||
        p.state.windowMaskX != 0 || p.state.windowMaskY != 0 || p.kind == DrawPrimitive::kLine)
      return;
    const RecordVertex& v0 = p.vertices[0];
    const std::int32_t du = v0.u - v0.x;
    const std::int32_t dv = v0.v - v0.y;
    std::int32_t xmin, ymin, xmax, ymax;
    if (p.kind == DrawPrimitive::kSprite) {
      if (p.flipX || p.flipY) return;
      xmin = v0.x;
      ymin = v0.y;
      xmax = v0.x + p.spriteWidth;
      ymax = v0.y + p.spriteHeight;
    } else {
      xmin = ymin = INT32_MAX;
      xmax = ymax = INT32_MIN;
      for (std::int32_t i = 0; i < p.vertexCount; ++i) {
        const RecordVertex& v = p.vertices[i];
        if (v.subX != 0 || v.subY != 0 || v.u - v.x != du || v.v - v.y != dv) return;
        xmin = std::min(xmin, v.x);
        xmax = std::max(xmax, v.x);
        ymin = std::min(ymin, v.y);
        ymax = std::max(ymax, v.y);
      }
    }
    if (xmin + du < 0 || ymin + dv < 0 || xmax + du > 256 || ymax + dv > 256 || xmin >= xmax || ymin >= ymax) return;
    const RecordReadBack& rb = *givenReadBack;
    const std::int32_t tx = p.state.pageX << textureShift(p.state);
    if (rb.texels.x0 > xmin + du + tx || xmax + du + tx > rb.texels.x1 || rb.texels.y0 > ymin + dv + p.state.pageY ||
        ymax + dv + p.state.pageY > rb.texels.y1)
      return;
    const std::int32_t dx = tx + du - rb.texels.x0 + rb.display.x0;
    const std::int32_t dy = p.state.pageY + dv - rb.texels.y0 + rb.display.y0;
    if (rb.captured.x0 > xmin + dx || xmax + dx > rb.captured.x1 || rb.captured.y0 > ymin + dy ||
        ymax + dy > rb.captured.y1)
      return;
    remap = Remap{dx, dy, rb.captured, rb.weights};
  }

  std::vector<Clip> const& planeClips(const RecordDrawState& st) {
    stateWords(st);
    return clips;
  }

  void workOutClips(const RecordDrawState& st) {
    clips.clear();
    const RecordRect area{st.areaLeft, st.areaTop, st.areaRight, std::min(st.areaBottom, 511)};
    const auto meets = [](const RecordRect& a, const RecordRect& b) {
      return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
    };
    const auto cut = [](const RecordRect& a, const RecordRect& b) {
      return RecordRect{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    };
    if (cropPrePass) {
      for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
        const RecordCanvas& c = plan.canvases[i];
        if (!c.crop()) continue;
        const RecordRect r = cropMapping ? c.source() : c.rect();
        const RecordRect inclusive{r.x0, r.y0, r.x1 - 1, r.y1 - 1};
        if (inclusive.x0 <= inclusive.x1 && inclusive.y0 <= inclusive.y1 && area.x0 <= area.x1 &&
            area.y0 <= area.y1 && meets(inclusive, area))
          clips.push_back({static_cast<std::int32_t>(i + 1), cut(inclusive, area)});
      }
      return;
    }
    clips.push_back({0, area});
    for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
      const RecordCanvas& c = plan.canvases[i];
      if (c.crop()) continue;
      const RecordRect inclusive{c.x0, c.y0, c.x1 - 1, c.y1 - 1};
      if (inclusive.x0 > inclusive.x1 || inclusive.y0 > inclusive.y1 || area.x0 > area.x1 || area.y0 > area.y1 ||
          !meets(inclusive, area))
        continue;
      RecordRect r = cut(inclusive, area);
      if (st.areaLeft == c.x0 && st.areaRight == c.x1 - 1) {
        r.x0 = c.x0 - c.leftWidening;
        r.x1 = c.x1 - 1 + c.rightWidening;
      }
      clips.push_back({static_cast<std::int32_t>(i + 1), r});
    }
  }

  void textureReads(const RecordDrawState& st, const TexelRange& u, const TexelRange& v) {
    for (const RecordRect& r : textureRects(st, u, v)) pendingReads.push_back(r);
  }

  // The VRAM areas a draw's texels u, v read, split at the VRAM edges.
  static TransferRects textureRects(const RecordDrawState& st, const TexelRange& u, const TexelRange& v) {
    if (u.low > u.high || v.low > v.high) return {};
    const std::int32_t shift = textureShift(st);
    const std::int32_t base = (st.windowMaskX & st.windowOffsetX) * 8 + (st.pageX << shift);
    const std::int32_t x0 = ((st.windowMaskX != 0 ? 0 : u.low) + base) >> shift;
    const std::int32_t columns =
        std::min(((((st.windowMaskX != 0 ? ~(st.windowMaskX * 8) & 0xFF : u.high) + base) >> shift) - x0 + 1), 1024);
    const std::int32_t vLow = st.windowMaskY != 0 ? 0 : v.low;
    const std::int32_t y0 = (st.pageY + vLow + (st.windowMaskY & st.windowOffsetY) * 8) & 0x1FF;
    const std::int32_t rows = std::min((st.windowMaskY != 0 ? ~(st.windowMaskY * 8) & 0xFF : v.high) - vLow + 1, 512);
    return wrappedRects({x0 & 0x3FF, y0, columns, rows});
  }

  // Its vertices are stored field by field: packing them into vector registers first costs more.
  void addPolygon(const DrawPrimitive& p);

  // A triangle (three vertices) at the current scale; above scale 1 with its vertices at scale 1
  // (at scale 1 the walk's own check keeps the edges within VRAM's extent, and the walk is the
  // native one), and multiple when the scaled vertices are the native ones times the scale. With
  // flipsLeft its UV flips are added to flipU and flipV here, from its texture gradients.
  void addTriangle(const TriVertex* scaledTri, const TriVertex* nativeTri, bool multiple, const DrawPrimitive& p,
                   const RecordOp& header, std::span<const Clip> clipList, std::int32_t index, bool& flipU,
                   bool& flipV, bool flipsLeft);

  // A triangle drawn on VRAM alone that has no depth companion and drops no read-back: its
  // commit would test only its texture reads and, checking writes, its rows against the batch
  // map, so they are tested first and the quads and marks go straight into the plan and the batch
  // map, with nothing held pending.
  void addPlainTriangle(const TriangleWalk& walk, TriangleWalk& native, const Clip& clip, const RecordOp& header,
                        const std::array<std::uint32_t, 5>& base, const std::array<std::uint32_t, 5>& ddx,
                        const std::array<std::uint32_t, 5>& ddy, const DrawPrimitive& p, bool checkWrites);

  // Whether a walk's vertices all lie within a clip (inclusive edges) and VRAM.
  static bool insideClip(const TriangleWalk& walk, const RecordRect& clip);

  // A triangle op's gradient and part words (all but the header's; the texture ones only
  // without a read-back remap, whose words they would overwrite).
  void triangleWords(RecordOp& op, const TriangleWalk& walk, const std::array<std::uint32_t, 5>& base,
                     const std::array<std::uint32_t, 5>& ddx, const std::array<std::uint32_t, 5>& ddy) const;

  // The texels of one texture coordinate (8.24 base and gradients) over a triangle's vertices,
  // widened by a pixel's step; the whole range when the values pass a wrap.
  static TexelRange texelRange(const TriangleWalk& walk, std::uint32_t base, std::uint32_t ddx, std::uint32_t ddy);

  // Marks the op being built as depth tested and appends its depth companion, when the polygon
  // is placed by a routine of the depth test.
  void addDepthCompanion(const DrawPrimitive& p, std::int32_t index);

  void addSprite(const DrawPrimitive& p);

  void addLine(const DrawPrimitive& p);

  // Called only when the plan has a widescreen canvas.
  void addCanvasMargins(const DrawPrimitive& p);

  // ---- Transfers ---------------------------------------------------------------------------

  void emitTransferRects(const TransferRects& rects);

  void emitCropTransferRects(const TransferRects& rects, bool unzoomed);

  void emitPlacedTransfer(const RecordRect& native, const RecordRect& quad);

  void addFill(const VramFill& f);

  void plainCopy(RecordOp op, std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy, std::int32_t w,
                 std::int32_t h, bool maskCheck);

  void addCopy(const VramCopy& c);

  void addUpload(const VramUpload& u);
  // The upload drawn only over the parts of its rectangle given (in VRAM, not wrapping).
  void addUploadParts(const VramUpload& u, std::span<const RecordRect> parts);
  void commitUpload(const VramUpload& u);

  void addReadBack(const ReadBackTexture& t);

  void addCropSeed() {
    for (const RecordCanvas& c : plan.canvases) {
      if (!c.crop()) continue;
      TransferRects band;
      band.push(c.rect());
      emitCropTransferRects(band, false);
      RecordOp op{};
      op[0] = REC_KIND_COPY;
      op[REC_W_X] = op[REC_W_U] = static_cast<std::uint32_t>(c.x0);
      op[REC_W_Y] = op[REC_W_V] = static_cast<std::uint32_t>(c.y0);
      commit(op, false);
    }
  }

  // ---- State -------------------------------------------------------------------------------

  std::int32_t targetIndex = 0;
  std::int32_t offsetX = 0, offsetY = 0;
  std::int32_t originX = 0, originY = 0;
  std::int32_t planeKind = 0;
  std::int32_t currentScale = 1;
  std::int32_t extentDivisor = 1;  // a quad's native extent on the current target: its pixels over this

  std::array<std::uint32_t, 3> committedQuads{};  // the quads of each plane before the pending ones
  std::uint32_t nextOp = 0;                       // the index of the next op to commit
  std::vector<PendingRows> pendingRows;
  std::vector<PendingRect> pendingWritten;
  std::array<std::vector<PendingPixel>, 3> pendingPixels;
  std::array<Extent, 3> pendingExtents;
  std::vector<LinePixel> linePixels;
  std::vector<PendingRect> pendingReached;
  std::vector<RecordRect> pendingReads;
  bool pendingHasQuads = false;
  std::array<std::uint32_t, 3> lastClose{};
  std::array<WrittenMap, 3> batchMaps;
  std::array<WrittenMap, 3> depthMaps;
  std::uint32_t depthWord = 0;
  bool groupOpen = false;
  std::int32_t depthGroups = 0;
  std::vector<std::uint32_t> modelKeys;
  std::vector<std::uint32_t> modelSlots;  // place + 1 in modelKeys, 0 for an empty slot
  std::int32_t lineCount = 0;
  bool cropPrePass = false;
  bool anyWidescreen = false;  // a canvas with margins among the plan's canvases
  bool cropMapping = false;
  std::optional<RecordReadBack> givenReadBack;
  std::optional<RecordReadBack> producedReadBack;
  bool readBackEnabled = false;
  const psx::present::DepthTest* depth = nullptr;
  std::optional<Remap> remap;
  std::vector<Clip> clips;
  TriangleWalk scaledWalk;  // the walk of the triangle being added
  TriangleWalk nativeWalk;  // a triangle's walk at scale 1 when it is drawn above it
  TransferRects polygonPage;  // the VRAM areas of a textured polygon's whole texture page (or window)
  // The words a polygon's triangles' ops share, rewritten for each polygon; the words past them
  // stay zero but for a read-back remap's.
  RecordOp polygonHeader{};
  bool headerRemapped = false;
  // The draw state (and pass) whose words, clips and page are kept.
  RecordDrawState knownState;
  bool stateKnown = false;
  bool stateCropPrePass = false;
  bool stateCropMapping = false;
  StateWords knownWords;
};

RecordPlanner::RecordPlanner() : builder_(std::make_unique<Builder>()) {}
RecordPlanner::~RecordPlanner() = default;

const RecordRasterPlan& RecordPlanner::plan(const FrameRecord& record, std::int32_t scale,
                                            std::span<const RecordCanvas> canvases,
                                            const std::optional<RecordReadBack>& readBack, bool readBackEnabled,
                                            const psx::present::DepthTest* depth) {
  Builder& b = *builder_;
  b.begin(scale, canvases, depth, readBackEnabled, readBack);
  b.plan.clutPool = record.clutPool;
  b.plan.uploadPool = record.uploadPool;
  b.addEntries(record);
  b.end(record.sequence);
  return b.plan;
}

const RecordRasterPlan& RecordPlanner::planVramUpload(std::span<const std::uint16_t> pixels,
                                                      std::int32_t scale,
                                                      std::span<const RecordCanvas> canvases,
                                                      std::span<const RecordRect> parts) {
  Builder& b = *builder_;
  b.begin(scale, canvases, nullptr, false, std::nullopt);
  b.plan.uploadPool = pixels;
  if (parts.empty()) {
    b.addUpload(VramUpload{0, 0, kVramWidth, kVramHeight, false, false, 0, 0});
  } else {
    b.addUploadParts(VramUpload{0, 0, kVramWidth, kVramHeight, false, false, 0, 0}, parts);
  }
  b.end(0);
  return b.plan;
}

const RecordRasterPlan& RecordPlanner::planCropSeed(std::int32_t scale, std::span<const RecordCanvas> canvases) {
  Builder& b = *builder_;
  b.begin(scale, canvases, nullptr, false, std::nullopt);
  b.addCropSeed();
  b.end(0);
  return b.plan;
}

}  // namespace psx::gpu

// The planner's shapes, defined apart for reading but compiled in this one unit, where their calls
// into the builder inline as they would in the class.
#include "runtime/psx/gpu/record_planner_polygons.h"
#include "runtime/psx/gpu/record_planner_lines.h"
#include "runtime/psx/gpu/record_planner_transfers.h"

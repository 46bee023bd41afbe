#pragma once
// The record planner: turns a frame record into the ops, quads and batches the record shaders
// draw. Ops are 40-word records the fragment stage interprets per pixel; quads are screen-aligned
// rectangles, one list per plane (the scaled VRAM image and up to two canvases), that make the
// shaders run over the pixels an op may touch; batches split the quads where a later op would read
// what an earlier op of the same batch wrote, because the shaders sample VRAM from a copy that is
// refreshed only between batches.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/psx/gpu/record_op_layout.h"
#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/gpu/texture_feedback.h"
#include "runtime/psx/gpu/depth_test.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::gpu {

using RecordOp = std::array<std::uint32_t, REC_OP_WORDS>;

enum class RecordOpKind : std::uint8_t {
  polygon = REC_KIND_POLYGON,
  sprite = REC_KIND_SPRITE,
  line = REC_KIND_LINE,
  fill = REC_KIND_FILL,
  copy = REC_KIND_COPY,
  upload = REC_KIND_UPLOAD,
  depthCompanion = REC_KIND_DEPTH,
};

// A drawing plane beside the VRAM image: a widescreen canvas (the display buffer with margins) or
// a crop canvas (unzoomedScale above 0).
struct RecordCanvas {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  std::int32_t margin = 0;
  std::int32_t leftWidening = 0;
  std::int32_t rightWidening = 0;
  std::int32_t zoomedScale = 0;
  std::int32_t unzoomedScale = 0;
  std::int32_t sourceX0 = 0;
  std::int32_t sourceY0 = 0;
  std::int32_t sourceX1 = 0;
  std::int32_t sourceY1 = 0;
  std::int32_t cropOriginX = 0;
  std::int32_t cropOriginY = 0;

  bool crop() const { return unzoomedScale > 0; }
  RecordRect rect() const { return {x0, y0, x1, y1}; }
  RecordRect source() const { return {sourceX0, sourceY0, sourceX1, sourceY1}; }
  friend bool operator==(const RecordCanvas&, const RecordCanvas&) = default;
};

// The GPU buffer form of a quad: scaled plane-local pixels (x1, y1 exclusive), then the info the
// fragment stage reads.
struct RecordQuad {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  std::uint32_t op = 0;
  std::uint32_t param = 0;  // polygon part, or a line pixel's colour
  std::uint32_t planeKind = 0;
  std::uint32_t extra = 0;
  friend bool operator==(const RecordQuad&, const RecordQuad&) = default;
};
static_assert(sizeof(RecordQuad) == REC_QUAD_BYTES);
static_assert(offsetof(RecordQuad, op) == 16);

// An allocator for lists of plain records that grow without being zero-filled: room a resize
// makes holds whatever the memory held, and whoever makes it writes every field of every record
// it keeps. Records placed with a value are copied in as usual.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  template <typename U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  void construct(T*) noexcept {}
  template <typename... Args>
  void construct(T* p, Args&&... args) {
    ::new (static_cast<void*>(p)) T(std::forward<Args>(args)...);
  }
};

using RecordQuadList = std::vector<RecordQuad, UnfilledAllocator<RecordQuad>>;

struct RecordBatch {
  struct Plane {
    std::uint32_t quadBegin = 0;
    std::uint32_t quadEnd = 0;
    RecordRect written;  // plane-local native bounds of what the batch wrote; all zero for nothing
  };
  std::array<Plane, 3> planes;
};

// A copy of a plane's area the rasterizer takes before drawing batch `batch`.
struct RecordCapture {
  std::uint32_t batch = 0;
  std::int32_t target = 0;
  RecordRect rect;
  friend bool operator==(const RecordCapture&, const RecordCapture&) = default;
};

// A picture captured for a texture that the game copies from its display (a read-back texture).
struct RecordReadBack {
  RecordRect texels;    // texel units: halfword x << (2 - textureMode)
  RecordRect texture;   // the texture area in VRAM
  std::int32_t textureMode = 0;
  RecordRect display;   // the display area the texture copies
  RecordRect captured;  // the display area widened into the canvas margins it touches
  std::uint32_t weights = 0;
  friend bool operator==(const RecordReadBack&, const RecordReadBack&) = default;
};

template <typename T, std::size_t N>
struct FixedList {
  std::array<T, N> items{};
  std::size_t count = 0;

  void push(const T& item) { items[count++] = item; }
  const T* begin() const { return items.data(); }
  const T* end() const { return items.data() + count; }
  std::size_t size() const { return count; }
  const T& operator[](std::size_t i) const { return items[i]; }
};

using TransferRects = FixedList<RecordRect, 4>;

// A one-bit-per-pixel map of what a batch (or depth group) wrote on one plane, with its bounds.
// For each column of 64 pixels (one bitmap word) it keeps the rows that may hold marks, so a test
// reads only words that can hold them.
struct WrittenMap {
  VramBitmap bitmap;
  RecordRect bounds;
  std::array<std::int32_t, VramBitmap::kWordsPerRow> top = emptyRows(kVramHeight);
  std::array<std::int32_t, VramBitmap::kWordsPerRow> bottom = emptyRows(0);
  bool clean = true;

  bool any(const RecordRect& rect) const;
  // Whether the bitmap may hold marks within a rectangle, by the bounds and the rows noted alone:
  // false whenever any is, and cheaper, as it reads no bitmap word.
  bool mayHold(const RecordRect& rect) const;
  void mark(const RecordRect& rect);
  // Marks the bitmap alone; the caller notes the marks and widens the bounds.
  void markBits(const RecordRect& rect);
  // Notes that the bitmap may hold marks within a rectangle (clamped to VRAM).
  void noteMarks(const RecordRect& rect);
  // Grows the bounds by a rectangle (they become the rectangle on a clean map).
  void widen(const RecordRect& rect);
  void clear();

 private:
  // any, or mayHold without the bitmap's own test.
  template <bool kExact>
  bool holds(const RecordRect& rect) const;
  static std::array<std::int32_t, VramBitmap::kWordsPerRow> emptyRows(std::int32_t row) {
    std::array<std::int32_t, VramBitmap::kWordsPerRow> rows;
    rows.fill(row);
    return rows;
  }
};

// Most marks span a word or two: a plain loop beats a vectorised one's set-up.
[[gnu::optimize("no-tree-vectorize")]] inline void WrittenMap::noteMarks(const RecordRect& rect) {
  const RecordRect c = clampedVramRect(rect);
  if (c.empty()) return;
  for (auto w = static_cast<std::size_t>(c.x0 / 64); w <= static_cast<std::size_t>((c.x1 - 1) / 64); ++w) {
    top[w] = std::min(top[w], c.y0);
    bottom[w] = std::max(bottom[w], c.y1);
  }
}

// A run on a ring of columns (1024) or rows (512).
struct RingRun {
  std::int32_t start = 0;
  std::int32_t length = 0;
  bool overlaps(const RingRun& other, std::int32_t ring) const;
};

struct RecordRasterPlan {
  std::int32_t scale = 1;
  std::vector<RecordOp> ops;
  std::array<RecordQuadList, 3> quads;
  std::vector<RecordBatch> batches;
  std::span<const std::uint16_t> clutPool;
  std::span<const std::uint16_t> uploadPool;
  std::optional<RecordCapture> capture;
  std::optional<RecordReadBack> readBack;
  std::span<const RecordCanvas> canvases;
  bool anyCrop = false;

  std::size_t quadCount() const { return quads[0].size() + quads[1].size() + quads[2].size(); }
};

// The rectangle split at the VRAM edges into at most four.
TransferRects wrappedRects(const VramRect& rect);
// The crop canvas of a view: the band of rect kept at n / d of its height.
RecordCanvas cropCanvas(const RecordRect& rect, std::int32_t n, std::int32_t d, std::int32_t k);
bool canvasSurvives(const RecordCanvas& canvas, std::int32_t width, std::int32_t margin);

class RecordPlanner {
 public:
  class Builder;

  RecordPlanner();
  ~RecordPlanner();
  RecordPlanner(const RecordPlanner&) = delete;
  RecordPlanner& operator=(const RecordPlanner&) = delete;

  // The plan stays valid until the next planning call.
  const RecordRasterPlan& plan(const psx::present::FrameRecord& record, std::int32_t scale,
                               std::span<const RecordCanvas> canvases, const std::optional<RecordReadBack>& readBack,
                               bool readBackEnabled, const psx::present::DepthTest* depth);
  // One upload of the whole VRAM (1024 x 512 halfwords) from the pixels; given parts (rectangles
  // within VRAM), only those are drawn and the rest keeps what it holds.
  const RecordRasterPlan& planVramUpload(std::span<const std::uint16_t> pixels, std::int32_t scale,
                                         std::span<const RecordCanvas> canvases,
                                         std::span<const RecordRect> parts = {});
  // One crop seed per crop canvas.
  const RecordRasterPlan& planCropSeed(std::int32_t scale, std::span<const RecordCanvas> canvases);

 private:
  std::unique_ptr<Builder> builder_;
};

}  // namespace psx::gpu

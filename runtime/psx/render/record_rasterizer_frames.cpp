// The record rasterizer's frame sequencing and canvases: which picture a record builds on (the
// last one, a saved snapshot or the software core's VRAM), in-between pictures over a frame's own,
// the canvases of widescreen and crop views, and the windows a save state keeps. The passes, copies
// and field selection that draw a plan are in record_rasterizer.cpp.

#include "runtime/psx/render/record_rasterizer.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/gpu/texture_feedback.h"
#include "runtime/psx/present/outline_text.h"

namespace psx::render {

using psx::gpu::RecordCanvas;
using psx::gpu::RecordQuad;
using psx::gpu::RecordRasterPlan;
using psx::gpu::RecordRect;
using psx::present::FrameRecord;
using psx::present::HorizontalMargins;
using psx::present::RecordWindows;

namespace {

// A widening of at most m native pixels (none when m is not positive).
std::int32_t clampTo(std::int32_t v, std::int32_t m) { return std::clamp(v, 0, std::max(m, 0)); }

}  // namespace

// ---- Frame sequencing ------------------------------------------------------------------------

bool RecordRasterizer::show(SDL_GPUCommandBuffer* cmd, const FrameRecord& record, const FrameRecord* inBetween,
                            bool final, bool ahead, std::span<const std::uint16_t> vram, std::int32_t scale,
                            const RecordView& view, const psx::present::DepthTest* depth,
                            std::span<const std::uint16_t> begun) {
  // Everything the caller reads afterwards (work, refused, tookVram) speaks of this call alone, so
  // it is reset before anything draws. The clears left by prime must also run first, since a clear
  // done later would wipe what was drawn.
  work = GpuWork{};
  refused = false;
  tookVram = false;
  depthTest_ = depth;
  clearDue(cmd, true);
  // A loaded state is redrawn before the in-between is tried, because drawInBetween needs an image
  // that is in step. The image has to exist first, as the redraw plans at scale_.
  if (restorePending_) {
    ensureImage(std::max(scale, 1));
    redrawRestored(cmd, vram, view);
  }
  // A composed in-between lies in an alternate target, so with `final` the record can still be
  // drawn into the draw targets without touching the picture chosen. Without `final` the image
  // stays where it was, and another in-between of the same record can start from it.
  if (inBetween != nullptr && drawInBetween(cmd, *inBetween, scale, view)) {
    if (final) advance(cmd, record, ahead, vram, begun);
    return true;
  }
  update(cmd, record, ahead, vram, scale, view, begun);
  return false;
}

// The order matters: the image must exist before a canvas can be seeded from it, and the view's
// canvas must exist before the record is planned, or the record would draw no margins for it.
// present comes after advance because it reads the margins that advance adopted.
void RecordRasterizer::update(SDL_GPUCommandBuffer* cmd, const FrameRecord& record, bool ahead,
                              std::span<const std::uint16_t> vram, std::int32_t scale, const RecordView& view,
                              std::span<const std::uint16_t> begun) {
  ensureImage(std::max(scale, 1));
  clearDue(cmd, true);
  showCanvas(cmd, view, record.windows);
  advance(cmd, record, ahead, vram, begun);
  present(view, false, nullptr);
  selectField(cmd, record);
}

// Brings the draw targets to the state after this record by the first way that works: nothing to
// do, the record drawn on top, the record drawn over its own starting VRAM, or the software core's
// VRAM taken as it is. With the image at 41, record 41 returns at once, 42 is drawn on top, and 44
// takes one of the last two ways. A refused plan falls through to the last.
void RecordRasterizer::advance(SDL_GPUCommandBuffer* cmd, const FrameRecord& record, bool ahead,
                               std::span<const std::uint16_t> vram, std::span<const std::uint16_t> begun) {
  if (inStep_) {
    if (record.sequence == lastAdvanced_) return;
    if (record.sequence == lastAdvanced_ + 1 && record.complete) {
      lastAdvanced_ = record.sequence;
      ++replays;
      // A record without entries moves the sequence on but leaves the snapshot and lastApplied_
      // alone, so an in-between of the record applied before it can still start from the snapshot.
      if (!record.entries.empty()) apply(cmd, record);
      if (!refused) return;
    }
  }
  // Out of step (the pictures of the records before this one were dropped, or none was drawn yet):
  // the VRAM the record began on, with the record drawn over it at the scale, is the state after
  // the record, whatever the emulated GPU has done since. When the image holds the state after an
  // earlier record and what the records since wrote is known, only that is taken from there: what
  // earlier pictures drew and nothing wrote over since stays at the scale.
  if (!refused && record.complete && begun.size() == vram.size()) {
    // The marks help only if they cover exactly the records between the image and this one. With
    // the image at 40 and records 41 and 42 dropped, writtenBase_ is 40 and writtenLast_ is 42, so
    // record 43 qualifies and record 44 does not.
    const bool known = inStep_ && writtenKnown_ && lastAdvanced_ == writtenBase_ &&
                       writtenLast_ + 1 == record.sequence;
    if (!known) {
      takeVram(cmd, begun);
    } else {
      // What the record fills before anything else (a frame's clear) is written over whole.
      for (const psx::present::RecordEntry& entry : record.entries) {
        const auto* fill = std::get_if<psx::present::VramFill>(&entry);
        // The search stops at the first entry that is not a fill, since that entry may read what
        // the dropped records wrote. It also stops at a fill that skips rows of one parity, which
        // leaves old texels between its rows.
        if (fill == nullptr || fill->skipParity >= 0) break;
        for (const RecordRect& r :
             psx::gpu::wrappedRects({fill->x, fill->y, fill->width, fill->height}))
          writtenSince_.clearInside(r);
      }
      writtenParts_.clear();
      writtenSince_.take(writtenParts_, {0, 0, 1024, 512});
      // take has emptied the grid, so it no longer describes the records since writtenBase_.
      // noteSealed starts it again from the state drawn here.
      writtenKnown_ = false;
      // An empty list must not reach takeVram, where no parts means the whole VRAM; that would
      // replace everything kept at the scale with enlarged 1x texels.
      if (!writtenParts_.empty())
        takeVram(cmd, begun, writtenParts_);
      else
        readBack_.reset();  // the dropped records' own read-backs were never drawn
    }
    // The snapshot no longer belongs to lastApplied_. apply sets the flag again when it draws; for
    // a record without entries it stays off, and no in-between starts from the snapshot.
    applied_ = false;
    if (!record.entries.empty()) apply(cmd, record);
    if (!refused) {
      lastAdvanced_ = record.sequence;
      inStep_ = true;
      ++resyncs;
      return;
    }
  }
  tookVram = true;
  takeVram(cmd, vram);
  // The software core's VRAM holds nothing of what the record drew beyond the buffer (the records
  // before it may not have been drawn here: their pictures were dropped). The record is drawn over
  // that VRAM for the widescreen margins, and the VRAM taken again for everything else.
  const bool widens = std::any_of(canvases_.begin(), canvases_.end(),
                                  [](const Canvas& c) { return !c.key.crop() && c.key.margin > 0; });
  if (widens && !refused && record.complete && !record.entries.empty()) {
    apply(cmd, record);
    if (refused) {
      refused = false;  // the margins keep what they showed; the picture needs nothing more
    } else {
      // Taking the VRAM a second time replaces the inside of each widescreen buffer but leaves its
      // margins, because takeVram seeds the canvases without clearing them.
      takeVram(cmd, vram);
    }
  }
  lastAdvanced_ = record.sequence;
  applied_ = false;
  // With `ahead` the image does not count as the state after this record, so the next record is
  // not drawn on top of it but goes through the out-of-step path again.
  inStep_ = !ahead;
  ++resyncs;
}

// Crop canvases get the upload drawn into them along with the VRAM image, since they have a scale
// of their own. Widescreen canvases share the image's scale and are copied from it afterwards.
void RecordRasterizer::takeVram(SDL_GPUCommandBuffer* cmd, std::span<const std::uint16_t> vram,
                                std::span<const RecordRect> parts) {
  std::span<const RecordCanvas> shapes;
  if (!canvases_.empty() && canvases_[0].key.crop()) {
    for (std::size_t k = 0; k < canvases_.size(); ++k) {
      shapes_[k] = canvases_[k].key;
      // The widening is held at zero or below: a margin of 8 gives 0, a margin of -8 gives -8.
      shapes_[k].leftWidening = shapes_[k].rightWidening = std::min(shapes_[k].margin, 0);
    }
    shapes = std::span(shapes_.data(), canvases_.size());
  }
  execute(cmd, planner_.planVramUpload(vram, scale_, shapes, parts), false);
  // The read-back carried from the last plan describes texels that this upload has replaced, so
  // the next plan must start without it.
  readBack_.reset();
  for (Canvas& c : canvases_) {
    Plane& p = c.plane;
    if (c.key.crop()) {
      copyTexture(cmd, {p.target, {0, 0, p.width, p.height}, p.snapshot, 0, 0, p.scale});
      continue;
    }
    seedCanvas(cmd, c, false);
  }
}

void RecordRasterizer::prime(SDL_GPUCommandBuffer* cmd, std::int32_t scale, std::uint64_t sequence,
                             bool clearNow) {
  ensureImage(std::max(scale, 1));
  // All four textures are cleared before the game's first picture: a software driver takes tens of
  // milliseconds over each at a high scale, which would hold the pictures shown.
  clearsDue_ = 0xF;
  if (clearNow) clearDue(cmd, true);
  // All four textures will hold zeros, so none is behind another. Marks left from an earlier image
  // would only cause needless copies.
  sampledStale_.clear();
  snapshotStale_.clear();
  alternateStale_.clear();
  readBack_.reset();
  // The image counts as the state just before `sequence`, so that record passes the follow-on
  // check in advance: priming for 10 stores 9, and 9 + 1 is 10. The arithmetic is unsigned, so a
  // sequence of 0 wraps round and still matches.
  lastAdvanced_ = sequence - 1;
  inStep_ = true;
  applied_ = false;
  writtenSince_.clear();
  writtenBase_ = writtenLast_ = lastAdvanced_;
  writtenKnown_ = true;
}

// Called once per record in sequence order, whether it was drawn or dropped. With the image at 40,
// sealing 41 starts an empty grid at 40 and marks what 41 wrote; sealing 42 adds to the same grid.
// If the image already holds the record, the grid is left empty with that record as its base.
void RecordRasterizer::noteSealed(const FrameRecord& record) {
  // Marking starts afresh from the record the image holds, this one or the one before.
  for (const std::uint64_t held : {record.sequence, record.sequence - 1}) {
    if (!drewUpTo(held) || (writtenKnown_ && writtenBase_ == held)) continue;
    writtenSince_.clear();
    writtenBase_ = writtenLast_ = held;
    writtenKnown_ = true;
    break;
  }
  if (drewUpTo(record.sequence)) return;
  // A skipped sequence or an incomplete record means some writes went unseen. The marks then count
  // for nothing until the image holds a sealed record, or the one before it, and marking starts
  // afresh.
  if (!writtenKnown_ || !record.complete || record.sequence != writtenLast_ + 1) {
    writtenKnown_ = false;
    return;
  }
  writtenLast_ = record.sequence;
  for (const psx::present::RecordEntry& entry : record.entries) {
    const auto transfer = [&](std::int32_t x, std::int32_t y, std::int32_t width,
                              std::int32_t height) {
      // A transfer past the edge of VRAM continues on the opposite side: 40 halfwords wide at x
      // 1000, it covers columns 1000 to 1023 and 0 to 15. Marking just the unwrapped rectangle
      // would miss the second part.
      for (const RecordRect& r : psx::gpu::wrappedRects({x, y, width, height}))
        writtenSince_.mark(r);
    };
    if (const auto* fill = std::get_if<psx::present::VramFill>(&entry)) {
      transfer(fill->x, fill->y, fill->width, fill->height);
    } else if (const auto* upload = std::get_if<psx::present::VramUpload>(&entry)) {
      transfer(upload->x, upload->y, upload->width, upload->height);
    } else if (const auto* copy = std::get_if<psx::present::VramCopy>(&entry)) {
      // Only the destination is marked, as the source of a copy is read and not changed.
      transfer(copy->destX, copy->destY, copy->width, copy->height);
    } else if (const std::optional<RecordRect> drawn = psx::gpu::entryWrittenRect(entry)) {
      writtenSince_.mark(*drawn);
    }
  }
}

// take clears every mark, including those outside the clip, so a clip smaller than the marked area
// would lose track of tiles that still differ.
void RecordRasterizer::copyStale(SDL_GPUCommandBuffer* cmd, TileRuns& stale, const RecordRect& clip,
                                 SDL_GPUTexture* from, SDL_GPUTexture* to, std::int32_t scale) {
  staleRects_.clear();
  stale.take(staleRects_, clip);
  copyRects(cmd, staleRects_, from, to, scale);
}

void RecordRasterizer::copyRects(SDL_GPUCommandBuffer* cmd, std::span<const RecordRect> rects, SDL_GPUTexture* from,
                                 SDL_GPUTexture* to, std::int32_t scale) {
  copies_.clear();
  for (const RecordRect& r : rects) copies_.push_back({from, r, to, r.x0, r.y0, scale});
  copyTextures(cmd, copies_);
}

void RecordRasterizer::bringSnapshotUp(SDL_GPUCommandBuffer* cmd) {
  copyStale(cmd, snapshotStale_, {0, 0, 1024, 512}, vram_.target, vram_.snapshot, vram_.scale);
}

// Saves the state before the record, then draws the record. The order is what lets drawInBetween
// go back to the snapshot for an in-between of a record already drawn. When the plan is refused,
// the windows, read-back and lastApplied_ stay as they were.
void RecordRasterizer::apply(SDL_GPUCommandBuffer* cmd, const FrameRecord& record) {
  // The snapshot takes the whole draw target: only the stale rectangles differ.
  bringSnapshotUp(cmd);
  const HorizontalMargins& beyond = record.windows.beyondBuffer;
  for (std::size_t k = 0; k < canvases_.size(); ++k) {
    const RecordRect r = copiedRect(k + 1, beyond);
    copyTexture(cmd, {canvases_[k].plane.target, r, canvases_[k].plane.snapshot, r.x0, r.y0, canvases_[k].plane.scale});
  }
  const RecordRasterPlan& plan = planner_.plan(record, scale_, canvasShapes(beyond), readBack_, true, depthTest_);
  if (!execute(cmd, plan, false)) return;
  adoptWindows(plan, record.windows);
  readBack_ = plan.readBack;
  lastApplied_ = record.sequence;
  applied_ = true;
}

// The span points into shapes_, which takeVram and addCanvas also fill, so it must be used before
// either runs. A margin of 40 turns a reach of 53 into 40 and a reach of -3 into 0.
std::span<const RecordCanvas> RecordRasterizer::canvasShapes(const HorizontalMargins& beyond) {
  for (std::size_t k = 0; k < canvases_.size(); ++k) {
    shapes_[k] = canvases_[k].key;
    shapes_[k].leftWidening = clampTo(beyond.left, shapes_[k].margin);
    shapes_[k].rightWidening = clampTo(beyond.right, shapes_[k].margin);
  }
  return std::span(shapes_.data(), canvases_.size());
}

void RecordRasterizer::adoptWindows(const RecordRasterPlan& plan, const RecordWindows& windows) {
  for (std::size_t k = 0; k < canvases_.size(); ++k) {
    // Plane 0 is the VRAM image, so canvas k is plane k + 1. A canvas the record did not draw on
    // still shows its earlier picture and must keep the margins that belong to it.
    if (plan.quads[k + 1].empty()) continue;
    Canvas& c = canvases_[k];
    c.key.leftWidening = clampTo(windows.beyondBuffer.left, c.key.margin);
    c.key.rightWidening = clampTo(windows.beyondBuffer.right, c.key.margin);
    c.leftMargin = windows.margins.left;
    c.rightMargin = windows.margins.right;
  }
}

// The part of a plane that can differ between its textures: the buffer plus the wider of the
// record's reach and the reach already held on each side. With a margin of 40, a width of 320, a
// reach of 10 and a held widening of 24 on both sides, the columns run from 16 to 384.
RecordRect RecordRasterizer::copiedRect(std::size_t k, const HorizontalMargins& beyond) const {
  if (k == 0) return {0, 0, 1024, 512};
  const Canvas& c = canvases_[k - 1];
  const std::int32_t m = c.key.margin, w = c.key.x1 - c.key.x0;
  return {m - std::max(clampTo(beyond.left, m), c.key.leftWidening), 0,
          m + w + std::max(clampTo(beyond.right, m), c.key.rightWidening), c.plane.height};
}

bool RecordRasterizer::drawInBetween(SDL_GPUCommandBuffer* cmd, const FrameRecord& inBetween, std::int32_t scale,
                                     const RecordView& view) {
  if (vram_.target == nullptr || std::max(scale, 1) != scale_ || !inStep_ || !inBetween.complete) return false;
  const bool wantsCanvas = view.margin > 0 || view.crops();
  Canvas* canvas = canvasFor(view);
  // A canvas is not made here; returning false sends show to update, which makes it.
  if (wantsCanvas && canvas == nullptr) return false;
  bool fromSnapshot;
  // An in-between of the next record builds on the draw targets. One of the record already applied
  // must build on the state before it, which is the snapshot. For any other record neither state
  // fits.
  if (inBetween.sequence == lastAdvanced_ + 1) {
    fromSnapshot = false;
  } else if (applied_ && inBetween.sequence == lastApplied_) {
    fromSnapshot = true;
  } else {
    return false;
  }
  const HorizontalMargins& beyond = inBetween.windows.beyondBuffer;
  // An in-between samples the VRAM image's sampled copy as it keeps step with the texture drawn
  // into, batch by batch; it starts level with the draw target.
  bringSampledUpWholly(cmd);
  for (std::size_t k = 0; k <= canvases_.size(); ++k) {
    Plane& p = plane(k);
    const RecordRect r = copiedRect(k, beyond);
    if (k == 0 && !fromSnapshot) {
      // The VRAM image's alternate target is behind its draw target only on the tiles marked.
      copyStale(cmd, alternateStale_, r, p.target, p.alternate, vram_.scale);
      continue;
    }
    copyTexture(cmd, {fromSnapshot ? p.snapshot : p.target, r, p.alternate, r.x0, r.y0, p.scale});
    if (fromSnapshot) copyTexture(cmd, {p.snapshot, r, p.sampled, r.x0, r.y0, p.scale});
  }
  // Taken from the snapshot, the alternate differs from the draw target anywhere.
  if (fromSnapshot) alternateStale_.markAll();
  const RecordRasterPlan& plan = planner_.plan(inBetween, scale_, canvasShapes(beyond), readBack_, false, depthTest_);
  alternateCopies_.clear();
  execute(cmd, plan, true);
  if (fromSnapshot) {
    // The sampled copies were set back to the snapshot above, so all that may differ is brought
    // level with the draw targets again for the next record's reads.
    for (std::size_t k = 0; k <= canvases_.size(); ++k) {
      Plane& p = plane(k);
      const RecordRect r = copiedRect(k, beyond);
      copyTexture(cmd, {p.target, r, p.sampled, r.x0, r.y0, p.scale});
    }
  } else {
    // The sampled copies held the draw targets before, and took from the alternates only what the
    // in-between's batches copied: those rectangles come back from the draw targets.
    copyTextures(cmd, alternateCopies_);
  }
  const bool drewCanvas =
      canvas != nullptr && !plan.quads[static_cast<std::size_t>(canvas - canvases_.data()) + 1].empty();
  // The in-between's own windows are passed along rather than adopted, since the canvas's draw
  // target still holds the picture its stored margins describe.
  present(view, true, drewCanvas ? &inBetween.windows : nullptr);
  selectField(cmd, inBetween);
  return true;
}

void RecordRasterizer::present(const RecordView& view, bool alternate, const RecordWindows* windows) {
  Canvas* canvas = canvasFor(view);
  if (canvas == nullptr) {
    picture = {alternate ? vram_.alternate : vram_.target, view.rect, view.rect, scale_};
    originRow_ = view.rect.y0;
  } else {
    Plane& p = canvas->plane;
    SDL_GPUTexture* tex = alternate ? p.alternate : p.target;
    if (canvas->key.crop()) {
      picture = {tex, {0, 0, p.width, p.height}, {0, 0, p.width, p.height}, p.scale};
    } else {
      const std::int32_t m = canvas->key.margin, w = canvas->key.x1 - canvas->key.x0;
      const HorizontalMargins margins = windows ? windows->margins : HorizontalMargins{canvas->leftMargin, canvas->rightMargin};
      const HorizontalMargins beyond =
          windows ? windows->beyondBuffer : HorizontalMargins{canvas->key.leftWidening, canvas->key.rightWidening};
      const std::int32_t h = canvas->key.y1 - canvas->key.y0;
      // Plane columns start at the left margin, so the buffer begins at column m. With a margin of
      // 53, a width of 320, full margins and a reach of 20 on both sides, the picture spans 0 to
      // 426 and its inner part 33 to 393.
      picture = {tex,
                 {m - clampTo(margins.left, m), 0, m + w + clampTo(margins.right, m), h},
                 {m - clampTo(beyond.left, m), 0, m + w + clampTo(beyond.right, m), h},
                 scale_};
    }
    originRow_ = p.originY;
  }
  pictureCopy = picture;
}

// ---- Canvases --------------------------------------------------------------------------------

RecordCanvas RecordRasterizer::viewShape(const RecordView& view) const {
  // The last argument is the scale divided by the numerator, rounded up: scale 4 with numerator 3
  // gives 2. crops() has made sure the numerator is above zero.
  if (view.crops())
    return psx::gpu::cropCanvas(view.rect, view.cropNumerator, view.cropDenominator,
                                (scale_ + view.cropNumerator - 1) / view.cropNumerator);
  RecordCanvas key;
  key.x0 = view.rect.x0;
  key.y0 = view.rect.y0;
  key.x1 = view.rect.x1;
  key.y1 = view.rect.y1;
  key.margin = view.margin;
  return key;
}

RecordRasterizer::Canvas* RecordRasterizer::canvasFor(const RecordView& view) {
  if (view.margin <= 0 && !view.crops()) return nullptr;
  const RecordCanvas shape = viewShape(view);
  for (Canvas& c : canvases_) {
    // The widenings are left out of the comparison for widescreen canvases because they change
    // with the records drawn, while viewShape leaves them unset.
    if (shape.crop() ? c.key == shape
                     : (!c.key.crop() && c.key.rect() == shape.rect() && c.key.margin == shape.margin))
      return &c;
  }
  return nullptr;
}

// Erasing moves later canvases down one plane number and invalidates pointers and references to
// them.
void RecordRasterizer::evict(std::size_t i) {
  releasePlane(canvases_[i].plane);
  canvases_.erase(canvases_.begin() + static_cast<std::ptrdiff_t>(i));
}

void RecordRasterizer::showCanvas(SDL_GPUCommandBuffer* cmd, const RecordView& view, const RecordWindows& windows) {
  const RecordCanvas shape = viewShape(view);
  const std::int32_t width = view.rect.x1 - view.rect.x0;
  // Walking from the end keeps the indices still to visit valid while canvases are evicted.
  for (std::size_t i = canvases_.size(); i-- > 0;) {
    const RecordCanvas& key = canvases_[i].key;
    const bool keep = view.crops() ? key.crop() && key.zoomedScale == shape.zoomedScale &&
                                         key.unzoomedScale == shape.unzoomedScale && key.x1 - key.x0 == width
                                   : psx::gpu::canvasSurvives(key, width, view.margin);
    if (!keep) evict(i);
  }
  const bool needed = width > 0 && view.rect.y1 > view.rect.y0 && (view.margin > 0 || view.crops()) &&
                      shape.y1 > shape.y0;
  if (!needed) return;
  Canvas* c = canvasFor(view);
  if (c == nullptr) c = &addCanvas(cmd, shape, windows);
  c->stamp = ++stampCounter_;
}

RecordRasterizer::Canvas& RecordRasterizer::addCanvas(SDL_GPUCommandBuffer* cmd, const RecordCanvas& key,
                                                      const RecordWindows& windows) {
  // shapes_ has room for two canvases, so the one shown longest ago makes way. The new canvas has
  // stamp 0 until the caller stamps it, and the reference returned lasts until the list next
  // changes.
  if (canvases_.size() >= 2) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < canvases_.size(); ++i)
      if (canvases_[i].stamp < canvases_[oldest].stamp) oldest = i;
    evict(oldest);
  }
  Canvas c;
  c.key = key;
  if (!key.crop()) {
    c.key.leftWidening = clampTo(windows.beyondBuffer.left, key.margin);
    c.key.rightWidening = clampTo(windows.beyondBuffer.right, key.margin);
    c.leftMargin = windows.margins.left;
    c.rightMargin = windows.margins.right;
  }
  makePlane(c.plane, key.x1 - key.x0 + 2 * key.margin, key.y1 - key.y0, key.crop() ? key.zoomedScale : scale_);
  c.plane.originX = key.x0 - key.margin;
  c.plane.originY = key.y0;
  canvases_.push_back(c);
  Canvas& added = canvases_.back();
  if (!key.crop()) {
    seedCanvas(cmd, added, true);
  } else {
    const std::size_t index = canvases_.size() - 1;
    // The other canvases go in as blank shapes: they keep the plane numbers in order while the
    // seed is planned for the new canvas.
    for (std::size_t k = 0; k < canvases_.size(); ++k) shapes_[k] = k == index ? key : RecordCanvas{};
    execute(cmd, planner_.planCropSeed(scale_, std::span(shapes_.data(), canvases_.size())), false);
    copyTexture(cmd, {added.plane.target, {0, 0, added.plane.width, added.plane.height}, added.plane.snapshot, 0, 0,
                      added.plane.scale});
  }
  return added;
}

// A bit is dropped as soon as its texture is cleared, so repeated calls cost nothing once no bit
// is left.
void RecordRasterizer::clearDue(SDL_GPUCommandBuffer* cmd, bool all) {
  SDL_GPUTexture* const textures[4] = {vram_.target, vram_.sampled, vram_.alternate, vram_.snapshot};
  for (std::uint32_t i = 0; i < 4 && clearsDue_ != 0; ++i) {
    if ((clearsDue_ & (1u << i)) == 0) continue;
    clearTexture(cmd, textures[i]);
    clearsDue_ &= ~(1u << i);
    if (!all) return;
  }
}

void RecordRasterizer::clearTexture(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* texture) {
  SDL_GPUColorTargetInfo colour{};
  colour.texture = texture;
  colour.load_op = SDL_GPU_LOADOP_CLEAR;
  colour.store_op = SDL_GPU_STOREOP_STORE;
  colour.clear_color = {0, 0, 0, 0};
  // The pass draws nothing; its load operation does the clearing, which requires a texture usable
  // as a colour target.
  SDL_EndGPURenderPass(SDL_BeginGPURenderPass(cmd, &colour, 1, nullptr));
  ++work.passes;
}

// Places the buffer at column m of the target and snapshot, each from the VRAM image's matching
// texture, so that both states stay apart. With `clear` the new textures get empty margins first;
// without it the margins keep their picture, and the sampled copy is renewed only between them.
void RecordRasterizer::seedCanvas(SDL_GPUCommandBuffer* cmd, Canvas& c, bool clear) {
  Plane& p = c.plane;
  const std::int32_t m = c.key.margin, w = c.key.x1 - c.key.x0;
  if (clear) clearTexture(cmd, p.target);
  copyTexture(cmd, {vram_.target, c.key.rect(), p.target, m, 0, scale_});
  if (clear) clearTexture(cmd, p.snapshot);
  copyTexture(cmd, {vram_.snapshot, c.key.rect(), p.snapshot, m, 0, scale_});
  if (clear) {
    copyTexture(cmd, {p.target, {0, 0, p.width, p.height}, p.sampled, 0, 0, p.scale});
  } else {
    copyTexture(cmd, {p.target, {m, 0, m + w, p.height}, p.sampled, m, 0, p.scale});
  }
}

// ---- Save states -----------------------------------------------------------------------------

std::vector<CanvasWindows> RecordRasterizer::canvasWindows() const {
  std::vector<CanvasWindows> out;
  for (const Canvas& c : canvases_) {
    // A crop canvas can be seeded from the VRAM image again, so it has nothing to save.
    if (c.key.crop()) continue;
    out.push_back({c.key.rect(), {{c.leftMargin, c.rightMargin}, {c.key.leftWidening, c.key.rightWidening}}});
  }
  return out;
}

// There is no command buffer here, so the windows and records wait for the next show. A second
// restore before then replaces them.
void RecordRasterizer::restore(std::vector<CanvasWindows> windows, std::vector<FrameRecord> records) {
  for (Canvas& c : canvases_) releasePlane(c.plane);
  canvases_.clear();
  inStep_ = false;
  applied_ = false;
  writtenKnown_ = false;
  readBack_.reset();
  restoredWindows_ = std::move(windows);
  restoredRecords_ = std::move(records);
  restorePending_ = true;
}

void RecordRasterizer::redrawRestored(SDL_GPUCommandBuffer* cmd, std::span<const std::uint16_t> vram,
                                      const RecordView& view) {
  restorePending_ = false;
  std::vector<CanvasWindows> windows = std::move(restoredWindows_);
  std::vector<FrameRecord> records = std::move(restoredRecords_);
  restoredWindows_.clear();
  restoredRecords_.clear();
  tookVram = true;
  execute(cmd, planner_.planVramUpload(vram, scale_, {}), false);
  readBack_.reset();
  ++resyncs;
  const std::int32_t width = view.rect.x1 - view.rect.x0;
  if (view.margin > 0 && !view.crops()) {
    for (const CanvasWindows& w : windows) {
      RecordCanvas key;
      key.x0 = w.rect.x0;
      key.y0 = w.rect.y0;
      key.x1 = w.rect.x1;
      key.y1 = w.rect.y1;
      key.margin = view.margin;
      const bool exists = std::any_of(canvases_.begin(), canvases_.end(), [&](const Canvas& c) {
        return !c.key.crop() && c.key.rect() == key.rect() && c.key.margin == key.margin;
      });
      // Stamps follow the saved order, so if more windows survive than there is room for, the
      // earliest are evicted.
      if (!exists && psx::gpu::canvasSurvives(key, width, view.margin)) addCanvas(cmd, key, w.windows).stamp = ++stampCounter_;
    }
  }
  // An empty list counts as incomplete. The image then holds just the uploaded VRAM and stays out
  // of step, and the next record goes through advance's out-of-step path.
  const bool complete = !records.empty() && std::all_of(records.begin(), records.end(),
                                                          [](const FrameRecord& r) { return r.complete; });
  if (complete) {
    // The canvases must stand before the records are applied, because a record's margins are drawn
    // only into canvases that exist at that moment.
    showCanvas(cmd, view, records.back().windows);
    for (const FrameRecord& r : records)
      if (!r.entries.empty()) apply(cmd, r);
    lastAdvanced_ = records.back().sequence;
    inStep_ = true;
  } else {
    inStep_ = false;
  }
}

}  // namespace psx::render

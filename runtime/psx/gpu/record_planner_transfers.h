/*
 * Turns VRAM transfers into ops plus the quads that draw them on VRAM (target 0) and on the
 * canvases they touch. The emit helpers queue quads and written marks as pending, and commit then
 * ties them to the op, so emitting has to come first: an op committed with no quads queued is
 * dropped. Reads pushed before the commit let it start a new batch when the open one already wrote
 * those pixels. Target, scale and crop mapping are shared builder state, which the helpers put
 * back before returning. A read-back queues no quads; it closes the batch and records where to
 * capture.
 */
#pragma once
// The record planner's transfers: fills, copies, uploads, read-backs and the crop canvases' seeds.
// Members of RecordPlanner::Builder: included only at the end of record_raster_setup.cpp, which
// defines the builder, so the whole planner stays one unit for the optimizer.

namespace psx::gpu {

inline void RecordPlanner::Builder::emitTransferRects(const TransferRects& rects) {
  const std::int32_t s = plan.scale;
  target(0);
  for (const RecordRect& r : rects) emit(r, 0);
  for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
    const RecordCanvas& c = plan.canvases[i];
    if (c.crop()) continue;
    target(static_cast<std::int32_t>(i + 1));
    for (const RecordRect& r : rects) {
      // Cut in native pixels before scaling, so the quad and its written mark cover the same area.
      const RecordRect cut = intersect(r, c.rect());
      if (cut.empty()) continue;
      place(scaled(cut, s), 0);
      markWritten(cut);
      pendingHasQuads = true;
    }
  }
  target(0);
}

// Unzoomed, a transfer lands on the canvas's whole source area through the crop mapping; otherwise
// only on the kept band at the zoomed scale.
inline void RecordPlanner::Builder::emitCropTransferRects(const TransferRects& rects, bool unzoomed) {
  cropMapping = unzoomed;
  for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
    const RecordCanvas& c = plan.canvases[i];
    if (!c.crop()) continue;
    // Scale and cropMapping must be set before target(), which derives the origin and plane kind
    // from them.
    currentScale = unzoomed ? c.unzoomedScale : c.zoomedScale;
    target(static_cast<std::int32_t>(i + 1));
    const RecordRect area = unzoomed ? c.source() : c.rect();
    for (const RecordRect& r : rects) {
      const RecordRect cut = intersect(r, area);
      if (cut.empty()) continue;
      place(scaled(cut, currentScale), 0);
      markWritten(cut);
      pendingHasQuads = true;
    }
  }
  cropMapping = false;
  currentScale = plan.scale;
  target(0);
}

// Takes the quad in scaled pixels because its edges may fall inside a native pixel; native is that
// quad rounded outwards and serves only for the marks and the canvas test.
inline void RecordPlanner::Builder::emitPlacedTransfer(const RecordRect& native, const RecordRect& quad) {
  const std::int32_t S = plan.scale;
  target(0);
  place(quad, 0);
  markWritten(native);
  pendingHasQuads = true;
  for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
    const RecordCanvas& c = plan.canvases[i];
    if (c.crop()) continue;
    target(static_cast<std::int32_t>(i + 1));
    const RecordRect cut = intersect(native, c.rect());
    if (cut.empty()) continue;
    place({std::max(c.x0 * S, quad.x0), std::max(c.y0 * S, quad.y0), std::min(c.x1 * S, quad.x1),
           std::min(c.y1 * S, quad.y1)},
          0);
    markWritten(cut);
  }
  target(0);
}

inline void RecordPlanner::Builder::addFill(const VramFill& f) {
  const TransferRects rects = wrappedRects({f.x, f.y, f.width, f.height});
  emitTransferRects(rects);
  emitCropTransferRects(rects, false);
  const std::int32_t s = plan.scale;
  for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
    const RecordCanvas& c = plan.canvases[i];
    if (c.crop()) continue;
    for (const RecordRect& r : rects) {
      // The margins are filled only when a single rectangle spans the canvas's full width. With a
      // canvas of 0 to 320 widened by 50 each side, a fill of 0 to 320 also covers -50 to 0 and
      // 320 to 370.
      if (r.x0 > c.x0 || r.x1 < c.x1) continue;
      const std::int32_t y0 = std::max(c.y0, r.y0), y1 = std::min(c.y1, r.y1);
      if (y0 >= y1) continue;
      target(static_cast<std::int32_t>(i + 1));
      for (const RecordRect side : {RecordRect{c.x0 - c.leftWidening, y0, c.x0, y1},
                                    RecordRect{c.x1, y0, c.x1 + c.rightWidening, y1}}) {
        if (side.empty()) continue;
        place(scaled(side, s), 0);
        markWritten(side);
      }
    }
  }
  target(0);
  RecordOp op{};
  op[0] = REC_KIND_FILL | (f.skipParity == 0 ? 0x100000u : f.skipParity == 1 ? 0x300000u : 0u);
  op[1] = f.colour;
  // A fill reads nothing and skips the write check, so it never forces a new batch.
  commit(op, false);
}

inline void RecordPlanner::Builder::plainCopy(RecordOp op, std::int32_t x, std::int32_t y, std::int32_t dx, std::int32_t dy, std::int32_t w,
               std::int32_t h, bool maskCheck) {
  const TransferRects dest = wrappedRects({dx, dy, w, h});
  emitTransferRects(dest);
  emitCropTransferRects(dest, false);
  // Without these reads, a copy could share a batch with the draws that produce its source.
  for (const RecordRect& r : wrappedRects({x, y, w, h})) pendingReads.push_back(r);
  // Positions wrap into the 1024 by 512 ring, matching the rectangles wrappedRects queued.
  op[REC_W_X] = static_cast<std::uint32_t>(dx & 0x3FF);
  op[REC_W_Y] = static_cast<std::uint32_t>(dy & 0x1FF);
  op[REC_W_U] = static_cast<std::uint32_t>(x & 0x3FF);
  op[REC_W_V] = static_cast<std::uint32_t>(y & 0x1FF);
  commit(op, maskCheck);
}

inline void RecordPlanner::Builder::addCopy(const VramCopy& c) {
  RecordOp op{};
  op[0] = REC_KIND_COPY | (c.maskCheck ? REC_F_MASK_CHECK : 0u) | (c.maskSet ? REC_F_MASK_SET : 0u);
  // Runs are compared on the ring, so an overlap across VRAM's edge counts too.
  if (RingRun{c.sourceX, c.width}.overlaps({c.destX, c.width}, kVramWidth) &&
      RingRun{c.sourceY, c.height}.overlaps({c.destY, c.height}, kVramHeight)) {
    // Each slice commits on its own, rows downwards and left to right, so one that reads an
    // earlier slice's output gets a new batch. A width of 300 gives slices of 128, 128 and 44.
    // Sub-pixel terms are not used here.
    for (std::int32_t i = 0; i < c.height; ++i)
      for (std::int32_t o = 0; o < c.width; o += 128)
        plainCopy(op, c.sourceX + o, c.sourceY + i, c.destX + o, c.destY + i, std::min(c.width - o, 128), 1,
                  c.maskCheck);
    return;
  }
  if (c.sourceSubX == 0 && c.sourceSubY == 0 && c.destSubX == 0 && c.destSubY == 0 && c.sizeSubX == 0 &&
      c.sizeSubY == 0) {
    plainCopy(op, c.sourceX, c.sourceY, c.destX, c.destY, c.width, c.height, c.maskCheck);
    return;
  }
  const std::int32_t S = plan.scale;
  const auto term = [S](float sub) { return subTerm(sub, S); };
  // The end adds both sub-pixel parts before flooring. At scale 4, destX 10.5 and width 8.25 give
  // 42 to 72 + floor(0.75 * 4) = 75.
  const RecordRect quad{c.destX * S + term(c.destSubX), c.destY * S + term(c.destSubY),
                        (c.destX + c.width) * S + term(c.destSubX + c.sizeSubX),
                        (c.destY + c.height) * S + term(c.destSubY + c.sizeSubY)};
  if (quad.empty()) return;
  // Rounded outwards so partly covered pixels count: 42 to 75 at scale 4 becomes 10 to 19.
  const RecordRect dest{fdiv(quad.x0, S), fdiv(quad.y0, S), cdiv(quad.x1, S), cdiv(quad.y1, S)};
  const std::int32_t sx = c.sourceX * S + term(c.sourceSubX);
  const std::int32_t sy = c.sourceY * S + term(c.sourceSubY);
  const RecordRect source{fdiv(sx, S), fdiv(sy, S), cdiv(sx + quad.x1 - quad.x0, S), cdiv(sy + quad.y1 - quad.y0, S)};
  const auto inside = [](const RecordRect& r) { return r.x0 >= 0 && r.y0 >= 0 && r.x1 <= kVramWidth && r.y1 <= kVramHeight; };
  // The placed path does not wrap, so a rectangle crossing VRAM's edge falls back to whole native
  // pixels.
  if (!inside(dest) || !inside(source)) {
    plainCopy(op, c.sourceX, c.sourceY, c.destX, c.destY, c.width, c.height, c.maskCheck);
    return;
  }
  emitPlacedTransfer(dest, quad);
  // Crop canvases take the whole-pixel rectangle, without the sub-pixel shift.
  emitCropTransferRects(wrappedRects({c.destX, c.destY, c.width, c.height}), false);
  pendingReads.push_back(source);
  op[REC_W_X] = static_cast<std::uint32_t>(c.destX);
  op[REC_W_Y] = static_cast<std::uint32_t>(c.destY);
  op[REC_W_U] = static_cast<std::uint32_t>(c.sourceX);
  op[REC_W_V] = static_cast<std::uint32_t>(c.sourceY);
  // Added to the scaled distance between the whole positions, this gives sx - quad.x0. It may be
  // negative and is stored as its 32-bit pattern.
  op[REC_W_SHIFT_X] = static_cast<std::uint32_t>(term(c.sourceSubX) - term(c.destSubX));
  op[REC_W_SHIFT_Y] = static_cast<std::uint32_t>(term(c.sourceSubY) - term(c.destSubY));
  commit(op, c.maskCheck);
}

inline void RecordPlanner::Builder::addUpload(const VramUpload& u) {
  const TransferRects rects = wrappedRects({u.x, u.y, u.width, u.height});
  emitTransferRects(rects);
  // Only an upload covering all of VRAM is drawn on the kept band; a smaller one goes through the
  // unzoomed mapping.
  emitCropTransferRects(rects, u.height < kVramHeight || u.width < kVramWidth);
  commitUpload(u);
}

inline void RecordPlanner::Builder::addUploadParts(const VramUpload& u,
                                                   std::span<const RecordRect> parts) {
  const RecordRect whole{u.x, u.y, u.x + u.width, u.y + u.height};
  for (const RecordRect& part : parts) {
    const RecordRect cut = intersect(part, whole);
    if (cut.empty()) continue;
    TransferRects rects;
    rects.push(cut);
    emitTransferRects(rects);
    emitCropTransferRects(rects, u.height < kVramHeight || u.width < kVramWidth);
  }
  // One op carries the full upload rectangle for every part, since the quads queued so far all
  // hold the same op index.
  commitUpload(u);
}

inline void RecordPlanner::Builder::commitUpload(const VramUpload& u) {
  RecordOp op{};
  op[0] = REC_KIND_UPLOAD | (u.maskCheck ? REC_F_MASK_CHECK : 0u) | (u.maskSet ? REC_F_MASK_SET : 0u);
  op[REC_W_X] = static_cast<std::uint32_t>(u.x);
  op[REC_W_Y] = static_cast<std::uint32_t>(u.y);
  // For an upload the U and V words hold its size, not a source position as in a copy.
  op[REC_W_U] = static_cast<std::uint32_t>(u.width);
  op[REC_W_V] = static_cast<std::uint32_t>(u.height);
  op[REC_W_POOL] = u.poolOffset;
  commit(op, u.maskCheck);
}

// The first non-crop canvas that wholly contains the rectangle is captured; if none does, the call
// changes nothing. A later match in the same record replaces the capture.
inline void RecordPlanner::Builder::addReadBack(const ReadBackTexture& t) {
  if (!readBackEnabled || t.mode > 2 || t.mode < 0 || plan.canvases.empty()) return;
  for (std::size_t i = 0; i < plan.canvases.size(); ++i) {
    const RecordCanvas& c = plan.canvases[i];
    if (c.crop() || t.width <= 0 || t.height <= 0 || t.x < c.x0 || t.x + t.width > c.x1 || t.y < c.y0 ||
        t.y + t.height > c.y1)
      continue;
    // Closing first makes the batch count below the number of batches that precede the capture.
    closeBatch();
    // Later primitives must no longer be remapped to the earlier read-back.
    givenReadBack.reset();
    // A side is widened only where the rectangle touches that canvas edge.
    const RecordRect widened{t.x - (t.x == c.x0 ? c.leftWidening : 0), t.y,
                             t.x + t.width + (t.x + t.width == c.x1 ? c.rightWidening : 0), t.y + t.height};
    plan.capture = RecordCapture{static_cast<std::uint32_t>(plan.batches.size()), static_cast<std::int32_t>(i + 1),
                                 widened};
    // Texels per halfword as a shift: mode 0 gives 2, so textureX 64 becomes texel 256.
    const std::int32_t shift = 2 - t.mode;
    producedReadBack = RecordReadBack{
        {t.textureX << shift, t.textureY, (t.textureX + t.textureWidth) << shift, t.textureY + t.textureHeight},
        {t.textureX, t.textureY, t.textureX + t.textureWidth, t.textureY + t.textureHeight},
        t.mode,
        {t.x, t.y, t.x + t.width, t.y + t.height},
        widened,
        static_cast<std::uint32_t>(t.weightRed) | static_cast<std::uint32_t>(t.weightGreen) << 8 |
            static_cast<std::uint32_t>(t.weightBlue) << 16 | static_cast<std::uint32_t>(t.weightShift) << 24};
    return;
  }
}

}  // namespace psx::gpu

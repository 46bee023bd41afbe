#pragma once
// The record planner's sprites, lines and the widescreen canvases' margins.
// Members of RecordPlanner::Builder: included only at the end of record_raster_setup.cpp, which
// defines the builder, so the whole planner stays one unit for the optimizer.

namespace psx::gpu {

inline void RecordPlanner::Builder::addSprite(const DrawPrimitive& p) {
  const std::int32_t s = currentScale;
  const RecordVertex& v0 = p.vertices[0];
  std::int32_t u0 = 0, vv0 = 0, du = 1, dv = 1;
  if (p.textured) {
    u0 = v0.u | (p.flipX ? 1 : 0);
    vv0 = v0.v;
    du = p.flipX ? -1 : 1;
    dv = p.flipY ? -1 : 1;
  }
  const std::int32_t shiftX = subTerm(v0.subX, s);
  const std::int32_t shiftY = subTerm(v0.subY, s);
  TexelRange ur, vr;
  const auto grow = [](TexelRange& r, std::int32_t first, std::int32_t count, std::int32_t step) {
    const std::int32_t a = first & 0xFF;
    const std::int32_t b = a + count * step;
    if (b >= 0 && b <= 255) {
      r.include(a, b);
    } else {
      r.low = 0;
      r.high = 255;
    }
  };
  for (const Clip& clip : planeClips(p.state)) {
    std::int32_t x = v0.x;
    target(clip.target);
    if (widescreenTarget() && clip.r.x1 >= x + 2048) x += 2048;
    const RecordRect q{std::max(clip.r.x0 * s, x * s + shiftX), std::max(clip.r.y0 * s, v0.y * s + shiftY),
                       std::min((clip.r.x1 + 1) * s, (x + p.spriteWidth) * s + shiftX),
                       std::min((clip.r.y1 + 1) * s, (v0.y + p.spriteHeight) * s + shiftY)};
    if (q.empty()) continue;
    place(q, 0);
    markWritten({fdiv(q.x0, s), fdiv(q.y0, s), cdiv(q.x1, s), cdiv(q.y1, s)});
    pendingHasQuads = true;
    if (p.textured) {
      const std::int32_t c0 = fdiv(q.x0 - shiftX, s), c1 = fdiv(q.x1 - shiftX - 1, s);
      grow(ur, (c0 - x) * du + u0, c1 - c0, du);
      const std::int32_t r0 = fdiv(q.y0 - shiftY, s), r1 = fdiv(q.y1 - shiftY - 1, s);
      grow(vr, (r0 - v0.y) * dv + vv0, r1 - r0, dv);
    }
  }
  target(0);
  RecordOp& op = primitiveOp(p, RecordOpKind::sprite);
  op[REC_W_SHIFT_X] = static_cast<std::uint32_t>(shiftX);
  op[REC_W_SHIFT_Y] = static_cast<std::uint32_t>(shiftY);
  op[REC_W_X] = static_cast<std::uint32_t>(v0.x);
  op[REC_W_Y] = static_cast<std::uint32_t>(v0.y);
  op[REC_W_U] = static_cast<std::uint32_t>(u0);
  op[REC_W_V] = static_cast<std::uint32_t>(vv0);
  if (p.textured && !remap) textureReads(p.state, ur, vr);
  commit(p.semiTransparent || p.state.maskCheck);
}

inline void RecordPlanner::Builder::addLine(const DrawPrimitive& p) {
  RecordVertex a = p.vertices[0];
  RecordVertex b = p.vertices[1];
  if (std::abs(b.x - a.x) > 1023 || std::abs(b.y - a.y) > 511) return;
  ++lineCount;
  std::int32_t dk = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
  if (b.x < a.x && dk > 0) std::swap(a, b);
  const std::int32_t s = currentScale;
  const std::int64_t xstep = dk > 0 ? edgeStep(b.x - a.x, dk) : 0;
  const std::int64_t ystep = dk > 0 ? edgeStep(b.y - a.y, dk) : 0;
  std::int32_t dr = 0, dg = 0, db = 0;
  if (p.gouraud && dk > 0) {
    dr = ((b.r - a.r) * 4096) / dk;
    dg = ((b.g - a.g) * 4096) / dk;
    db = ((b.b - a.b) * 4096) / dk;
  }
  const std::uint32_t flat = packColour(a.r, a.g, a.b);
  const std::span<const Clip> clipList = planeClips(p.state);
  const bool subPixel = a.subX != 0 || b.subX != 0 || a.subY != 0 || b.subY != 0;
  const bool checkWrites = p.semiTransparent || p.state.maskCheck;
  // Visits the drawn pixels in order (their shifts only with shifts on). What it reads of the
  // primitive is held here, where writes through the plan cannot be taken to change it.
  const bool gouraud = p.gouraud;
  const std::int32_t skipParity = p.state.skipParity;
  const bool everyRow = cropPrePass || (skipParity != 0 && skipParity != 1);
  // The flags are bools, or std::bool_constant for a walk made for them.
  const std::int64_t startX =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(std::int64_t{a.x}) << 32) + 0x7FFFFC00ll;
  const std::int64_t startY = static_cast<std::int64_t>(static_cast<std::uint64_t>(std::int64_t{a.y}) << 32) +
                              0x7FFFFC00ll + (ystep >= 0 ? 1024 : 0);
  const auto eachPixel = [&](bool shifts, auto gouraudFlag, auto everyRowFlag, auto&& visit)
                             __attribute__((always_inline)) {
    std::int64_t X = startX;
    std::int64_t Y = startY;
    std::int32_t r = a.r << 12 | 0x800, g = a.g << 12 | 0x800, bl = a.b << 12 | 0x800;
    for (std::int32_t i = 0; i <= dk; ++i) {
      std::int32_t shiftX = 0, shiftY = 0;
      if (shifts) {
        const double t = dk > 0 ? static_cast<double>(i) / dk : 0.0;
        shiftX = floorInt((a.subX + t * (b.subX - a.subX)) * s);
        shiftY = floorInt((a.subY + t * (b.subY - a.subY)) * s);
      }
      const auto px = static_cast<std::int32_t>(X >> 32);
      const auto py = static_cast<std::int32_t>(Y >> 32);
      if (everyRowFlag || (py & 1) != skipParity) {
        const std::uint32_t colour = gouraudFlag ? packColour(static_cast<std::uint32_t>(r >> 12) & 0xFF,
                                                            static_cast<std::uint32_t>(g >> 12) & 0xFF,
                                                            static_cast<std::uint32_t>(bl >> 12) & 0xFF)
                                               : flat;
        visit(LinePixel{px, py, shiftX, shiftY, colour});
      }
      X += xstep;
      Y += ystep;
      if (gouraudFlag) {
        r += dr;
        g += dg;
        bl += db;
      }
    }
  };
  if (clipList.size() == 1 && clipList[0].target == 0 && !checkWrites && !givenReadBack && (s == 1 || !subPixel)) {
    // On VRAM alone, testing nothing before it commits, in whole scaled pixels: each pixel's
    // quad and mark go straight into the plan and the batch map as it is walked.
    const RecordRect clip = clipList[0].r;
    RecordQuadList& quads = plan.quads[0];
    const std::size_t quadBase = quads.size();
    quads.resize(quadBase + static_cast<std::size_t>(dk) + 1);  // room for every pixel, given back below
    WholePixels whole(quads, quadBase, batchMaps[0].bitmap.bits.data(), s, nextOp);
    const auto clipWidth = static_cast<std::uint32_t>(clip.x1 - clip.x0);
    const auto clipHeight = static_cast<std::uint32_t>(clip.y1 - clip.y0);
    const auto place = [&](const LinePixel& l) __attribute__((always_inline)) {
      const std::int32_t x = l.x & 0x7FF, y = l.y & 0x7FF;
      if (static_cast<std::uint32_t>(x - clip.x0) > clipWidth || static_cast<std::uint32_t>(y - clip.y0) > clipHeight)
        return;
      whole.place(x, y, l.colour);
    };
    // The walk's first and last pixels: when both lie within the clip and VRAM, so does every
    // pixel between (the walk moves one way along each axis, and within VRAM's coordinates
    // its sums cannot overflow), and drawing every row the pixels' bounds are the ends'.
    const auto end = [dk](std::int64_t start, std::int64_t step) {
      return static_cast<std::int32_t>(
          static_cast<std::int64_t>(static_cast<std::uint64_t>(start) +
                                    static_cast<std::uint64_t>(std::int64_t{dk}) * static_cast<std::uint64_t>(step)) >>
          32);
    };
    const std::int32_t firstX = a.x, firstY = static_cast<std::int32_t>(startY >> 32);
    const std::int32_t lastX = end(startX, xstep), lastY = end(startY, ystep);
    const RecordRect pixels{std::min(firstX, lastX), std::min(firstY, lastY), std::max(firstX, lastX) + 1,
                            std::max(firstY, lastY) + 1};
    const bool within = everyRow && pixels.x0 >= std::max(clip.x0, 0) && pixels.y0 >= std::max(clip.y0, 0) &&
                        pixels.x1 <= std::min(clip.x1, kVramWidth - 1) + 1 &&
                        pixels.y1 <= std::min(clip.y1, kVramHeight - 1) + 1;
    const auto placeWithin = [&](const LinePixel& l) __attribute__((always_inline)) {
      whole.placeWithin(l.x, l.y, l.colour);
    };
    if (clip.x0 > clip.x1 || clip.y0 > clip.y1) {
      // Nothing lies within the clip.
    } else if (within) {
      if (gouraud) {
        eachPixel(false, std::true_type{}, std::true_type{}, placeWithin);
      } else {
        eachPixel(false, std::false_type{}, std::true_type{}, placeWithin);
      }
      whole.within(pixels);
    } else if (gouraud) {
      if (everyRow) {
        eachPixel(false, std::true_type{}, std::true_type{}, place);
      } else {
        eachPixel(false, std::true_type{}, std::false_type{}, place);
      }
    } else if (everyRow) {
      eachPixel(false, std::false_type{}, std::true_type{}, place);
    } else {
      eachPixel(false, std::false_type{}, std::false_type{}, place);
    }
    // Nothing else is pending, and the commit would test nothing: the op is committed here,
    // its quads and marks already in place (a line that draws nothing has no op).
    RecordQuadList& placed = plan.quads[0];
    placed.resize(static_cast<std::size_t>(whole.quad - placed.data()));
    if (whole.x0 > whole.x1) return;
    notePixelMarks(batchMaps[0], whole.x0, whole.y0, whole.x1, whole.y1);  // the quads' native extent too
    primitiveOp(p, RecordOpKind::line);
    committedQuads[0] = static_cast<std::uint32_t>(placed.size());
    nextOp = static_cast<std::uint32_t>(plan.ops.size());
    return;
  }
  // The drawn pixels first, then each plane's quads and marks for them.
  linePixels.clear();
  eachPixel(s != 1 && subPixel, gouraud, everyRow, [&](const LinePixel& l) { linePixels.push_back(l); });
  for (const Clip& clip : clipList) {
    target(clip.target);
    const bool wide = widescreenTarget();
    const RecordRect scaledClip{clip.r.x0 * s, clip.r.y0 * s, (clip.r.x1 + 1) * s, (clip.r.y1 + 1) * s};
    const auto t = static_cast<std::size_t>(targetIndex);
    // Room for a quad and a mark per pixel, given back below for the pixels outside the clip.
    RecordQuadList& quads = plan.quads[t];
    const std::size_t quadBase = quads.size();
    quads.resize(quadBase + linePixels.size());
    RecordQuad* quad = quads.data() + quadBase;
    // A line that tests nothing before it commits (no read, no write check, no read-back to
    // drop) can mark its pixels into the batch map at once, as its commit would.
    const bool direct = !checkWrites && !givenReadBack && planeKind != 2;
    std::vector<PendingPixel>& marks = pendingPixels[t];
    const std::size_t markBase = marks.size();
    if (!direct) marks.resize(markBase + linePixels.size());
    PendingPixel* mark = marks.data() + markBase;
    std::uint64_t* const bits = batchMaps[t].bitmap.bits.data();
    std::int32_t markX0 = INT32_MAX, markY0 = INT32_MAX, markX1 = INT32_MIN, markY1 = INT32_MIN;
    const auto markNow = [&](std::int32_t x, std::int32_t y) __attribute__((always_inline)) {
      markX0 = std::min(markX0, x);
      markY0 = std::min(markY0, y);
      markX1 = std::max(markX1, x);
      markY1 = std::max(markY1, y);
      if (std::uint64_t* const word = pixelWord(bits, x, y)) *word |= std::uint64_t{1} << (x % 64);
    };
    Extent extent = pendingExtents[t];
    const auto kind = static_cast<std::uint32_t>(planeKind);
    const bool wholePixels = direct && planeKind == 0 && (s == 1 || !subPixel);
    if (wholePixels) {
      // Whole scaled pixels, each inside the clip.
      WholePixels whole(quads, quadBase, bits, s, nextOp);
      for (const LinePixel& l : linePixels) {
        const std::int32_t qx = wide ? l.x : l.x & 0x7FF;
        const std::int32_t qy = wide ? ((l.y & 0x7FF) ^ 0x400) - 0x400 : l.y & 0x7FF;
        if (qx < clip.r.x0 || qx > clip.r.x1 || qy < clip.r.y0 || qy > clip.r.y1) continue;
        whole.place(qx - offsetX, qy - offsetY, l.colour);
      }
      placedWhole(whole, t);
      continue;
    }
    // The general walk, for what the whole-pixel one does not take.
    for (const LinePixel& l : linePixels) {
      const std::int32_t qx = wide ? l.x : l.x & 0x7FF;
      const std::int32_t qy = wide ? ((l.y & 0x7FF) ^ 0x400) - 0x400 : l.y & 0x7FF;
      if (qx < clip.r.x0 || qx > clip.r.x1 || qy < clip.r.y0 || qy > clip.r.y1) continue;
      const RecordRect q{std::max(scaledClip.x0, qx * s + l.shiftX), std::max(scaledClip.y0, qy * s + l.shiftY),
                         std::min(scaledClip.x1, (qx + 1) * s + l.shiftX),
                         std::min(scaledClip.y1, (qy + 1) * s + l.shiftY)};
      if (!q.empty()) {
        quad->x0 = q.x0 - originX;
        quad->y0 = q.y0 - originY;
        quad->x1 = q.x1 - originX;
        quad->y1 = q.y1 - originY;
        quad->op = nextOp;
        quad->param = l.colour;
        quad->planeKind = kind;
        quad->extra = 0;
        noteExtent(extent, *quad, extentDivisor);
        ++quad;
      }
      pendingHasQuads = true;
      if (planeKind == 2) {
        markWritten({qx, qy, qx + 1, qy + 1});
        continue;
      }
      const std::int32_t x = qx - offsetX, y = qy - offsetY;
      if (direct) {
        markNow(x, y);
      } else {
        *mark++ = {x, y};
      }
    }
    quads.resize(static_cast<std::size_t>(quad - quads.data()));
    if (!direct) marks.resize(static_cast<std::size_t>(mark - marks.data()));
    pendingExtents[t] = extent;
    if (markX0 <= markX1) notePixelMarks(batchMaps[t], markX0, markY0, markX1, markY1);
  }
  target(0);
  primitiveOp(p, RecordOpKind::line);
  commit(checkWrites);
}

inline void RecordPlanner::Builder::addCanvasMargins(const DrawPrimitive& p) {
  if (p.gouraud || (p.textured && !remap)) return;
  const std::optional<AxisRectangle> box = axisRectangle(p);
  if (!box || box->subLeft != 0 || box->subRight != 0) return;
  const std::int32_t s = plan.scale;
  const RecordRect& r = box->rect;
  for (const Clip& clip : planeClips(p.state)) {
    if (clip.target == 0 || canvasOf(clip.target).crop()) continue;
    const RecordCanvas& c = canvasOf(clip.target);
    const std::int32_t row0 = std::max(clip.r.y0 * s, r.y0 * s + subTerm(box->subTop, s));
    const std::int32_t row1 = std::min((clip.r.y1 + 1) * s, r.y1 * s + subTerm(box->subBottom, s));
    if (row0 >= row1) continue;
    const bool touchesLeft = r.x0 <= c.x0;
    const bool touchesRight = r.x1 >= c.x1;
    const bool leftOn = remap ? touchesLeft : touchesLeft && touchesRight;
    const bool rightOn = remap ? touchesRight : touchesLeft && touchesRight;
    target(clip.target);
    const auto part = [&](std::int32_t x0, std::int32_t x1) {
      if (x0 >= x1) return;
      place({x0 * s, row0, x1 * s, row1}, 0);
      markWritten({x0, row0 / s, x1, (row1 + s - 1) / s});
      pendingHasQuads = true;
    };
    if (leftOn) {
      std::int32_t x0 = std::max(clip.r.x0, c.x0 - c.leftWidening);
      if (remap) x0 = std::max(x0, remap->captured.x0 - remap->dx);
      part(x0, std::min(r.x0, c.x0));
    }
    if (rightOn) {
      std::int32_t x1 = std::min(clip.r.x1 + 1, c.x1 + c.rightWidening);
      if (remap) x1 = std::min(x1, remap->captured.x1 - remap->dx);
      part(std::max(r.x1, c.x1), x1);
    }
  }
  target(0);
  primitiveOp(p, RecordOpKind::sprite);
  commit(p.semiTransparent || p.state.maskCheck);
}

}  // namespace psx::gpu

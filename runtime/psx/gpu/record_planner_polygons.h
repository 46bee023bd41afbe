#pragma once
// The record planner's polygons: triangles at the scale and natively, their op words, texel ranges and depth companions.
// Members of RecordPlanner::Builder: included only at the end of record_raster_setup.cpp, which
// defines the builder, so the whole planner stays one unit for the optimizer.

namespace psx::gpu {

[[gnu::optimize("no-tree-slp-vectorize")]] inline void RecordPlanner::Builder::addPolygon(const DrawPrimitive& p) {
  const std::int32_t s = currentScale;
  const std::int32_t triangles = p.vertexCount == 4 ? 2 : 1;
  // The vertices at the scale and, above scale 1, at scale 1 (where the two are the same).
  std::array<TriVertex, 4> sv, nv;
  unsigned offGrid = 0;  // bit i: vertex i at the scale is not its native place times the scale
  const std::int32_t given = std::clamp(p.vertexCount, 0, triangles + 2);
  if (s == 1) {
    for (std::int32_t i = 0; i < given; ++i) {
      const RecordVertex& v = p.vertices[i];
      sv[static_cast<std::size_t>(i)] = {v.x, v.y, v.u, v.v, v.r, v.g, v.b};
    }
  } else {
    for (std::int32_t i = 0; i < given; ++i) {
      const RecordVertex& v = p.vertices[i];
      // Most vertices have no sub-pixel offsets: both are zero (either sign) when their bits
      // but the signs are.
      static_assert(offsetof(RecordVertex, subY) == offsetof(RecordVertex, subX) + 4);
      std::uint64_t subBits;
      std::memcpy(&subBits, &v.subX, sizeof subBits);
      std::int32_t termX = 0, termY = 0;
      if ((subBits & 0x7FFFFFFF7FFFFFFFull) != 0) {
        termX = subTerm(v.subX, s);
        termY = subTerm(v.subY, s);
      }
      offGrid |= (termX != 0 || termY != 0 ? 1u : 0u) << i;
      // A native vertex gives only its place: the gradients come from the scaled ones.
      nv[static_cast<std::size_t>(i)].x = v.x;
      nv[static_cast<std::size_t>(i)].y = v.y;
      sv[static_cast<std::size_t>(i)] = {v.x * s + termX, v.y * s + termY, v.u, v.v, v.r, v.g, v.b};
    }
  }
  for (std::int32_t i = given; i < triangles + 2; ++i)
    sv[static_cast<std::size_t>(i)] = nv[static_cast<std::size_t>(i)] = TriVertex{};
  const StateWords& sw = stateWords(p.state);
  const std::span<const Clip> clipList = clips;  // the state's, as planeClips gives them
  primitiveWords(polygonHeader, p, RecordOpKind::polygon, sw);
  if (remap) {
    headerRemapped = true;
  } else if (headerRemapped) {  // the words are zero in a header without a remap
    polygonHeader[REC_W_REMAP_X] = polygonHeader[REC_W_REMAP_Y] = polygonHeader[REC_W_WEIGHTS] = 0;
    headerRemapped = false;
  }
  const RecordOp& header = polygonHeader;
  // The flips hold for the rest of the polygon once a triangle finds them.
  bool flipU = false, flipV = false;
  for (std::int32_t t = 0; t < triangles; ++t) {
    const auto at = static_cast<std::size_t>(t);
    // Textured, the flips are left to the triangle above scale 1 unless it is a one-row strip,
    // whose V the fix-up may change in a copy.
    std::array<TriVertex, 3> tri;
    const TriVertex* scaled = sv.data() + at;
    bool flipsLeft = false;
    if (p.textured) {
      if (EdgeRows(scaled).strip(s)) {
        tri = {sv[at], sv[at + 1], sv[at + 2]};
        fixStripUv(tri, s, flipU, flipV);
        scaled = tri.data();
      } else {
        flipsLeft = s > 1;
      }
    }
    if (s == 1) {
      addTriangle(scaled, nullptr, false, p, header, clipList, t, flipU, flipV, false);
    } else {
      addTriangle(scaled, nv.data() + at, ((offGrid >> t) & 7) == 0, p, header, clipList, t, flipU, flipV,
                  flipsLeft);
    }
  }
}

inline void RecordPlanner::Builder::addTriangle(const TriVertex* scaledTri, const TriVertex* nativeTri, bool multiple, const DrawPrimitive& p,
                 const RecordOp& header, std::span<const Clip> clipList, std::int32_t index, bool& flipU,
                 bool& flipV, bool flipsLeft) {
  const std::int32_t s = currentScale;
  // Not drawn, but its flips hold for the polygon's next triangle.
  const auto undrawn = [&] {
    if (flipsLeft) uvFlips({scaledTri[0], scaledTri[1], scaledTri[2]}, flipU, flipV);
  };
  if (nativeTri != nullptr && !nearEachOther(nativeTri, 1)) {
    undrawn();
    return;
  }
  scaledWalk.set(scaledTri, s, multiple ? &nativeWalk : nullptr, nativeTri);
  const TriangleWalk& walk = scaledWalk;
  if (!walk.valid) {
    undrawn();
    return;
  }
  TriangleWalk* native = &scaledWalk;
  if (nativeTri != nullptr) {
    if (!multiple) nativeWalk.set(nativeTri, 1);
    native = &nativeWalk;
  }

  // Gradients, 8.24 per scaled pixel.
  const TriVertex &v0 = *walk.v[0], &v1 = *walk.v[1], &v2 = *walk.v[2];
  const std::int64_t D = walk.area;
  std::array<std::int64_t, 5> nx, ny;  // each gradient's numerators over D (read only where worked out)
  const auto gradient = [&](std::int32_t TriVertex::*a, std::size_t c, std::uint32_t& ddx, std::uint32_t& ddy) {
    const std::int64_t a0 = v0.*a, a1 = v1.*a, a2 = v2.*a;
    nx[c] = std::int64_t(v2.y - v1.y) * (a1 - a0) - std::int64_t(v1.y - v0.y) * (a2 - a1);
    ny[c] = (a2 - a1) * std::int64_t(v1.x - v0.x) - (a1 - a0) * std::int64_t(v2.x - v1.x);
    // An attribute flat along an axis (as often in quads) divides nothing.
    const auto perPixel = [D](std::int64_t n) {
      return n == 0 ? 0u : static_cast<std::uint32_t>(static_cast<std::uint64_t>((n * 4096) / D) << 12);
    };
    ddx = perPixel(nx[c]);
    ddy = perPixel(ny[c]);
  };
  std::array<std::uint32_t, 5> ddx{}, ddy{}, base;
  constexpr std::int32_t TriVertex::*attrs[5] = {&TriVertex::r, &TriVertex::g, &TriVertex::b, &TriVertex::u,
                                                &TriVertex::v};
  for (std::size_t c = 0; c < 5; ++c)
    if (c < 3 ? p.gouraud : p.textured) gradient(attrs[c], c, ddx[c], ddy[c]);
  // UV that are flat (their gradients' cross product zero) flip nothing.
  if (flipsLeft && nx[3] * ny[4] != ny[3] * nx[4]) {
    if (flips(nx[3], ny[3], D)) flipU = true;
    if (flips(nx[4], ny[4], D)) flipV = true;
  }
  const TriVertex& k = *walk.v[static_cast<std::size_t>(walk.core)];
  for (std::size_t c = 0; c < 3; ++c) base[c] = static_cast<std::uint32_t>(k.*attrs[c]) << 24 | 0x800000u;
  const TexelSteps steps = texelSteps(s);
  for (std::size_t c = 3; c < 5; ++c) {
    base[c] = (static_cast<std::uint32_t>(k.*attrs[c]) << 24) + steps.centre;
    if (s > 1 && (c == 3 ? flipU : flipV)) base[c] += steps.flip;
  }
  for (std::size_t c = 0; c < 5; ++c)  // moved to scaled (0, 0) by the gradients worked out above
    if (c < 3 ? p.gouraud : p.textured) base[c] -= static_cast<std::uint32_t>(k.x) * ddx[c] + static_cast<std::uint32_t>(k.y) * ddy[c];

  if (clipList.size() == 1 && clipList[0].target == 0 && !givenReadBack && (depth == nullptr || p.placingSite == 0)) {
    addPlainTriangle(walk, *native, clipList[0], header, base, ddx, ddy, p, p.semiTransparent || p.state.maskCheck);
    return;
  }

  for (const Clip& clip : clipList) {
    target(clip.target);
    const bool unmasked = widescreenTarget();
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      const PartInClip in = partInClip(walk, *native, slot, clip.r, s, unmasked);
      if (in.queued) place(in.quad, slot);
      if (native->valid) {
        const TrianglePart& np = native->part(slot);
        if (planeKind != 2) {
          if (in.marked) {
            // Field by field: a whole-struct assignment goes through a stack copy whose wide
            // loads wait on the narrower stores that built it.
            PendingRows& pending = pendingRows.emplace_back();
            pending.target = targetIndex;
            PartRows& rows = pending.rows;
            rows.part = np;
            rows.x0 = clip.r.x0;
            rows.x1 = clip.r.x1 + 1;
            rows.y0 = in.markFrom;
            rows.y1 = in.markTo;
            rows.offsetX = offsetX;
            rows.offsetY = offsetY;
            rows.unmasked = unmasked;
          }
        } else {
          eachPartRow(np, clip.r.x0, clip.r.x1 + 1, in.markFrom, in.markTo, unmasked,
                      [this](std::int32_t x0, std::int32_t y, std::int32_t x1) {
                        markWritten({x0, y, x1, y + 1});
                        return false;
                      });
        }
        if (in.marked) pendingHasQuads = true;
      } else if (in.queued) {
        pendingHasQuads = true;
        const RecordRect& q = in.quad;
        markReached({fdiv(q.x0, s), fdiv(q.y0, s), cdiv(q.x1, s), cdiv(q.y1, s)});
      }
    }
  }
  target(0);

  RecordOp& op = plan.ops.emplace_back(header);
  triangleWords(op, walk, base, ddx, ddy);
  if (p.textured && !remap) textureReads(p.state, texelRange(walk, base[3], ddx[3], ddy[3]),
                                         texelRange(walk, base[4], ddx[4], ddy[4]));
  addDepthCompanion(p, index);
  commit(p.semiTransparent || p.state.maskCheck);
}

inline void RecordPlanner::Builder::addPlainTriangle(const TriangleWalk& walk, TriangleWalk& native, const Clip& clip, const RecordOp& header,
                      const std::array<std::uint32_t, 5>& base, const std::array<std::uint32_t, 5>& ddx,
                      const std::array<std::uint32_t, 5>& ddy, const DrawPrimitive& p, bool checkWrites) {
  const std::array<PartInClip, 2> in = {partInClip(walk, native, 0, clip.r, currentScale, false),
                                        partInClip(walk, native, 1, clip.r, currentScale, false)};
  if (native.valid ? !(in[0].marked || in[1].marked) : !(in[0].queued || in[1].queued)) return;  // nothing to draw

  RecordOp& op = plan.ops.emplace_back(header);
  triangleWords(op, walk, base, ddx, ddy);
  WrittenMap& map = batchMaps[0];
  std::array<PartRows, 2>& rows = native.rows;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    rows[slot].x0 = clip.r.x0;
    rows[slot].x1 = clip.r.x1 + 1;
    rows[slot].y0 = in[slot].markFrom;
    rows[slot].y1 = in[slot].markTo;
  }
  bool hazard = false;
  // The texels the triangle reads lie in those of its whole texture page (or window), where
  // the batch most often has written nothing; its own are worked out only when it may have.
  const auto mayHold = [&](const RecordRect& r) { return map.mayHold(r); };
  const auto written = [&](const RecordRect& r) { return map.any(r); };
  if (p.textured && !map.clean) {
    if (std::any_of(polygonPage.begin(), polygonPage.end(), mayHold)) {
      const TransferRects reads = textureRects(p.state, texelRange(walk, base[3], ddx[3], ddy[3]),
                                               texelRange(walk, base[4], ddx[4], ddy[4]));
      hazard = std::any_of(reads.begin(), reads.end(), written);
    }
  }
  if (checkWrites)
    for (std::size_t slot = 0; slot < 2 && !hazard; ++slot) hazard = in[slot].marked && rowsMeet(map, rows[slot]);
  if (hazard) closeBatch();
  Extent extent;
  RecordQuadList& list = plan.quads[0];
  for (std::uint32_t slot = 0; slot < 2; ++slot) {
    if (!in[slot].queued) continue;
    const RecordRect& q = in[slot].quad;
    noteExtent(extent, list.emplace_back(RecordQuad{q.x0, q.y0, q.x1, q.y1, nextOp, slot, 0, 0}), plan.scale);
  }
  // Both parts' marks are noted, and the map widened, once: noting more rows than hold marks
  // costs a test only the reading of a few more words.
  // Empty until a rectangle is reached: then its first column lies left of its last. Kept as
  // four values the calls below take copies of.
  std::int32_t reachX0 = INT32_MAX, reachY0 = INT32_MAX, reachX1 = INT32_MIN, reachY1 = INT32_MIN;
  const auto reachTo = [&](const RecordRect& r) {
    reachX0 = std::min(reachX0, r.x0);
    reachY0 = std::min(reachY0, r.y0);
    reachX1 = std::max(reachX1, r.x1);
    reachY1 = std::max(reachY1, r.y1);
  };
  const bool inside = native.valid && insideClip(native, clip.r);
  for (std::size_t slot = 0; slot < 2; ++slot) {
    if (!in[slot].marked) continue;
    const RecordRect bounds = inside ? rows[slot].markInside(map.bitmap) : rows[slot].mark(map.bitmap);
    if (!bounds.empty()) reachTo(bounds);
  }
  if (reachX0 < reachX1) map.noteMarks({reachX0, reachY0, reachX1, reachY1});
  if (extent.any) reachTo(extent.rect);
  if (reachX0 < reachX1) map.widen({reachX0, reachY0, reachX1, reachY1});
  committedQuads[0] = static_cast<std::uint32_t>(list.size());
  nextOp = static_cast<std::uint32_t>(plan.ops.size());
}

inline bool RecordPlanner::Builder::insideClip(const TriangleWalk& walk, const RecordRect& clip) {
  const TriVertex &a = *walk.v[0], &b = *walk.v[1], &c = *walk.v[2];
  const std::int32_t left = std::max(clip.x0, 0), right = std::min(clip.x1, kVramWidth - 1);
  // Sorted by row, a is the top vertex and c the bottom one.
  return a.y >= std::max(clip.y0, 0) && c.y <= std::min(clip.y1, kVramHeight - 1) &&
         std::min({a.x, b.x, c.x}) >= left && std::max({a.x, b.x, c.x}) <= right;
}

inline void RecordPlanner::Builder::triangleWords(RecordOp& op, const TriangleWalk& walk, const std::array<std::uint32_t, 5>& base,
                   const std::array<std::uint32_t, 5>& ddx, const std::array<std::uint32_t, 5>& ddy) const {
  const bool remapped = remap.has_value();
  const auto words = [&](std::size_t at, const std::array<std::uint32_t, 5>& values) {
    if (remapped) {
      std::memcpy(&op[at], values.data(), 3 * sizeof(std::uint32_t));
    } else {
      std::memcpy(&op[at], values.data(), 5 * sizeof(std::uint32_t));
    }
  };
  words(REC_W_BASE, base);
  words(REC_W_DDX, ddx);
  words(REC_W_DDY, ddy);
  // Each 64-bit edge and step as its low word, then its high one.
  static_assert(std::endian::native == std::endian::little);
  static_assert(offsetof(TrianglePart, right) == offsetof(TrianglePart, left) + 8 &&
                offsetof(TrianglePart, leftStep) == offsetof(TrianglePart, left) + 16 &&
                offsetof(TrianglePart, rightStep) == offsetof(TrianglePart, left) + 24);
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const TrianglePart& part = walk.part(slot);
    std::uint32_t* w = &op[REC_W_PART0 + slot * REC_W_PART_WORDS];
    w[0] = static_cast<std::uint32_t>(part.shift);
    std::memcpy(w + 1, &part.left, 4 * sizeof(std::int64_t));
  }
}

inline TexelRange RecordPlanner::Builder::texelRange(const TriangleWalk& walk, std::uint32_t base, std::uint32_t ddx, std::uint32_t ddy) {
  const std::int64_t b = base;
  const std::int64_t dx = static_cast<std::int32_t>(ddx);
  const std::int64_t dy = static_cast<std::int32_t>(ddy);
  std::int64_t mn = INT64_MAX, mx = INT64_MIN;
  for (const TriVertex* t : walk.v) {
    const std::int64_t value = b + t->x * dx + t->y * dy;
    mn = std::min(mn, value);
    mx = std::max(mx, value);
  }
  const std::int64_t widen = std::abs(dx) + std::abs(dy) + 1;
  mn -= widen;
  mx += widen;
  TexelRange r;
  if ((mn >> 32) == (mx >> 32)) {
    r.low = static_cast<std::int32_t>((mn >> 24) & 0xFF);
    r.high = static_cast<std::int32_t>((mx >> 24) & 0xFF);
  } else {
    r.low = 0;
    r.high = 255;
  }
  return r;
}

inline void RecordPlanner::Builder::addDepthCompanion(const DrawPrimitive& p, std::int32_t index) {
  if (depth == nullptr || p.kind != DrawPrimitive::kPolygon || p.semiTransparent || p.placingSite == 0) return;
  if (cropPrePass && cropMapping) return;
  const auto entry = std::find_if(depth->entries.begin(), depth->entries.end(), [&](const auto& e) {
    return e.key == static_cast<std::int32_t>(p.placingSite);
  });
  if (entry == depth->entries.end()) return;
  const RecordVertex* used[3] = {&p.vertices[index], &p.vertices[index + 1], &p.vertices[index | 2]};
  for (const RecordVertex* u : used)
    if (!(u->depth > 0)) return;
  if (entry->kind == 2) {
    if (used[0]->projection == 0) return;
    for (const RecordVertex* u : used)
      if (u->projection != used[0]->projection) return;
  }
  plan.ops[nextOp][0] |= entry->kind == 1 ? 0x6000000u : entry->kind == 2 ? 0x12000000u : 0x2000000u;
  const auto px = [](const RecordVertex* u) { return static_cast<double>(u->x) + u->subX; };
  const auto py = [](const RecordVertex* u) { return static_cast<double>(u->y) + u->subY; };
  const double x0 = px(used[0]), y0 = py(used[0]), x1 = px(used[1]), y1 = py(used[1]), x2 = px(used[2]),
               y2 = py(used[2]);
  const double area2 = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
  const double inverse0 = 1.0 / used[0]->depth;
  double d1 = 1.0 / used[1]->depth - inverse0;
  double d2 = 1.0 / used[2]->depth - inverse0;
  double slopeX = 0, slopeY = 0;
  if (std::abs(area2) > 1e-9) {
    slopeX = ((y2 - y0) * d1 - (y1 - y0) * d2) / area2;
    slopeY = ((x1 - x0) * d2 - (x2 - x0) * d1) / area2;
  }
  const auto bits = [](double value) {
    const float f = static_cast<float>(value);
    std::uint32_t out;
    std::memcpy(&out, &f, 4);
    return out;
  };
  RecordOp& c = newOp();
  c[0] = REC_KIND_DEPTH;
  c[1] = bits(inverse0);
  c[2] = bits(slopeX);
  c[3] = bits(slopeY);
  c[4] = bits(x0);
  c[5] = bits(y0);
  const double order = std::max({0.0, static_cast<double>(used[0]->orderDepth),
                                  static_cast<double>(used[1]->orderDepth), static_cast<double>(used[2]->orderDepth)});
  c[6] = bits(order + entry->bias);
  c[7] = entry->kind == 2 ? modelId(used[0]->projection) : 0;
}

}  // namespace psx::gpu

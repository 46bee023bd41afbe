#pragma once
// Writing the motions at a fraction t of the interval: each paired record's blended words go into
// guest memory through the replay's redraw, which rolls them back afterwards. The redraw and the
// word and transform blends are parameters, so the same code serves replays and tests.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "game/render/motions.h"
#include "runtime/psx/gpu/frame_record.h"

namespace jostleton::render {

namespace blend {
inline constexpr std::uint8_t kWord = 0, kHalves = 1, kLowHalf = 2, kAngles = 4, kLowAngle = 5;
}  // namespace blend

// How far a component's transform blends: its position and scale words always; then its angles
// when they turned, or else its GTE rotation and translation, or nothing more.
enum class TransformReach : std::uint8_t { position, angles, matrix };

inline TransformReach transformReach(const ComponentRecord& p, const ComponentRecord& c) {
  if ((c.word(80) & 0xFF00) == 0x400) return TransformReach::position;
  if (p.word(16) != c.word(16) || p.word(20) != c.word(20)) return TransformReach::angles;
  if ((c.word(80) | p.word(80)) > 0xFFFF) return TransformReach::position;
  return TransformReach::matrix;
}

// A text or screen panel flipped between the two frames is left as the game drew it.
inline bool leftAsDrawn(const ComponentRecord& p, const ComponentRecord& c) {
  switch (c.kind) {
    case ComponentRecord::text:
      return (c.word(0) & 0x10000000) != 0 && ((p.word(4) ^ c.word(4)) & 0xC000) != 0;
    case ComponentRecord::screenPanel: return ((p.word(112) ^ c.word(112)) & 0xC000) != 0;
    default: return false;
  }
}

// Whether what places a component on screen jumped from p to c, after the step into p from e (and
// p's own verdict): its position words and, where the blend moves its GTE matrix, that matrix's
// translation; the screen record of a screen panel or quad.
inline bool componentJumps(const ComponentRecord& e, const ComponentRecord& p,
                           const ComponentRecord& c) {
  using psx::present::Motion;
  const auto jumps = [&](std::uint32_t offset, Motion motion) {
    return psx::present::wordJumps(motion, e.word(offset), p.word(offset), c.word(offset),
                                   p.jumped);
  };
  if (leftAsDrawn(p, c)) return false;
  switch (c.kind) {
    case ComponentRecord::screenQuad:
      return psx::present::wordJumps(Motion::halves, e.word108, p.word108, c.word108, p.jumped) ||
             jumps(116, Motion::halves) || jumps(124, Motion::halves) || jumps(132, Motion::halves);
    case ComponentRecord::screenPanel:
      return jumps(112, Motion::halves) || jumps(116, Motion::halves) ||
             jumps(120, Motion::lowHalf);
    default:
      if (jumps(4, Motion::word) || jumps(8, Motion::word) || jumps(12, Motion::word)) return true;
      return transformReach(p, c) == TransformReach::matrix &&
             (jumps(68, Motion::word) || jumps(72, Motion::word) || jumps(76, Motion::word));
  }
}

// Whether a draw context's view jumped from p to c after the step into p from e (and p's own
// verdict): any of its straight words (its angles turn and are not judged).
inline bool contextJumps(const ContextRecord& e, const ContextRecord& p, const ContextRecord& c) {
  for (std::size_t i = 0; i < ContextRecord::kFields.size(); ++i) {
    if (psx::present::wordJumps(static_cast<psx::present::Motion>(ContextRecord::kKinds[i]),
                                e.words[i], p.words[i], c.words[i], p.jumped))
      return true;
  }
  return false;
}

// Components: the frame step and transform of models, the transform of panels, quads and texts,
// and the screen records of screen panels and quads. A record that jumped is written whole as it
// was, at the start of the interval: nothing lies between the two ends of a jump.
template <class Redraw, class Blend>
PairCount writeComponents(const ComponentMotion& motion, Redraw& redraw, float interval,
                          const Blend& blender) {
  using Record = ComponentRecord;
  float t = interval;  // the time of the record being written
  std::uint64_t jumped = 0;
  const auto word = [&](const Record& p, const Record& c, std::uint32_t offset, std::uint8_t kind) {
    redraw.writeWord(c.address + offset, blender.word(kind, p.word(offset), c.word(offset), t));
  };
  // Consecutive words from `first` on, each with its own blend, in one write.
  const auto words = [&]<std::size_t N>(const Record& p, const Record& c, std::uint32_t first,
                                        const std::array<std::uint8_t, N>& kinds) {
    std::array<std::uint32_t, N> out;
    for (std::uint32_t i = 0; i < N; ++i)
      out[i] = blender.word(kinds[i], p.word(first + 4 * i), c.word(first + 4 * i), t);
    redraw.writeWords(c.address + first, out);
  };
  constexpr std::array<std::uint8_t, 3> kPlainWords = {blend::kWord, blend::kWord, blend::kWord};
  const auto frameStep = [&](const Record& p, const Record& c) {
    const std::uint32_t before = p.word(116), after = c.word(116);
    if ((before & 0x7000) != 0x4000 || (after & 0x7F80) != (before & 0x4F80)) return;
    const bool pStepped = (p.word(0) & 0x80000000) != 0, cStepped = (c.word(0) & 0x80000000) != 0;
    if (pStepped && cStepped) {
      const double from = static_cast<std::int32_t>(p.word(112)), to = static_cast<std::int32_t>(c.word(112));
      if (to < from) return;
      const double m = from + t * (to - from);
      const double whole = std::floor(m / 65536.0);
      const auto fraction = static_cast<std::uint32_t>(m - 65536.0 * whole) & 0xFFFF;
      redraw.writeWord(c.address + 112, (static_cast<std::uint32_t>(static_cast<std::int64_t>(whole)) << 16) | fraction);
    } else if (!pStepped && !cStepped && (after & 0x7F) > (before & 0x7F)) {
      const double steps = static_cast<double>((after & 0x7F) - (before & 0x7F));
      const double m = (before & 0x7F) * 65536.0 + t * steps * 65536.0;
      const double whole = std::floor(m / 65536.0);
      const auto i = static_cast<std::uint32_t>(whole);
      std::uint32_t f = static_cast<std::uint32_t>(m - 65536.0 * whole) & 0xFFFF;
      if (f == 0) f = 1;
      redraw.writeHalf(c.address + 116, static_cast<std::uint16_t>((before & 0xCF80) | i));
      redraw.writeWord(c.address + 112, (i << 16) | f);
      redraw.writeWord(c.address, c.word(0) | 0x80000000);
    }
  };
  const auto transform = [&](const Record& p, const Record& c) {
    words(p, c, 4, kPlainWords);
    words(p, c, 32, kPlainWords);
    const TransformReach reach = transformReach(p, c);
    if (reach == TransformReach::angles) {
      words(p, c, 16, std::array<std::uint8_t, 2>{blend::kAngles, blend::kLowAngle});
      redraw.writeHalf(c.address + 82, 1);
    }
    if (reach != TransformReach::matrix) return;
    std::array<std::uint32_t, 8> from{}, to{}, out{};
    for (std::uint32_t i = 0; i < 8; ++i) {
      from[i] = p.word(48 + 4 * i);
      to[i] = c.word(48 + 4 * i);
    }
    blender.transform(from, to, t, out);
    redraw.writeWords(c.address + 48, out);
  };
  PairCount count = motion.pair([&](const Record& p, const Record& c, const Record*) {
    jumped += c.jumped ? 1 : 0;
    t = c.jumped ? 0.0f : interval;
    if (leftAsDrawn(p, c)) return;
    switch (c.kind) {
      case Record::model:
        frameStep(p, c);
        transform(p, c);
        break;
      case Record::plain: transform(p, c); break;
      case Record::screenQuad:
        redraw.writeWord(c.address + 108, blender.word(blend::kHalves, p.word108, c.word108, t));
        for (const std::uint32_t offset : {116u, 124u, 132u}) word(p, c, offset, blend::kHalves);
        break;
      case Record::screenPanel:
        words(p, c, 112,
              std::array<std::uint8_t, 3>{blend::kHalves, blend::kHalves, blend::kLowHalf});
        break;
      case Record::text: transform(p, c); break;
    }
  });
  count.jumped = jumped;
  return count;
}

// Draw contexts: their view words; a view that jumped is written as it was.
template <class Redraw, class Blend>
PairCount writeContexts(const ContextMotion& motion, Redraw& redraw, float t, const Blend& blender) {
  std::uint64_t jumped = 0;
  // Fields 0-6 are the words from +0 on, 7 and 8 the two at +84.
  static_assert([] {
    for (std::uint32_t i = 0; i < 7; ++i) {
      if (ContextRecord::kFields[i] != 4 * i) return false;
    }
    return ContextRecord::kFields[7] == 84 && ContextRecord::kFields[8] == 88;
  }());
  PairCount count =
      motion.pair([&](const ContextRecord& p, const ContextRecord& c, const ContextRecord*) {
        jumped += c.jumped ? 1 : 0;
        std::array<std::uint32_t, ContextRecord::kFields.size()> out;
        for (std::size_t i = 0; i < out.size(); ++i)
          out[i] =
              blender.word(ContextRecord::kKinds[i], p.words[i], c.words[i], c.jumped ? 0.0f : t);
        redraw.writeWords(c.address, std::span<const std::uint32_t>(out).first(7));
        redraw.writeWords(c.address + 84, std::span<const std::uint32_t>(out).subspan(7));
      });
  count.jumped = jumped;
  return count;
}

// Texture scrolls: the two VRAM copies of the scrolled strip, placed at the position blended the
// short way round the strip's height.
template <class Redraw>
PairCount writeTextureScrolls(const TextureScrollMotion& motion, Redraw& redraw, float t) {
  return motion.pair([&](const ScrollRecord& p, const ScrollRecord& q) {
    const auto& w = q.words;
    const auto s = [](std::uint32_t value) { return static_cast<std::int32_t>(value); };
    const std::int64_t height = s(w[6]);
    const std::int64_t s0 = s(p.words[4]) >> 8, s1 = s(w[4]) >> 8;
    std::int64_t d = (s1 - s0) % height;
    if (d < 0) d += height;
    if (d > height / 2) d -= height;
    double h = std::fmod(static_cast<double>(s0) + static_cast<double>(d) * t, static_cast<double>(height));
    if (h < 0) h += static_cast<double>(height);
    const auto n = static_cast<std::int32_t>(std::floor(h));
    const auto frac = static_cast<float>(h - n);
    const std::int32_t m = frac > 0 ? n + 1 : n;
    const std::uint32_t x = w[1];
    if (n == height) {
      redraw.writeWord(x, w[2]);
    } else {
      redraw.writeWord(x, w[2] | 0x05000000);
      redraw.writeWord(x + 4, 0x01000000);
      redraw.writeWord(x + 8, 0x80000000);
      psx::present::VramCopy a;
      a.sourceX = s(w[7]);
      a.sourceY = s(w[8]) + n;
      a.destX = s(w[9]);
      a.destY = s(w[10]);
      a.width = s(w[5]);
      a.height = static_cast<std::int32_t>(height) - n;
      a.sourceSubY = frac;
      a.sizeSubY = -frac;
      redraw.writeCopy(x + 8, a);
    }
    if (m == 0) {
      redraw.writeWord(x + 24, w[3]);
    } else {
      redraw.writeWord(x + 24, w[3] | 0x05000000);
      redraw.writeWord(x + 28, 0x01000000);
      redraw.writeWord(x + 32, 0x80000000);
      psx::present::VramCopy b;
      b.sourceX = s(w[7]);
      b.sourceY = s(w[8]);
      b.destX = s(w[9]);
      b.destY = s(w[10]) + static_cast<std::int32_t>(height) - m;
      b.width = s(w[5]);
      b.height = m;
      if (frac > 0) {
        b.destSubY = 1 - frac;
        b.sizeSubY = frac - 1;
      }
      redraw.writeCopy(x + 32, b);
    }
  });
}

}  // namespace jostleton::render

/*
 * Computes GTE control values between two states. Rotation words are unpacked into matrices,
 * blended as rotations and packed again; when no rotation blend can be had, each 16-bit element is
 * blended alone. blendGteControl() applies this to registers 0-4 and blends 5-7 as integers, while
 * viewTranslationBetween() derives a translation that fits an already blended rotation.
 */
#include "runtime/psx/present/gte_blend.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "brisel/rotation.h"

namespace psx::present {
namespace {

using brisel::rotation::Matrix;

// Both halves are signed: 0xF0001000 gives low 4096 and high -4096.
std::int32_t low(std::uint32_t word) { return static_cast<std::int16_t>(word & 0xFFFF); }
std::int32_t high(std::uint32_t word) { return static_cast<std::int32_t>(word) >> 16; }

// The nine elements run row by row, two to a word with the low half first; 4096 stands for 1.0.
// The upper half of the fifth word is ignored.
Matrix decode(const RotationWords& w) {
  constexpr double kOne = 4096.0;
  return {{{low(w[0]) / kOne, high(w[0]) / kOne, low(w[1]) / kOne},
           {high(w[1]) / kOne, low(w[2]) / kOne, high(w[2]) / kOne},
           {low(w[3]) / kOne, high(w[3]) / kOne, low(w[4]) / kOne}}};
}

std::uint32_t pack(std::int32_t lo, std::int32_t hi) {
  return (static_cast<std::uint32_t>(hi) << 16) | (static_cast<std::uint32_t>(lo) & 0xFFFF);
}

std::int32_t element(double value) {
  const double scaled = value * 4096.0;
  // Halves round away from zero on both sides, so opposite elements stay exact opposites. The
  // clamp holds 8.0, which scales to 32768, at 32767 instead of letting it wrap negative.
  const double rounded = scaled < 0 ? -std::floor(-scaled + 0.5) : std::floor(scaled + 0.5);
  return static_cast<std::int32_t>(std::clamp(rounded, -32768.0, 32767.0));
}

RotationWords encode(const Matrix& m) {
  // The last element fills its whole word with its sign: -1.0 becomes 0xFFFFF000, not 0x0000F000.
  const std::int32_t r33 = element(m[2][2]);
  return {pack(element(m[0][0]), element(m[0][1])), pack(element(m[0][2]), element(m[1][0])),
          pack(element(m[1][1]), element(m[1][2])), pack(element(m[2][0]), element(m[2][1])),
          static_cast<std::uint32_t>(r33)};
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

std::int32_t nearestBetween(std::int32_t a, std::int32_t b, double t) {
  return static_cast<std::int32_t>(std::nearbyint(lerp(a, b, t)));
}

// Unchanged inputs or an end point answer an input bit for bit.
const RotationWords* endPoint(const RotationWords& from, const RotationWords& to, float t) {
  if (t <= 0.0f) return &from;
  if (t >= 1.0f || from == to) return &to;
  return nullptr;
}

// The polar forms of recently blended rotation words. A model's matrix is blended against the one
// before it and then against the one after it, at every in-between of an interval, and the
// decomposition is the dear part of a blend. Two ways to a set; a miss replaces the one used
// less recently.
class PolarCache {
 public:
  const std::optional<brisel::rotation::Polar>& of(const RotationWords& words) {
    std::uint64_t hash = 0;
    // Multiplication carries differences only upward, so the set index is taken from the hash's
    // upper half.
    for (const std::uint32_t w : words) hash = (hash ^ w) * 0x9E3779B97F4A7C15u;
    Set& set = sets[(hash >> 32) % kSets];
    for (std::uint8_t way = 0; way < 2; ++way) {
      // Without the filled test, all-zero words would match a slot never written.
      if (set.ways[way].filled && set.ways[way].words == words) {
        set.recent = way;
        return set.ways[way].polar;
      }
    }
    // Flipping recent selects the way not used last and marks it as the newest. An empty polar
    // form is stored too, so a matrix that has none is not decomposed again on each look-up.
    set.recent ^= 1;
    Way& way = set.ways[set.recent];
    way.words = words;
    way.polar = brisel::rotation::polar(decode(words));
    way.filled = true;
    return way.polar;
  }

 private:
  static constexpr std::size_t kSets = 1024;
  struct Way {
    RotationWords words{};
    bool filled = false;
    std::optional<brisel::rotation::Polar> polar;
  };
  struct Set {
    std::array<Way, 2> ways{};
    std::uint8_t recent = 0;
  };
  std::array<Set, kSets> sets{};
};

PolarCache& polarCache() {
  // One cache per thread needs no lock; the pointer keeps the large table on the heap and out of
  // thread-local storage.
  thread_local const std::unique_ptr<PolarCache> cache = std::make_unique<PolarCache>();
  return *cache;
}

}  // namespace

GteControl readGteControl(psx::cpu::Gte& gte) {
  const psx::cpu::GteRawState raw = gte.saveRaw();
  GteControl control{};
  std::copy(raw.registers + 32, raw.registers + 64, control.begin());
  return control;
}

void writeGteControl(psx::cpu::Gte& gte, const GteControl& control) {
  // Register 31 is skipped: it is the flag register, which GTE calculations set.
  for (unsigned i = 0; i < 31; ++i) gte.writeControl(i, control[i]);
}

RotationWords elementsBetween(const RotationWords& from, const RotationWords& to, float t) {
  RotationWords out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = pack(nearestBetween(low(from[i]), low(to[i]), t), nearestBetween(high(from[i]), high(to[i]), t));
  }
  return out;
}

RotationWords rotationBetween(const RotationWords& from, const RotationWords& to, float t) {
  if (const RotationWords* end = endPoint(from, to, t)) return *end;
  PolarCache& cache = polarCache();
  // A copy: the next look-up may reuse its slot.
  const std::optional<brisel::rotation::Polar> a = cache.of(from);
  // A reference is enough here, as no look-up follows while it is in use.
  const std::optional<brisel::rotation::Polar>& b = cache.of(to);
  const std::optional<Matrix> blended =
      a && b ? brisel::rotation::between(*a, *b, t) : std::nullopt;
  return blended ? encode(*blended) : elementsBetween(from, to, t);
}

// For matrices whose rows carry a scale: each row is brought to unit length, the results are
// blended as rotations, and the rows are scaled back. The scale is taken from the target, not
// blended: row lengths of 1.0 and 2.0 give a factor of 2.0 at every t between the end points.
RotationWords scaledRowsBetween(const RotationWords& from, const RotationWords& to, float t) {
  if (const RotationWords* end = endPoint(from, to, t)) return *end;
  Matrix a = decode(from);
  Matrix b = decode(to);
  std::array<double, 3> targetLength{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double s = std::hypot(a[i][0], a[i][1], a[i][2]);
    const double u = std::hypot(b[i][0], b[i][1], b[i][2]);
    // A zero row has no direction to normalise, so the whole matrix falls back to blending by
    // element.
    if (s == 0.0 || u == 0.0) return elementsBetween(from, to, t);
    for (std::size_t j = 0; j < 3; ++j) {
      a[i][j] /= s;
      b[i][j] /= u;
    }
    targetLength[i] = u;
  }
  std::optional<Matrix> r = brisel::rotation::between(a, b, t);
  if (!r) return elementsBetween(from, to, t);
  for (std::size_t i = 0; i < 3; ++i) {
    for (double& e : (*r)[i]) e *= targetLength[i];
  }
  return encode(*r);
}

// Blends the camera's position rather than the translation itself; rotation must be the blend for
// the same t. In a half turn about y from translation (0, 0, 100) to (0, 0, -100) the camera stays
// at z -100. Halfway, plain blending would give a zero translation and put the camera at the
// origin, while this keeps its length at 100.
std::array<std::int32_t, 3> viewTranslationBetween(const ViewTransform& from, const ViewTransform& to,
                                                   const RotationWords& rotation, float t) {
  if (t <= 0.0f) return from.translation;
  if (t >= 1.0f) return to.translation;
  const Matrix a = decode(from.rotation);
  const Matrix b = decode(to.rotation);
  const Matrix rt = decode(rotation);
  const double tt = t;
  std::array<double, 3> c0{}, c1{}, ct{};
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t i = 0; i < 3; ++i) {
      // The position is minus the transposed rotation times the translation; the transpose serves
      // as the inverse, which holds for a pure rotation.
      c0[k] -= a[i][k] * from.translation[i];
      c1[k] -= b[i][k] * to.translation[i];
    }
  }
  for (std::size_t k = 0; k < 3; ++k) ct[k] = lerp(c0[k], c1[k], tt);
  std::array<std::int32_t, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    double e0 = 0, e1 = 0, rc = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      e0 += a[k][j] * c0[j];
      e1 += b[k][j] * c1[j];
      rc += rt[k][j] * ct[j];
    }
    const double translation = lerp(from.translation[k], to.translation[k], tt);
    // With exact rotations e0 and e1 are the negated translations and this reduces to -rc.
    // Elements are rounded to 1/4096, so subtracting the blended e0 and e1 cancels that error, and
    // the result meets the given translations as t nears 0 or 1.
    out[k] = static_cast<std::int32_t>(std::nearbyint(translation - (rc - lerp(e0, e1, tt))));
  }
  return out;
}

GteControl blendGteControl(const GteControl& from, const GteControl& to, float t) {
  // Registers from 8 up keep the later state's values at every t, even at 0.
  GteControl out = to;
  RotationWords a{}, b{};
  std::copy_n(from.begin(), 5, a.begin());
  std::copy_n(to.begin(), 5, b.begin());
  const RotationWords r = rotationBetween(a, b, t);
  std::copy(r.begin(), r.end(), out.begin());
  // Registers 5-7 are the translation, full signed 32-bit values, so they are blended whole and
  // not as halves.
  for (std::size_t i = 5; i < 8; ++i) {
    out[i] = static_cast<std::uint32_t>(
        nearestBetween(static_cast<std::int32_t>(from[i]), static_cast<std::int32_t>(to[i]), t));
  }
  return out;
}

}  // namespace psx::present

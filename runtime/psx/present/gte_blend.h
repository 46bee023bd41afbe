#pragma once
// Blending of the GTE's control registers between two logic frames. The rotation matrix (4.12
// fixed point in control registers 0-4) turns along the shortest arc instead of having its
// elements blended, which would shrink and shear a turning object half-way through the turn;
// matrices whose rows carry a scale keep the target's scale; a camera's translation moves its
// position on a straight line while it turns. GteGuard saves the whole GTE and gives it back.

#include <array>
#include <cstdint>

#include "runtime/psx/machine/cpu/gte.h"

namespace psx::present {

using RotationWords = std::array<std::uint32_t, 5>;
using GteControl = std::array<std::uint32_t, 32>;

// A world-to-view transform v = R w + T of a camera, R in 4.12.
struct ViewTransform {
  RotationWords rotation{};
  std::array<std::int32_t, 3> translation{};
};

// Everything the GTE computes or is written while the guard lives is undone at its end.
class GteGuard {
 public:
  explicit GteGuard(psx::cpu::Gte& gte) : gte(gte), saved(gte.saveRaw()) {}
  ~GteGuard() { gte.restoreRaw(saved); }
  GteGuard(const GteGuard&) = delete;
  GteGuard& operator=(const GteGuard&) = delete;

  psx::cpu::Gte& gte;
  psx::cpu::GteRawState saved;
};

GteControl readGteControl(psx::cpu::Gte& gte);
// Writes control registers 0..30 in order; the flag register (31) keeps its value.
void writeGteControl(psx::cpu::Gte& gte, const GteControl& control);

RotationWords rotationBetween(const RotationWords& from, const RotationWords& to, float t);
RotationWords scaledRowsBetween(const RotationWords& from, const RotationWords& to, float t);
// The translation that goes with `rotation` (the blended matrix) at t.
std::array<std::int32_t, 3> viewTranslationBetween(const ViewTransform& from, const ViewTransform& to,
                                                   const RotationWords& rotation, float t);
GteControl blendGteControl(const GteControl& from, const GteControl& to, float t);

// Element by element, each half of words 0-4 (word 4's high half included) rounded to even.
RotationWords elementsBetween(const RotationWords& from, const RotationWords& to, float t);

}  // namespace psx::present

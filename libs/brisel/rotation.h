#pragma once

// Blends two matrices that each combine a rotation with a stretch so that every in-between is
// again a rotation times a stretch: the rotation turns along the shortest arc at even angular
// speed and the stretch changes linearly. Blending the nine entries directly would shrink and
// shear an object half-way through a turn.

#include <array>
#include <optional>

namespace brisel::rotation {

// Row-major: m[i][j] is row i, column j.
using Matrix = std::array<std::array<double, 3>, 3>;

// A matrix as a rotation (orthogonal, possibly a reflection) times a stretch.
struct Polar {
  Matrix rotation;
  Matrix stretch;
};

// None when the matrix is singular.
std::optional<Polar> polar(const Matrix& m);

// t = 0 gives a, t = 1 gives b (up to rounding); values outside extrapolate. None when either
// matrix is singular or the two rotation parts differ in handedness.
std::optional<Matrix> between(const Matrix& a, const Matrix& b, double t);
// The same from the two matrices' polar forms, for callers that blend one matrix several times.
std::optional<Matrix> between(const Polar& a, const Polar& b, double t);

}  // namespace brisel::rotation

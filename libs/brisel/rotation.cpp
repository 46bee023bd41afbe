/*
 * Blends two 3×3 matrices by splitting each into an orthogonal factor and a stretch, blending the
 * two kinds separately and multiplying them back. The split is an iteration in polar. The matrix
 * form of between runs it on both inputs and hands the results to the form that takes Polar, where
 * the real work happens. Rotations travel through unit quaternions, which cannot express a
 * reflection, so any reflection is moved into the stretch beforehand.
 */
#include "brisel/rotation.h"

#include <algorithm>
#include <cmath>

namespace brisel::rotation {
namespace {

using Quaternion = std::array<double, 4>;  // w, x, y, z

double determinant(const Matrix& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Each entry the cofactor of its position over the determinant: the inverse, transposed.
Matrix inverse_transpose(const Matrix& m, double det) {
  Matrix out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Taking the next two indices cyclically builds the cofactor's sign in: for i = 0, j = 1
      // this gives m[1][2]·m[2][0] − m[1][0]·m[2][2], already negated.
      const int r0 = (i + 1) % 3, r1 = (i + 2) % 3;
      const int c0 = (j + 1) % 3, c1 = (j + 2) % 3;
      out[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
    }
  }
  return out;
}

Matrix transpose(const Matrix& m) {
  Matrix out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = m[j][i];
  }
  return out;
}

Matrix times(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
    }
  }
  return out;
}

}  // namespace

// Averaging a matrix with its inverse transpose converges to its orthogonal factor.
std::optional<Polar> polar(const Matrix& m) {
  // The bound is absolute, so scale matters: a uniform scale of 0.0005 has determinant 1.25e-10
  // and counts as singular.
  if (std::fabs(determinant(m)) < 1e-9) return std::nullopt;
  Matrix r = m;
  // Each step turns a stretch factor s into (s + 1/s) / 2, which settles at 1: 2, 1.25, 1.025,
  // 1.0003. The determinant keeps its sign, so a reflection stays one.
  for (int step = 0; step < 24; ++step) {
    const Matrix inv_t = inverse_transpose(r, determinant(r));
    double change = 0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const double next = (r[i][j] + inv_t[i][j]) / 2;
        change = std::max(change, std::fabs(next - r[i][j]));
        r[i][j] = next;
      }
    }
    if (change < 1e-12) break;
  }
  // The transpose of an orthogonal matrix is its inverse, so this product is the stretch that
  // satisfies rotation · stretch = m.
  return Polar{r, times(transpose(r), m)};
}

namespace {

// Expects determinant +1. Each branch divides by four times a component that is well away from
// zero. A half turn about z has trace −1 and w = 0, so it reaches the last branch, where s = 4 and
// z = 1.
Quaternion quaternion_of(const Matrix& r) {
  const double trace = r[0][0] + r[1][1] + r[2][2];
  if (trace > 0) {
    const double s = 2 * std::sqrt(trace + 1);
    return {s / 4, (r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s};
  }
  if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const double s = 2 * std::sqrt(1 + r[0][0] - r[1][1] - r[2][2]);
    return {(r[2][1] - r[1][2]) / s, s / 4, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s};
  }
  if (r[1][1] > r[2][2]) {
    const double s = 2 * std::sqrt(1 + r[1][1] - r[0][0] - r[2][2]);
    return {(r[0][2] - r[2][0]) / s, (r[0][1] + r[1][0]) / s, s / 4, (r[1][2] + r[2][1]) / s};
  }
  const double s = 2 * std::sqrt(1 + r[2][2] - r[0][0] - r[1][1]);
  return {(r[1][0] - r[0][1]) / s, (r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, s / 4};
}

// Gives a rotation only for a unit quaternion. Every term is a product of two components, so q and
// −q give the same matrix.
Matrix rotation_of(const Quaternion& q) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// With three rows, negating every entry flips the determinant's sign.
void negate(Matrix& m) {
  for (auto& row : m) {
    for (auto& v : row) v = -v;
  }
}

}  // namespace

std::optional<Matrix> between(const Matrix& a, const Matrix& b, double t) {
  const std::optional<Polar> pa = polar(a);
  const std::optional<Polar> pb = polar(b);
  if (!pa || !pb) return std::nullopt;
  return between(*pa, *pb, t);
}

std::optional<Matrix> between(const Polar& a, const Polar& b, double t) {
  Polar pa = a;
  Polar pb = b;
  // A determinant of exactly 0 counts as positive.
  const bool a_flipped = determinant(pa.rotation) < 0;
  const bool b_flipped = determinant(pb.rotation) < 0;
  // No continuous path of orthogonal matrices joins determinant +1 to −1, so there is nothing to
  // blend through.
  if (a_flipped != b_flipped) return std::nullopt;
  // Moving the reflection into the stretch keeps R·S and leaves proper rotations to blend.
  for (Polar* p : {&pa, &pb}) {
    if (determinant(p->rotation) < 0) {
      negate(p->rotation);
      negate(p->stretch);
    }
  }

  Matrix stretch{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      stretch[i][j] = pa.stretch[i][j] + (pb.stretch[i][j] - pa.stretch[i][j]) * t;
    }
  }

  const Quaternion qa = quaternion_of(pa.rotation);
  Quaternion qb = quaternion_of(pb.rotation);
  double d = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
  // Both signs of qb mean the same rotation, but a negative dot product would blend the long way
  // round: d = −0.5 is 120° apart, and 60° after the flip.
  if (d < 0) {  // the shortest arc
    for (auto& v : qb) v = -v;
    d = -d;
  }
  double weight_a = 1 - t;
  double weight_b = t;
  // Close to d = 1 the sine of theta nears zero and the division breaks down, so the linear
  // weights stay; at under 2° apart they hardly differ.
  if (d < 0.9995) {
    const double theta = std::acos(std::min(d, 1.0));
    weight_a = std::sin((1 - t) * theta) / std::sin(theta);
    weight_b = std::sin(t * theta) / std::sin(theta);
  }
  Quaternion q{};
  double length_squared = 0;
  for (int i = 0; i < 4; ++i) {
    q[i] = weight_a * qa[i] + weight_b * qb[i];
    length_squared += q[i] * q[i];
  }
  // Linear weights leave the sum slightly shorter than 1, and rotation_of needs unit length.
  const double length = std::sqrt(length_squared);
  for (auto& v : q) v /= length;
  return times(rotation_of(q), stretch);
}

}  // namespace brisel::rotation

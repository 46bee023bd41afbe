// The present shots a run writes (KESTRUN_PRESENT_SHOT_AT, the debug verb pshot): pictures as the
// player saw them, read back, put in the order they were shown, and searched for a mark of a known
// colour.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrun::test {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // three bytes a pixel, rows top down

  const std::uint8_t* at(int x, int y) const {
    return rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  }
};

// A PNG, PPM or BMP picture as RGB; empty when it cannot be read.
std::optional<RgbImage> readImage(const std::filesystem::path& path);

// One present shot: picture N ("present_N.png") or the K-th in-between shown after it
// ("present_N_K.png").
struct ShownShot {
  std::uint32_t picture = 0;
  std::uint32_t inBetween = 0;
  std::filesystem::path path;
};

// The present shots in `dir` in the order they were shown: picture N, its in-betweens 1, 2, ...,
// then picture N + 1.
std::vector<ShownShot> shownShots(const std::filesystem::path& dir);

// The leftmost column holding a pixel `mark` accepts (its R, G, B), or none.
std::optional<int> leftmostColumn(const RgbImage& image, const std::function<bool(const std::uint8_t*)>& mark);

// The leftmost column of the mark in each shot, in order, with each shot's file name; `fault` names
// the first shot that cannot be read or shows no mark, and the lists stop before it.
struct MarkColumns {
  std::vector<int> columns;
  std::vector<std::string> names;
  std::string fault;
};
MarkColumns markColumns(std::span<const ShownShot> shown,
                        const std::function<bool(const std::uint8_t*)>& mark);

// For a mark that moves right and wraps from the right edge to the left, the indexes of the
// pictures that show it further left than the picture before: a drop of at least `wrap` columns is
// the wrap itself, anything less a step back (a picture between the two edges across a wrap makes
// two of them).
std::vector<std::size_t> stepsBack(std::span<const int> columns, int wrap);

}  // namespace kestrun::test

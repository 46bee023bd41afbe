/*
 * Turns a folder of numbered screenshots into a list of positions of a coloured mark. File names
 * are parsed and sorted into showing order, each picture is loaded as tightly packed RGB, and its
 * columns are scanned from the left for the mark. The resulting columns can then be checked for
 * backward movement.
 */
#include "support/present_shots.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>

namespace kestrun::test {

std::optional<RgbImage> readImage(const std::filesystem::path& path) {
  SDL_Surface* loaded = IMG_Load(path.c_str());
  if (loaded == nullptr) return std::nullopt;
  // One fixed format lets the rest assume three bytes a pixel in R, G, B order, whatever the file
  // held.
  SDL_Surface* rgb = SDL_ConvertSurface(loaded, SDL_PIXELFORMAT_RGB24);
  SDL_DestroySurface(loaded);
  if (rgb == nullptr) return std::nullopt;
  RgbImage image;
  image.width = rgb->w;
  image.height = rgb->h;
  image.rgb.resize(static_cast<std::size_t>(rgb->w) * static_cast<std::size_t>(rgb->h) * 3);
  // Rows are copied one at a time because SDL may pad them: pitch can exceed width * 3, while
  // RgbImage::at expects no gaps.
  for (int y = 0; y < rgb->h; ++y) {
    std::memcpy(image.rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(rgb->w) * 3,
                static_cast<const std::uint8_t*>(rgb->pixels) + static_cast<std::size_t>(y) * static_cast<std::size_t>(rgb->pitch),
                static_cast<std::size_t>(rgb->w) * 3);
  }
  SDL_DestroySurface(rgb);
  return image;
}

std::vector<ShownShot> shownShots(const std::filesystem::path& dir) {
  std::vector<ShownShot> shots;
  const std::regex name(R"(present_(\d+)(?:_(\d+))?\.png)");
  // With the error code, a folder that cannot be opened yields an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::smatch m;
    const std::string file = entry.path().filename().string();
    if (!std::regex_match(file, m, name)) continue;
    // A name without the second number gets inBetween 0, which sorts the picture ahead of its own
    // in-betweens, numbered from 1.
    shots.push_back({static_cast<std::uint32_t>(std::stoul(m[1])),
                     m[2].matched ? static_cast<std::uint32_t>(std::stoul(m[2])) : 0u, entry.path()});
  }
  // Directory order is unspecified, and comparing numbers rather than names puts picture 10 after
  // picture 9.
  std::sort(shots.begin(), shots.end(), [](const ShownShot& a, const ShownShot& b) {
    return a.picture != b.picture ? a.picture < b.picture : a.inBetween < b.inBetween;
  });
  return shots;
}

std::optional<int> leftmostColumn(const RgbImage& image, const std::function<bool(const std::uint8_t*)>& mark) {
  // Columns form the outer loop, so the first hit is the leftmost and ends the search.
  for (int x = 0; x < image.width; ++x) {
    for (int y = 0; y < image.height; ++y) {
      if (mark(image.at(x, y))) return x;
    }
  }
  return std::nullopt;
}

MarkColumns markColumns(std::span<const ShownShot> shown,
                        const std::function<bool(const std::uint8_t*)>& mark) {
  MarkColumns marks;
  for (const ShownShot& shot : shown) {
    const std::optional<RgbImage> image = readImage(shot.path);
    const std::optional<int> left = image ? leftmostColumn(*image, mark) : std::nullopt;
    // An unreadable picture and one without the mark both end the walk, keeping columns and names
    // the same length and index for index.
    if (!left) {
      marks.fault = (image ? "no mark in " : "cannot read ") + shot.path.string();
      break;
    }
    marks.columns.push_back(*left);
    marks.names.push_back(shot.path.filename().string());
  }
  return marks;
}

std::vector<std::size_t> stepsBack(std::span<const int> columns, int wrap) {
  std::vector<std::size_t> back;
  for (std::size_t i = 1; i < columns.size(); ++i) {
    // With wrap 200, the columns 10, 300, 5, 3 give drops of -290, 295 and 2: movement right, a
    // wrap, and a step back, so only index 3 is returned.
    const int drop = columns[i - 1] - columns[i];
    if (drop > 0 && drop < wrap) back.push_back(i);
  }
  return back;
}

}  // namespace kestrun::test

#pragma once
// How a screen looks: one table of rows per screen. A row's selector is a tag, "#id" or ".class",
// optionally followed by one pseudo-class (":selected", ":disabled", ":shown"); every row that
// matches an element contributes the properties it sets, the most specific row last (id over
// class over tag, a pseudo-class adding to its base; equal ones in table order). Sizes are in dp.
// Text colour, font and size are inherited from the parent when no row sets them. A screen whose
// width or height in dp is at or below the theme's compact thresholds takes the compact rows on
// top.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace psx::ui {

class Node;

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Colour&) const = default;
};
// 0xRRGGBB, opaque.
constexpr Colour rgb(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex), 255};
}

enum class Align : std::uint8_t { start = 0, centre = 1 };

struct Style {
  std::optional<Colour> background, hover_background, text, border_colour;
  std::optional<std::string> font;  // a face name the painter's fonts know
  std::optional<float> size;        // text size
  std::optional<float> padding_x, padding_y, margin_top, margin_bottom, margin_right, border, rounding, gap, min_height;
  std::optional<float> width;      // fixed width; the element otherwise fills its parent's width
  std::optional<float> width_percent;  // a share of the parent's content width (a fixed width wins)
  std::optional<float> max_width;  // cap of a filled width
  std::optional<Align> align;      // where children and text sit across the element (a row's own centre
                                   // alignment centres its children, at their natural widths)
  std::optional<bool> row;         // children side by side instead of stacked
  std::optional<bool> wrap;        // a row starts a new line for a child that does not fit
  std::optional<bool> fill;        // in a row that does not wrap: takes the width the siblings leave

  // Takes every property that over sets.
  void merge(const Style& over);
  // Takes the inherited properties of the parent's resolved style where none is set.
  void inherit(const Style& parent);
};

struct ThemeRow {
  std::string selector;
  Style style;
};

class Theme {
 public:
  std::vector<ThemeRow> rows;
  std::vector<ThemeRow> compact_rows;
  float compact_width = 0;   // dp; 0 never compact by width
  float compact_height = 0;  // dp; 0 never compact by height

  // The style of one element, not yet inheriting.
  Style resolve(const Node& element, bool compact) const;
  bool is_compact(float width_dp, float height_dp) const {
    return (compact_width > 0 && width_dp <= compact_width) || (compact_height > 0 && height_dp <= compact_height);
  }
};

}  // namespace psx::ui

#pragma once
// Paints a retained tree through Dear ImGui, once per frame, between NewFrame and Render of the
// current ImGui context. Each shown element becomes widgets by its tag: tab-bar/tab → tab items,
// pane → a scrolling child region (painted only while it has :shown), select-button → a
// selectable with its <key> left and its <value> right, glyph → text in the button-prompt face,
// input/textarea → text fields bound to the node's value, img → an image, button → a button that
// dispatches "click" to its node (and asks for the pointing-hand cursor while hovered),
// everything else → text and stacked (or side-by-side) groups.
// Layout is ours: block elements fill their parent's width (or take their theme width or share of
// it), stack top to bottom, and are centred when their parent says so; in a row, a filling child
// takes what its siblings leave, a wrapping row starts a new line for a child that does not fit,
// and a row centred by its own style sets its children side by side at their natural widths (an
// element of text alone is as wide as its text) in the middle; a picture is scaled down to its
// element's width. A pane takes the height left in the display below it, less what its ancestors
// keep below it (their padding, borders and bottom margins), and scrolls. The root's own padding
// keeps its children off the display's edges. A background is drawn at the size the element took
// in the previous frame. A hidden element, or a pane without :shown, takes no space.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui_tree/ui_theme.h"

struct ImFont;
struct ImVec2;

namespace psx::ui {

class Node;

struct PaintFonts {
  std::vector<std::pair<std::string, ImFont*>> faces;  // by face name; the first is the default
  ImFont* prompt = nullptr;                             // the button-prompt face, if loaded

  ImFont* find(std::string_view name) const;
};

class Painter {
 public:
  Painter(const Theme& theme, const PaintFonts& fonts) : theme_(theme), fonts_(fonts) {}

  // Paints root over the whole display; dp is the ratio of pixels to dp.
  void paint(Node& root, float dp);

  // Looks up an image for <img src>: its ImTextureID (as a 64-bit value, 0 for none) and size.
  std::function<unsigned long long(std::string_view src, float& width, float& height)> images;

 private:
  float paintNode(Node& node, const Style& parent, float x, float y, float width);
  float paintChildren(Node& node, const Style& style, float x, float y, float width);
  float paintText(const std::string& text, const Style& style, float x, float y, float width);
  float naturalWidth(Node& node, const Style& parent, float available);
  bool fills(const Node& child) const;
  // Whether the row's own style (not an inherited one) centres it.
  bool centresRow(const Node& row) const;
  // The width the laid-out siblings after children[index] of a row take, with their spacing.
  float reservedAfter(Node& row, std::size_t index, const Style& style, float width, float gap);
  void pushText(const Style& style);
  void popText();

  const Theme& theme_;
  const PaintFonts& fonts_;
  float dp_ = 1;
  bool compact_ = false;
  float bottomReserve_ = 0;  // what the ancestors of the element being painted keep below it
};

// Adds the font in `data` (a font file's bytes, read by the caller) to the current context's atlas,
// merged into the last font when merge is set; null when the font loader refuses it.
ImFont* loadFontData(std::string_view data, float size, bool merge);

}  // namespace psx::ui

/*
 * Works out an element's style from the theme's rows, in the manner of a CSS cascade. resolve runs
 * apply over the rows; apply scores each selector with matchScore and merges the matching styles
 * from weakest to strongest. Style fields are optional, so a stronger row replaces only what it
 * sets. Values from the parent are not part of resolve: the caller adds them with inherit.
 */
#include "ui_tree/ui_theme.h"

#include <algorithm>
#include <string_view>

#include "ui_tree/ui_node.h"

namespace psx::ui {

namespace {

template <class T>
void take(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

// The specificity of a selector that matches the element, or -1.
int matchScore(std::string_view selector, const Node& element) {
  // "button:selected" scores 11, ".big" 10 and "#ok" 100. An unknown pseudo-class never matches.
  int score = 0;
  if (size_t colon = selector.find(':'); colon != std::string_view::npos) {
    std::string_view pseudo = selector.substr(colon + 1);
    selector = selector.substr(0, colon);
    PseudoClass wanted;
    if (pseudo == "selected")
      wanted = PseudoClass::selected;
    else if (pseudo == "disabled")
      wanted = PseudoClass::disabled;
    else if (pseudo == "shown")
      wanted = PseudoClass::shown;
    else
      return -1;
    if (!element.is(wanted)) return -1;
    score += 10;
  }
  if (selector.starts_with('#')) return element.id() == selector.substr(1) ? score + 100 : -1;
  if (selector.starts_with('.')) return element.has_class(selector.substr(1)) ? score + 10 : -1;
  return element.tag() == selector ? score + 1 : -1;
}

void apply(const std::vector<ThemeRow>& rows, const Node& element, Style& out) {
  std::vector<std::pair<int, size_t>> matched;
  for (size_t i = 0; i < rows.size(); ++i) {
    const int score = matchScore(rows[i].selector, element);
    if (score >= 0) matched.emplace_back(score, i);
  }
  // Pairs sort by score, then by index, so between equal scores the later row wins.
  std::stable_sort(matched.begin(), matched.end());
  for (const auto& [score, index] : matched) out.merge(rows[index].style);
}

}  // namespace

// A new field of Style must be added here, or rows that set it have no effect.
void Style::merge(const Style& over) {
  take(background, over.background);
  take(hover_background, over.hover_background);
  take(text, over.text);
  take(border_colour, over.border_colour);
  take(font, over.font);
  take(size, over.size);
  take(padding_x, over.padding_x);
  take(padding_y, over.padding_y);
  take(margin_top, over.margin_top);
  take(margin_bottom, over.margin_bottom);
  take(margin_right, over.margin_right);
  take(border, over.border);
  take(rounding, over.rounding);
  take(gap, over.gap);
  take(min_height, over.min_height);
  take(width, over.width);
  take(width_percent, over.width_percent);
  take(max_width, over.max_width);
  take(align, over.align);
  take(row, over.row);
  take(wrap, over.wrap);
  take(fill, over.fill);
}

// Only these four pass down; box values such as padding stay with their element.
void Style::inherit(const Style& parent) {
  if (!text) text = parent.text;
  if (!font) font = parent.font;
  if (!size) size = parent.size;
  if (!align) align = parent.align;
}

Style Theme::resolve(const Node& element, bool compact) const {
  Style out;
  apply(rows, element, out);
  // Merged last, so even a compact tag row with score 1 overrides an ordinary id row with score
  // 100.
  if (compact) apply(compact_rows, element, out);
  return out;
}

}  // namespace psx::ui

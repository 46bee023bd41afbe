/*
 * Draws a tree of UI nodes through Dear ImGui and feeds clicks, edits and focus back into them.
 * paint opens one window over the whole display, then paintChildren and paintNode call each other
 * down the tree: the first places children in a row or a column, the second draws one element and
 * returns the height it took. Positions are worked out by hand in screen pixels, with theme
 * lengths multiplied by dp_. A size known only after drawing is stored in the node, so backgrounds
 * and centring use the previous frame's value and settle a frame after a change. paint must set
 * dp_, compact_ and bottomReserve_ before the other painting methods run.
 */
#include "ui_tree/ui_painter.h"

#include <imgui.h>

#include <algorithm>
#include <limits>

#include "ui_tree/ui_node.h"

namespace psx::ui {

namespace {

// Used when neither the element nor its ancestors set a size; it is scaled by dp_ like other theme
// lengths.
constexpr float kDefaultSize = 16;

ImU32 packed(const Colour& c) { return IM_COL32(c.r, c.g, c.b, c.a); }
// ImGui's style colours are floats from 0 to 1, so 255 becomes 1.0; the draw list takes the packed
// form instead.
ImVec4 vec(const Colour& c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

// Whether an element takes part in layout: a hidden element, or a pane without :shown, takes no
// space, as if it were not in the tree.
bool laidOut(const Node& node) {
  if (node.is_text()) return true;
  return node.visible() && (node.tag() != "pane" || node.is(PseudoClass::shown));
}

// An empty text counts as blank too. Rows skip such nodes, since the whitespace between two tags
// would otherwise cost a gap.
bool blankText(const Node& node) {
  return node.is_text() && node.content().find_first_not_of(" \t\r\n") == std::string::npos;
}

// Called in the middle of painting: the node has to outlive the dispatch, because paintNode still
// writes its last_ fields afterwards.
void click(Node& node) {
  Event event;
  event.type = "click";
  dispatch(node, event);
}

// Grows and shrinks the node's value as ImGui edits it.
int resizeValue(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    // The resize may move the string's storage, so ImGui has to be given the new pointer or it
    // would go on writing to the old one.
    text->resize(static_cast<size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace

// An unknown face falls back to the first one loaded; the result is null only when no faces are
// loaded or a null font was stored.
ImFont* PaintFonts::find(std::string_view name) const {
  for (const auto& [face, font] : faces)
    if (face == name) return font;
  return faces.empty() ? nullptr : faces.front().second;
}

void Painter::pushText(const Style& style) {
  ImFont* font = fonts_.find(style.font.value_or(""));
  // A size of 16 with dp_ at 1.5 gives a 24 pixel font.
  ImGui::PushFont(font, style.size.value_or(kDefaultSize) * dp_);
  ImGui::PushStyleColor(ImGuiCol_Text, vec(style.text.value_or(rgb(0xFFFFFF))));
}

// Needed once for each pushText. A font pushed in between must be popped first, because ImGui
// keeps fonts on a stack.
void Painter::popText() {
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void Painter::paint(Node& root, float dp) {
  // The floor keeps the divisions by dp_ below from dividing by zero.
  dp_ = std::max(dp, 0.01f);
  const ImGuiIO& io = ImGui::GetIO();
  // The theme judges the display in its own units: 1920 pixels at dp_ 1.5 count as 1280.
  compact_ = theme_.is_compact(io.DisplaySize.x / dp_, io.DisplaySize.y / dp_);
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  // With padding, spacing and border at zero, ImGui adds nothing of its own to the positions
  // computed here. The three pushes are matched by the PopStyleVar(3) after End.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##ui_root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse);
  Style style = theme_.resolve(root, compact_);
  if (style.background)
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize, packed(*style.background));
  // The root's content is centred vertically when the theme centres it, inside the root's padding.
  const float padX = style.padding_x.value_or(0) * dp_;
  const float padY = style.padding_y.value_or(0) * dp_;
  float top = padY;
  // The height comes from the last frame, so the first frame starts at the padding. On a 1000
  // pixel display with 600 of content and padding of 20, 640 fits and top becomes 200.
  if (style.align == Align::centre && root.last_height > 0 && root.last_height + 2 * padY < io.DisplaySize.y)
    top = (io.DisplaySize.y - root.last_height) / 2;
  // Height that the ancestors keep free below the current element. It starts as the root's bottom
  // padding, containers add theirs while their children are painted, and a pane subtracts it from
  // its own height.
  bottomReserve_ = padY;
  const float used = paintChildren(root, style, padX, top, std::max(0.0f, io.DisplaySize.x - 2 * padX));
  root.last_x = 0;
  root.last_y = top;
  root.last_width = io.DisplaySize.x;
  // For the root this is the content without its padding, which is why the centring test above
  // adds 2 * padY; paintNode stores heights with padding included.
  root.last_height = used;
  // Every position was set by hand: one item at the origin closes the window's extents.
  ImGui::SetCursorScreenPos(ImVec2(0, 0));
  ImGui::Dummy(ImVec2(1, 1));
  ImGui::End();
  ImGui::PopStyleVar(3);
}

// Returns the wrapped height, or 0 for blank text, which lets a column skip it without spending a
// gap.
float Painter::paintText(const std::string& text, const Style& style, float x, float y, float width) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return 0;
  // Markup whitespace is collapsed to single spaces, as a reader of the markup expects.
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    // Leading spaces go because shown is still empty, repeated ones because it already ends in a
    // space: "  a \n b " becomes "a b ", and the loop below drops the last space.
    if (space && (shown.empty() || shown.back() == ' ')) continue;
    shown += space ? ' ' : c;
  }
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  pushText(style);
  const ImVec2 size = ImGui::CalcTextSize(shown.c_str(), nullptr, false, width);
  float left = x;
  // Only the block as a whole is centred; lines wrapped inside it stay aligned to its left edge.
  if (style.align == Align::centre && size.x < width) left += (width - size.x) / 2;
  ImGui::SetCursorScreenPos(ImVec2(left, y));
  // ImGui wants the wrap position relative to the window, so it is read from the cursor just
  // placed and not from left. The floor of one pixel keeps it to the right of the text's start
  // when the width is zero.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + std::max(width, 1.0f));
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopTextWrapPos();
  popText();
  return size.y;
}

// The width a child asks for in a row: a fixed width first, then a share of the available width,
// then measured text, then the width of the last frame. It is 0 for an element that has not been
// painted yet, and paintChildren handles that case.
float Painter::naturalWidth(Node& node, const Style& parent, float available) {
  if (node.is_text()) {
    pushText(parent);
    const float w = ImGui::CalcTextSize(node.content().c_str()).x;
    popText();
    return w;
  }
  Style style = theme_.resolve(node, compact_);
  if (style.width) return *style.width * dp_;
  // A share of 25 in 800 available pixels gives 200.
  if (style.width_percent) return available * *style.width_percent / 100;
  // An element of text alone (a glyph in the prompt face) is as wide as its text.
  const bool textOnly = !node.children().empty() &&
                        std::all_of(node.children().begin(), node.children().end(),
                                    [](const std::unique_ptr<Node>& child) { return child->is_text(); });
  // all_of also holds for an empty list, hence the separate check for children; a glyph is
  // measured even without any.
  if (textOnly || node.tag() == "glyph") {
    style.inherit(parent);
    pushText(style);
    const bool prompt = node.tag() == "glyph" && fonts_.prompt != nullptr;
    // Must push the same fonts as the glyph branch of paintNode, or the width reserved would
    // differ from the width drawn.
    if (prompt) ImGui::PushFont(fonts_.prompt, style.size.value_or(kDefaultSize) * dp_);
    const float w = ImGui::CalcTextSize(node.text_content().c_str()).x;
    if (prompt) ImGui::PopFont();
    popText();
    return w + 2 * style.padding_x.value_or(0) * dp_;
  }
  return node.last_width;
}

// Resolves the row afresh because the style handed to paintChildren may have inherited its align:
// a centred ancestor alone does not centre the row's children.
bool Painter::centresRow(const Node& row) const {
  return theme_.resolve(row, compact_).align == Align::centre;
}

bool Painter::fills(const Node& child) const {
  return !child.is_text() && theme_.resolve(child, compact_).fill.value_or(false);
}

// Width to keep free to the right of the child at index, which must be an element. Spacing is
// added ahead of each later child, so none follows the last: with a gap of 10 and later children
// of 50 and 30 the result is 10 + 50 + 10 + 30 = 100.
float Painter::reservedAfter(Node& row, std::size_t index, const Style& style, float width, float gap) {
  const auto& children = row.children();
  const Style own = theme_.resolve(*children[index], compact_);
  float reserved = 0;
  float spacing = own.margin_right.value_or(0) * dp_ + gap;
  for (size_t j = index + 1; j < children.size(); ++j) {
    Node& later = *children[j];
    if (blankText(later) || !laidOut(later)) continue;
    reserved += spacing + std::max(0.0f, naturalWidth(later, style, width));
    const Style laterStyle = later.is_text() ? Style{} : theme_.resolve(later, compact_);
    spacing = laterStyle.margin_right.value_or(0) * dp_ + gap;
  }
  return reserved;
}

// Returns the height used from y downwards, without the node's own padding or border; the callers
// account for those.
float Painter::paintChildren(Node& node, const Style& style, float x, float y, float width) {
  const float gap = style.gap.value_or(0) * dp_;
  float cy = y;
  if (style.row.value_or(false)) {
    const bool wrap = style.wrap.value_or(false);
    float cx = x;
    float lineY = y;
    float tallest = 0;
    const auto& children = node.children();
    // The last element that is laid out takes the rest of the row (of a row that does not wrap).
    size_t last = children.size();
    // When nothing is laid out, last stays at children.size(), which also switches centring off.
    for (size_t i = 0; i < children.size(); ++i)
      if (!blankText(*children[i]) && laidOut(*children[i])) last = i;
    // A row that centres itself sets its children at their natural widths in its middle.
    bool centred = !wrap && last < children.size() && centresRow(node);
    // A child that fills would take up the free space, leaving nothing to centre in.
    for (size_t i = 0; centred && i < children.size(); ++i)
      centred = blankText(*children[i]) || !laidOut(*children[i]) || !fills(*children[i]);
    if (centred) {
      float total = 0;
      float spacing = 0;
      for (const auto& child : children) {
        if (blankText(*child) || !laidOut(*child)) continue;
        // Widths of 100 and 60 with a gap of 10 total 170, so in a width of 400 the row starts 115
        // to the right of x. A row that is too wide keeps its start at x.
        total += spacing + std::max(0.0f, naturalWidth(*child, style, width));
        const Style own = child->is_text() ? Style{} : theme_.resolve(*child, compact_);
        spacing = own.margin_right.value_or(0) * dp_ + gap;
      }
      if (total < width) cx = x + (width - total) / 2;
    }
    for (size_t i = 0; i < children.size(); ++i) {
      Node& child = *children[i];
      if (blankText(child) || !laidOut(child)) continue;
      float w = naturalWidth(child, style, width);
      float offset = 0;
      if (wrap) {
        // A child of unknown width gets a full line, until it has been painted once and has a
        // width to report.
        if (w <= 0) w = width;
        // The test cx > x lets an item wider than the row stay at the start of its line. With
        // width 300, items of 120 and a gap of 10, the third would end at 380 and so opens a new
        // line.
        if (cx > x && cx + w > x + width) {
          lineY += tallest + gap;
          tallest = 0;
          cx = x;
        }
      } else {
        // A filling child gets what is left after the children behind it: with 400 remaining and
        // 100 reserved, 300. Otherwise the last child of an uncentred row, or one of unknown
        // width, takes all that remains.
        if (fills(child))
          w = std::max(0.0f, x + width - cx - reservedAfter(node, i, style, width, gap));
        else if ((i == last && !centred) || w <= 0)
          w = std::max(0.0f, x + width - cx);
        // Items are centred across the row by the heights they had last frame.
        const float rowHeight = node.last_height;
        // Text is left out because it records no height. The row's height includes its padding
        // while lineY already lies below it, hence the subtraction: height 100, padding 10 and a
        // child of 40 give an offset of 20, which puts the child 30 below the row's top edge.
        if (!child.is_text() && child.last_height > 0 && rowHeight > child.last_height)
          offset = (rowHeight - child.last_height) / 2 - style.padding_y.value_or(0) * dp_;
      }
      const Style childStyle = child.is_text() ? Style{} : theme_.resolve(child, compact_);
      // A share is taken of the row's width, here and again inside the child.
      const float given = !childStyle.width && childStyle.width_percent ? width : w;
      // paintNode applies the percentage itself, so passing w would apply it twice: half of 400
      // would end up as 100 instead of 200.
      const float h = paintNode(child, style, cx, lineY + std::max(0.0f, offset), given);
      tallest = std::max(tallest, h);
      cx += w + childStyle.margin_right.value_or(0) * dp_ + gap;
    }
    return lineY - y + tallest;
  }
  bool first = true;
  for (const auto& child : node.children()) {
    const float h = paintNode(*child, style, x, cy + (first ? 0 : gap), width);
    // A gap is spent only between children that took height: heights of 20, 0 and 30 with a gap of
    // 5 add up to 55.
    if (h > 0) {
      cy += h + (first ? 0 : gap);
      first = false;
    }
  }
  return cy - y;
}

// Returns the height with margins, while last_height leaves them out. Text, hidden elements and
// line breaks return early and keep their earlier last_ values.
float Painter::paintNode(Node& node, const Style& parent, float x, float y, float width) {
  if (node.is_text()) return paintText(node.content(), parent, x, y, width);
  if (!laidOut(node)) return 0;
  Style style = theme_.resolve(node, compact_);
  style.inherit(parent);
  if (node.tag() == "br") {
    pushText(style);
    const float h = ImGui::GetTextLineHeight();
    popText();
    return h;
  }
  const float marginTop = style.margin_top.value_or(0) * dp_;
  const float marginBottom = style.margin_bottom.value_or(0) * dp_;
  y += marginTop;
  // A fixed width beats a share, and a share beats the width given; max_width then caps the
  // result. Given 800, a share of 50 and a cap of 300 at dp_ 1, w is 300, and a centring parent
  // moves x by 250.
  float w = style.width ? *style.width * dp_ : width;
  if (!style.width && style.width_percent) w = width * *style.width_percent / 100;
  if (style.max_width) w = std::min(w, *style.max_width * dp_);
  if (parent.align == Align::centre && w < width) x += (width - w) / 2;
  const float padX = style.padding_x.value_or(0) * dp_;
  const float padY = style.padding_y.value_or(0) * dp_;
  const float border = style.border.value_or(0) * dp_;
  const float rounding = style.rounding.value_or(0) * dp_;
  const float minHeight = style.min_height.value_or(0) * dp_;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The node's address keeps repeated ids such as "##t" and "##pane" apart. It must stay the same
  // between frames for ImGui to carry over an edit or a scroll position. The early returns lie
  // above this push, so PopID below always matches it.
  ImGui::PushID(&node);
  float h = 0;
  const std::string& tag = node.tag();
  if (tag == "button") {
    pushText(style);
    const Colour bg = style.background.value_or(rgb(0x333333));
    ImGui::PushStyleColor(ImGuiCol_Button, vec(bg));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec(style.hover_background.value_or(bg)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec(style.hover_background.value_or(bg)));
    ImGui::PushStyleColor(ImGuiCol_Border, vec(style.border_colour.value_or(bg)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, border);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(padX, padY));
    // ImGui does not show what follows "##", and passing true to CalcTextSize leaves it out of the
    // measurement as well.
    const std::string label = node.text_content() + "##b";
    const float textHeight = ImGui::CalcTextSize(label.c_str(), nullptr, true, w - 2 * padX).y;
    h = std::max(minHeight, textHeight + 2 * padY);
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    // While disabled, the button reports neither a press nor hovering, so there is no click and no
    // hand cursor.
    ImGui::BeginDisabled(node.is(PseudoClass::disabled));
    if (ImGui::Button(label.c_str(), ImVec2(w, h))) click(node);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::EndDisabled();
    // The counts have to match the three style variables and four colours pushed above.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(4);
    popText();
  } else if (tag == "input" || tag == "textarea") {
    pushText(style);
    if (style.background) ImGui::PushStyleColor(ImGuiCol_FrameBg, vec(*style.background));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(padX, padY));
    // ImGui edits this copy, and the node is written only when something changed. resizeValue
    // receives the string through the user data and grows it; the capacity is passed plus one to
    // count the terminator.
    std::string edited = node.value();
    edited.reserve(edited.size() + 1);
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    // A field asked to take the keyboard gets it now; it stays focused while the toolkit activates it.
    const bool asked = node.wants_focus();
    if (asked) {
      // Applies to the next widget, so it has to come before the input. Clearing the wish stops
      // the field from taking the focus again every frame.
      ImGui::SetKeyboardFocusHere();
      node.clear_focus_wish();
    }
    const ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
    bool changed;
    if (tag == "textarea") {
      const float boxHeight = std::max(minHeight, ImGui::GetTextLineHeight() * 4 + 2 * padY);
      changed = ImGui::InputTextMultiline("##t", edited.data(), edited.capacity() + 1, ImVec2(w, boxHeight), flags,
                                          resizeValue, &edited);
    } else {
      ImGui::SetNextItemWidth(w);
      changed = ImGui::InputText("##t", edited.data(), edited.capacity() + 1, flags, resizeValue, &edited);
    }
    if (changed) node.set_value(edited);
    node.set_focus(ImGui::IsItemActive() || asked);
    h = ImGui::GetItemRectSize().y;
    ImGui::PopStyleVar();
    if (style.background) ImGui::PopStyleColor();
    popText();
  } else if (tag == "img") {
    float iw = 0, ih = 0;
    // Without an image source, or with a texture of 0 or an empty size, nothing is drawn and h
    // stays 0.
    const unsigned long long texture = images ? images(node.attribute("src").value_or(""), iw, ih) : 0;
    if (texture != 0 && iw > 0 && ih > 0) {
      // Scales to a width set by the theme, otherwise only shrinks. The height is computed first
      // because it needs the old iw: 200 by 100 in a width of 50 becomes 50 by 25.
      if (style.width || style.width_percent || iw > w) {
        ih = ih * w / iw;
        iw = w;
      }
      ImGui::SetCursorScreenPos(ImVec2(x, y));
      ImGui::Image(ImTextureRef(static_cast<ImTextureID>(texture)), ImVec2(iw, ih));
      h = ih;
    }
  } else if (tag == "glyph") {
    Style face = style;
    ImFont* prompt = fonts_.prompt;
    pushText(face);
    if (prompt != nullptr) ImGui::PushFont(prompt, style.size.value_or(kDefaultSize) * dp_);
    const std::string text = node.text_content();
    ImGui::SetCursorScreenPos(ImVec2(x + padX, y + padY));
    ImGui::TextUnformatted(text.c_str());
    h = ImGui::GetItemRectSize().y + 2 * padY;
    if (prompt != nullptr) ImGui::PopFont();
    popText();
  } else if (tag == "tab-bar") {
    pushText(style);
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    // No separator line: it would run across the whole window, beyond the bar's element.
    ImGui::PushStyleVar(ImGuiStyleVar_TabBarBorderSize, 0.0f);
    const bool open = ImGui::BeginTabBar("##tabs");
    ImGui::PopStyleVar();
    if (open) {
      for (const auto& child : node.children()) {
        if (child->is_text() || child->tag() != "tab" || !child->visible()) continue;
        // The child's address makes the id unique, so two tabs with the same caption do not
        // collide.
        const std::string label = child->text_content() + "##" + std::to_string(reinterpret_cast<uintptr_t>(child.get()));
        const bool selected = child->is(PseudoClass::selected);
        // The tree decides which tab is selected and tells ImGui so each frame; a click on another
        // tab is only dispatched as an event.
        const ImGuiTabItemFlags flags = selected ? ImGuiTabItemFlags_SetSelected : 0;
        if (ImGui::BeginTabItem(label.c_str(), nullptr, flags)) ImGui::EndTabItem();
        if (ImGui::IsItemClicked() && !selected) click(*child);
      }
      ImGui::EndTabBar();
    }
    h = ImGui::GetItemRectMax().y - y;
    popText();
  } else if (tag == "select-button") {
    pushText(style);
    Node* key = nullptr;
    Node* value = nullptr;
    for (const auto& child : node.children()) {
      if (child->tag() == "key") key = child.get();
      if (child->tag() == "value") value = child.get();
    }
    // Without a key child the element's whole text goes on the left. If several children share a
    // tag, the last one is used.
    const std::string left = key ? key->text_content() : node.text_content();
    const std::string right = value ? value->text_content() : std::string();
    const float lineHeight = ImGui::GetTextLineHeight();
    h = std::max(minHeight, lineHeight + 2 * padY);
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    // The draw list paints in call order: background first, then the Selectable's highlight, then
    // both texts on top.
    if (style.background) draw->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), packed(*style.background), rounding);
    if (ImGui::Selectable("##s", node.is(PseudoClass::selected), ImGuiSelectableFlags_None, ImVec2(w, h))) click(node);
    draw->AddText(ImVec2(x + padX, y + (h - lineHeight) / 2), ImGui::GetColorU32(ImGuiCol_Text), left.c_str());
    const float rightWidth = ImGui::CalcTextSize(right.c_str()).x;
    draw->AddText(ImVec2(x + w - padX - rightWidth, y + (h - lineHeight) / 2), ImGui::GetColorU32(ImGuiCol_Text),
                  right.c_str());
    popText();
  } else {
    // The background must lie under the children, whose height is not known yet, so last frame's
    // height is used. On the first frame only min_height can make it show.
    const float lastHeight = std::max(node.last_height, minHeight);
    if (style.background && w > 0 && lastHeight > 0)
      draw->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + lastHeight), packed(*style.background), rounding);
    // AddRect centres its line on the rectangle, so half the thickness is taken off each side to
    // keep the border inside the element.
    if (style.border_colour && border > 0 && lastHeight > 0)
      draw->AddRect(ImVec2(x + border / 2, y + border / 2), ImVec2(x + w - border / 2, y + lastHeight - border / 2),
                    packed(*style.border_colour), rounding, 0, border);
    if (tag == "pane") {
      ImGui::SetCursorScreenPos(ImVec2(x, y));
      // What the display has left below the pane, less what its ancestors keep below it.
      const float paneHeight = std::max(minHeight, ImGui::GetContentRegionAvail().y - bottomReserve_ - marginBottom);
      ImGui::BeginChild("##pane", ImVec2(w, paneHeight), ImGuiChildFlags_None, ImGuiWindowFlags_NoBackground);
      // Hand-set screen positions do not follow ImGui's scrolling, so the offset is subtracted
      // from the content's y.
      const float scroll = ImGui::GetScrollY();
      // The rows keep clear of the scroll bar, when the pane shows one.
      const float inner = std::min(w, ImGui::GetContentRegionAvail().x);
      const float content = paintChildren(node, style, x + padX + border, y + padY + border - scroll,
                                          std::max(0.0f, inner - 2 * (padX + border)));
      ImGui::SetCursorScreenPos(ImVec2(x, y - scroll));
      // This item spans the full content height, from which ImGui derives how far the pane can
      // scroll.
      ImGui::Dummy(ImVec2(1, content + 2 * (padY + border)));
      ImGui::EndChild();
      h = paneHeight;
    } else {
      const float below = padY + border + marginBottom;
      // Added only while the children are painted, and taken off again so that later siblings do
      // not see it; the two lines must stay paired.
      bottomReserve_ += below;
      const float content =
          paintChildren(node, style, x + padX + border, y + padY + border, std::max(0.0f, w - 2 * (padX + border)));
      bottomReserve_ -= below;
      h = std::max(minHeight, content + 2 * (padY + border));
    }
  }
  // Scrolls the ImGui window around the element to bring it towards the middle. The wish is
  // cleared afterwards, so the user can scroll away again.
  if (node.wants_scroll()) {
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    ImGui::SetScrollHereY(0.5f);
    node.scroll_into_view(false);
  }
  ImGui::PopID();
  // The box without margins, after centring. The next frame reads the width and height for row
  // widths, vertical centring and backgrounds.
  node.last_x = x;
  node.last_y = y;
  node.last_width = w;
  node.last_height = h;
  return marginTop + h + marginBottom;
}

ImFont* loadFontData(std::string_view data, float size, bool merge) {
  // The upper bound makes the cast to int below lossless.
  if (data.size() < 12 || data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return nullptr;
  // The copy comes from ImGui's allocator because the atlas frees it with the same one; the
  // caller's bytes are not needed after the call.
  void* owned = ImGui::MemAlloc(data.size());
  std::copy(data.begin(), data.end(), static_cast<char*>(owned));
  ImFontConfig config;
  config.FontDataOwnedByAtlas = true;
  // In merge mode the glyphs go into the font added before, so one must already be loaded.
  config.MergeMode = merge;
  // The atlas owns the bytes from here on, and frees them itself when it refuses the font.
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(owned, static_cast<int>(data.size()), size,
                                                    &config);
}

}  // namespace psx::ui

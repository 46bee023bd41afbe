// The painter's layout, driven without a window or renderer: positions come from the sizes the
// painter records on each element.
#include "ui_tree/ui_painter.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <memory>
#include <string>

#include "support/scoped_env.h"
#include "ui_tree/ui_node.h"
#include "ui_tree/ui_theme.h"

namespace {

using psx::ui::Node;

class UiPainterLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    ImFont* font = psx::ui::loadFontData(
        kestrun::test::readText(std::string(KESTRUN_UI_ASSETS) + "/FiraSans-Regular.ttf"), 18,
        false);
    ASSERT_NE(font, nullptr);
    fonts_.faces.emplace_back("regular", font);
    psx::ui::Style row, column, cell;
    row.row = true;
    row.gap = 4;
    column.gap = 6;
    cell.width = 50;
    cell.padding_y = 3;
    cell.margin_top = 2;
    theme_.rows = {{"#row", row}, {"#col", column}, {".cell", cell}};
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  // Paints twice, so every element has settled on its size; typed is what the keyboard types
  // before the first frame.
  void paint(Node& doc, const char* typed = nullptr) {
    psx::ui::Painter painter(theme_, fonts_);
    painter.images = images_;
    for (int pass = 0; pass < 2; ++pass) {
      ImGuiIO& io = ImGui::GetIO();
      if (typed != nullptr && pass == 0) io.AddInputCharactersUTF8(typed);
      io.DisplaySize = ImVec2(400, 300);
      io.DeltaTime = 1.0f / 60;
      ImGui::NewFrame();
      painter.paint(doc, 1.0f);
      ImGui::Render();
      for (ImTextureData* tex : ImGui::GetPlatformIO().Textures)
        if (tex->Status == ImTextureStatus_WantCreate || tex->Status == ImTextureStatus_WantUpdates) {
          tex->SetTexID(static_cast<ImTextureID>(1));
          tex->SetStatus(ImTextureStatus_OK);
        }
    }
  }

  std::unique_ptr<Node> parse(const std::string& middleRow, const std::string& middleColumn) {
    std::string error;
    auto doc = psx::ui::parse_document("<document><div id=\"row\"><div id=\"a\" class=\"cell\">A</div>" + middleRow +
                                           "<div id=\"c\" class=\"cell\">C</div></div><div id=\"col\">"
                                           "<p id=\"d\" class=\"cell\">D</p>" +
                                           middleColumn + "<p id=\"f\" class=\"cell\">F</p></div></document>",
                                       "layout.xml", error);
    EXPECT_NE(doc, nullptr) << error;
    return doc;
  }

  ImGuiContext* context_ = nullptr;
  std::function<unsigned long long(std::string_view, float&, float&)> images_;
  psx::ui::Theme theme_;
  psx::ui::PaintFonts fonts_;
};

// An element that is hidden, or a pane without :shown, lays out as if it were not there, in a row
// and in a stack alike.
TEST_F(UiPainterLayout, HiddenElementsTakeNoSpace) {
  auto reference = parse("", "");
  paint(*reference);
  const Node* c = reference->find_by_id("c");
  const Node* f = reference->find_by_id("f");
  ASSERT_GT(c->last_x, reference->find_by_id("a")->last_x);
  ASSERT_GT(f->last_y, reference->find_by_id("d")->last_y);

  struct Case {
    const char* name;
    std::string row, column;
    bool hide;  // set_visible(false) on both; otherwise they are panes left without :shown
  };
  const Case cases[] = {
      {"hidden", "<div id=\"b\" class=\"cell\">B</div>", "<p id=\"e\" class=\"cell\">E</p>", true},
      {"pane not shown", "<pane id=\"b\" class=\"cell\">B</pane>", "<pane id=\"e\" class=\"cell\">E</pane>", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto doc = parse(k.row, k.column);
    if (k.hide) {
      doc->find_by_id("b")->set_visible(false);
      doc->find_by_id("e")->set_visible(false);
    }
    paint(*doc);
    EXPECT_FLOAT_EQ(doc->find_by_id("c")->last_x, c->last_x);
    EXPECT_FLOAT_EQ(doc->find_by_id("c")->last_y, c->last_y);
    EXPECT_FLOAT_EQ(doc->find_by_id("f")->last_y, f->last_y);
    EXPECT_FLOAT_EQ(doc->last_height, reference->last_height);

    // Shown again, the element takes its place between its neighbours.
    doc->find_by_id("b")->set_visible(true);
    doc->find_by_id("b")->set(psx::ui::PseudoClass::shown, true);
    doc->find_by_id("e")->set_visible(true);
    doc->find_by_id("e")->set(psx::ui::PseudoClass::shown, true);
    paint(*doc);
    EXPECT_GT(doc->find_by_id("c")->last_x, c->last_x);
    EXPECT_GT(doc->find_by_id("f")->last_y, f->last_y);
  }
}

// A wrapping row of shares: two cells of 45% fit a line, the third starts the next one; a picture
// with a full share is scaled to its cell, keeping its shape.
TEST_F(UiPainterLayout, AWrappingRowOfSharesBreaksLinesAndScalesPictures) {
  psx::ui::Style pictures, share, full;
  pictures.row = true;
  pictures.wrap = true;
  pictures.gap = 4;
  share.width_percent = 45;
  share.margin_right = 6;
  full.width_percent = 100;
  theme_.rows = {{"#pictures", pictures}, {".share", share}, {"img", full}};
  images_ = [](std::string_view src, float& width, float& height) -> unsigned long long {
    width = 800;
    height = 600;
    return src.empty() ? 0 : 1;
  };
  std::string error;
  auto doc = psx::ui::parse_document(
      "<document><div id=\"pictures\"><div id=\"a\" class=\"share\"><img src=\"a.png\"/></div>"
      "<div id=\"b\" class=\"share\"><img src=\"b.png\"/></div><div id=\"c\" class=\"share\">C</div></div>"
      "<p id=\"after\">after</p></document>",
      "wrap.xml", error);
  ASSERT_NE(doc, nullptr) << error;
  paint(*doc);
  Node* a = doc->find_by_id("a");
  const Node* b = doc->find_by_id("b");
  const Node* c = doc->find_by_id("c");
  EXPECT_FLOAT_EQ(a->last_width, 180);
  EXPECT_FLOAT_EQ(b->last_x, 180 + 6 + 4);
  EXPECT_FLOAT_EQ(b->last_y, a->last_y);
  EXPECT_FLOAT_EQ(c->last_x, 0) << "the third share starts a new line";
  const Node* picture = a->find_by_tag("img").at(0);
  EXPECT_FLOAT_EQ(picture->last_width, 180);
  EXPECT_FLOAT_EQ(picture->last_height, 135);
  EXPECT_FLOAT_EQ(c->last_y, a->last_y + 135 + 4);
  EXPECT_GE(doc->find_by_id("after")->last_y, c->last_y + c->last_height);
}

// A field asked to take the focus gets the keyboard: what is typed next lands in it, and a later
// request moves the keyboard to another field.
TEST_F(UiPainterLayout, ARequestedFocusTakesTheTypedText) {
  std::string error;
  auto doc = psx::ui::parse_document(
      "<document><input id=\"one\" type=\"text\"/><textarea id=\"two\"></textarea></document>", "focus.xml",
      error);
  ASSERT_NE(doc, nullptr) << error;
  Node* one = doc->find_by_id("one");
  Node* two = doc->find_by_id("two");
  one->request_focus();
  EXPECT_TRUE(one->focused()) << "focused before it is painted";
  paint(*doc);
  paint(*doc, "hi");
  EXPECT_EQ(one->value(), "hi");
  EXPECT_TRUE(one->focused());
  two->request_focus();
  paint(*doc);
  paint(*doc, "yo");
  EXPECT_EQ(two->value(), "yo");
  EXPECT_EQ(one->value(), "hi");
  EXPECT_FALSE(one->focused());
  EXPECT_TRUE(two->focused());
}

// A filling child of a row takes what its siblings leave: the two buttons after it end at the
// row's right edge, whatever the width.
TEST_F(UiPainterLayout, AFillingChildLeavesItsSiblingsTheirWidths) {
  psx::ui::Style actions, hint, button;
  actions.row = true;
  actions.gap = 2;
  hint.fill = true;
  hint.margin_right = 10;
  button.width = 60;
  button.margin_right = 4;
  theme_.rows = {{"#actions", actions}, {"#hint", hint}, {"button", button}};
  std::string error;
  auto doc = psx::ui::parse_document(
      "<document><div id=\"actions\"><span id=\"hint\">Esc cancel</span><button id=\"cancel\">Cancel</button>"
      "<button id=\"save\">Save</button></div></document>",
      "fill.xml", error);
  ASSERT_NE(doc, nullptr) << error;
  paint(*doc);
  const Node* cancel = doc->find_by_id("cancel");
  const Node* save = doc->find_by_id("save");
  // 400 wide: the hint, 10 + 2 to Cancel (60), 4 + 2 to Save (60).
  EXPECT_FLOAT_EQ(doc->find_by_id("hint")->last_width, 400 - 12 - 60 - 6 - 60);
  EXPECT_FLOAT_EQ(cancel->last_x, 400 - 60 - 6 - 60);
  EXPECT_FLOAT_EQ(save->last_x, 400 - 60);
  EXPECT_FLOAT_EQ(save->last_width, 60);
}

// A row centred by its own style sets its children at their natural widths (an element of text
// alone as wide as its text) with the gaps its theme gives, in the middle of the row; a pane takes
// the height the display leaves below it less what its ancestors keep below it (a panel's padding,
// border and bottom margin, the root's padding), so the panel ends inside the display.
TEST_F(UiPainterLayout, ACentredRowOfTextAndAPaneThatEndsInsideTheDisplay) {
  psx::ui::Style document, panel, prompts, key, label, pane, line;
  document.padding_x = 10;
  document.padding_y = 5;
  panel.margin_top = 20;
  panel.margin_bottom = 20;
  panel.padding_y = 8;
  panel.border = 2;
  prompts.row = true;
  prompts.align = psx::ui::Align::centre;
  key.margin_right = 6;
  label.margin_right = 24;
  line.min_height = 100;
  theme_.rows = {{"document", document}, {"#panel", panel}, {"#prompts", prompts}, {"key", key},
                 {".label", label},     {"pane", pane},     {".line", line}};
  std::string error;
  auto doc = psx::ui::parse_document(
      "<document><div id=\"panel\"><div id=\"prompts\"><key>K</key><span class=\"label\">Choose</span>"
      "<key>L</key><span class=\"label\">Back</span><key>Q</key><span class=\"label\">Tabs</span></div>"
      "<pane id=\"rows\"><p class=\"line\">1</p><p class=\"line\">2</p><p class=\"line\">3</p>"
      "<p class=\"line\">4</p></pane></div></document>",
      "centred.xml", error);
  ASSERT_NE(doc, nullptr) << error;
  doc->find_by_id("rows")->set(psx::ui::PseudoClass::shown, true);
  paint(*doc);
  const std::vector<Node*> parts = doc->find_by_id("prompts")->find_by_tag("key");
  const std::vector<Node*> labels = doc->find_by_id("prompts")->find_by_tag("span");
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_EQ(labels.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(labels[i]->last_x - (parts[i]->last_x + parts[i]->last_width), 6, 0.01) << i;
    if (i < 2) {
      EXPECT_NEAR(parts[i + 1]->last_x - (labels[i]->last_x + labels[i]->last_width), 24, 0.01) << i;
    }
    EXPECT_LT(labels[i]->last_width, 80) << "a label is as wide as its text";
  }
  // Centred in the 380 pixels inside the root's padding.
  const float left = parts[0]->last_x - 10;
  const float right = 390 - (labels[2]->last_x + labels[2]->last_width);
  EXPECT_NEAR(left, right, 0.5);

  // 300 high: the pane holds 400 pixels of lines and scrolls; the panel ends 20 + 5 above the
  // display's bottom edge.
  const Node* box = doc->find_by_id("panel");
  EXPECT_NEAR(box->last_y + box->last_height, 300 - 20 - 5, 0.5);
  EXPECT_LT(doc->find_by_id("rows")->last_height, 300);
}

}  // namespace

// The retained tree: markup in and out, refused markup, and event dispatch.
#include "ui_tree/ui_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui_tree/ui_theme.h"

namespace {

using psx::ui::Event;
using psx::ui::Node;

TEST(UiMarkup, InnerMarkupRoundTripsByteForByte) {
  const char* fragments[] = {
      "",
      "plain text",
      "  spaced\n\ttext  ",
      "<div id=\"a\" class=\"x y\">one<span>two</span>three</div>",
      "<button action=\"resume\">Resume &amp; go</button>",
      "<p>a &lt;b&gt; \"c\"</p><div class=\"&quot;q&quot;\"></div>",
      "<img src=\"logo.png\"/><input type=\"text\" maxlength=\"8\"/>",
      "<tab-bar><tab id=\"t1\">One</tab><tab id=\"t2\">Two</tab></tab-bar><pane id=\"p1\"></pane>",
      "<select-button toggle=\"vsync\"><key>VSync</key><value>On</value></select-button>",
  };
  for (const char* fragment : fragments) {
    std::string text(fragment);
    auto holder = Node::element("div");
    std::string error;
    ASSERT_TRUE(holder->set_inner_markup(text, error)) << text << ": " << error;
    EXPECT_EQ(holder->inner_markup(), text);
  }
}

TEST(UiMarkup, EntitiesAndNumericReferencesBecomeText) {
  auto holder = Node::element("p");
  std::string error;
  ASSERT_TRUE(holder->set_inner_markup("x &#65;&lt;&amp;", error)) << error;
  EXPECT_EQ(holder->text_content(), "x A<&");
  EXPECT_EQ(psx::ui::markupText("a<b & \"c\" 'd'"), "a&lt;b &amp; &quot;c&quot; 'd'");
}

TEST(UiMarkup, RefusedMarkupNamesItsLineAndChangesNothing) {
  struct Case {
    const char* markup;
    const char* expected;
  };
  const Case cases[] = {
      {"<div>\n<blink>x</blink></div>", "menu:2: unknown tag <blink>"},
      {"<div>\n\n<span style=\"x\"/></div>", "menu:3: unknown attribute style on <span>"},
      {"<p>\nit&apos;s</p>", "menu:2: unknown entity"},
      {"<p>&#x41;</p>", "menu:1: unknown entity"},
      {"<div>\n<!-- note --></div>", "menu:2: only elements and text are allowed"},
      {"<div>\n<p>open</div>", "menu:2:"},
      {"<img src=\"a\">x</img>", "menu:1: <img> holds no content"},
  };
  for (const Case& c : cases) {
    auto holder = Node::element("menu");
    std::string error;
    holder->append(Node::text("kept"));
    EXPECT_FALSE(holder->set_inner_markup(c.markup, error)) << c.markup;
    EXPECT_TRUE(error.starts_with(c.expected)) << c.markup << " gave " << error;
    EXPECT_EQ(holder->inner_markup(), "kept");
  }
  std::string error;
  EXPECT_EQ(psx::ui::parse_document("<div/>", "menu.xml", error), nullptr);
  EXPECT_EQ(error, "menu.xml:1: a document is one <document> element");
  auto doc = psx::ui::parse_document("\n<document><p id=\"x\">hi</p></document>\n", "menu.xml", error);
  ASSERT_NE(doc, nullptr) << error;
  ASSERT_NE(doc->find_by_id("x"), nullptr);
  EXPECT_EQ(doc->find_by_id("x")->text_content(), "hi");
}

TEST(UiNode, ClassesPseudoClassesAndValues) {
  auto node = Node::element("input");
  node->set_class("row", true);
  node->set_class("provided", true);
  node->set_class("row", true);
  EXPECT_EQ(node->attribute("class"), "row provided");
  node->set_class("row", false);
  EXPECT_EQ(node->attribute("class"), "provided");
  EXPECT_FALSE(node->has_class("row"));
  node->set(psx::ui::PseudoClass::selected, true);
  EXPECT_TRUE(node->is(psx::ui::PseudoClass::selected));
  EXPECT_FALSE(node->is(psx::ui::PseudoClass::disabled));
  node->set_attribute("maxlength", "4");
  node->set_value("ab\xC3\xA9xyz");  // é straddles the cap: it is dropped whole
  EXPECT_EQ(node->value(), "ab\xC3\xA9");
  node->set_value("abc\xC3\xA9");
  EXPECT_EQ(node->value(), "abc");
}

class UiDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    root_ = psx::ui::parse_document("<document><div id=\"outer\"><button id=\"b\">x</button></div></document>",
                                    "t", error);
    ASSERT_NE(root_, nullptr) << error;
    outer_ = root_->find_by_id("outer");
    button_ = root_->find_by_id("b");
  }
  void log(Node* node, const std::string& name, bool capture) {
    node->listen("click", [this, name](Event&) { order_.push_back(name); }, capture);
  }
  void click(Node* target) {
    Event event;
    event.type = "click";
    psx::ui::dispatch(*target, event);
  }

  std::unique_ptr<Node> root_;
  Node* outer_ = nullptr;
  Node* button_ = nullptr;
  std::vector<std::string> order_;
};

TEST_F(UiDispatch, CaptureThenTargetThenBubble) {
  log(root_.get(), "root-bubble", false);
  log(root_.get(), "root-capture", true);
  log(outer_, "outer-bubble", false);
  log(outer_, "outer-capture", true);
  log(button_, "target", false);
  log(button_, "target-capture", true);
  button_->listen("keydown", [this](Event&) { order_.push_back("wrong type"); });
  click(button_);
  EXPECT_EQ(order_, (std::vector<std::string>{"root-capture", "outer-capture", "target", "target-capture",
                                              "outer-bubble", "root-bubble"}));
}

TEST_F(UiDispatch, StopPropagationFinishesTheCurrentNodeOnly) {
  outer_->listen("click", [this](Event& e) {
    order_.push_back("outer-1");
    e.stop_propagation();
  });
  log(outer_, "outer-2", false);
  log(root_.get(), "root", false);
  click(button_);
  EXPECT_EQ(order_, (std::vector<std::string>{"outer-1", "outer-2"}));
}

TEST_F(UiDispatch, ListenersRemovedOrNodesDestroyedDuringDispatchAreNotCalled) {
  std::uint64_t later = 0;
  button_->listen("click", [&](Event&) {
    order_.push_back("first");
    button_->unlisten(later);
  });
  later = button_->listen("click", [this](Event&) { order_.push_back("removed"); });
  // The outer listener replaces its own children, the button among them, during capture.
  const std::uint64_t replacer = outer_->listen("click", [this](Event&) {
    order_.push_back("outer");
    std::string error;
    ASSERT_TRUE(outer_->set_inner_markup("<p>gone</p>", error));
  }, true);
  log(root_.get(), "root", false);
  click(button_);
  EXPECT_EQ(order_, (std::vector<std::string>{"outer", "root"}));

  order_.clear();
  outer_->unlisten(replacer);
  Node* fresh = outer_->children().front().get();
  std::uint64_t self = 0;
  self = fresh->listen("click", [&](Event&) {
    order_.push_back("once");
    fresh->unlisten(self);
  });
  click(fresh);
  click(fresh);
  EXPECT_EQ(order_, (std::vector<std::string>{"once", "root", "root"}));
}

TEST(UiTheme, TheMostSpecificRowWinsPropertyByProperty) {
  psx::ui::Theme theme;
  psx::ui::Style tag, cls, id, selected;
  tag.text = psx::ui::rgb(0x111111);
  tag.size = 10;
  cls.text = psx::ui::rgb(0x222222);
  cls.padding_x = 3;
  id.text = psx::ui::rgb(0x333333);
  selected.text = psx::ui::rgb(0x444444);
  theme.rows = {{"#b", id}, {".c", cls}, {"button", tag}, {".c:selected", selected}};
  theme.compact_width = 400;
  psx::ui::Style compact;
  compact.size = 8;
  theme.compact_rows = {{"button", compact}};
  auto node = Node::element("button");
  node->set_attribute("id", "b");
  node->set_attribute("class", "c");
  psx::ui::Style s = theme.resolve(*node, false);
  EXPECT_EQ(s.text, psx::ui::rgb(0x333333));
  EXPECT_EQ(s.size, 10);
  EXPECT_EQ(s.padding_x, 3);
  node->set_attribute("id", "other");
  node->set(psx::ui::PseudoClass::selected, true);
  EXPECT_EQ(theme.resolve(*node, false).text, psx::ui::rgb(0x444444));
  EXPECT_TRUE(theme.is_compact(400, 900));
  EXPECT_FALSE(theme.is_compact(401, 900));
  EXPECT_EQ(theme.resolve(*node, true).size, 8);
}

}  // namespace

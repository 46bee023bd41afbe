// Components over the tree: states in pseudo-classes, focus, text writes that leave unchanged
// elements alone, and listeners that outlive or are outlived by their elements.
#include "runtime/psx/ui/ui_component.h"

#include <gtest/gtest.h>

namespace {

using psx::ui::Component;
using psx::ui::Node;
using psx::ui::PseudoClass;

class UiComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    doc_ = psx::ui::parse_document(
        "<document><div id=\"row\"><span id=\"label\">old</span><button id=\"b\">go</button></div></document>", "t",
        error);
    ASSERT_NE(doc_, nullptr) << error;
  }
  void click(Node* node) {
    psx::ui::Event event;
    event.type = "click";
    psx::ui::dispatch(*node, event);
  }
  std::unique_ptr<Node> doc_;
};

TEST_F(UiComponent, StatesLiveInTheElement) {
  Component none(nullptr);
  none.set_selected(true);
  none.set_disabled(true);
  EXPECT_FALSE(none.selected());
  EXPECT_FALSE(none.disabled());
  EXPECT_FALSE(none.focus());

  Component row(doc_->find_by_id("row"));
  Component& button = row.adopt<Component>(doc_->find_by_id("b"));
  EXPECT_TRUE(row.focus()) << "a child takes the focus the row cannot";
  EXPECT_TRUE(doc_->find_by_id("b")->focused());
  EXPECT_TRUE(doc_->find_by_id("b")->wants_scroll());
  button.set_disabled(true);
  EXPECT_FALSE(doc_->find_by_id("b")->focused()) << "disabling blurs";
  EXPECT_TRUE(doc_->find_by_id("b")->is(PseudoClass::disabled));
  EXPECT_FALSE(row.focus());
  row.set_selected(true);
  EXPECT_TRUE(doc_->find_by_id("row")->is(PseudoClass::selected));
  row.set_disabled(true);
  button.set_disabled(false);
  EXPECT_FALSE(row.focus()) << "a disabled component refuses even when a child could take it";
  EXPECT_TRUE(row.contains(doc_->find_by_id("b")));
  EXPECT_TRUE(row.contains(doc_->find_by_id("row")));
  EXPECT_FALSE(button.contains(doc_->find_by_id("label")));
}

TEST_F(UiComponent, TextIsWrittenLiterallyAndOnlyWhenItChanges) {
  Node* label = doc_->find_by_id("label");
  const Node* before = label->children().front().get();
  psx::ui::set_text(label, "old");
  EXPECT_EQ(label->children().front().get(), before) << "unchanged text leaves the element alone";
  psx::ui::set_text(label, "a<b");
  EXPECT_EQ(label->text_content(), "a<b");
  EXPECT_EQ(label->inner_markup(), "a&lt;b");
  psx::ui::set_markup(label, "<blink>x</blink>");
  EXPECT_EQ(label->text_content(), "a<b") << "refused markup keeps the element as it was";
}

TEST_F(UiComponent, ListenersEndWithTheirComponentOrTheirElement) {
  Node* button = doc_->find_by_id("b");
  int clicks = 0;
  {
    Component row(doc_->find_by_id("row"));
    row.listen(button, "click", [&](psx::ui::Event&) { ++clicks; });
    row.listen(nullptr, "click", [&](psx::ui::Event&) { ++clicks; });
    click(button);
    EXPECT_EQ(clicks, 2);
  }
  click(button);
  EXPECT_EQ(clicks, 2) << "the component's listeners left with it";

  auto component = std::make_unique<Component>(button);
  component->listen(nullptr, "click", [&](psx::ui::Event&) { ++clicks; });
  std::string error;
  ASSERT_TRUE(doc_->find_by_id("row")->set_inner_markup("<p>replaced</p>", error));
  EXPECT_EQ(component->root(), nullptr);
  component.reset();  // the element went first: nothing of it is touched
}

}  // namespace

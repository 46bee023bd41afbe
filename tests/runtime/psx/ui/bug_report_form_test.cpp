#include <gtest/gtest.h>

#include <SDL3/SDL_keycode.h>

#include <chrono>
#include <fstream>

#include "bug_report/form.h"
#include "runtime/psx/ui/bug_report_document.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using bug_report::AttachmentRole;
using bug_report::FormOutcome;
using psx::ui::Node;

// A draft with two pictures and two other files, one of them without a label.
struct BugReportFormTest : ::testing::Test {
  BugReportFormTest() {
    std::string error;
    auto opened = bug_report::Draft::open(dir.path(), "kestrun", std::chrono::system_clock::now(), error);
    EXPECT_TRUE(opened) << error;
    draft = std::move(*opened);
    attach("screen.png", AttachmentRole::screenshot, "On <screen> & \"more\"");
    attach("psx.png", AttachmentRole::reference, "GPU device render of the same frame");
    attach("repro.pad", AttachmentRole::reproduction, "Pad recording from boot");
    attach("owners.jsonl", AttachmentRole::context, "");
  }

  void attach(const char* name, AttachmentRole role, const char* label) {
    std::ofstream(draft.directory() / name) << "x";
    std::string error;
    EXPECT_TRUE(draft.attach(name, role, label, error)) << error;
  }

  // A key press sent where the toolkit sends it: to the focused element, else the document.
  bool press(std::int32_t key, bool ctrl = false) {
    psx::ui::Event event;
    event.type = "keydown";
    event.key = key;
    event.mod = ctrl ? SDL_KMOD_LCTRL : SDL_KMOD_NONE;
    psx::ui::dispatch(*document.keyTarget(), event);
    return event.stopped;
  }

  void click(Node& node) {
    psx::ui::Event event;
    event.type = "click";
    psx::ui::dispatch(node, event);
  }

  Node& byId(const char* id) {
    Node* node = document.root()->find_by_id(id);
    EXPECT_NE(node, nullptr) << id;
    return *node;
  }

  kestrun::test::TempDir dir;
  bug_report::Draft draft;
  psx::ui::BugReportDocument document;
  const bug_report::FormOptions options{"Fira Sans", "Report a <bug>"};
};

TEST_F(BugReportFormTest, TheDocumentShowsTheDraftEscapedAndFocusesTheSummary) {
  bug_report::Form form(document, draft, options);
  ASSERT_TRUE(form.loaded()) << form.loadError();
  EXPECT_EQ(form.outcome(), FormOutcome::pending);
  EXPECT_TRUE(byId("summary").focused());
  EXPECT_EQ(document.root()->find_by_tag("h1").at(0)->text_content(), "Report a <bug>");

  std::vector<Node*> pictures = byId("pictures").find_by_tag("img");
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0]->attribute("src"), "screen.png");
  EXPECT_EQ(document.picturePath("screen.png"), draft.directory() / "screen.png");
  for (const char* outside : {"../screen.png", "sub/screen.png", "..", "", "a\\b.png"})
    EXPECT_FALSE(document.picturePath(outside)) << outside << " names no picture beside the document";
  EXPECT_EQ(byId("pictures").find_by_tag("span").at(0)->text_content(), "On <screen> & \"more\"");
  EXPECT_EQ(byId("attached").text_content(), "Also attached: Pad recording from boot, owners.jsonl");
  EXPECT_EQ(byId("hint").text_content(), "Esc cancel \u00b7 Ctrl+Enter save");
  EXPECT_EQ(byId("error").text_content(), "");

  // At most 200 bytes of summary are taken.
  form.fill({std::string(201, 's'), "line one\nline two"});
  EXPECT_EQ(form.text().summary, std::string(200, 's'));
  EXPECT_EQ(form.text().description, "line one\nline two");
}

TEST(BugReportForm, ADraftWithoutAttachmentsHasNoPicturesAndNoAttachedLine) {
  kestrun::test::TempDir dir;
  std::string error;
  auto draft = bug_report::Draft::open(dir.path(), "kestrun", std::chrono::system_clock::now(), error);
  ASSERT_TRUE(draft) << error;
  psx::ui::BugReportDocument document;
  bug_report::Form form(document, *draft, {"Fira Sans", "Report a bug"});
  ASSERT_TRUE(form.loaded()) << form.loadError();
  EXPECT_TRUE(document.root()->find_by_id("pictures")->children().empty());
  EXPECT_EQ(document.root()->find_by_id("attached"), nullptr);
}

TEST_F(BugReportFormTest, KeysActInTheFormsOrder) {
  bug_report::Form form(document, draft, options);
  ASSERT_TRUE(form.loaded());
  // Return in the summary moves on and goes no further; in the description it is a line break.
  EXPECT_TRUE(press(SDLK_RETURN));
  EXPECT_TRUE(byId("description").focused());
  EXPECT_FALSE(byId("summary").focused());
  EXPECT_FALSE(press(SDLK_RETURN));
  EXPECT_FALSE(press(SDLK_KP_ENTER, true));
  EXPECT_FALSE(press(SDLK_A, true));
  EXPECT_EQ(form.outcome(), FormOutcome::pending);

  EXPECT_TRUE(press(SDLK_RETURN, true));
  EXPECT_EQ(form.outcome(), FormOutcome::save);
  // Decided: every event is ignored until the host reopens the form.
  EXPECT_FALSE(press(SDLK_ESCAPE));
  EXPECT_EQ(form.outcome(), FormOutcome::save);

  form.rejectSave("write a one-line summary first & <try> again");
  EXPECT_EQ(form.outcome(), FormOutcome::pending);
  EXPECT_EQ(byId("error").text_content(), "write a one-line summary first & <try> again");
  EXPECT_TRUE(press(SDLK_ESCAPE, true));
  EXPECT_EQ(form.outcome(), FormOutcome::cancel);
}

TEST_F(BugReportFormTest, ClicksOnTheButtonsDecide) {
  bug_report::Form form(document, draft, options);
  ASSERT_TRUE(form.loaded());
  click(byId("hint"));
  click(byId("pictures"));
  EXPECT_EQ(form.outcome(), FormOutcome::pending);

  // The button's own text node was hit: its ancestors decide.
  click(*byId("save").children().at(0));
  EXPECT_EQ(form.outcome(), FormOutcome::save);
  click(byId("cancel"));  // a second decision before the host answered changes nothing
  EXPECT_EQ(form.outcome(), FormOutcome::save);

  form.rejectSave("cannot write /x");
  click(byId("cancel"));
  EXPECT_EQ(form.outcome(), FormOutcome::cancel);
  form.requestSave();
  EXPECT_EQ(form.outcome(), FormOutcome::cancel);
}

TEST_F(BugReportFormTest, RequestsFromOutsideAndClosing) {
  {
    bug_report::Form form(document, draft, options);
    form.requestCancel();
    EXPECT_EQ(form.outcome(), FormOutcome::cancel);
  }
  EXPECT_EQ(document.root(), nullptr);

  bug_report::Form form(document, draft, options);
  form.requestSave();
  EXPECT_EQ(form.outcome(), FormOutcome::save);
  form.requestCancel();
  EXPECT_EQ(form.outcome(), FormOutcome::save);
}

// A document the toolkit refuses: the form is cancelled at once and hands out no text.
class RefusingDocument final : public bug_report::FormDocument {
 public:
  bool load(const std::string&, const fs::path&, const bug_report::FormOptions&, bug_report::FormEvents&,
            std::string& error) override {
    error = "bug-report.rml:1: refused";
    return false;
  }
  std::optional<std::string> value(std::string_view) const override { return "typed"; }
  void setValue(std::string_view, std::string_view) override {}
  void setContent(std::string_view, const std::string&) override { ++contentCalls; }
  void focus(std::string_view) override {}
  std::string focusedId() const override { return {}; }
  void close() override { ++closeCalls; }
  int contentCalls = 0;
  int closeCalls = 0;
};

TEST_F(BugReportFormTest, ADocumentThatDoesNotLoadCancels) {
  RefusingDocument refusing;
  {
    bug_report::Form form(refusing, draft, options);
    EXPECT_FALSE(form.loaded());
    EXPECT_EQ(form.loadError(), "bug-report.rml:1: refused");
    EXPECT_EQ(form.outcome(), FormOutcome::cancel);
    EXPECT_EQ(form.text().summary, "");
    form.rejectSave("reason");
    form.requestSave();
    EXPECT_EQ(form.outcome(), FormOutcome::cancel);
  }
  EXPECT_EQ(refusing.contentCalls, 0);
  EXPECT_EQ(refusing.closeCalls, 0);
}

TEST(BugReportForm, MarkupEscapesEveryTextItTakes) {
  EXPECT_EQ(bug_report::escapeMarkup("a\"b&c'd<e>f \xc3\xa9"), "a&quot;b&amp;c&#39;d&lt;e&gt;f \xc3\xa9");
  // Every escaped text parses back to itself in the toolkit.
  bug_report::Report report;
  report.attachments = {{"it's.png", AttachmentRole::screenshot, "'quoted' & <tagged>"}};
  std::string error;
  auto root = psx::ui::parse_document(bug_report::formMarkup(report, {"x", "O'Brien's \"form\""}), "t", error);
  ASSERT_NE(root, nullptr) << error;
  EXPECT_EQ(root->find_by_tag("h1").at(0)->text_content(), "O'Brien's \"form\"");
  EXPECT_EQ(root->find_by_tag("img").at(0)->attribute("src"), "it's.png");
  EXPECT_EQ(root->find_by_tag("span").at(0)->text_content(), "'quoted' & <tagged>");
}

}  // namespace

// The overlay's menu without a window: a document built from a fixture on a Game of a test title,
// rows and their bindings, navigation, the enhancement toggles, the title's setting grid and its
// debug rows, and the overlay's event routing on a toolkit without a GPU.
#include "runtime/psx/game/menu/menu_document.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <fstream>

#include "brisel/cvar.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/input/pad_bindings.h"
#include "runtime/psx/game/menu/menu_readouts.h"
#include "runtime/psx/game/menu/menu_tab_bar.h"
#include "runtime/psx/game/menu/mod_row_model.h"
#include "runtime/psx/render/aspect.h"
#include "runtime/psx/ui/ui_library.h"
#include "support/log_capture.h"
#include "support/sdl_video.h"
#include "support/test_support.h"

namespace {

using brisel::cvar::Layer;
using psx::ui::MenuDocument;
using psx::ui::MenuRow;
using psx::ui::Node;

brisel::cvar::Var<long> cv_menu_level("menu_test_level", 0);
const psx::config::Registration kRegistration{&cv_menu_level};
const psx::game::TitleIntSetting kSettings[] = {
    {"level", "Level", "%", &cv_menu_level, 0, 25, 10, nullptr, 0},
};

class TestMenu final : public psx::game::TitleDebugMenu {
 public:
  TestMenu() {
    using psx::game::DebugParam;
    verb({"hello", "Say hello", {}, [](psx::game::DebugCall& call) { call.reply = "hello there"; }, {}, true});
    verb({"pick", "Pick", {DebugParam::integer("n", 1, 3), DebugParam::hex("at", 0, 0x1000).orAbsent()},
          [](psx::game::DebugCall& call) { call.reply = "picked"; }, {}, true});
    verb({"hidden", "Not listed", {}, [](psx::game::DebugCall& call) { call.reply = "x"; }, {}, false});
    readout("Answer", [](Core&) { return std::string("42"); });
  }
};

class TestTitle final : public psx::game::GameRuntime {
 public:
  psx::game::TitleDebugMenu& debugMenu() override { return menu; }
  std::span<const psx::game::TitleIntSetting> titleIntSettings() const override { return kSettings; }
  const psx::present::GuestWidescreenProjection* guestWidescreenProjection() const override { return &projection; }
  TestMenu menu;
  psx::present::GuestWidescreenProjection projection;
};

const char* kFixture = R"(<document>
<tab-bar><tab>Settings</tab><tab>Debug</tab><tab>About</tab></tab-bar>
<pane>
  <select-button toggle="aspect"><key>Aspect</key><value></value></select-button>
  <select-button toggle="fps60"><key>60 fps</key><value></value></select-button>
  <select-button toggle="ires"><key>Resolution</key><value></value></select-button>
  <select-button toggle="bogus"><key>Bogus</key><value>?</value></select-button>
  <div id="title_settings"></div>
  <select-button action="return_to_selector"><key>Selector</key><value></value></select-button>
  <select-button action="close"><key>Close</key><value></value></select-button>
</pane>
<pane><p id="debug_status"></p><p id="video_readout"></p><div id="title_debug"></div></pane>
<pane><div id="about"></div></pane>
</document>)";

class MenuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrun::test::startSdlVideo(); }
  MenuTest() {
    EXPECT_TRUE(psx::config::set_runtime("KESTRUN_SETTINGS", (dir.path() / "settings.cfg").string()));
    game = std::make_unique<Game>(title);
    std::string error;
    doc = psx::ui::parse_document(kFixture, "fixture.xml", error);
    EXPECT_NE(doc, nullptr) << error;
    menu = std::make_unique<MenuDocument>(doc.get(), game.get());
  }
  ~MenuTest() override {
    menu.reset();
    psx::config::clear_runtime("KESTRUN_SETTINGS");
    for (const char* name : {"aspect", "ires", "menu_test_level"}) {
      brisel::cvar::find(name)->clear(Layer::Settings);
      brisel::cvar::find(name)->clear(Layer::Environment);
    }
  }
  MenuRow* row(std::size_t pane, std::size_t index) { return menu->panes()[pane]->rows()[index]; }
  std::string label(const MenuRow* r) const { return psx::ui::first_descendant(r->root(), "key")->text_content(); }
  std::string value(const MenuRow* r) const {
    return psx::ui::first_descendant(r->root(), "value")->text_content();
  }
  std::string focusedLabel() const {
    const MenuRow* r = menu->focused_row();
    return r == nullptr ? "(none)" : label(r);
  }

  kestrun::test::TempDir dir;
  TestTitle title;
  std::unique_ptr<Game> game;
  std::unique_ptr<Node> doc;
  std::unique_ptr<MenuDocument> menu;
};

TEST_F(MenuTest, BuildsRowsHidesUnofferedTogglesAndNavigates) {
  // fps60 is not offered (the title does not interpolate): hidden and no row; the bogus toggle is
  // an inert row; the return row is unavailable without a selector.
  EXPECT_EQ(menu->tab_count(), 3);
  EXPECT_EQ(menu->unrecognised(), 1);
  const auto& rows = menu->panes()[0]->rows();
  std::vector<std::string> labels;
  for (const MenuRow* r : rows) labels.push_back(label(r));
  EXPECT_EQ(labels, (std::vector<std::string>{"Aspect", "Resolution", "Bogus", "Level", "Close"}));
  EXPECT_FALSE(doc->find_by_tag("select-button")[1]->visible());

  EXPECT_FALSE(menu->handle_key(SDLK_DOWN)) << "a hidden menu consumes nothing";
  menu->show();
  menu->update();
  EXPECT_EQ(focusedLabel(), "Aspect");
  EXPECT_EQ(value(row(0, 0)), "Vanilla");
  EXPECT_TRUE(row(0, 0)->selected()) << "the focused row shows as selected";
  EXPECT_TRUE(menu->handle_key(SDLK_DOWN));
  EXPECT_EQ(focusedLabel(), "Resolution") << "the hidden row is skipped";
  EXPECT_TRUE(menu->handle_key(SDLK_RETURN));
  EXPECT_EQ(value(row(0, 1)), "2x");
  EXPECT_EQ(game->mods.ires, 2);
  EXPECT_TRUE(menu->handle_key(SDLK_UP));
  EXPECT_TRUE(menu->handle_key(SDLK_UP));
  EXPECT_EQ(focusedLabel(), "Close") << "focus wraps";

  // Rows that do not step with arrows switch tabs; the tab bar wraps both ways.
  EXPECT_TRUE(menu->handle_button(psx::input::button::kLeft));
  EXPECT_EQ(menu->tab_bar()->current(), 2);
  EXPECT_TRUE(menu->handle_key(SDLK_RIGHT));
  EXPECT_EQ(menu->tab_bar()->current(), 0);
  EXPECT_EQ(focusedLabel(), "Aspect");
  menu->tab_bar()->select(-1);
  EXPECT_EQ(menu->tab_bar()->current(), 2);
  menu->tab_bar()->select(4);
  EXPECT_EQ(menu->tab_bar()->current(), 1);

  EXPECT_FALSE(menu->handle_button(psx::input::button::kTriangle));
  EXPECT_FALSE(menu->handle_button(0));
  EXPECT_TRUE(menu->handle_button(psx::input::button::kCircle));
  EXPECT_FALSE(menu->visible());
  EXPECT_FALSE(menu->handle_button(psx::input::button::kCross));
}

TEST_F(MenuTest, DescribesRows) {
  menu->show();
  menu->update();
  EXPECT_EQ(row(0, 0)->describe(), "toggle=\"aspect\" \"Aspect\" = \"Vanilla\"");
  EXPECT_EQ(row(0, 2)->describe(), "toggle=\"bogus\" \"Bogus\" = \"?\"   <-- NO BINDING (inert)");
  EXPECT_EQ(row(0, 3)->describe(), "adjust=\"title:level\" \"Level\" = \"0%\"");
  kestrun::test::LogCapture log;
  menu->dump();
  EXPECT_TRUE(log.has("ui", "MENU: 3 tabs, 3 panes, 9 rows, 3 readouts, 1 unrecognised row(s)"));
  EXPECT_TRUE(log.has("ui", "  pane 0 [SELECTED] [shown]: 5 row(s)"));
}

TEST_F(MenuTest, TitleSettingStepsOnItsGridAndClamps) {
  MenuRow* level = row(0, 3);
  const auto stepped = [&](long stored, std::vector<int> deltas) {
    cv_menu_level.set(stored, Layer::Settings);
    for (int d : deltas) level->step(d);
    return cv_menu_level.get();
  };
  EXPECT_EQ(stepped(14, {+1}), 20);
  EXPECT_EQ(stepped(15, {+1}), 20);
  EXPECT_EQ(stepped(0, {+1, +1, +1, +1}), 20);
  EXPECT_EQ(stepped(20, {-1, -1, -1}), 0);
  EXPECT_EQ(value(level), "0%");
  EXPECT_TRUE(level->binding()->steps_with_arrows());

  // A higher layer keeps showing while the step writes the settings layer and saves it.
  ASSERT_TRUE(cv_menu_level.apply("20", Layer::Environment));
  cv_menu_level.set(0, Layer::Settings);
  level->step(+1);
  EXPECT_EQ(cv_menu_level.layer_string(Layer::Settings), "20");
  EXPECT_EQ(value(level), "20%");
  std::ifstream saved(dir.path() / "settings.cfg");
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("menu_test_level = 20"), std::string::npos) << text;
}

TEST_F(MenuTest, TogglesCycleAndSaveOnlyWhatIsOffered) {
  Mods& mods = game->mods;
  std::string shown;
  std::vector<std::string> aspects;
  for (int i = 0; i < 4; ++i) {
    psx::ui::ModRowModel::toggle(mods, "aspect");
    ASSERT_TRUE(psx::ui::ModRowModel::value_text(mods, "aspect", shown));
    aspects.push_back(shown);
  }
  EXPECT_EQ(aspects, (std::vector<std::string>{"16:9", "21:9", "Auto", "Vanilla"}));
  std::vector<std::string> scales;
  for (int i = 0; i < 9; ++i) {
    psx::ui::ModRowModel::toggle(mods, "ires");
    psx::ui::ModRowModel::value_text(mods, "ires", shown);
    scales.push_back(shown);
  }
  EXPECT_EQ(scales, (std::vector<std::string>{"2x", "3x", "4x", "5x", "6x", "7x", "8x", "Auto", "1x (native)"}));

  // A title without a widescreen projection cannot widen: the aspect row is not offered.
  mods.aspectAvailable = false;
  psx::ui::ModRowModel::toggle(mods, "aspect");
  EXPECT_EQ(mods.aspect, 0);
  EXPECT_FALSE(psx::ui::ModRowModel::available(mods, "aspect"));
  mods.widescreen = true;
  mods.widescreenAvailable = false;
  psx::ui::ModRowModel::value_text(mods, "widescreen", shown);
  EXPECT_EQ(shown, "Extend");
  psx::ui::ModRowModel::toggle(mods, "fps60");
  EXPECT_FALSE(mods.fps60);
  EXPECT_FALSE(psx::ui::ModRowModel::available(mods, "fps60"));
  EXPECT_FALSE(psx::ui::ModRowModel::value_text(mods, "nothing", shown));
  EXPECT_EQ(psx::ui::ModRowModel::toggle_count(), 6);

  // Without a Game the toggles are unavailable, so a document without one hides them.
  std::string error;
  auto bare = psx::ui::parse_document(kFixture, "fixture.xml", error);
  MenuDocument alone(bare.get(), nullptr);
  EXPECT_EQ(alone.panes()[0]->rows().size(), 2u);  // the inert row and "close"
}

// A button prompt's glyph replaces what its element holds: a prompt that holds another prompt is
// left alone, and the inner one still shows its glyph (the outer one's text used to free it).
TEST_F(MenuTest, APromptInsideAPromptLeavesTheOuterOneAlone) {
  const char* markup = R"(<document><tab-bar><tab>A</tab></tab-bar>
<pane><glyph button="cross"><glyph button="circle"></glyph></glyph></pane></document>)";
  std::string error;
  auto nested = psx::ui::parse_document(markup, "nested-prompts.xml", error);
  ASSERT_NE(nested, nullptr) << error;
  kestrun::test::LogCapture log;
  MenuDocument menu(nested.get(), game.get());
  menu.show();
  menu.update();
  const std::vector<psx::ui::Node*> glyphs = nested->find_by_tag("glyph");
  ASSERT_EQ(glyphs.size(), 2u);
  EXPECT_FALSE(glyphs[1]->text_content().empty()) << "the inner prompt shows its glyph";
  EXPECT_TRUE(log.contains("holds elements; its text would replace them")) << log.all();
}

// A readout's text replaces what its element holds: an element that holds rows or other elements
// (a document that gives a pane a readout's id) is left alone, and its rows live on.
TEST_F(MenuTest, ReadoutsOverElementsLeaveThemAlone) {
  const char* markup = R"(<document><tab-bar><tab>A</tab></tab-bar>
<pane id="video_readout"><select-button action="close"><key>Close</key><value></value></select-button>
<p id="debug_status"><span>kept</span></p></pane></document>)";
  std::string error;
  auto shared = psx::ui::parse_document(markup, "shared-ids.xml", error);
  ASSERT_NE(shared, nullptr) << error;
  kestrun::test::LogCapture log;
  MenuDocument odd(shared.get(), game.get());
  odd.show();
  odd.update();
  odd.update();
  ASSERT_EQ(odd.panes().size(), 1u);
  ASSERT_EQ(odd.panes()[0]->rows().size(), 1u);
  EXPECT_EQ(psx::ui::first_descendant(odd.panes()[0]->rows()[0]->root(), "key")->text_content(), "Close");
  EXPECT_EQ(psx::ui::first_descendant(shared.get(), "span")->text_content(), "kept");
  EXPECT_TRUE(log.contains("holds elements; its text would replace them")) << log.all();
}

TEST_F(MenuTest, DebugPaneRowsComposeLinesAndShowReplies) {
  psx::ui::TitleDebugRows& rows = menu->title_debug_rows();
  // Verb 1 "pick": n in 1..3 starts at 1 and wraps; the optional hex goes absent and back.
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    rows.step(1, 0, +1);
    seen.push_back(rows.valueText(1, 0));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "3", "1", "2"}));
  rows.step(1, 1, +255);
  EXPECT_EQ(rows.valueText(1, 1), "0xFF");
  EXPECT_EQ(rows.line(1), "pick 2 0xFF");
  rows.step(1, 1, -256);
  EXPECT_EQ(rows.valueText(1, 1), "-");
  EXPECT_EQ(rows.line(1), "pick 2");

  struct Bind {
    const char* target;
    bool bound;
  };
  for (const Bind& b : {Bind{"debug:0", true}, Bind{"debug:001:0", true}, Bind{"debug:1:", false},
                        Bind{"debug:-1", false}, Bind{"debug: 1", false}, Bind{"debug:1:1:2", false},
                        Bind{"debug:9", false}, Bind{"debug:warpx", false}, Bind{"debug:warp", true},
                        Bind{"debug:warp:0", false}})
    EXPECT_EQ(rows.bind(b.target) != nullptr, b.bound) << b.target;

  const std::string markup = rows.debugMarkup();
  EXPECT_NE(markup.find("<div class=\"section-heading\">Debug</div><div class=\"readout\" id=\"debug_readout_0\">"),
            std::string::npos)
      << markup;
  EXPECT_EQ(markup.find("Not listed"), std::string::npos);

  // Running a row sends the line to the title's menu; the reply reaches the status line.
  menu->show();
  menu->tab_bar()->select(1);
  menu->update();
  EXPECT_NE(doc->find_by_id("video_readout")->text_content().find("internal 1x"), std::string::npos);
  EXPECT_EQ(doc->find_by_id("debug_readout_0")->text_content(), "Answer: 42");
  EXPECT_EQ(focusedLabel(), "Say hello");
  menu->handle_key(SDLK_RETURN);
  EXPECT_EQ(doc->find_by_id("debug_status")->text_content(), "hello there");
  rows.send("nonsense 1");
  EXPECT_EQ(doc->find_by_id("debug_status")->text_content(), "not a debug verb: nonsense 1");
}

// The overlay on a toolkit without a GPU: a malformed document gives one error with its line and
// no menu; Escape then does nothing and the player's input is never held.
TEST(OverlayTest, BrokenDocumentLeavesTheGameAlone) {
  kestrun::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "assets/ui");
  std::ofstream(dir.path() / "assets/ui/menu.xml") << "<document>\n<pane>\n<oops></pane>\n</document>\n";
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_ASSET_DIR", dir.path().string()));
  {
    psx::ui::UiLibrary library(nullptr, nullptr, SDL_GPU_TEXTUREFORMAT_INVALID);
    UiOverlay overlay;
    kestrun::test::LogCapture log;
    overlay.init(library, {640, 480});
    EXPECT_TRUE(overlay.initialised());
    EXPECT_FALSE(overlay.hasMenu());
    EXPECT_TRUE(log.contains("menu.xml:3:")) << "the error names the file and its line";
    SDL_Event escape{};
    escape.type = SDL_EVENT_KEY_DOWN;
    escape.key.scancode = SDL_SCANCODE_ESCAPE;
    escape.key.key = SDLK_ESCAPE;
    overlay.event(escape);
    EXPECT_FALSE(overlay.visible());
    EXPECT_FALSE(overlay.holdsInput());
  }
  psx::config::clear_runtime("KESTRUN_ASSET_DIR");
}

TEST(OverlayTest, PadBitsOfKeysAndButtons) {
  EXPECT_EQ(psx::ui::padBitOfScancode(SDL_SCANCODE_K), psx::input::button::kCross);
  EXPECT_EQ(psx::ui::padBitOfScancode(SDL_SCANCODE_TAB), psx::input::button::kSelect);
  EXPECT_EQ(psx::ui::padBitOfScancode(SDL_SCANCODE_UNKNOWN), 0);
  EXPECT_EQ(psx::ui::padBitOfGamepadButton(SDL_GAMEPAD_BUTTON_EAST), psx::input::button::kCircle);
  EXPECT_EQ(psx::ui::padBitOfGamepadButton(SDL_GAMEPAD_BUTTON_GUIDE), 0);
  EXPECT_EQ(psx::ui::padBitOfGamepadButton(SDL_GAMEPAD_BUTTON_MISC1), 0);
}

}  // namespace

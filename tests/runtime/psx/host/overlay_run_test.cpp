// The overlay over the synthetic title on the real render device (Xvfb and lavapipe): Escape opens
// the menu, Down, Down and Return step the internal resolution; the present shot differs from the
// picture without the menu only inside the menu's panel and OCR reads the tab and the row; the
// settings file holds the choice and a second run starts with it; the debug pane runs a title verb
// and shows its reply; a hosted form with a text field withholds the pad and the hotkeys.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include "brisel/cvar.h"
#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/game/menu/menu_document.h"
#include "ui_tree/ui_node.h"
#include "ui_tree/ui_theme.h"
#include "support/test_support.h"
#include "synth_title.h"

namespace {

using psx::input::InjectedPress;

using Picture = kestrun::test::PpmPicture;
using kestrun::test::readPpm;

// What tesseract reads in the picture, lower-cased. The picture is first made dark text on white:
// the menu's light text is what is read, whatever background it stands on.
std::string ocr(const std::filesystem::path& picture) {
  const Picture p = readPpm(picture);
  const std::filesystem::path ink = picture.string() + ".ocr.pgm";
  {
    std::ofstream out(ink, std::ios::binary);
    out << "P5\n" << p.width << " " << p.height << "\n255\n";
    for (std::size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
      const int light = (p.rgb[i] * 3 + p.rgb[i + 1] * 6 + p.rgb[i + 2]) / 10;
      out.put(static_cast<char>(light > 150 ? 0 : 255));
    }
  }
  const std::string command = "OMP_THREAD_LIMIT=1 timeout 60 tesseract '" + ink.string() + "' stdout 2>/dev/null";
  std::string text;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
  }
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The settings file read as INI: "name = value" lines, comments and sections skipped.
std::map<std::string, std::string> readIni(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
      return s;
    };
    out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

class OverlayRun : public ::testing::Test {
 protected:
  OverlayRun() {
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    EXPECT_TRUE(psx::config::set_runtime("KESTRUN_SHOW_WINDOW", "1"));
    EXPECT_TRUE(psx::config::set_runtime("KESTRUN_ASSET_DIR", KESTRUN_BUILD_DIR));
    EXPECT_TRUE(psx::config::set_runtime("KESTRUN_RENDER_PATH", "device"));
    std::filesystem::create_directories(shots);
    synth.emplace(title);
  }
  ~OverlayRun() override {
    synth->session.reset();
    for (const char* knob : {"KESTRUN_SHOW_WINDOW", "KESTRUN_ASSET_DIR", "KESTRUN_RENDER_PATH"})
      psx::config::clear_runtime(knob);
    brisel::cvar::find("ires")->clear(brisel::cvar::Layer::Settings);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  Game& start() {
    EXPECT_TRUE(synth->open().boot());
    for (int i = 0; i < 3; ++i) synth->session->step();
    return synth->game();
  }
  void tap(Game& game, const char* key) {
    game.input.injection.key(SDL_GetWindowID(game.device.sdlWindow()), key, InjectedPress::tap, 1);
    synth->session->step();
  }
  // The window's picture as it stands once the display has caught up: a picture dropped since the
  // overlay changed is built again first, overlay included, as the bug report's screen shot does.
  static bool presentShot(Game& game, const std::filesystem::path& path) {
    game.displayPresenter.catchUp();
    return game.renderState->presentShot(path.c_str());
  }
  std::filesystem::path settingsFile() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(config.path()))
      if (entry.is_regular_file()) return entry.path();
    return {};
  }

  kestrun::test::TempDir config;
  const std::filesystem::path shots = std::filesystem::path(KESTRUN_SHOTS_DIR);
  kestrun::synth::SynthTitle title{SYNTH_EXE};
  std::optional<kestrun::synth::SynthSession> synth;
};

TEST_F(OverlayRun, EscapeOpensTheMenuWhoseChoiceHoldsInTheNextRun) {
  Game& game = start();
  ASSERT_TRUE(game.overlay.hasMenu());
  EXPECT_FALSE(game.overlay.visible());
  for (const char* key : {"Escape", "Down", "Return"}) tap(game, key);
  ASSERT_TRUE(game.overlay.visible());
  EXPECT_EQ(game.mods.ires, 2);
  synth->session->step();

  const std::filesystem::path withMenu = shots / "menu_open.ppm";
  const std::filesystem::path without = shots / "menu_closed.ppm";
  ASSERT_TRUE(presentShot(game, withMenu));
  const psx::ui::Node* panel = game.overlay.document()->find_by_id("panel");
  ASSERT_NE(panel, nullptr);
  game.overlay.setVisible(false);
  ASSERT_TRUE(presentShot(game, without));
  game.overlay.setVisible(true);

  const Picture a = readPpm(withMenu);
  const Picture b = readPpm(without);
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  int inside = 0;
  int outside = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3;
      if (std::equal(a.rgb.begin() + i, a.rgb.begin() + i + 3, b.rgb.begin() + i)) continue;
      const bool in = x >= panel->last_x - 1 && x <= panel->last_x + panel->last_width + 1 && y >= panel->last_y - 1 &&
                      y <= panel->last_y + panel->last_height + 1;
      (in ? inside : outside) += 1;
    }
  }
  EXPECT_GT(inside, 1000) << "the menu draws its panel";
  EXPECT_EQ(outside, 0) << "nothing outside the panel changes";
  EXPECT_LE(panel->last_y + panel->last_height, a.height - 20) << "the panel ends above the window's bottom edge";
  const std::string text = ocr(withMenu);
  EXPECT_NE(text.find("settings"), std::string::npos) << text;
  EXPECT_NE(text.find("internal resolution"), std::string::npos) << text;

  // The debug pane: Right leaves the toggle row for the next tab, whose first row runs a verb.
  tap(game, "Right");
  tap(game, "Return");
  const psx::ui::Node* status = game.overlay.document()->find_by_id("debug_status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text_content(), "hello from the synthetic title");
  synth->session->step();
  const std::filesystem::path debugShot = shots / "menu_debug.ppm";
  ASSERT_TRUE(presentShot(game, debugShot));
  EXPECT_NE(ocr(debugShot).find("hello"), std::string::npos);

  // The choice is in the settings file, and the next run starts with it.
  const std::map<std::string, std::string> saved = readIni(settingsFile());
  ASSERT_TRUE(saved.contains("ires")) << settingsFile();
  EXPECT_EQ(saved.at("ires"), "2");
  synth->session.reset();
  brisel::cvar::find("ires")->clear(brisel::cvar::Layer::Settings);
  Game& again = start();
  EXPECT_EQ(again.mods.ires, 2);
}

// In the smallest window the menu's panel lies whole inside it: its edges (the border all round)
// are drawn, nothing outside it changes, and its tabs and rows can be read; the prompt row's
// glyphs and labels stand at even gaps.
TEST_F(OverlayRun, TheMenuFitsTheSmallestWindow) {
  EXPECT_TRUE(psx::config::set_runtime("KESTRUN_PRESENT_SINK", "320x240"));
  Game& game = start();
  ASSERT_TRUE(game.overlay.hasMenu());
  tap(game, "Escape");
  ASSERT_TRUE(game.overlay.visible());
  const psx::ui::Node* panel = game.overlay.document()->find_by_id("panel");
  ASSERT_NE(panel, nullptr);
  // A busy GPU drops pictures, and the menu is laid out with the pictures that are built.
  for (int i = 0; i < 120 && panel->last_width <= 0; ++i) synth->session->step();
  synth->session->step();
  const std::filesystem::path withMenu = shots / "menu_small.ppm";
  const std::filesystem::path without = shots / "menu_small_closed.ppm";
  ASSERT_TRUE(presentShot(game, withMenu));
  game.overlay.setVisible(false);
  ASSERT_TRUE(presentShot(game, without));
  psx::config::clear_runtime("KESTRUN_PRESENT_SINK");

  const Picture a = readPpm(withMenu);
  const Picture b = readPpm(without);
  ASSERT_EQ(a.width, 320);
  ASSERT_EQ(a.height, 240);
  const int left = static_cast<int>(panel->last_x);
  const int top = static_cast<int>(panel->last_y);
  const int right = static_cast<int>(panel->last_x + panel->last_width) - 1;
  const int bottom = static_cast<int>(panel->last_y + panel->last_height) - 1;
  EXPECT_GT(left, 0);
  EXPECT_GT(top, 0);
  EXPECT_LT(right, a.width - 1);
  EXPECT_LT(bottom, a.height - 1);
  const auto changed = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3;
    return !std::equal(a.rgb.begin() + i, a.rgb.begin() + i + 3, b.rgb.begin() + i);
  };
  int outside = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if (changed(x, y) && (x < left - 1 || x > right + 1 || y < top - 1 || y > bottom + 1)) ++outside;
  EXPECT_EQ(outside, 0) << "nothing outside the panel changes";
  // The border: changed pixels on every edge of the panel.
  int edges[4] = {};
  for (int x = left + 8; x < right - 8; ++x) {
    edges[0] += changed(x, top) || changed(x, top + 1);
    edges[1] += changed(x, bottom) || changed(x, bottom - 1);
  }
  for (int y = top + 8; y < bottom - 8; ++y) {
    edges[2] += changed(left, y) || changed(left + 1, y);
    edges[3] += changed(right, y) || changed(right - 1, y);
  }
  for (int edge : edges) EXPECT_GT(edge, 20) << "top, bottom, left, right";
  const std::string text = ocr(withMenu);
  EXPECT_NE(text.find("settings"), std::string::npos) << text;
  EXPECT_NE(text.find("resume"), std::string::npos) << text;

  const psx::ui::Node* prompts = game.overlay.document()->find_by_id("prompts");
  ASSERT_NE(prompts, nullptr);
  std::vector<const psx::ui::Node*> items;
  for (const auto& child : prompts->children())
    if (!child->is_text()) items.push_back(child.get());
  ASSERT_EQ(items.size(), 7u);  // K Choose L Back < > Tabs
  std::vector<float> afterGlyph, afterLabel;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const float gap = items[i + 1]->last_x - (items[i]->last_x + items[i]->last_width);
    (items[i]->tag() == "glyph" ? afterGlyph : afterLabel).push_back(gap);
  }
  for (float gap : afterGlyph) EXPECT_NEAR(gap, afterGlyph.front(), 0.5);
  for (float gap : afterLabel) EXPECT_NEAR(gap, afterLabel.front(), 0.5);
  EXPECT_LT(afterGlyph.front(), afterLabel.front());
}

// With the debug channel ui on, F1 shows the UI inspector over the game with the menu closed, and
// F1 again hides it; the menu stays closed and the game keeps its keys.
TEST_F(OverlayRun, F1ShowsTheInspectorWithTheMenuClosed) {
  brisel::enable_channels("ui");
  Game& game = start();
  ASSERT_TRUE(game.overlay.hasMenu());
  const std::filesystem::path without = shots / "inspector_off.ppm";
  const std::filesystem::path with = shots / "inspector_on.ppm";
  synth->session->step();
  ASSERT_TRUE(presentShot(game, without));
  tap(game, "F1");
  synth->session->step();
  EXPECT_FALSE(game.overlay.visible());
  ASSERT_TRUE(presentShot(game, with));
  tap(game, "F1");
  brisel::enable_channels("");
  const Picture a = readPpm(with);
  const Picture b = readPpm(without);
  ASSERT_EQ(a.rgb.size(), b.rgb.size());
  int changed = 0;
  for (std::size_t i = 0; i < a.rgb.size(); i += 3)
    changed += !std::equal(a.rgb.begin() + i, a.rgb.begin() + i + 3, b.rgb.begin() + i);
  EXPECT_GT(changed, 2000) << "the inspector's window is drawn";
  const std::string text = ocr(with);
  EXPECT_NE(text.find("metrics"), std::string::npos) << text;
}

// A form with a text field in place of the menu: keys typed into it never reach the pad, and P
// latches no pause.
class TextForm final : public psx::ui::OverlayForm {
 public:
  TextForm() {
    std::string error;
    doc = psx::ui::parse_document("<document><p>Describe it</p><input id=\"what\" type=\"text\"/></document>", "form",
                                  error);
  }
  psx::ui::Node& document() override { return *doc; }
  const psx::ui::Theme& theme() const override { return look; }
  std::unique_ptr<psx::ui::Node> doc;
  psx::ui::Theme look = psx::ui::menuTheme();
};

TEST_F(OverlayRun, AHostedTextFieldWithholdsPadAndHotkeys) {
  Game& game = start();
  ASSERT_NE(game.overlay.showForm(std::make_unique<TextForm>()), nullptr);
  EXPECT_TRUE(game.overlay.typingText());
  const psx::input::WindowId window = SDL_GetWindowID(game.device.sdlWindow());
  game.input.injection.key(window, "K", InjectedPress::press, 1);
  game.input.injection.key(window, "P", InjectedPress::press, 1);
  EXPECT_EQ(game.input.poll(false, 1).port[0], 0xFFFF);
  EXPECT_FALSE(game.input.takePauseRequest());
  game.input.injection.key(window, "K", InjectedPress::release, 1);
  game.input.injection.key(window, "P", InjectedPress::release, 1);
  game.input.poll(false, 1);
  game.overlay.closeForm();
  EXPECT_FALSE(game.overlay.holdsInput());
  game.input.injection.key(window, "K", InjectedPress::press, 1);
  EXPECT_EQ(game.input.poll(false, 1).port[0], 0xFFFF & ~psx::input::button::kCross);
  game.input.injection.key(window, "K", InjectedPress::release, 1);
  game.input.poll(false, 1);
}

}  // namespace

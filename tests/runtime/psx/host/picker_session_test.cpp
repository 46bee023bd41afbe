// The title selector run in this process over synthetic titles: the panels' focus, boots and
// logos, the selector's frames with a budget, a pick that hands back a window session, the drawn
// screen read back from the render device, and kestrun-synth-picker run end to end.
#include "runtime/psx/host/picker_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include "runtime/psx/game/game.h"
#include "runtime/psx/host/product_host.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/render/start_picture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::test::LogCapture;
using kestrun::test::ScopedEnv;
using kestrun::test::TempDir;
using psx::host::PanelSessions;
using psx::host::PickerContent;
using psx::host::PickerResult;
using psx::host::PickerRuntime;
using psx::host::PickerSession;
using psx::host::TitleAvailability;

constexpr const char* kSlugs[] = {"alpha", "beta", "gamma", "absent", "wrong"};

psx::host::LogoImage solidLogo(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> colour) {
  psx::host::LogoImage logo{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i)
    logo.rgba.insert(logo.rgba.end(), {colour[0], colour[1], colour[2], 255});
  return logo;
}
psx::host::LogoImage solidLogo(std::uint32_t width, std::uint32_t height, std::uint8_t grey) {
  return solidLogo(width, height, {grey, grey, grey});
}

std::size_t countOf(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Five titles: alpha, beta and gamma provisioned, absent not, wrong with an executable that is not
// its own. Three panels.
class PickerSessionTest : public ::testing::Test {
 protected:
  PickerSessionTest() {
    for (std::size_t i = 0; i < catalog->titles().size(); ++i) {
      if (catalog->titles()[i].slug == "absent") continue;
      std::vector<std::uint8_t> exe = synth.exe();
      if (catalog->titles()[i].slug == "wrong") exe[0x900] ^= 0xFF;
      provision(i, exe);
    }
    found = psx::host::TitleAvailabilityProbe(root.path(), catalog->titles()).probe();
  }

  void provision(std::size_t i, const std::vector<std::uint8_t>& exe) {
    const std::filesystem::path path = catalog->titles()[i].defaultExecutable(root.path());
    std::filesystem::create_directories(path.parent_path());
    kestrun::test::writeFile(path, exe);
  }

  kestrun::synth::SynthTitle synth{SYNTH_EXE};
  TempDir root;
  ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").string()};
  std::unique_ptr<kestrun::synth::SynthCatalog> catalog =
      kestrun::synth::makePickerCatalog(synth, kSlugs, root.path());
  std::vector<TitleAvailability> found;
  kestrun::synth::HeadlessServices headless;
};

TEST_F(PickerSessionTest, FocusWrapsBothWaysAndTheFocusedPanelBootsOnItsFirstAdvance) {
  const PickerContent content(found);
  ASSERT_EQ(content.panelCount(), 3u);
  LogCapture log;
  PanelSessions panels(*catalog, content, headless.services);
  EXPECT_TRUE(log.has("picker", "3 title panel(s) over the probed catalog"));
  EXPECT_EQ(panels.summary(),
            "panels: [0]*alpha cold steps=0 insns=0 [1] beta cold steps=0 insns=0 [2] gamma cold steps=0 insns=0");

  panels.step(-1);
  EXPECT_EQ(panels.focused(), 2);
  EXPECT_TRUE(log.has("picker", "focused panel 2: gamma"));
  panels.step(1);
  EXPECT_EQ(panels.focused(), 0);
  const std::size_t focusLines = countOf(log.all(), "focused panel");
  panels.focus(0);
  panels.focus(3);
  panels.focus(-1);
  EXPECT_EQ(countOf(log.all(), "focused panel"), focusLines) << "focusing the focused panel or none is silent";

  EXPECT_EQ(panels.focusedMachine(), nullptr);
  panels.advance();
  EXPECT_TRUE(log.has("picker", "booted panel 0: alpha"));
  ASSERT_TRUE(panels.session(0)->booted());
  EXPECT_FALSE(panels.session(2)->booted()) << "the focused panel boots first, the others one at a time";
  EXPECT_EQ(panels.focusedMachine(), &panels.session(0)->core());
  for (int i = 0; i < 40 && !panels.panelReady(0); ++i) panels.advance();
  EXPECT_TRUE(panels.panelReady(0)) << "the synthetic title shows a picture of its own";
  EXPECT_NE(panels.picture(0).texture, nullptr);
  EXPECT_GT(panels.executedInstructions(0), 0u);
  const std::uint64_t alphaSteps = panels.session(0)->steps;
  const std::uint64_t betaSteps = panels.session(1)->steps;

  panels.step(1);
  panels.advance();
  EXPECT_TRUE(panels.session(1)->booted());
  EXPECT_EQ(panels.session(0)->steps, alphaSteps) << "an unfocused panel is paused";
  EXPECT_EQ(panels.session(1)->steps, betaSteps + 1);
  EXPECT_EQ(panels.summary().rfind("panels: [0] alpha picture steps=" + std::to_string(alphaSteps) + " insns=", 0), 0u)
      << panels.summary();
  EXPECT_NE(panels.summary().find("[1]*beta "), std::string::npos) << panels.summary();
}

// A panel never focused is not left black: once the focused one shows its own picture, the others
// are stepped one at a time, muted, until each has a first picture, and then wait paused.
TEST_F(PickerSessionTest, APanelNeverFocusedShowsItsFirstPictureAndThenWaits) {
  const PickerContent content(found);
  LogCapture log;
  PanelSessions panels(*catalog, content, headless.services);
  for (int i = 0; i < 400 && !(panels.panelReady(1) && panels.panelReady(2)); ++i) panels.advance();
  EXPECT_EQ(panels.focused(), 0);
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(panels.panelReady(i)) << panels.summary();
    EXPECT_NE(panels.picture(i).texture, nullptr);
  }
  EXPECT_TRUE(log.has("picker", "panel 1 (beta) shows its first picture and waits")) << log.all();
  const std::uint64_t beta = panels.session(1)->steps;
  const std::uint64_t gamma = panels.session(2)->steps;
  for (int i = 0; i < 5; ++i) panels.advance();
  EXPECT_EQ(panels.session(1)->steps, beta) << "a panel with its picture waits";
  EXPECT_EQ(panels.session(2)->steps, gamma);
}

TEST_F(PickerSessionTest, ALogoOfferedAtTwoStepsInARowIsTakenAndSavedOnce) {
  const PickerContent content(found);
  // Offered at steps 1, 3, 4, 5 and 6: step 1 alone is not enough; the logo is taken at step 4.
  int step = 0;
  catalog->synth(0).offeredLogo = [&step](Core&) -> std::optional<psx::host::LogoImage> {
    step += 1;
    if (step == 2) return std::nullopt;
    return solidLogo(8, 4, static_cast<std::uint8_t>(step));
  };
  LogCapture log;
  {
    PanelSessions panels(*catalog, content, headless.services);
    for (int i = 0; i < 3; ++i) panels.advance();
    EXPECT_EQ(panels.logo(0), nullptr) << "not offered at two steps in a row yet";
    EXPECT_FALSE(psx::host::SavedLogo(catalog->titles()[0]).load());
    panels.advance();
    ASSERT_NE(panels.logo(0), nullptr);
    EXPECT_EQ(panels.logo(0)->image().rgba, solidLogo(8, 4, 4).rgba);
    for (int i = 0; i < 3; ++i) panels.advance();
    EXPECT_EQ(countOf(log.all(), "its own logo read from its title screen"), 1u);
    EXPECT_TRUE(log.has("picker", "alpha: its own logo read from its title screen, 8x4"));
  }
  const std::optional<psx::host::LogoImage> saved = psx::host::SavedLogo(catalog->titles()[0]).load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->rgba, solidLogo(8, 4, 4).rgba) << "the first logo taken is the one kept";

  // The next selector shows the saved logo before the title boots, and none while the title draws
  // its own.
  catalog->synth(0).offeredLogo = nullptr;
  PanelSessions again(*catalog, content, headless.services);
  ASSERT_NE(again.logo(0), nullptr);
  EXPECT_EQ(again.logo(1), nullptr);
  catalog->synth(0).drawsOwnLogo = true;
  EXPECT_NE(again.logo(0), nullptr) << "not booted: the saved logo still shows";
  again.advance();
  EXPECT_EQ(again.logo(0), nullptr);
}

TEST_F(PickerSessionTest, WithABudgetTheSelectorEndsWithNoChoiceAndNamesItsPanels) {
  const PickerContent content(found);
  headless.budget.limit = 4;
  PickerRuntime runtime;
  LogCapture log;
  PickerSession selector(runtime, *catalog, content, headless.services);
  EXPECT_EQ(runtime.panelCount(), 3);
  const PickerResult result = selector.run();
  EXPECT_EQ(result.kind, PickerResult::Kind::Left);
  EXPECT_EQ(result.session, nullptr);
  EXPECT_TRUE(log.contains("[picker] selector ended after 4 frame(s) with no choice; panels: [0]*alpha ")) << log.all();
  EXPECT_TRUE(log.contains(" steps=4 insns=")) << log.all();
}

TEST_F(PickerSessionTest, APickStartsItsTitleFreshInAWindowSessionThatRuns) {
  const PickerContent content(found);
  PickerRuntime runtime;
  LogCapture log;
  PickerSession selector(runtime, *catalog, content, headless.services);
  EXPECT_EQ(runtime.pick("absent"), "refused: absent cannot be started: Not provisioned");
  EXPECT_EQ(runtime.pick("wrong"),
            "refused: wrong cannot be started: Identity mismatch: the provisioned executable is not KEST_000.24");
  EXPECT_EQ(runtime.select("right"), "ok: step 1");
  EXPECT_EQ(runtime.pick("gamma"), "ok: starting gamma");
  PickerResult result = selector.run();
  ASSERT_EQ(result.kind, PickerResult::Kind::Chosen);
  ASSERT_NE(result.session, nullptr);
  EXPECT_EQ(result.session->title().slug, "gamma");
  EXPECT_TRUE(log.has("picker", "confirmed panel 2: gamma boots fresh into the window (its preview demo is discarded)"));
  EXPECT_TRUE(log.has("picker", "gamma confirmed at panel 2; it boots fresh into the window"));
  EXPECT_EQ(selector.panels().session(0), nullptr) << "the previews are discarded";

  headless.budget.limit = headless.budget.used + 5;
  EXPECT_EQ(psx::host::ProductHost::runToEnd(*result.session), psx::host::EndReason::BudgetReached);
  EXPECT_EQ(result.session->steps, 5u);
  EXPECT_TRUE(result.session->game()->underSelector);
}

TEST_F(PickerSessionTest, ThePanesAreDrawnWithTheFocusedAndUnfocusedTintsAndGoldenSeams) {
  // An orange logo on every panel: the focused panel shows it in its own colour, the others darker
  // and grey.
  constexpr std::array<std::uint8_t, 3> kOrange{220, 120, 30};
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(psx::host::SavedLogo(catalog->titles()[i]).save(solidLogo(64, 32, kOrange)));
  const PickerContent content(found);
  headless.budget.limit = 0;
  PickerRuntime runtime;
  PickerSession selector(runtime, *catalog, content, headless.services);
  selector.start();
  for (int i = 0; i < 60 && !selector.panels().panelReady(0); ++i) ASSERT_FALSE(selector.frame());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(selector.frame());  // the title has filled its background
  ASSERT_TRUE(selector.panels().panelReady(0));
  const std::filesystem::path shot = root / "selector.ppm";
  ASSERT_TRUE(selector.game()->renderState->presentShot(shot.c_str()));
  const kestrun::test::PpmPicture picture = kestrun::test::readPpm(shot);
  const psx::present::PixelSize sink = headless.device.sinkSize();
  ASSERT_EQ(picture.width, static_cast<int>(sink.width));
  const auto at = [&picture](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                           static_cast<std::size_t>(x)) * 3;
    return std::array<int, 3>{picture.rgb[i], picture.rgb[i + 1], picture.rgb[i + 2]};
  };
  const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(got[static_cast<std::size_t>(c)] - want[static_cast<std::size_t>(c)]) > 2) return false;
    return true;
  };
  // The unfocused tint darkens to 0.78 and then greys by the luma weights.
  const double dark[3] = {kOrange[0] * 0.78, kOrange[1] * 0.78, kOrange[2] * 0.78};
  const int grey = static_cast<int>(std::lround(0.299 * dark[0] + 0.587 * dark[1] + 0.114 * dark[2]));
  const psx::host::PickerLayout& layout = *selector.layout();
  for (int i = 0; i < 3; ++i) {
    const psx::host::PanelRect logo = layout.panel(i).logoRect({64, 32}, {64, 32});
    ASSERT_GT(logo.width, 0);
    const std::array<int, 3> got = at(logo.x + logo.width / 2, logo.y + logo.height / 2);
    const std::array<int, 3> want =
        i == 0 ? std::array<int, 3>{kOrange[0], kOrange[1], kOrange[2]} : std::array<int, 3>{grey, grey, grey};
    EXPECT_TRUE(near(got, want)) << "panel " << i << ": " << got[0] << "," << got[1] << "," << got[2];
  }
  // The focused panel's picture ends at its slanted right edge and shows the title's colours (its
  // red background and coloured shapes), not grey; the panel beside it shows its first picture,
  // darker and grey.
  const psx::host::PanelLayout focused = layout.panel(0);
  const int row = picture.height * 5 / 6;
  const int edge = focused.topRight + (focused.bottomRight - focused.topRight) * row / picture.height;
  EXPECT_GT(at(edge - 6, row)[0], 0);
  EXPECT_EQ(at(edge - 6, row), at(20, row)) << "the focused picture is drawn at full tint";
  // Its first picture's green rectangle, in the grey of the unfocused tint.
  const int lower = picture.height * 3 / 5;
  const std::array<int, 3> beside =
      at(focused.topRight + (focused.bottomRight - focused.topRight) * lower / picture.height + 40, lower);
  EXPECT_GT(beside[0], 40) << "the panel beside is not black";
  EXPECT_TRUE(beside[0] == beside[1] && beside[1] == beside[2]) << beside[0] << "," << beside[1] << "," << beside[2];
  int coloured = 0;
  for (int y = 0; y < picture.height; y += 4) {
    for (int x = focused.box.x; x < std::min(focused.topRight, focused.bottomRight) - 2; x += 4) {
      const std::array<int, 3> p = at(x, y);
      if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 40) ++coloured;
    }
  }
  EXPECT_GT(coloured, 100) << "the focused preview keeps its colours";
  for (int i = 0; i < 2; ++i) {
    const psx::host::PanelLayout panel = layout.panel(i);
    const int middle = (panel.topRight + panel.bottomRight) / 2;
    const std::array<int, 3> got = at(middle, picture.height / 2);
    EXPECT_TRUE(near(got, {194, 163, 46})) << "seam " << i << ": " << got[0] << "," << got[1] << "," << got[2];
  }
}

// A logo's texture is made once per render device: asked on another device it is made there (the
// first one released, which the validation run checks), never handed out across devices; an empty
// logo or a device that is not up gives none.
TEST(PanelLogoTexture, IsMadeOncePerDevice) {
  psx::render::RenderDevice first;
  psx::render::RenderDevice second;
  const psx::host::PanelLogo logo(solidLogo(4, 2, 200));
  const psx::host::PanelLogo empty(psx::host::LogoImage{});
  EXPECT_EQ(logo.texture(first), nullptr) << "not brought up";
  first.bringUp();
  second.bringUp();
  EXPECT_EQ(empty.texture(first), nullptr);
  SDL_GPUTexture* made = logo.texture(first);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(logo.texture(first), made);
  SDL_GPUTexture* other = logo.texture(second);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(logo.texture(second), other);
  EXPECT_NE(logo.texture(first), nullptr);
}

TEST(PickerSessionDeathTest, MoreThanEightPanelsIsABrokenContract) {
  kestrun::synth::SynthTitle synth{SYNTH_EXE};
  TempDir root;
  constexpr const char* kNine[] = {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"};
  const auto catalog = kestrun::synth::makePickerCatalog(synth, kNine, root.path());
  for (const psx::host::TitleIdentity& title : catalog->titles()) {
    const std::filesystem::path path = title.defaultExecutable(root.path());
    std::filesystem::create_directories(path.parent_path());
    kestrun::test::writeFile(path, synth.exe());
  }
  const std::vector<TitleAvailability> found = psx::host::TitleAvailabilityProbe(root.path(), catalog->titles()).probe();
  const PickerContent content(found);
  ASSERT_EQ(content.panelCount(), 9u);
  kestrun::synth::HeadlessServices headless;
  PickerRuntime runtime;
  EXPECT_DEATH({ PickerSession selector(runtime, *catalog, content, headless.services); },
               "9 titles are available and the picker lays out at most 8 panels");
}

// kestrun-synth-picker started with no argument: two titles provisioned from the synthetic disc,
// the selector up, "select" and "pick" over the debug endpoint, then the chosen title runs until
// "quit".
TEST(SynthPickerProgram, TheSelectorComesUpAndAPickOverTheEndpointStartsATitle) {
  TempDir dir;
  std::filesystem::copy_file(SYNTH_CHD, dir / "synth.chd");
  const std::uint16_t port = kestrun::test::freeLoopbackPort();
  const std::filesystem::path script = dir / "drive.sh";
  {
    std::ofstream out(script);
    // The booting selector refuses the connection or times a line out: the harmless listing is
    // asked again until it answers; the lines that change the selection are sent once.
    const std::string curl =
        "curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/command --data-binary";
    out << "post() { r=$(" << curl << " \"$1\"); echo \"reply: $r\"; }\n"
        << "probe() { for i in $(seq 1 300); do r=$(" << curl << " picker) && "
        << "[ \"${r#*available}\" != \"$r\" ] && { echo \"reply: $r\"; return; }; sleep 0.1; "
        << "done; }\n"
        << "\"$1\" & pid=$!\n"
        << "probe; post 'select synthetic-two'; post 'pick synthetic-two'; sleep 0.5; post quit\n"
        << "wait $pid; echo \"status $?\"\n";
  }
  const kestrun::test::ProcessResult r = kestrun::synth::runIn(
      dir.path(), "bash", {script.string(), KESTRUN_SYNTH_PICKER},
      {"KESTRUN_DISC=synth.chd", "KESTRUN_DEBUG_SERVER=" + std::to_string(port)});
  EXPECT_TRUE(kestrun::synth::holds(r, "reply: synthetic KEST_000.20 available")) << r.output;
  EXPECT_FALSE(kestrun::synth::holds(r, "command timed out")) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "reply: ok: panel 1 (synthetic-two)")) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "reply: ok: starting synthetic-two")) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "2 title panel(s) over the probed catalog")) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "synthetic-two confirmed at panel 1; it boots fresh into the window"))
      << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "starting Synthetic Title 2 (KEST_000.21)")) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "Synthetic Title 2 was asked to quit after")) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "status 0")) << r.output;
}

// The same shown, watched from another X client: the selector's window appears at once with the
// program's own picture, as every window does, and the chosen title starts as every start does:
// the start picture, naming the title, in place of the selector's picture with no black read
// between, moving until the game's first picture, every picture of the game at the scale. The watch
// reads a row across the pictures (the start picture's plain background there) and one through the
// start picture's bar.
TEST(SynthPickerProgram, AChosenTitleStartsInSightInTheSelectorsWindow) {
  TempDir dir;
  std::filesystem::copy_file(SYNTH_CHD, dir / "synth.chd");
  const kestrun::test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no X server of the test's own";
  kestrun::test::WindowWatch watch(display.name(), "Kestrun Synth Picker",
                                   std::chrono::milliseconds(20), {1.0 / 16, 0.58 + 1.0 / 128});
  const std::uint16_t port = kestrun::test::freeLoopbackPort();
  kestrun::synth::Running run(
      dir.path(), KESTRUN_SYNTH_PICKER, {},
      {"DISPLAY=" + display.name(), "KESTRUN_DISC=synth.chd", "KESTRUN_SHOW_WINDOW=1",
       "KESTRUN_NATIVE_FRAMES=0", "KESTRUN_IRES=2",
       "MESA_SHADER_CACHE_DIR=" + (dir / "shader-cache").string(),
       "KESTRUN_DEBUG_SERVER=" + std::to_string(port), "SYNTH_FILL_STEP=3"});
  const auto post = [&](const std::string& line) {
    return kestrun::test::runProgram({"curl", "-s", "--max-time", "10",
                                      "http://127.0.0.1:" + std::to_string(port) + "/command",
                                      "--data-binary", line})
        .output;
  };
  ASSERT_TRUE(run.waitForLine("booted panel 1: Synthetic Title 2"));
  // The selector answers once it runs its frames; the listing is asked until it does.
  for (int tries = 0; tries < 300 && post("picker").find("available") == std::string::npos; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_NE(post("pick synthetic-two").find("ok: starting synthetic-two"), std::string::npos);
  const bool booted = run.waitForLine("Synthetic Title 2 (KEST_000.21) booted");
  if (booted) std::this_thread::sleep_for(std::chrono::seconds(2));
  post("quit");
  const kestrun::test::ProcessResult r = run.result();
  const kestrun::test::WindowWatch::Seen seen = watch.stop();
  ASSERT_TRUE(booted) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(seen.appeared) << r.output;
  ASSERT_TRUE(seen.lit) << r.output;
  EXPECT_LE(*seen.lit, 150) << "the selector's window was black " << *seen.lit
                            << " ms after it appeared\n"
                            << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "window appeared with the program's own picture"))
      << r.output;
  // From when the selector took the pick.
  const std::optional<std::chrono::system_clock::time_point> picked =
      kestrun::test::lineTime(r.output, "synthetic-two confirmed at panel 1");
  ASSERT_TRUE(picked) << r.output;
  const double pickedAt =
      std::chrono::duration<double, std::milli>(*picked - seen.appearedAt).count();
  constexpr std::uint32_t kStartGround =
      std::uint32_t{psx::render::StartPicture::kBackground[0]} << 16 |
      std::uint32_t{psx::render::StartPicture::kBackground[1]} << 8 |
      psx::render::StartPicture::kBackground[2];
  std::optional<double> start;
  for (const kestrun::test::WindowWatch::Seen::Read& read : seen.history) {
    if (read.at < pickedAt) continue;
    if (read.uniform == kStartGround) {
      start = read.at;
      break;
    }
    EXPECT_FALSE(read.black) << "the window was black " << read.at - pickedAt
                             << " ms after the pick\n"
                             << r.output;
  }
  ASSERT_TRUE(start) << "the start picture was never seen after the pick\n" << r.output;
  const kestrun::test::WindowWatch::Seen::Stand longest = seen.longestStand(*start);
  EXPECT_LE(longest.ms, 250) << "the window stood still " << longest.ms << " ms from "
                             << longest.from << " ms after it appeared (the start picture came "
                             << *start << " ms after)\n"
                             << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "Synthetic Title 2's start was prepared in")) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "enlarged=0 warming=1")) << r.output;
}

// With KESTRUN_PICKER_TITLES naming only the second title, it is the one panel; a name that
// matches no slug shows no panel. A preview records no pad: the recording is the window session's.
TEST(SynthPickerProgram, PickerTitlesChoosesThePanels) {
  TempDir dir;
  std::filesystem::copy_file(SYNTH_CHD, dir / "synth.chd");
  const kestrun::test::ProcessResult only = kestrun::synth::runIn(
      dir.path(), KESTRUN_SYNTH_PICKER, {},
      {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=3",
       "KESTRUN_PICKER_TITLES=nosuch, synthetic-two", "KESTRUN_PAD_RECORD=preview.pad"});
  EXPECT_EQ(only.status, 0) << only.output;
  EXPECT_TRUE(kestrun::synth::holds(only, "booted panel 0: Synthetic Title 2")) << only.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "preview.pad")) << only.output;
  EXPECT_TRUE(kestrun::synth::holds(only, "1 title panel(s) over the probed catalog")) << only.output;
  EXPECT_TRUE(kestrun::synth::holds(only, "panels: [0]*synthetic-two")) << only.output;
  EXPECT_FALSE(kestrun::synth::holds(only, "not available in this build")) << only.output;
  const kestrun::test::ProcessResult none = kestrun::synth::runIn(
      dir.path(), KESTRUN_SYNTH_PICKER, {},
      {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=3", "KESTRUN_PICKER_TITLES=nosuch"});
  EXPECT_EQ(none.status, 0) << none.output;
  EXPECT_TRUE(kestrun::synth::holds(none, "no provisioned title: the selector has no panels")) << none.output;
}

// SIGINT while the selector runs: it ends at the field turn and the program exits with 130.
TEST(SynthPickerProgram, AnInterruptedSelectorEndsWithStatus130) {
  TempDir dir;
  std::filesystem::copy_file(SYNTH_CHD, dir / "synth.chd");
  const std::string script =
      "\"$0\" > run.log 2>&1 & p=$!; "
      "for i in $(seq 400); do grep -q 'booted panel' run.log && break; sleep 0.05; done; sleep 3; "
      "kill -INT $p; wait $p; s=$?; cat run.log; exit $s";
  const kestrun::test::ProcessResult r = kestrun::synth::runIn(dir.path(), "sh", {"-c", script, KESTRUN_SYNTH_PICKER},
                                                               {"KESTRUN_DISC=synth.chd", "KESTRUN_NATIVE_FRAMES=100000"});
  EXPECT_EQ(r.status, 130) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "[picker] interrupted: ending at the field turn")) << r.output;
  EXPECT_FALSE(kestrun::synth::holds(r, "selector ended after")) << r.output;
}

}  // namespace

// The first-run setup with the real setup screen in a window: the player presses Return, the
// file chooser (a stand-in) answers with the synthetic title's disc, and its path is saved; on a
// desktop where no file chooser opens (Xvfb without one), the screen says so and takes a typed path.
#include "runtime/psx/host/setup_screen.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>
#include <unistd.h>

#include "brisel/config.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/host/product_host.h"
#include "support/log_capture.h"
#include "runtime/psx/catalog/title_disc.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "synth_title.h"

namespace {

using kestrun::test::ScopedEnv;

TEST(SetupScreen, AWindowedFirstRunSavesTheChosenDisc) {
  kestrun::test::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv noDisc("KESTRUN_DISC", std::nullopt);
  ScopedEnv noTitleDisc(kestrun::synth::kDiscVariable, std::nullopt);
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  std::ofstream(dir / "notes.chd") << "not a disc";

  ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
  auto press = [](SDL_Keycode key) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = key;
    SDL_PushEvent(&e);
  };
  press(SDLK_RETURN);
  int browsed = 0;
  auto browser = [&]() -> psx::host::DiscChoice {
    // The first choice is refused; Return asks again.
    if (++browsed == 1) {
      press(SDLK_RETURN);
      return {(dir / "notes.chd").string(), {}};
    }
    return {(dir / "synth.chd").string(), {}};
  };
  psx::host::FirstRunSetup setup(title.identity(), psx::host::makeSetupScreen, browser);
  EXPECT_EQ(setup.run(true), psx::host::SetupOutcome::DiscSaved);
  EXPECT_EQ(browsed, 2);
  EXPECT_EQ(psx::host::SavedDisc(title.identity()).load(), (dir / "synth.chd").string());
  SDL_Quit();
}

TEST(SetupScreen, EscapeClosesWithoutADisc) {
  kestrun::test::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv noDisc("KESTRUN_DISC", std::nullopt);
  ScopedEnv noTitleDisc(kestrun::synth::kDiscVariable, std::nullopt);
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = SDLK_ESCAPE;
  SDL_PushEvent(&e);
  psx::host::FirstRunSetup setup(title.identity(), psx::host::makeSetupScreen, [] { return psx::host::DiscChoice{}; });
  EXPECT_EQ(setup.run(true), psx::host::SetupOutcome::Closed);
  EXPECT_FALSE(psx::host::SavedDisc(title.identity()).load());
  SDL_Quit();
}

// The real screen, with a look after every frame.
class WatchedScreen final : public psx::host::SetupScreen {
 public:
  WatchedScreen(std::unique_ptr<psx::host::SetupScreen> inner, std::function<void(SetupScreen&)> look)
      : inner_(std::move(inner)), look_(std::move(look)) {}
  bool open() override { return inner_->open(); }
  std::string lastError() const override { return inner_->lastError(); }
  bool running() const override { return inner_->running(); }
  std::vector<psx::host::SetupRequest> poll() override { return inner_->poll(); }
  void frame() override {
    inner_->frame();
    look_(*inner_);
  }
  void finish() override { inner_->finish(); }
  void close() override { inner_->close(); }
  std::string addSelected(const std::vector<std::string>& paths) override { return inner_->addSelected(paths); }
  void validateIfReady() override { inner_->validateIfReady(); }
  psx::host::SetupStatus status() const override { return inner_->status(); }
  void setNotice(const std::string& text, bool warning) override { inner_->setNotice(text, warning); }
  void offerTypedPath() override { inner_->offerTypedPath(); }
  std::string typedPath() const override { return inner_->typedPath(); }
  void refuseTypedPath(const std::string& text) override { inner_->refuseTypedPath(text); }
  void clearChoice() override { inner_->clearChoice(); }

 private:
  std::unique_ptr<psx::host::SetupScreen> inner_;
  std::function<void(SetupScreen&)> look_;
};

void pushKey(SDL_Keycode key, SDL_Scancode scancode) {
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.key = key;
  e.key.scancode = scancode;
  e.key.down = true;
  SDL_PushEvent(&e);
}

// Types text and presses Return, as the player would in the path field.
void typeLine(const std::string& text) {
  static std::deque<std::string> kept;  // the events point at the text until they are handled
  SDL_Event e{};
  e.type = SDL_EVENT_TEXT_INPUT;
  e.text.text = kept.emplace_back(text).c_str();
  SDL_PushEvent(&e);
  pushKey(SDLK_RETURN, SDL_SCANCODE_RETURN);
}

TEST(SetupScreen, WithoutAFileChooserATypedPathIsCheckedBeforeItIsSaved) {
  kestrun::test::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv noDisc("KESTRUN_DISC", std::nullopt);
  ScopedEnv noTitleDisc(kestrun::synth::kDiscVariable, std::nullopt);
  // Neither a desktop portal nor zenity, whatever this machine has: SDL's dialog fails.
  ScopedEnv noDialog("SDL_FILE_DIALOG_DRIVER", "none");
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  std::ofstream(dir / "notes.chd") << "not a disc";

  ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
  pushKey(SDLK_RETURN, SDL_SCANCODE_RETURN);
  int failures = 0;
  auto browser = [&] {
    psx::host::DiscChoice choice = psx::host::browseForDiscImage();
    if (!choice.failure.empty() && ++failures == 1) typeLine(" '" + (dir / "notes.chd").string() + "' ");
    return choice;
  };
  bool shot = false;
  auto look = [&](psx::host::SetupScreen& screen) {
    if (shot || screen.status() != psx::host::SetupStatus::Rejected) return;
    shot = true;
    std::vector<std::uint32_t> pixels;
    int w = 0, h = 0;
    ASSERT_TRUE(screen.capture(pixels, w, h));
    // Refused: the refusal in red, and nothing in the accepted green (no provided row).
    EXPECT_EQ(std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t p) { return (p & 0xFFFFFF) == 0x4fc98a; }),
              0);
    SDL_Surface* surface = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ARGB8888, pixels.data(), w * 4);
    const std::filesystem::path png = dir / "refused.png";
    ASSERT_TRUE(IMG_SavePNG(surface, png.string().c_str())) << SDL_GetError();
    SDL_DestroySurface(surface);
    const kestrun::test::ProcessResult checked =
        kestrun::test::runProgram({"/usr/bin/python3", CHECK_SETUP_PNG, png.string(), "ff6b6b", "chooser"});
    EXPECT_EQ(checked.status, 0) << checked.output;
    // The path field is cleared and the disc's own path typed.
    for (std::size_t i = 0; i < screen.typedPath().size(); ++i) pushKey(SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
    typeLine((dir / "synth.chd").string());
  };
  auto factory = [&](const psx::host::SetupScreenConfig& c, psx::host::SetupValidator validator) {
    return std::make_unique<WatchedScreen>(psx::host::makeSetupScreen(c, std::move(validator)), look);
  };
  psx::host::FirstRunSetup setup(title.identity(), factory, browser);
  EXPECT_EQ(setup.run(true), psx::host::SetupOutcome::DiscSaved);
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(shot) << "the typed path of a file that is no disc was refused";
  EXPECT_EQ(psx::host::SavedDisc(title.identity()).load(), (dir / "synth.chd").string());
  SDL_Quit();
}

// What tesseract reads in a captured screen, lower-cased and with every run of white space one
// blank, so a sentence the screen wraps reads whole.
std::string ocr(const std::vector<std::uint32_t>& pixels, int w, int h, const std::filesystem::path& png) {
  SDL_Surface* surface =
      SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ARGB8888, const_cast<std::uint32_t*>(pixels.data()), w * 4);
  EXPECT_TRUE(IMG_SavePNG(surface, png.string().c_str())) << SDL_GetError();
  SDL_DestroySurface(surface);
  const kestrun::test::ProcessResult read = kestrun::test::runProgram(
      {"/usr/bin/env", "OMP_THREAD_LIMIT=1", "tesseract", png.string(), "stdout", "--psm", "6"});
  std::string text;
  for (const char c : read.output) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank && (text.empty() || text.back() == ' ')) continue;
    text += blank ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The files the refusal tests choose: other.chd, a disc of another game (the synthetic title with
// its code altered), and notes.chd, a file that is no disc image.
void placeRefusedFiles(const kestrun::synth::SynthTitle& title, const kestrun::test::TempDir& dir) {
  std::vector<std::uint8_t> altered = title.exe();
  altered[0x900] ^= 0xFF;
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(altered, dir / "other.chd", &error)) << error;
  std::ofstream(dir / "notes.chd") << "not a disc";
}

std::size_t countOf(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Every refusal the setup screen shows reads as a sentence that names the file once, in the
// refusal red: a chosen file that is no disc image, a chosen disc of another game, and a disc the
// settings name that cannot be used (shown as the screen opens).
TEST(SetupScreen, EachRefusalReadsAsOneSentenceInRed) {
  kestrun::test::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv noTitleDisc(kestrun::synth::kDiscVariable, std::nullopt);
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  ASSERT_NO_FATAL_FAILURE(placeRefusedFiles(title, dir));

  struct Case {
    const char* what;
    std::optional<std::string> setting;  // KESTRUN_DISC
    std::optional<std::string> chosen;   // what the file chooser answers
    std::vector<std::string> read;       // pieces OCR must read
    const char* file;                    // named exactly once
  };
  const Case cases[] = {
      {"a chosen file that is no disc image", std::nullopt, (dir / "notes.chd").string(),
       {"notes.chd is not a chd disc image (read error)."}, "notes.chd"},
      {"a chosen disc of another game", std::nullopt, (dir / "other.chd").string(),
       {"other.chd is not ", "identity mismatch: sha-256 expected"}, "other.chd"},
      {"a disc the settings name", (dir / "notes.chd").string(), std::nullopt,
       {"the disc ", "notes.chd is not a chd disc image (read error)."}, "notes.chd"},
  };
  ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv disc("KESTRUN_DISC", c.setting);
    brisel::config::reset_cache();
    if (c.chosen) pushKey(SDLK_RETURN, SDL_SCANCODE_RETURN);
    auto browser = [&c] { return psx::host::DiscChoice{c.chosen, {}}; };
    bool looked = false;
    auto look = [&](psx::host::SetupScreen& screen) {
      if (looked || (c.chosen && screen.status() != psx::host::SetupStatus::Rejected)) return;
      looked = true;
      std::vector<std::uint32_t> pixels;
      int w = 0, h = 0;
      ASSERT_TRUE(screen.capture(pixels, w, h));
      // A long path wraps where its width puts the line's end, which the test folder's random name
      // moves: a wrap after the dot of the file's name reads as "notes. chd".
      const std::string text =
          std::regex_replace(ocr(pixels, w, h, dir / (std::string(c.file) + ".png")),
                             std::regex(R"((notes|other)\. chd\b)"), "$1.chd");
      for (const std::string& piece : c.read) EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
      EXPECT_EQ(countOf(text, c.file), 1u) << text;
      EXPECT_GT(std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t p) { return (p & 0xFFFFFF) == 0xff6b6b; }),
                50)
          << "the refusal is red";
      pushKey(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    };
    auto factory = [&](const psx::host::SetupScreenConfig& screen, psx::host::SetupValidator validator) {
      return std::make_unique<WatchedScreen>(psx::host::makeSetupScreen(screen, std::move(validator)), look);
    };
    psx::host::FirstRunSetup setup(title.identity(), factory, browser);
    EXPECT_EQ(setup.run(true), psx::host::SetupOutcome::Closed);
    EXPECT_TRUE(looked);
  }
  brisel::config::reset_cache();
  SDL_Quit();
}

// The player leaves the setup without a disc, by Escape or by closing the window: the program
// ends with status 2, as a run without a disc and without a window does, and its last line says so.
TEST(SetupScreen, LeavingWithoutADiscEndsTheProgramWithStatus2) {
  kestrun::test::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv noDisc("KESTRUN_DISC", std::nullopt);
  ScopedEnv noTitleDisc(kestrun::synth::kDiscVariable, std::nullopt);
  brisel::config::reset_cache();
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // the catalog provisions under scratch/ here
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_SHOW_WINDOW", "1"));
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  const std::unique_ptr<psx::host::TitleCatalog> catalog = kestrun::synth::makeCatalog(title);
  for (const SDL_EventType leave : {SDL_EVENT_KEY_DOWN, SDL_EVENT_QUIT}) {
    SCOPED_TRACE(leave == SDL_EVENT_QUIT ? "the window closed" : "Escape");
    ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
    if (leave == SDL_EVENT_KEY_DOWN) {
      pushKey(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    } else {
      SDL_Event e{};
      e.type = SDL_EVENT_QUIT;
      SDL_PushEvent(&e);
    }
    kestrun::test::LogCapture log;
    char program[] = "kestrun-synth";
    char* argv[] = {program, nullptr};
    int status = -1;
    {
      psx::host::ProductHost host(*catalog);
      status = host.run(1, argv);
    }
    EXPECT_EQ(status, 2);
    const std::string lines = log.all();
    const std::size_t end = lines.find_last_not_of('\n');
    const std::string last = lines.substr(lines.rfind('\n', end) + 1);
    EXPECT_NE(last.find("[setup] Synthetic Title setup was closed without a disc"), std::string::npos)
        << lines;
    SDL_Quit();
  }
  psx::config::clear_runtime("KESTRUN_SHOW_WINDOW");
  std::filesystem::current_path(before);
}

// The screen shows one refusal at a time, the newest: a refusal of the disc the settings name, then
// of a chosen disc of another game, of a typed path where there is no file, and of a typed file that
// is no disc image, each read by OCR without a word of the one before.
TEST(SetupScreen, OnlyTheNewestRefusalShows) {
  kestrun::test::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv noTitleDisc(kestrun::synth::kDiscVariable, std::nullopt);
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  ASSERT_NO_FATAL_FAILURE(placeRefusedFiles(title, dir));
  std::ofstream(dir / "broken.chd") << "not a disc either";
  ScopedEnv disc("KESTRUN_DISC", (dir / "broken.chd").string());
  brisel::config::reset_cache();

  // What each step must show, and the files the refusals before it named, which must be gone.
  struct Step {
    const char* shows;
    std::vector<const char*> gone;
  };
  const Step steps[] = {
      {"broken.chd is not a chd disc image", {}},
      {"other.chd is not ", {"broken.chd"}},
      {"there is no file at", {"other.chd", "broken.chd"}},
      {"notes.chd is not a chd disc image", {"there is no file", "missing.chd", "other.chd"}},
  };
  std::size_t step = 0;
  ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
  int browsed = 0;
  // The first choice is a disc of another game; then no file chooser opens and paths are typed.
  auto browser = [&]() -> psx::host::DiscChoice {
    if (++browsed == 1) return {(dir / "other.chd").string(), {}};
    typeLine((dir / "missing.chd").string());  // into the field offered next
    return {std::nullopt, "no file chooser here"};
  };
  std::string last;
  auto look = [&](psx::host::SetupScreen& screen) {
    if (step >= std::size(steps)) return;
    std::vector<std::uint32_t> pixels;
    int w = 0, h = 0;
    ASSERT_TRUE(screen.capture(pixels, w, h));
    // Read without blanks: a refusal names the file by its whole path, which the screen may wrap
    // anywhere (inside the file's name too), by the widths of the temporary folder's letters.
    const auto unspaced = [](std::string text) {
      std::erase(text, ' ');
      return text;
    };
    const std::string text = unspaced(ocr(pixels, w, h, dir / ("step" + std::to_string(step) + ".png")));
    if (text.find(unspaced(steps[step].shows)) == std::string::npos) {
      last = text;
      return;  // not drawn yet
    }
    for (const char* old : steps[step].gone)
      EXPECT_EQ(text.find(unspaced(old)), std::string::npos) << old << "\n" << text;
    switch (++step) {
      case 1: pushKey(SDLK_RETURN, SDL_SCANCODE_RETURN); break;  // chooses other.chd
      case 2: pushKey(SDLK_RETURN, SDL_SCANCODE_RETURN); break;  // no chooser: a path is typed
      case 3:
        for (std::size_t i = 0; i < screen.typedPath().size(); ++i) pushKey(SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE);
        typeLine((dir / "notes.chd").string());
        break;
      default: pushKey(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE); break;
    }
  };
  auto factory = [&](const psx::host::SetupScreenConfig& c, psx::host::SetupValidator validator) {
    return std::make_unique<WatchedScreen>(psx::host::makeSetupScreen(c, std::move(validator)), look);
  };
  psx::host::FirstRunSetup setup(title.identity(), factory, browser);
  EXPECT_EQ(setup.run(true), psx::host::SetupOutcome::Closed);
  EXPECT_EQ(step, std::size(steps)) << "stopped before: " << (step < std::size(steps) ? steps[step].shows : "")
                                    << "\n" << last;
  brisel::config::reset_cache();
  SDL_Quit();
}

}  // namespace

// The UI set-up's fonts from the asset root: all four, one missing, one refused by the font engine,
// a folder and a pipe at faces' places, no root at all.
#include "runtime/psx/ui/ui_library.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "brisel/cvar.h"
#include "runtime/psx/machine/platform/asset_set.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

class UiLibraryFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "assets" / "ui");
    for (const char* font : psx::ui::UiLibrary::kFontFiles)
      fs::copy_file(fs::path(KESTRUN_UI_ASSETS) / font, dir_ / "assets" / "ui" / font);
    setAssetDir(dir_.path().string());
  }
  void TearDown() override { setAssetDir(""); }
  static void setAssetDir(const std::string& dir) {
    brisel::cvar::find("KESTRUN_ASSET_DIR")->apply(dir, brisel::cvar::Layer::Runtime);
  }
  kestrun::test::TempDir dir_;
};

TEST_F(UiLibraryFonts, LoadsTheFourFacesAndNamesWhatIsMissingOrRefused) {
  {
    kestrun::test::LogCapture log;
    psx::ui::UiLibrary library(nullptr, nullptr, SDL_GPU_TEXTUREFORMAT_INVALID);
    EXPECT_TRUE(library.initialised());
    EXPECT_EQ(library.fontsLoaded(), 4);
    EXPECT_NE(library.fonts().prompt, nullptr);
    EXPECT_TRUE(log.contains("assets: 4 of 4 found in " + (dir_ / "assets" / "ui").string())) << log.all();
    EXPECT_EQ(library.nextContextName("kestrun_menu"), "kestrun_menu#1");
    EXPECT_EQ(library.nextContextName("bug"), "bug#2");
    library.toggleDebugger();
    EXPECT_FALSE(library.debuggerVisible()) << "the inspector needs the debug channel";
  }
  fs::remove(dir_ / "assets" / "ui" / "FiraSans-Bold.ttf");
  std::ofstream(dir_ / "assets" / "ui" / "button-prompts.ttf", std::ios::trunc) << std::string(4096, 'z');
  {
    kestrun::test::LogCapture log;
    psx::ui::UiLibrary library(nullptr, nullptr, SDL_GPU_TEXTUREFORMAT_INVALID);
    EXPECT_EQ(library.fontsLoaded(), 2);
    const std::string root = (dir_ / "assets" / "ui").string();
    EXPECT_TRUE(log.contains("asset MISSING: " + root + "/FiraSans-Bold.ttf")) << log.all();
    EXPECT_TRUE(log.contains("font present but rejected by the font engine: " + root + "/button-prompts.ttf"));
    EXPECT_TRUE(log.contains("assets: 3 of 4 found in " + root + " — 1 MISSING"));
  }
  // A folder and a pipe at faces' places are named and passed over without waiting on them.
  fs::remove(dir_ / "assets" / "ui" / "FiraSans-Regular.ttf");
  fs::create_directory(dir_ / "assets" / "ui" / "FiraSans-Regular.ttf");
  fs::remove(dir_ / "assets" / "ui" / "FiraSansCondensed-Bold.ttf");
  ASSERT_EQ(::mkfifo((dir_ / "assets" / "ui" / "FiraSansCondensed-Bold.ttf").c_str(), 0600), 0);
  {
    kestrun::test::LogCapture log;
    psx::ui::UiLibrary library(nullptr, nullptr, SDL_GPU_TEXTUREFORMAT_INVALID);
    EXPECT_EQ(library.fontsLoaded(), 0);
    const std::string root = (dir_ / "assets" / "ui").string();
    EXPECT_TRUE(log.contains(
        "asset REFUSED: " + root +
        "/FiraSans-Regular.ttf cannot be read: it is a directory; the run goes on without it"))
        << log.all();
    EXPECT_TRUE(
        log.contains("asset REFUSED: " + root +
                     "/FiraSansCondensed-Bold.ttf cannot be read: it is not a "
                     "regular file (a device, pipe or socket); the run goes on without it"));
    EXPECT_TRUE(log.contains("assets: 1 of 4 found in " + root + " — 1 MISSING, 2 REFUSED"));
    EXPECT_TRUE(log.contains("  refused: " + root + "/FiraSans-Regular.ttf"));
  }
}

TEST_F(UiLibraryFonts, AMissingRootIsOneErrorAndEveryFontMissing) {
  setAssetDir((dir_ / "nowhere/").string());
  kestrun::test::LogCapture log;
  psx::ui::UiLibrary library(nullptr, nullptr, SDL_GPU_TEXTUREFORMAT_INVALID);
  EXPECT_EQ(library.fontsLoaded(), 0);
  const std::string root = (dir_ / "nowhere" / "assets" / "ui").string();
  EXPECT_TRUE(log.contains("ASSET DIRECTORY NOT FOUND: " + root)) << log.all();
  EXPECT_FALSE(log.contains("asset MISSING"));
  EXPECT_TRUE(log.contains("assets: 0 of 4 found in " + root + " — 4 MISSING"));
}

}  // namespace

// The UI set-up's fonts from the asset root: all four, one missing, one refused, no root at all.
#include "runtime/psx/ui/ui_library.h"

#include <gtest/gtest.h>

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

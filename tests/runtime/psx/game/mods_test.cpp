// The enhancement settings: clamping, the refused fps60, snapping saved title settings to their
// grids and what the settings file keeps.
#include <gtest/gtest.h>

#include "brisel/cvar.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/game/mods.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/scoped_env.h"

namespace {

using brisel::cvar::Layer;

constexpr const char* kNames[] = {"aspect",       "widescreen",
                                  "ires",         "fps60",
                                  "depth",        "picker_selected_share",
                                  "picker_slant", "picker_width_response",
                                  "test_snap"};

brisel::cvar::Var<long> cv_test_snap("test_snap", 0);
const psx::config::Registration kTestRegistration{&cv_test_snap};
const psx::game::TitleIntSetting kSnapSetting{"snap", "Snap",  "", &cv_test_snap, 0, 10,
                                              4,      nullptr, 0};

// A settings file of its own, and every settings variable back to its default afterwards.
class ModsTest : public ::testing::Test {
 protected:
  ModsTest() { EXPECT_TRUE(psx::config::set_runtime("KESTRUN_SETTINGS", file().string())); }
  ~ModsTest() override {
    psx::config::clear_runtime("KESTRUN_SETTINGS");
    for (const char* name : kNames) {
      brisel::cvar::VarBase* var = brisel::cvar::find(name);
      var->clear(Layer::Settings);
      var->clear(Layer::Environment);
    }
  }
  std::filesystem::path file() const { return dir / "settings.cfg"; }
  void writeSettings(const std::string& text) const {
    std::ofstream(file(), std::ios::binary) << text;
  }
  static void setEnvironment(const char* name, const char* value) {
    ASSERT_TRUE(brisel::cvar::find(name)->apply(value, Layer::Environment)) << name;
  }
  kestrun::test::TempDir dir;
};

TEST_F(ModsTest, OutOfRangeValuesAreClamped) {
  struct Case {
    const char* name;
    const char* value;
    std::int32_t aspect, ires;
    bool widescreen;
  };
  const Case cases[] = {
      {"ires", "9", 0, 8, false},        {"ires", "-1", 0, 0, false},
      {"ires", "3", 0, 3, false},        {"aspect", "5", 3, 1, false},
      {"aspect", "3", 3, 1, false},      {"widescreen", "2", 0, 1, true},
      {"widescreen", "-1", 0, 1, false}, {"widescreen", "1", 0, 1, true},
  };
  for (const Case& c : cases) {
    setEnvironment(c.name, c.value);
    kestrun::test::LogCapture log;
    Mods mods;
    mods.reload();
    mods.reload();
    const bool inRange = std::string(c.value) == "3" || std::string(c.value) == "1";
    EXPECT_EQ(kestrun::test::linesHolding(log, std::string(c.name) + " = " + c.value + " is outside "), inRange ? 0u : 1u)
        << c.name << "=" << c.value << ": one warning for a value out of range\n" << log.all();
    EXPECT_EQ(mods.aspect, c.aspect) << c.name << "=" << c.value;
    EXPECT_EQ(mods.ires, c.ires) << c.name << "=" << c.value;
    EXPECT_EQ(mods.widescreen, c.widescreen) << c.name << "=" << c.value;
    brisel::cvar::find(c.name)->clear(Layer::Environment);
  }
}

// What the knob report lists is what runs: a value out of range, from the environment or the
// settings file, is listed clamped as soon as the settings are loaded (before the report at
// start), and a choice made over a higher layer is listed as this run's value.
TEST_F(ModsTest, ReportsListTheValuesInForce) {
  const auto listed = [](std::string_view name) {
    for (const std::string& line : psx::config::cvar_report_lines(true))
      if (line.starts_with(std::string(name) + " = ")) return line;
    return std::string();
  };
  setEnvironment("ires", "12");
  writeSettings("aspect = 7\n");
  kestrun::test::LogCapture log;
  psx::config::load_settings();
  EXPECT_EQ(listed("ires"), "ires = 8 [env]");
  EXPECT_EQ(listed("aspect"), "aspect = 3 [settings]");
  EXPECT_EQ(kestrun::test::linesHolding(log, "ires = 12 is outside 0..8; using 8"), 1u) << log.all();

  Mods mods;
  mods.init(false);
  EXPECT_EQ(mods.ires, 8);
  mods.ires = 2;
  ASSERT_TRUE(mods.save());
  EXPECT_EQ(listed("ires"), "ires = 2 [runtime] (settings=2) (env=8)");
  EXPECT_NE(kestrun::test::readText(file()).find("ires = 2\n"), std::string::npos);
  brisel::cvar::find("ires")->clear(Layer::Runtime);
}

// Each fault of a settings file is named once and the rest of the file still counts.
TEST_F(ModsTest, SettingsFileFaultsAreNamedOnceEach) {
  writeSettings("ires = 1000000000000000000000000\nno_such_setting = 1\npicker_slant = " +
                std::string(5000, '7') + "\naspect = 2\n");
  {
    kestrun::test::LogCapture log;
    Mods mods;
    mods.init(false);
    EXPECT_EQ(mods.ires, Mods::kMaxIres);
    EXPECT_EQ(mods.aspect, 2);
    EXPECT_FLOAT_EQ(mods.pickerSlant, 0.1f) << "an overlong value is not taken";
    EXPECT_EQ(kestrun::test::linesHolding(log, "ires = 9223372036854775807 is outside 0..8; using 8"), 1u) << log.all();
    EXPECT_EQ(kestrun::test::linesHolding(log, "'no_such_setting' is not a setting of this program"), 1u) << log.all();
    EXPECT_EQ(kestrun::test::linesHolding(log, "the value of picker_slant holds 5000 bytes, more than 4096; ignored"), 1u) << log.all();
  }
  // A settings path that names a directory is refused with a message, and nothing is read.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  kestrun::test::LogCapture log;
  Mods mods;
  mods.init(false);
  EXPECT_EQ(kestrun::test::linesHolding(log, "settings file " + file().string() + ": it is a directory; no settings are read from it"), 1u)
      << log.all();
  EXPECT_FALSE(mods.save());
}

// The picker's values are finite: "nan" and infinities are refused as no number, with a warning,
// and a slant past the surface's width is clamped to it.
TEST_F(ModsTest, PickerValuesAreFinite) {
  writeSettings("picker_selected_share = nan\npicker_slant = -inf\npicker_width_response = 1e999\n");
  kestrun::test::LogCapture log;
  Mods mods;
  mods.init(false);
  EXPECT_FLOAT_EQ(mods.pickerSelectedShare, 0.6f);
  EXPECT_FLOAT_EQ(mods.pickerSlant, 0.1f);
  EXPECT_FLOAT_EQ(mods.pickerWidthResponse, 0.25f);
  for (const char* line : {"\"nan\" is not a valid value for picker_selected_share; ignored",
                           "\"-inf\" is not a valid value for picker_slant; ignored",
                           "\"1e999\" is not a valid value for picker_width_response; ignored"}) {
    EXPECT_EQ(kestrun::test::linesHolding(log, line), 1u) << line << "\n" << log.all();
  }
  for (const auto& [value, slant] : {std::pair{"1e300", 1.0f}, std::pair{"-2", -1.0f}, std::pair{"-0.5", -0.5f}}) {
    setEnvironment("picker_slant", value);
    mods.reload();
    EXPECT_FLOAT_EQ(mods.pickerSlant, slant) << value;
  }
  EXPECT_EQ(kestrun::test::linesHolding(log, "is outside -1..1; using 1"), 1u) << log.all();
  EXPECT_EQ(kestrun::test::linesHolding(log, "picker_slant = -2 is outside -1..1; using -1"), 1u) << log.all();
}

TEST_F(ModsTest, Fps60IsRefusedForATitleThatDoesNotInterpolateAndNeverSaved) {
  setEnvironment("fps60", "1");
  {
    kestrun::test::LogCapture log;
    Mods mods;
    mods.init(false);
    EXPECT_FALSE(mods.fps60);
    EXPECT_TRUE(log.has("fps60:warn",
                        "interpolated 60fps refused: this title declares no temporal interpolation "
                        "(source: KESTRUN_FPS60)"))
        << log.all();
    ASSERT_TRUE(mods.save());
    EXPECT_EQ(kestrun::test::readText(file()).find("fps60"), std::string::npos);
  }
  kestrun::test::LogCapture log;
  Mods mods;
  mods.init(true);
  EXPECT_TRUE(mods.fps60);
  EXPECT_TRUE(log.has("fps60", "per-object interpolated 60fps on (source: KESTRUN_FPS60)"))
      << log.all();
}

TEST_F(ModsTest, SavedTitleSettingsSnapToTheirGrid) {
  const std::pair<long, long> cases[] = {{7, 8}, {11, 8}, {-3, 0}, {6, 8}, {4, 4}};
  for (const auto& [saved, snapped] : cases) {
    writeSettings("test_snap = " + std::to_string(saved) + "\n");
    Mods mods;
    mods.titleSettings = std::span(&kSnapSetting, 1);
    mods.init(false);
    EXPECT_EQ(cv_test_snap.get(), snapped) << "saved " << saved;
    cv_test_snap.clear(Layer::Settings);
  }
}

TEST_F(ModsTest, ASecondInitDoesNothing) {
  Mods mods;
  mods.init(false);
  setEnvironment("fps60", "1");
  setEnvironment("ires", "2");
  mods.init(true);
  EXPECT_FALSE(mods.interpolates);
  EXPECT_FALSE(mods.fps60);
  EXPECT_EQ(mods.ires, 1);
}

TEST_F(ModsTest, SavedValuesAreReadBackOnTheNextRun) {
  {
    Mods mods;
    mods.init(true);
    EXPECT_TRUE(mods.depth) << "depth defaults on";
    mods.ires = 3;
    mods.fps60 = true;
    mods.pickerSlant = 0.25f;
    mods.pickerSelectedShare = 1.0f;
    ASSERT_TRUE(mods.save());
  }
  const std::string text = kestrun::test::readText(file());
  EXPECT_NE(text.find("ires = 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fps60 = true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("picker_slant = 0.25\n"), std::string::npos) << text;
  EXPECT_NE(text.find("picker_selected_share = 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("aspect"), std::string::npos)
      << "an unchanged value is not written: " << text;
  for (const char* name : kNames) brisel::cvar::find(name)->clear(Layer::Settings);

  Mods next;
  next.init(true);
  EXPECT_EQ(next.ires, 3);
  EXPECT_TRUE(next.fps60);
  EXPECT_FLOAT_EQ(next.pickerSlant, 0.25f);
  EXPECT_FLOAT_EQ(next.pickerSelectedShare, 1.0f);
}

}  // namespace

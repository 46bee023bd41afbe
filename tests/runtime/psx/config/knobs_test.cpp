/*
 * Checks the knob registry as a whole: how values are parsed, which layer wins, what the report
 * and the log say, and which knobs reach the settings file. A knob's value comes from its highest
 * filled layer, in the order default, settings, environment, runtime. launch() empties the upper
 * three and reads the environment again, but it leaves the default layer alone, so a test that
 * changes defaults must restore them itself. Expected log lines are compared as exact text and in
 * order, so an added getter call that logs can break a test.
 */
#include "runtime/psx/config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

#include "runtime/psx/config/launch.h"
#include "tests/runtime/psx/config/knob_fixture.h"

namespace {

using psx::present::RenderPath;
using Knobs = kestrun::test::KnobTest;

// Compares whole lines, so the value, the layer tag and the trailing notes must all match.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// 1 acts as a plain "on" and selects port 5959, so port 1 itself cannot be chosen. Values from 2
// to 65535 are taken as the port, and anything outside the range gives 0 and does not wrap: 70000
// becomes 0, not 4464.
TEST_F(Knobs, DebugServerPort) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"1", 5959}, {"2", 2}, {"8080", 8080}, {"65535", 65535}, {"0", 0}, {"-1", 0}, {"70000", 0}};
  for (const auto& [value, port] : cases) {
    launch({{"KESTRUN_DEBUG_SERVER", value}});
    EXPECT_EQ(psx::config::debug_server_port(), port) << value;
  }
}

TEST_F(Knobs, RenderPathMatchesWithoutCaseOrFallsBack) {
  launch({{"KESTRUN_RENDER_PATH", "DEVICE"}});
  EXPECT_EQ(psx::config::render_path(RenderPath::record), RenderPath::device);
  launch({{"KESTRUN_RENDER_PATH", "gpu"}});
  // With no match the caller's argument comes back unchanged, even a value outside the enum such
  // as 9, which the log can only name '?'. Each of the two calls logs its own warning.
  EXPECT_EQ(psx::config::render_path(RenderPath::device), RenderPath::device);
  EXPECT_EQ(psx::config::render_path(static_cast<RenderPath>(9)), static_cast<RenderPath>(9));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "[cfg:warn] KESTRUN_RENDER_PATH='gpu' matched no render path, using 'device'. Valid: record | device.");
  EXPECT_EQ(messages[1],
            "[cfg:warn] KESTRUN_RENDER_PATH='gpu' matched no render path, using '?'. Valid: record | device.");
}

TEST_F(Knobs, DerivedGetters) {
  launch({{"KESTRUN_DYNAREC_FALLBACK_BLOCK_LIMIT", "-1"}});
  psx::cpu::FallbackPolicy policy = psx::config::dynarec_fallback_policy();
  // -1 and 0 both give a limit of 0, so callers must look at enabled to tell "off" from "a limit
  // of zero". configured keeps the number as it was given.
  EXPECT_FALSE(policy.enabled);
  EXPECT_EQ(policy.limit, 0u);
  EXPECT_EQ(policy.configured, -1);
  launch({{"KESTRUN_DYNAREC_FALLBACK_BLOCK_LIMIT", "0"}});
  policy = psx::config::dynarec_fallback_policy();
  EXPECT_TRUE(policy.enabled);
  EXPECT_EQ(policy.limit, 0u);

  launch({{"KESTRUN_CARD", "  /cards/a b.mcr \t"}, {"KESTRUN_FULLSCREEN", "1"},
          {"KESTRUN_STORE_OBSERVE", "1f0, 0x200"}});
  // Only the outer blanks are trimmed; the one inside the file name stays.
  EXPECT_EQ(psx::config::card_path(), "/cards/a b.mcr");
  EXPECT_TRUE(psx::config::fullscreen());
  EXPECT_EQ(psx::config::store_observe_pcs(), (std::vector<uint32_t>{0x1F0, 0x200}));
  launch({{"KESTRUN_STORE_OBSERVE", "1f0,xyz"}});
  // One bad address voids the whole list. nullopt marks that case, while an unset knob gives an
  // empty vector, as checked below.
  EXPECT_EQ(psx::config::store_observe_pcs(), std::nullopt);

  // Defaults.
  launch({});
  // launch({}) only puts back the environment the process started with, so these checks need a
  // shell in which the knobs are not set.
  EXPECT_EQ(psx::config::watchdog_seconds(), 3);
  EXPECT_EQ(psx::config::spin_ticks(), 8000000);
  EXPECT_EQ(psx::config::watchdog_boot_seconds(), -1);
  EXPECT_EQ(psx::config::owners_dir(), "scratch/owners");
  EXPECT_TRUE(psx::config::bug_report_clip());
  EXPECT_EQ(psx::config::store_observe_pcs(), std::vector<uint32_t>{});
  EXPECT_EQ(psx::config::override_differential_config().reportPath,
            "scratch/override_differential.json");
}

TEST_F(Knobs, StartUpRejectionKeepsTheDefault) {
  launch({{"KESTRUN_WATCHDOG", "x"}});
  EXPECT_EQ(psx::config::watchdog_seconds(), 3);
  // launch() empties messages before it registers the knobs, so a rejection logged during
  // registration is still there. Reading the value must not log it a second time.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            "[cvar:warn] KESTRUN_WATCHDOG: \"x\" is not a valid value for KESTRUN_WATCHDOG; ignored");
}

TEST_F(Knobs, RuntimeLayerAndReport) {
  launch({{"KESTRUN_WATCHDOG", "5"}});
  EXPECT_TRUE(psx::config::set_runtime("KESTRUN_WATCHDOG", "10"));
  EXPECT_EQ(psx::config::watchdog_seconds(), 10);
  // A refused value leaves the runtime layer as it was, so 10 stays in force and the environment's
  // 5 does not return.
  EXPECT_FALSE(psx::config::set_runtime("KESTRUN_WATCHDOG", "ten"));
  EXPECT_EQ(psx::config::watchdog_seconds(), 10);
  // KESTRUN_DEBUG and KESTRUN_LOG_FILE are refused just like the unknown name, although the report
  // can still show KESTRUN_DEBUG further down.
  EXPECT_FALSE(psx::config::set_runtime("KESTRUN_DEBUG", "gpu"));
  EXPECT_FALSE(psx::config::set_runtime("KESTRUN_LOG_FILE", "x"));
  EXPECT_FALSE(psx::config::set_runtime("KESTRUN_NOPE", "1"));
  EXPECT_TRUE(psx::config::set_runtime("KESTRUN_SPIN_RUNS", "7"));

  std::vector<std::string> report = psx::config::cvar_report_lines(true);
  // A report line gives the value in force and its layer, then the lower layers that it hides.
  EXPECT_TRUE(contains(report, "KESTRUN_WATCHDOG = 10 [runtime] (env=5)")) << report.size();
  EXPECT_TRUE(contains(report, "KESTRUN_SPIN_RUNS = 7 [runtime]"));
  EXPECT_TRUE(contains(report, "KESTRUN_NATIVE_FRAMES = 0 [default]"));
  const auto summary = std::find_if(report.begin(), report.end(), [](const std::string& line) {
    return line.starts_with("env audit: ");
  });
  ASSERT_NE(summary, report.end());
  // The knob lines come first and in sorted order; the audit summary ends that part, so the check
  // stops there.
  EXPECT_TRUE(std::is_sorted(report.begin(), summary));

  // Clearing the runtime layer uncovers the environment's 5 again.
  EXPECT_TRUE(psx::config::clear_runtime("KESTRUN_WATCHDOG"));
  EXPECT_EQ(psx::config::watchdog_seconds(), 5);
  EXPECT_FALSE(psx::config::clear_runtime("KESTRUN_NOPE"));

  // This only records the channels for the report. It adds nothing to the log, which is why the
  // list below has no line for it.
  psx::config::note_runtime_debug_channels("gpu,cd");
  report = psx::config::cvar_report_lines(true);
  EXPECT_TRUE(contains(report, "KESTRUN_DEBUG = gpu,cd [runtime]"));

  // One line for each set or clear call above, in call order, whether accepted or refused.
  const std::vector<std::string> expected = {
      "[cfg] runtime: KESTRUN_WATCHDOG = 10 (this run only)",
      "[cfg:warn] runtime: \"ten\" is not a valid value for KESTRUN_WATCHDOG; ignored",
      "[cfg:warn] runtime: KESTRUN_DEBUG is not a knob this registry resolves; ignored",
      "[cfg:warn] runtime: KESTRUN_LOG_FILE is not a knob this registry resolves; ignored",
      "[cfg:warn] runtime: KESTRUN_NOPE is not a knob this registry resolves; ignored",
      "[cfg] runtime: KESTRUN_SPIN_RUNS = 7 (this run only)",
      "[cfg] runtime: KESTRUN_WATCHDOG cleared -> 5 [env]",
      "[cfg:warn] runtime: KESTRUN_NOPE is not a knob; ignored",
  };
  EXPECT_EQ(messages, expected);
}

TEST_F(Knobs, LayersRiseFromDefaultToRuntime) {
  kestrun::test::TempDir dir;
  const auto settings = dir / "settings.ini";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // load_settings() reads it.
  std::ofstream(settings) << "KESTRUN_RENDER_PATH = device\nKESTRUN_BUG_REPORT_CLIP = false\n";

  launch({{"KESTRUN_SETTINGS", settings.string()}});
  EXPECT_EQ(psx::config::render_path(RenderPath::record), RenderPath::record);  // default
  psx::config::load_settings();
  // From here on the fallback argument is the opposite of the expected path, so a failed match
  // could not pass for the right answer.
  EXPECT_EQ(psx::config::render_path(RenderPath::record), RenderPath::device);  // settings
  EXPECT_FALSE(psx::config::bug_report_clip());

  launch({{"KESTRUN_SETTINGS", settings.string()}, {"KESTRUN_RENDER_PATH", "record"}});
  // The second launch emptied the settings layer, so the file must be loaded again for the report
  // to show settings=device.
  psx::config::load_settings();
  EXPECT_EQ(psx::config::render_path(RenderPath::device), RenderPath::record);  // env
  ASSERT_TRUE(psx::config::set_runtime("KESTRUN_RENDER_PATH", "device"));
  EXPECT_EQ(psx::config::render_path(RenderPath::record), RenderPath::device);  // runtime
  EXPECT_TRUE(contains(psx::config::cvar_report_lines(true),
                       "KESTRUN_RENDER_PATH = device [runtime] (settings=device) (env=record)"));
  EXPECT_EQ(messages.front(), "[cfg] settings: " + settings.string());
}

TEST_F(Knobs, LaunchConfiguration) {
  launch({{"APPDIR", "relative/dir"}, {"KESTRUN_NOPACE", "1"}});
  psx::config::Config config = psx::config::Config::fromEnvironment();
  // A relative APPDIR does not count as a package; only the absolute path further down does.
  EXPECT_FALSE(config.package);
  EXPECT_EQ(config.describe(), "nopace=true repl=false package=none");

  launch({{"APPDIR", "/opt/kestrun.AppDir"}, {"KESTRUN_REPL", "yes"}});
  config = psx::config::Config::fromEnvironment();
  ASSERT_TRUE(config.package);
  EXPECT_EQ(config.package->share, "/opt/kestrun.AppDir/usr/share/kestrun");
  EXPECT_EQ(config.describe(), "nopace=false repl=true package=/opt/kestrun.AppDir");

  // The packaged values replace the built-in defaults, a layer that launch() never clears. Without
  // the three apply calls at the end, later tests in this process would start with a visible,
  // fullscreen window.
  psx::config::applyPackagedDefaults(config.package->share);
  EXPECT_TRUE(psx::config::show_window());
  EXPECT_TRUE(psx::config::fullscreen());
  EXPECT_EQ(psx::config::asset_dir(), "/opt/kestrun.AppDir/usr/share/kestrun");
  // Put the built-in defaults back for the other tests.
  brisel::cvar::find("KESTRUN_SHOW_WINDOW")->apply("false", brisel::cvar::Layer::Default);
  brisel::cvar::find("fullscreen")->apply("false", brisel::cvar::Layer::Default);
  brisel::cvar::find("KESTRUN_ASSET_DIR")->apply("", brisel::cvar::Layer::Default);
}

TEST_F(Knobs, NoKnobIsSavedButTheSavedOnes) {
  kestrun::test::TempDir dir;
  const auto settings = dir / "settings.ini";
  launch({{"KESTRUN_SETTINGS", settings.string()}});
  std::vector<brisel::cvar::VarBase*> vars;
  brisel::cvar::enumerate([&vars](brisel::cvar::VarBase& var) { vars.push_back(&var); });
  for (brisel::cvar::VarBase* var : vars) {
    // Every knob gets a settings value equal to its default. What is missing from the file is then
    // missing because the knob is not one that is saved, not because it had no value.
    var->apply(var->layer_string(brisel::cvar::Layer::Default), brisel::cvar::Layer::Settings);
  }
  ASSERT_TRUE(psx::config::save_settings());
  std::ifstream in(settings);
  std::string header, line;
  // The first line of the file is a comment and holds no knob.
  std::getline(in, header);
  std::vector<std::string> saved;
  while (std::getline(in, line)) saved.push_back(line.substr(0, line.find(" = ")));
  // Names are in byte order, so capitals precede lower case. A knob that becomes a saved one has
  // to be added here.
  EXPECT_EQ(saved, (std::vector<std::string>{"KESTRUN_BUG_REPORT_CLIP", "KESTRUN_RENDER_PATH",
                                             "fullscreen"}));
}

}  // namespace

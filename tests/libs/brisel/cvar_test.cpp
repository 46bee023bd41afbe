/*
 * Checks typed configuration variables whose value comes from the highest layer that holds one:
 * default, settings file, environment, runtime. Text reaches a variable through a direct apply,
 * the environment at registration, command-line style arguments or a settings file, and text that
 * does not parse leaves the lower layers in effect. Names seen before their variable exists wait
 * until it registers. The registry, the logger and the environment cache are shared by all tests,
 * so the fixture resets them on both sides of each one and collects the log lines for comparison.
 */
#include "brisel/cvar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "brisel/config.h"
#include "brisel/log.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

using brisel::cvar::Layer;
using brisel::cvar::Var;
using kestrun::test::ScopedEnv;
using kestrun::test::TempDir;

// Binary mode keeps the carriage returns some tests write, and the temporary stream closes the
// file before the function returns.
void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class Cvars : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::cvar::reset_for_test();
    brisel::config::reset_cache();
    brisel::detail::reset_logger_for_test();
    // The sink captures this fixture, so TearDown resets the logger before the fixture is gone.
    brisel::set_sink([this](brisel::Level, std::string_view line) {
      // Drop the time stamp: "[...] " is 27 characters.
      messages.emplace_back(line.substr(27));
    });
  }
  void TearDown() override {
    brisel::cvar::reset_for_test();
    brisel::detail::reset_logger_for_test();
    brisel::config::reset_cache();
  }

  // Logged lines in order, without their time stamps. Tests also check the count, so an unexpected
  // warning fails them.
  std::vector<std::string> messages;
};

TEST_F(Cvars, ParseAndFormatRules) {
  struct Case {
    std::string text;
    bool accepted;
    std::string effective;  // effective text after the apply
  };
  auto check = [](brisel::cvar::VarBase& var, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Clearing first makes a rejected text show the default and not the previous case's value.
      var.clear(Layer::Settings);
      EXPECT_EQ(var.apply(c.text, Layer::Settings), c.accepted) << var.name() << " '" << c.text << "'";
      EXPECT_EQ(var.effective_string(), c.effective) << var.name() << " '" << c.text << "'";
    }
  };
  Var<bool> b("b", false);
  // Words are trimmed and matched in any case. Unlike the plain flag lookup in brisel::config,
  // empty text is false here, and an unknown word such as "2" is rejected.
  check(b, {{" Yes ", true, "true"}, {"TRUE", true, "true"}, {"on", true, "true"},
            {"1", true, "true"}, {"Off", true, "false"}, {"", true, "false"},
            {"2", false, "false"}, {"y", false, "false"}});
  Var<long> l("l", 5);
  // Base prefixes count, so 010 is 8, but trailing text rejects the whole value. A number that is
  // too large is accepted and clamped to the largest long.
  check(l, {{"0x20", true, "32"}, {"010", true, "8"}, {" 42 ", true, "42"}, {"-7", true, "-7"},
            {"42abc", false, "5"}, {"", false, "5"}, {"4 2", false, "5"},
            {"99999999999999999999", true, "9223372036854775807"}});
  Var<double> d("d", 1.0);
  // The comparison is on formatted text, which drops trailing zeros and shows 1e-9 as 0. Values
  // that are not finite are rejected, among them 1e999, which overflows.
  check(d, {{"0.25", true, "0.25"}, {"3.0", true, "3"}, {"-0.5", true, "-0.5"},
            {"2.25", true, "2.25"}, {"1e-9", true, "0"}, {"100", true, "100"},
            {"1.5x", false, "1"}, {"", false, "1"}, {"nan", false, "1"}, {"-inf", false, "1"},
            {"infinity", false, "1"}, {"1e999", false, "1"}});
  Var<std::string> s("s", "dflt");
  // Only the outer blanks are trimmed, and empty text is a valid string.
  check(s, {{"  a b  ", true, "a b"}, {"", true, ""}});
  EXPECT_EQ(brisel::cvar::detail::format(0.6), "0.6");
}

TEST_F(Cvars, HighestLayerWinsAndClearingFallsBack) {
  Var<long> v("layered", 1);
  EXPECT_EQ(v.layer(), Layer::Default);
  v.set(2, Layer::Settings);
  v.set(3, Layer::Environment);
  v.set(4, Layer::Runtime);
  EXPECT_EQ(v.get(), 4);
  EXPECT_EQ(v.layer(), Layer::Runtime);
  v.clear(Layer::Runtime);
  EXPECT_EQ(v.get(), 3);
  v.clear(Layer::Environment);
  EXPECT_EQ(v.get(), 2);
  EXPECT_EQ(v.layer_string(Layer::Runtime), "");
  EXPECT_EQ(v.layer_string(Layer::Settings), "2");
  v.clear(Layer::Settings);
  // The default cannot be cleared away: the value stays 1.
  v.clear(Layer::Default);
  EXPECT_EQ(v.get(), 1);
  EXPECT_EQ(v.layer(), Layer::Default);
  // A rejected value keeps the lower layer in effect.
  EXPECT_FALSE(v.apply("ten", Layer::Runtime));
  EXPECT_EQ(v.get(), 1);
}

TEST_F(Cvars, RegistrationReadsTheEnvironmentLayer) {
  ScopedEnv watchdog("KESTRUN_TEST_WATCHDOG", "x");
  // An empty variable still counts as set: it is a valid string and a false flag, but not a valid
  // number, so the long keeps its default and logs a warning.
  ScopedEnv text("KESTRUN_TEST_TEXT", "");
  ScopedEnv flag("KESTRUN_TEST_FLAG", "");
  ScopedEnv number("KESTRUN_TEST_NUMBER", "");
  ScopedEnv aliased("KESTRUN_TEST_FULLSCREEN", "1");
  ScopedEnv derived("APP_RENDER_PATH_X", "device");
  brisel::config::reset_cache();

  Var<long> w("KESTRUN_TEST_WATCHDOG", 3);
  Var<std::string> t("KESTRUN_TEST_TEXT", "dflt");
  Var<bool> f("KESTRUN_TEST_FLAG", true);
  Var<long> n("KESTRUN_TEST_NUMBER", 7);
  // The explicit environment name is used in place of one derived from "fullscreen".
  Var<bool> fullscreen("fullscreen", false, {false, "KESTRUN_TEST_FULLSCREEN"});
  for (brisel::cvar::VarBase* var :
       std::initializer_list<brisel::cvar::VarBase*>{&w, &t, &f, &n, &fullscreen}) {
    brisel::cvar::register_var(*var);
  }
  // The prefix applies to the variable registered next. Its name is put in capitals with '-' and
  // '.' turned into '_', so render-path.x becomes APP_RENDER_PATH_X.
  brisel::cvar::set_prefix("APP_");
  Var<std::string> path("render-path.x", "record");
  brisel::cvar::register_var(path);

  EXPECT_EQ(w.get(), 3);
  EXPECT_EQ(w.layer(), Layer::Default);
  EXPECT_EQ(t.get(), "");
  EXPECT_EQ(t.layer(), Layer::Environment);
  EXPECT_FALSE(f.get());
  EXPECT_EQ(n.get(), 7);
  EXPECT_TRUE(fullscreen.get());
  EXPECT_EQ(fullscreen.env_name(), "KESTRUN_TEST_FULLSCREEN");
  EXPECT_EQ(path.env_name(), "APP_RENDER_PATH_X");
  EXPECT_EQ(path.get(), "device");
  EXPECT_EQ(brisel::cvar::find("render-path.x"), &path);
  // Lookup by name is case-sensitive.
  EXPECT_EQ(brisel::cvar::find("RENDER-PATH.X"), nullptr);

  // The two rejected texts are reported in registration order.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "[cvar:warn] KESTRUN_TEST_WATCHDOG: \"x\" is not a valid value for KESTRUN_TEST_WATCHDOG; ignored");
  EXPECT_EQ(messages[1],
            "[cvar:warn] KESTRUN_TEST_NUMBER: \"\" is not a valid value for KESTRUN_TEST_NUMBER; ignored");
}

TEST_F(Cvars, SetArgAppliesNowOrAtRegistration) {
  Var<long> now("now", 0);
  brisel::cvar::register_var(now);
  brisel::cvar::set_arg("now", "12");
  // No variable has this name yet, so the text is held back, and the second call replaces the
  // first.
  brisel::cvar::set_arg("later", "first");
  brisel::cvar::set_arg("later", "second");
  // A bad text leaves the earlier 12 in place and logs a warning.
  brisel::cvar::set_arg("now", "bad");
  EXPECT_EQ(now.get(), 12);
  // Arguments share the environment's layer, so a runtime value still overrides them.
  EXPECT_EQ(now.layer(), Layer::Environment);

  Var<std::string> later("later", "");
  brisel::cvar::register_var(later);
  EXPECT_EQ(later.get(), "second");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "[cvar:warn] --set: \"bad\" is not a valid value for now; ignored");
}

using CvarsDeathTest = Cvars;

TEST_F(CvarsDeathTest, ProgrammingErrorsAbort) {
  // A death test matches what the child process prints to standard error, so the fixture's
  // collecting sink has to go.
  brisel::set_sink({});
  static Var<long> first("dup", 0);
  static Var<long> second("dup", 0);
  brisel::cvar::register_var(first);
  brisel::cvar::register_var(first);  // the same variable again is fine
  EXPECT_DEATH(brisel::cvar::register_var(second), "\\[cvar:error\\] two CVars are both named 'dup'");
  // The C accessors have a fallback for text that does not parse, but not for an unknown name,
  // which aborts.
  EXPECT_DEATH(brisel_cvar_text("nope"), "\\[cvar:error\\] 'nope' is not a registered CVar");
  EXPECT_DEATH(brisel_cvar_flag(nullptr, 0), "'\\(null\\)' is not a registered CVar");
}

// The C functions convert from any variable type: the string "on" reads as a flag, and the long
// 0x40 reads as the text "64".
TEST_F(Cvars, CInterface) {
  Var<std::string> text("c.text", "on");
  Var<long> number("c.number", 0x40);
  brisel::cvar::register_var(text);
  brisel::cvar::register_var(number);
  EXPECT_EQ(brisel_cvar_flag("c.text", 0), 1);
  EXPECT_EQ(brisel_cvar_number("c.number", -1), 64);
  EXPECT_STREQ(brisel_cvar_text("c.number"), "64");
  text.set("maybe", Layer::Runtime);
  // "maybe" is no flag word, so the fallback decides, reduced to 0 or 1: 7 comes back as 1.
  EXPECT_EQ(brisel_cvar_flag("c.text", 7), 1);
  EXPECT_EQ(brisel_cvar_flag("c.text", 0), 0);
  EXPECT_EQ(brisel_cvar_number("c.text", -1), -1);
}

TEST_F(Cvars, LoadingTheSettingsFile) {
  TempDir dir;
  const auto path = dir / "settings.ini";
  // A line splits at its first '=', so a=b=c gives a the value b=c. Both sides are trimmed,
  // carriage return included, and '#' starts a comment only at the head of a line. For a repeated
  // name the last line wins, even without a final newline.
  writeText(path,
            "# comment\n"
            "\n"
            "render = device\n"
            "   KESTRUN_RENDER_PATH   =   record   \r\n"
            "a=b=c\n"
            "no equals here\n"
            "secret = 1\n"
            "count = many\n"
            " = orphan\n"
            "tag = x # not a comment\n"
            "later = 5\n"
            "later = 6");
  Var<std::string> render("render", "record");
  Var<std::string> render_path("KESTRUN_RENDER_PATH", "");
  Var<std::string> a("a", "");
  // The leading true marks the variable as run-only, which keeps settings files from setting it.
  Var<bool> secret("secret", false, {true, {}});
  Var<long> count("count", 3);
  Var<std::string> tag("tag", "");
  for (brisel::cvar::VarBase* var : std::initializer_list<brisel::cvar::VarBase*>{
           &render, &render_path, &a, &secret, &count, &tag}) {
    brisel::cvar::register_var(*var);
  }
  brisel::cvar::load_file(path.c_str());
  // A missing file is not an error and logs nothing.
  brisel::cvar::load_file((dir / "missing.ini").c_str());

  EXPECT_EQ(render.get(), "device");
  EXPECT_EQ(render.layer(), Layer::Settings);
  EXPECT_EQ(render_path.get(), "record");
  EXPECT_EQ(a.get(), "b=c");
  EXPECT_FALSE(secret.get());
  EXPECT_FALSE(secret.holds(Layer::Settings));
  EXPECT_EQ(count.get(), 3);
  EXPECT_EQ(tag.get(), "x # not a comment");
  const std::string p = path.string();
  // Only three lines are reported. The line with an empty name is skipped silently, and so is the
  // unknown name, which may still be registered.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "[cvar:warn] " + p + ": ignoring line without '=': no equals here");
  EXPECT_EQ(messages[1], "[cvar:warn] " + p + ": secret is run-only; ignored");
  EXPECT_EQ(messages[2], "[cvar:warn] " + p + ": \"many\" is not a valid value for count; ignored");

  // A name read before its variable exists is applied when it registers.
  Var<long> later("later", 0);
  brisel::cvar::register_var(later);
  EXPECT_EQ(later.get(), 6);
  EXPECT_EQ(later.layer(), Layer::Settings);
}

TEST_F(Cvars, SavingWritesTheSettingsLayerSorted) {
  TempDir dir;
  const auto path = dir / "settings.ini";
  // The three lines cover an unregistered name, a valid value and a rejected one. The first two
  // survive saving; the rejected count does not.
  writeText(path, "zeta = kept as is\nbeta=2\ncount = many\n");
  Var<bool> clip("clip", false);
  Var<double> scale("scale", 1.0);
  Var<long> beta("beta", 0);
  Var<long> count("count", 3);
  Var<long> run_only("alpha", 0, {true, {}});
  Var<std::string> env_only("env.only", "");
  for (brisel::cvar::VarBase* var : std::initializer_list<brisel::cvar::VarBase*>{
           &clip, &scale, &beta, &count, &run_only, &env_only}) {
    brisel::cvar::register_var(*var);
  }
  brisel::cvar::load_file(path.c_str());
  clip.set(true, Layer::Settings);
  scale.set(0.5, Layer::Settings);
  beta.set(9, Layer::Runtime);  // never saved: only the settings layer is
  run_only.set(1, Layer::Settings);
  env_only.set("e", Layer::Environment);

  // beta is written as 2, its settings value, although 9 is in effect. The run-only alpha and the
  // environment's env.only are left out, and zeta is kept although no variable has claimed it.
  ASSERT_TRUE(brisel::cvar::save_file(path.c_str()));
  EXPECT_EQ(kestrun::test::readText(path),
            "# brisel::cvar runtime configuration. Layers: default < this file < environment < --set.\n"
            "beta = 2\n"
            "clip = true\n"
            "scale = 0.5\n"
            "zeta = kept as is\n");
  // No stray temporaries beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Read back by a fresh registry.
  brisel::cvar::reset_for_test();
  // These names are still carried by the variables above. Registering them again works only
  // because the registry was reset; otherwise the duplicates would abort.
  Var<bool> clip2("clip", false);
  Var<double> scale2("scale", 1.0);
  brisel::cvar::register_var(clip2);
  brisel::cvar::register_var(scale2);
  brisel::cvar::load_file(path.c_str());
  EXPECT_TRUE(clip2.get());
  EXPECT_EQ(scale2.get(), 0.5);
}

TEST_F(Cvars, SavingEmptyAndFailing) {
  TempDir dir;
  const auto path = dir / "settings.ini";
  // With nothing to save, the file still gets its header line.
  ASSERT_TRUE(brisel::cvar::save_file(path.c_str()));
  EXPECT_EQ(kestrun::test::readText(path),
            "# brisel::cvar runtime configuration. Layers: default < this file < environment < --set.\n");
  // Saving does not create missing directories; it reports failure and leaves nothing behind.
  EXPECT_FALSE(brisel::cvar::save_file((dir / "missing" / "settings.ini").c_str()));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(Cvars, UnregisterKeepsTheSettingsValuePending) {
  Var<long> v("comes.back", 0);
  brisel::cvar::register_var(v);
  v.set(8, Layer::Settings);
  // The settings value 8 goes back to waiting under its name, as if read from a file before
  // registration, so the next variable of that name picks it up.
  brisel::cvar::unregister_var(v);
  EXPECT_FALSE(v.registered());
  EXPECT_EQ(brisel::cvar::find("comes.back"), nullptr);
  Var<long> again("comes.back", 0);
  brisel::cvar::register_var(again);
  EXPECT_EQ(again.get(), 8);
}

}  // namespace

/*
 * Checks what happens around the start and end of a run: finding launch settings in the
 * environment or a .env file, choosing and writing the settings file, and sorting KESTRUN_
 * variables into known and unknown. Most tests use the knob fixture and stay in this process;
 * those that need .env first move into a scratch directory, because the file is looked up in the
 * working directory. The exit audit runs from exit handlers, so its tests start a small child
 * program and count lines in its output.
 */
#include "runtime/psx/config/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/psx/config/config.h"
#include "tests/runtime/psx/config/knob_fixture.h"

namespace {

using Launch = kestrun::test::KnobTest;
using kestrun::test::TempDir;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Runs the test body in a scratch working directory.
class InDirectory {
 public:
  // The working directory belongs to the whole process, so two tests using this class must not run
  // at once in one process.
  InDirectory() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  // The destructor body runs before the members are destroyed, so the process has left the scratch
  // directory by the time dir_ goes away.
  ~InDirectory() { std::filesystem::current_path(old_); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(Launch, EnvironmentBeatsDotEnvAndEarlierNamesWin) {
  InDirectory here;
  // The order of the lines matters. The form with a blank before "=" stands ahead of the usable
  // KESTRUN_DISC line, and the empty KESTRUN_EMPTY ahead of the filled one, so taking the wrong
  // line gives a visibly different path.
  std::ofstream(here.dir() / ".env") << "# not a comment syntax, just another line\n"
                                        "KESTRUN_JOSTLETON_DISC=/from/dotenv/title.chd\n"
                                        "KESTRUN_DISC = /blank/before/equals.chd\n"
                                        "KESTRUN_DISC=   /blanks/after.chd   \r\n"
                                        "KESTRUN_EMPTY=\n"
                                        "KESTRUN_EMPTY=/later/ignored\n";
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::initializer_list<const char*> names;
    std::string expected;
  };
  // The search makes two passes over the names, first in the environment and then in .env. An
  // empty result moves on to the next name, and null or empty names are skipped, which is how the
  // row with four names ends at KESTRUN_DISC.
  const Case cases[] = {
      {{{"KESTRUN_DISC", "  /env/disc.chd  "}}, {"KESTRUN_DISC"}, "/env/disc.chd"},
      // The environment's second name wins over the first name's .env line.
      {{{"KESTRUN_JOSTLETON_DISC", std::nullopt}, {"KESTRUN_DISC", "/env/disc.chd"}},
       {"KESTRUN_JOSTLETON_DISC", "KESTRUN_DISC"},
       "/env/disc.chd"},
      // Blanks only count as unset; then .env, first name first.
      {{{"KESTRUN_JOSTLETON_DISC", "  "}, {"KESTRUN_DISC", std::nullopt}},
       {"KESTRUN_JOSTLETON_DISC", "KESTRUN_DISC"},
       "/from/dotenv/title.chd"},
      // A blank before "=" does not count; blanks after it are trimmed away.
      {{{"KESTRUN_DISC", std::nullopt}}, {"KESTRUN_DISC"}, "/blanks/after.chd"},
      // The first line for a name decides, even when it is empty.
      {{{"KESTRUN_EMPTY", std::nullopt}}, {"KESTRUN_EMPTY"}, ""},
      {{{"KESTRUN_DISC", std::nullopt}}, {nullptr, "", "KESTRUN_EMPTY", "KESTRUN_DISC"}, "/blanks/after.chd"},
      {{}, {nullptr, ""}, ""},
  };
  for (const Case& c : cases) {
    launch(c.env);
    // The failure text shows the last name of the row, so a row needs at least one name.
    EXPECT_EQ(psx::config::launch_setting(c.names), c.expected) << *std::prev(c.names.end());
  }
}

TEST_F(Launch, MissingDotEnvIsEmpty) {
  InDirectory here;
  launch({{"KESTRUN_DISC", std::nullopt}});
  // The fresh scratch directory has no .env; that counts as "not set" and is no failure.
  EXPECT_EQ(psx::config::launch_setting({"KESTRUN_DISC"}), "");
}

TEST_F(Launch, DotEnvLinesAreMatchedExactly) {
  using psx::config::detail::env_file_value;
  // The whole name must match, so AB is not answered by the line for A, nor A by the line for AB.
  EXPECT_EQ(env_file_value("A=1\nAB=2\n", "AB"), "2");
  EXPECT_EQ(env_file_value("AB=2", "A"), std::nullopt);
  // The value starts after the first "=", so later ones belong to it.
  EXPECT_EQ(env_file_value("  A=x=y  ", "A"), "x=y");
  // Shell syntax is not understood: "export" and the quotes become part of the name, and a line
  // without "=" sets nothing.
  EXPECT_EQ(env_file_value("export A=1\n\"A\"=2\nA", "A"), std::nullopt);
  // The explicit length of 5 keeps the zero byte in the input; a plain literal would end at it.
  // The value is expected back with that byte in place.
  EXPECT_EQ(env_file_value(std::string_view("A=\0b\n", 5), "A"), std::string("\0b", 2));
  EXPECT_EQ(env_file_value("", "A"), std::nullopt);
}

TEST_F(Launch, HiddenRunHasNoSettingsFile) {
  // Unsetting KESTRUN_SETTINGS matters: with a path given, even a hidden run would have a file.
  launch({{"KESTRUN_SETTINGS", std::nullopt}, {"KESTRUN_SHOW_WINDOW", "0"}});
  psx::config::load_settings();
  EXPECT_FALSE(psx::config::save_settings());
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "[cfg] settings: none; a hidden run without KESTRUN_SETTINGS keeps its settings in memory",
                "[cfg] settings not saved: this run has no settings file"}));
}

TEST_F(Launch, WindowedRunKeepsSettingsInThePerUserDirectory) {
  TempDir config_home;
  launch({{"KESTRUN_SETTINGS", std::nullopt},
          {"KESTRUN_SHOW_WINDOW", "1"},
          {"XDG_CONFIG_HOME", config_home.path().string()}});
  // The directory is named after the running executable, so the expected path is worked out from
  // it and survives a renamed test binary.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").stem().string();
  const auto directory = config_home / program;
  const auto settings = directory / "settings.ini";

  // setFullscreen() saves at once, creating the directory and the file; there is no separate save
  // call.
  ASSERT_TRUE(psx::config::setFullscreen(true));
  EXPECT_EQ(kestrun::test::readText(settings),
            "# brisel::cvar runtime configuration. Layers: default < this file < environment < --set.\n"
            "fullscreen = true\n");
  // The word struct is needed because a function called stat, used on the next line, shares the
  // name.
  struct stat st {};
  ASSERT_EQ(stat(directory.c_str(), &st), 0);
  // Only the owner may enter the new directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A single entry means that saving left no temporary file beside settings.ini.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);

  // A new run reads it back; the environment still overrides it until the player chooses.
  launch({{"KESTRUN_SETTINGS", std::nullopt},
          {"KESTRUN_SHOW_WINDOW", "1"},
          {"KESTRUN_FULLSCREEN", "0"},
          {"XDG_CONFIG_HOME", config_home.path().string()}});
  EXPECT_FALSE(psx::config::fullscreen());
  psx::config::load_settings();
  // The file now says true, but the environment's 0 ranks above it. Clearing that layer below lets
  // the saved value through.
  EXPECT_FALSE(psx::config::fullscreen());
  EXPECT_EQ(messages.back(), "[cfg] settings: " + settings.string());
  brisel::cvar::find("fullscreen")->clear(brisel::cvar::Layer::Environment);
  EXPECT_TRUE(psx::config::fullscreen());
  // The player's choice wins over a value set for this run, too.
  ASSERT_TRUE(psx::config::set_runtime("fullscreen", "1"));
  // If the runtime layer kept its 1, the getter would still return true after this call.
  ASSERT_TRUE(psx::config::setFullscreen(false));
  EXPECT_FALSE(psx::config::fullscreen());
}

TEST_F(Launch, SaveFailuresAreLogged) {
  TempDir dir;
  const auto missing = dir / "no-such-dir" / "settings.ini";
  // A path given by hand is used as it stands: its missing parent directory is not created, so the
  // save fails.
  launch({{"KESTRUN_SETTINGS", missing.string()}});
  EXPECT_FALSE(psx::config::save_settings());
  ASSERT_EQ(messages.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(messages[0].rfind("[cfg:error] could not write settings file " + missing.string() + ": could not create ", 0),
            0u)
      << messages[0];

  // The per-user directory cannot be made where a file stands.
  std::ofstream(dir / "blocked") << "x";
  launch({{"KESTRUN_SETTINGS", std::nullopt},
          {"KESTRUN_SHOW_WINDOW", "1"},
          {"XDG_CONFIG_HOME", (dir / "blocked").string()}});
  EXPECT_FALSE(psx::config::save_settings());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("[cfg:error] could not make the settings directory " +
                                      (dir / "blocked").string() + "/"))
      << messages[0];
}

TEST_F(Launch, AuditClassifiesKestrunVariables) {
  // Launch keys last for the process: a fresh name for every run of this test.
  static int run = 0;
  const std::string title_disc = "KESTRUN_AUDIT_TITLE_DISC_" + std::to_string(++run);
  // The misspelt KESTRUN_WATCHDG is deliberate: it is the name that no knob claims.
  launch({{"KESTRUN_WATCHDG", "5"},
          {"KESTRUN_WATCHDOG", "4"},
          {"KESTRUN_FULLSCREEN", "1"},
          {"KESTRUN_CW", "1000,2000"},
          {title_disc, "/x.chd"}});
  psx::config::EnvAudit audit = psx::config::audit_environment();
  auto has = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  // set holds NAME=value entries, while the other three lists hold bare names.
  EXPECT_TRUE(has(audit.set, "KESTRUN_WATCHDG=5"));
  EXPECT_TRUE(std::is_sorted(audit.set.begin(), audit.set.end()));
  EXPECT_TRUE(has(audit.declared, "KESTRUN_WATCHDOG"));
  EXPECT_TRUE(has(audit.declared, "KESTRUN_FULLSCREEN"));  // an alias
  EXPECT_TRUE(has(audit.declared, "KESTRUN_CW"));          // a diagnostic knob
  EXPECT_TRUE(has(audit.unknown, "KESTRUN_WATCHDG"));
  EXPECT_TRUE(has(audit.unknown, title_disc));

  // Once the title asks for it, the name counts as title-supplied.
  EXPECT_EQ(psx::config::launch_setting({title_disc.c_str()}), "/x.chd");
  audit = psx::config::audit_environment();
  EXPECT_TRUE(has(audit.title_supplied, title_disc));
  EXPECT_FALSE(has(audit.unknown, title_disc));
  // Each variable falls into one class. The sizes are compared with each other and not with a
  // fixed number, because KESTRUN_ variables from the surrounding shell are counted as well.
  EXPECT_EQ(audit.set.size(),
            audit.declared.size() + audit.title_supplied.size() + audit.unknown.size());
}

// The report and the at-exit audit, in a process of their own so that exit handlers run.
TEST(ExitAudit, NamesUnknownVariables) {
  kestrun::test::ScopedEnv misspelt("KESTRUN_WATCHDG", "5");
  // The child inherits this environment, so values from the developer's shell are unset before it
  // starts.
  kestrun::test::ScopedEnv debug("KESTRUN_DEBUG", std::nullopt);
  kestrun::test::ScopedEnv file("KESTRUN_LOG_FILE", std::nullopt);
  kestrun::test::ScopedEnv wav("KESTRUN_WAV", std::nullopt);
  const kestrun::test::ProcessResult result = kestrun::test::runProgram({EXIT_AUDIT_CHILD});
  ASSERT_EQ(result.status, 0) << result.output;
  const std::string& out = result.output;
  // The child asks for the report twice, so a count of 1 shows that the second request printed
  // nothing.
  EXPECT_EQ(count(out, "[cfg] KESTRUN_WATCHDOG = 3 [default]\n"), 1u) << out;
  EXPECT_EQ(count(out, "[cfg:warn] UNKNOWN KESTRUN_WATCHDG is set and matched nothing\n"), 1u) << out;
  // The exit line has its own prefix, so it is not counted with the start-up warning above.
  EXPECT_EQ(count(out, "[cfg] at exit: UNKNOWN KESTRUN_WATCHDG is set and matched nothing\n"), 1u) << out;
  EXPECT_EQ(count(out, "[cfg] at exit: env audit: "), 1u) << out;
  // The exit audit lists no knobs.
  EXPECT_EQ(count(out, "at exit: KESTRUN_"), 0u) << out;
  EXPECT_EQ(count(out, "is not available in this build"), 0u) << out;
}

// A knob whose feature the build lacks is named once at start-up instead of doing nothing.
TEST(ExitAudit, NamesSetKnobsWhoseFeatureIsMissing) {
  kestrun::test::ScopedEnv debug("KESTRUN_DEBUG", std::nullopt);
  kestrun::test::ScopedEnv file("KESTRUN_LOG_FILE", std::nullopt);
  kestrun::test::ScopedEnv movie("KESTRUN_FMV_FPS", "30");
  kestrun::test::ScopedEnv dcOnly("KESTRUN_FMV_DCONLY", "1");  // read by the movie decoder: not named
  kestrun::test::ScopedEnv owners("KESTRUN_OWNERS_DIR", "owners");  // available: not named
  kestrun::test::ScopedEnv dump("KESTRUN_RAMDUMP", "ram.bin");  // available: not named
  kestrun::test::ScopedEnv snaps("KESTRUN_SNAP_AT", "10");      // available: not named
  const kestrun::test::ProcessResult result = kestrun::test::runProgram({EXIT_AUDIT_CHILD});
  ASSERT_EQ(result.status, 0) << result.output;
  const std::string& out = result.output;
  EXPECT_EQ(count(out, "[cfg:warn] KESTRUN_FMV_FPS is set, but a movie frame rate is not available in "
                       "this build; ignored\n"),
            1u)
      << out;
  // This counts such lines for any knob. If one of the four others were named too, or the line
  // were repeated at exit, the total would exceed 1.
  EXPECT_EQ(count(out, "is not available in this build"), 1u) << out;
}

}  // namespace

// The first-run setup: a chosen image is judged (this file alone) before its path is saved, with
// the screen played by a scripted stand-in.
#include "runtime/psx/catalog/first_run_setup.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "brisel/config.h"
#include "runtime/psx/catalog/executable_selection.h"
#include "runtime/psx/catalog/title_disc.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/scoped_env.h"
#include "synthetic_title.h"

namespace {

using kestrun::test::LogCapture;
using kestrun::test::ScopedEnv;
using kestrun::test::SyntheticTitle;
using kestrun::test::TempDir;
using psx::host::FirstRunSetup;
using psx::host::SetupOutcome;
using psx::host::SetupRequest;
using psx::host::SetupStatus;

// A setup screen whose player follows a script: the requests of each frame in turn.
class ScriptedScreen final : public psx::host::SetupScreen {
 public:
  // What the screen did is kept outside the screen, because the setup owns the screen through a
  // unique_ptr and may have destroyed it before the test looks. The field typed runs the other
  // way: the test fills it and the screen uses it up.
  struct Record {
    psx::host::SetupScreenConfig config;
    int frames = 0;
    bool closed = false;
    std::vector<std::string> refusals;
    std::vector<std::string> notices;  // "warning: " before a red one
    bool typing = false;
    std::deque<std::string> typed;  // what the player types, one entry a TypedPath request
    std::vector<std::string> typedRefusals;
  };

  // The record is held by reference and has to outlive the screen; the fixture owns it. With opens
  // false, open() fails and the run ends on that path.
  ScriptedScreen(psx::host::SetupValidator validator, std::deque<std::vector<SetupRequest>> script,
                 Record& record, bool opens)
      : validator_(std::move(validator)), script_(std::move(script)), record_(record), opens_(opens) {}

  bool open() override { return opens_; }
  std::string lastError() const override { return "no display"; }
  bool running() const override { return running_; }
  // Each call hands out the next entry, and an empty entry is a frame without requests. Once the
  // script is used up the answer is Close, so a run that expects more than its script holds ends
  // as closed and does not loop for ever.
  std::vector<SetupRequest> poll() override {
    if (script_.empty()) return {SetupRequest::Close};
    auto next = script_.front();
    script_.pop_front();
    return next;
  }
  void frame() override { ++record_.frames; }
  void finish() override { running_ = false; }
  void close() override { record_.closed = true; }
  // Replaces the earlier selection and marks it Ready without judging it; the verdict waits for
  // validateIfReady(). The empty string returned means that nothing was wrong with the selection
  // itself.
  std::string addSelected(const std::vector<std::string>& paths) override {
    staged_.assign(paths.begin(), paths.end());
    status_ = SetupStatus::Ready;
    return {};
  }
  // Judges a selection once: the status leaves Ready either way, so calling this on each frame
  // does not repeat the verdict. An empty string from the validator means accepted, and other text
  // is the refusal to show.
  void validateIfReady() override {
    if (status_ != SetupStatus::Ready) return;
    std::string refusal = validator_(staged_);
    if (!refusal.empty()) record_.refusals.push_back(refusal);
    status_ = refusal.empty() ? SetupStatus::Accepted : SetupStatus::Rejected;
  }
  SetupStatus status() const override { return status_; }
  void setNotice(const std::string& text, bool warning) override {
    record_.notices.push_back((warning ? "warning: " : "") + text);
  }
  void offerTypedPath() override { record_.typing = true; }
  // Takes the next typed entry off the queue, or gives an empty string when none is left. A const
  // method may do this because record_ is a reference, and constness does not reach through it to
  // the record.
  std::string typedPath() const override {
    std::string next = record_.typed.empty() ? std::string() : record_.typed.front();
    if (!record_.typed.empty()) record_.typed.pop_front();
    return next;
  }
  // Empty texts are kept as well, since an empty refusal is how the setup clears the one on show.
  void refuseTypedPath(const std::string& text) override { record_.typedRefusals.push_back(text); }

 private:
  psx::host::SetupValidator validator_;
  std::deque<std::vector<SetupRequest>> script_;
  Record& record_;
  bool opens_;
  bool running_ = true;
  std::vector<std::filesystem::path> staged_;
  SetupStatus status_ = SetupStatus::Waiting;
};

class FirstRunSetupTest : public ::testing::Test {
 protected:
  // Builds a setup whose screen and file dialog are both scripted. The two lambdas capture the
  // fixture by pointer, so the returned setup must not outlive the test. The script is captured by
  // value and copied into each screen, so a second screen would start again from its first entry.
  FirstRunSetup setup(std::deque<std::vector<SetupRequest>> script, bool opens = true) {
    auto factory = [this, script, opens](const psx::host::SetupScreenConfig& config,
                                         psx::host::SetupValidator validator) {
      record_.config = config;
      return std::make_unique<ScriptedScreen>(std::move(validator), script, record_, opens);
    };
    // Gives one of three answers: a failed dialog is an error without a path, a cancelled one has
    // neither path nor error, and otherwise the next queued path is returned.
    auto browser = [this]() -> psx::host::DiscChoice {
      if (dialogFails_) return {std::nullopt, "File dialog driver unsupported"};
      if (choices_.empty()) return {};
      auto next = choices_.front();
      choices_.pop_front();
      return {next, {}};
    };
    return FirstRunSetup(title_.identity(), factory, browser);
  }

  // Reads through a new SavedDisc each time, so the answer comes from what was stored and not from
  // an object the setup used.
  std::optional<std::string> saved() { return psx::host::SavedDisc(title_.identity()).load(); }

  kestrun::test::FreshEnvironmentLookups freshLookups_;
  SyntheticTitle title_;
  TempDir dir_;
  // The saved path goes beneath dir_, which must therefore be declared first.
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  ScopedEnv noDisc_{"KESTRUN_DISC", std::nullopt};
  ScopedEnv noTitleDisc_{kestrun::test::kSyntheticDiscVariable, std::nullopt};
  ScriptedScreen::Record record_;
  std::deque<std::string> choices_;
  bool dialogFails_ = false;
};

TEST_F(FirstRunSetupTest, JudgesExactlyTheChosenFile) {
  auto good = title_.makeDisc(dir_ / "good.chd");
  auto other = title_.makeDisc(dir_ / "other.chd", title_.exe(), false);
  auto altered = title_.exe();
  // The word at 0x1C is the text size. The file keeps its length, so the refusal has to name the
  // field and not the number of bytes.
  kestrun::test::putWord(altered, 0x1C, title_.identity().textSize - 4);
  auto wrong = title_.makeDisc(dir_ / "wrong.chd", altered);
  std::ofstream(dir_ / "notes.chd") << "not a disc";
  // A good disc is also reachable through the settings: judging must not fall back to it.
  ScopedEnv disc("KESTRUN_DISC", good.string());

  // No screen or dialog is passed, because judge() is called directly and needs neither.
  FirstRunSetup judge(title_.identity());
  EXPECT_EQ(judge.judge(good), "");
  // Each refusal is one sentence that names the file once and says why; judging logs nothing (the
  // setup logs the refusal it shows).
  LogCapture log;
  EXPECT_EQ(judge.judge(dir_ / "notes.chd"), "notes.chd is not a CHD disc image (read error).");
  EXPECT_EQ(judge.judge(dir_ / "absent.chd"), "absent.chd cannot be read (no such file).");
  EXPECT_EQ(judge.judge(other), "other.chd is not Synthetic Title (KEST_000.01): it holds no file KEST_000.01.");
  EXPECT_EQ(judge.judge(wrong), "wrong.chd is not Synthetic Title (KEST_000.01): KEST_000.01 identity "
                                "mismatch: text size expected " +
                                    psx::host::hexadecimal(title_.identity().textSize) + ", got " +
                                    psx::host::hexadecimal(title_.identity().textSize - 4) + ".");
  // The level closes the tag of a log line, so this text finds an error on whichever channel it
  // was logged.
  EXPECT_FALSE(log.contains(":error]")) << log.all();
}

// The first pick is refused and the second accepted, with a request-free frame between them. If
// the refusal ended the run, or the second pick were not taken, the outcome would not be
// DiscSaved, since the used-up script answers Close.
TEST_F(FirstRunSetupTest, SavesTheAcceptedImageAfterARefusal) {
  std::ofstream(dir_ / "notes.chd") << "not a disc";
  auto good = title_.makeDisc(dir_ / "good.chd");
  choices_ = {(dir_ / "notes.chd").string(), good.string()};
  auto run = setup({{SetupRequest::Browse}, {}, {SetupRequest::Browse}});
  LogCapture log;
  EXPECT_EQ(run.run(true), SetupOutcome::DiscSaved);
  ASSERT_EQ(record_.refusals.size(), 1u);
  EXPECT_EQ(record_.refusals[0], "notes.chd is not a CHD disc image (read error).");
  // The file name is counted across the whole log, so a second line about the same refusal from
  // another layer would fail here.
  EXPECT_EQ(kestrun::test::linesHolding(log, "notes.chd"), 1u) << "the refusal is logged once\n" << log.all();
  EXPECT_TRUE(log.has("setup:warn", "notes.chd is not a CHD disc image (read error).")) << log.all();
  EXPECT_EQ(saved(), good.string()) << "the file is used where it lies";
  EXPECT_TRUE(record_.closed);
  EXPECT_TRUE(log.has("disc", "Synthetic Title will read its disc from " + good.string()));

  EXPECT_EQ(record_.config.title, "Synthetic Title setup");
  EXPECT_EQ(record_.config.intro, "Synthetic Title needs your KEST_000.01 disc image.");
  EXPECT_TRUE(record_.config.useFilesInPlace);
  EXPECT_FALSE(record_.config.offscreen);
}

// A disc setting that failed is named on the screen; where no file dialog opens, the screen says so
// and takes a typed path, checked as a chosen file is.
TEST_F(FirstRunSetupTest, NamesAFailedDiscSettingAndTakesATypedPathWithoutADialog) {
  std::ofstream(dir_ / "notes.chd") << "not a disc";
  auto good = title_.makeDisc(dir_ / "good.chd");
  ScopedEnv named("KESTRUN_DISC", (dir_ / "notes.chd").string());
  // The fixture cleared the lookup cache before this variable was set. Clearing it again makes the
  // run read the new value, not one remembered in between.
  brisel::config::reset_cache();
  dialogFails_ = true;
  record_.typed = {"", (dir_ / "absent.chd").string(), " \"" + (dir_ / "notes.chd").string() + "\" ",
                   "file://" + good.string()};
  // The failed Browse comes first because it is what brings up the typed path.
  auto run = setup({{SetupRequest::Browse},
                    {SetupRequest::TypedPath},
                    {SetupRequest::TypedPath},
                    {SetupRequest::TypedPath},
                    {},
                    {SetupRequest::TypedPath}});
  EXPECT_EQ(run.run(true), SetupOutcome::DiscSaved);
  brisel::config::reset_cache();
  // The first notice is about the failed setting and is shown as a warning. The second comes from
  // the dialog that would not open and is not marked as one.
  ASSERT_EQ(record_.notices.size(), 2u);
  EXPECT_EQ(record_.notices[0],
            "warning: The disc " + (dir_ / "notes.chd").string() + " is not a CHD disc image (read error).");
  EXPECT_TRUE(record_.notices[1].starts_with("No file chooser can open on this computer.")) << record_.notices[1];
  EXPECT_TRUE(record_.typing);
  // Every typed path first clears the refusal before it (the empty ones), so one shows at a time.
  EXPECT_EQ(record_.typedRefusals,
            (std::vector<std::string>{"", "Type the path of your disc image first.", "",
                                      "There is no file at " + (dir_ / "absent.chd").string() + ".", "", ""}));
  // The missing and empty paths were turned down before the validator, so they appear in
  // typedRefusals and not here.
  ASSERT_EQ(record_.refusals.size(), 1u) << "the quoted path was checked as a chosen file is";
  EXPECT_TRUE(record_.refusals[0].starts_with("notes.chd is not a CHD disc image")) << record_.refusals[0];
  EXPECT_EQ(saved(), good.string());
}

// Three requests that bring no disc: a cancelled dialog, a Start with nothing chosen, and a Close.
// The first two must leave the setup running, and closing is reported as its own outcome, distinct
// from Failed.
TEST_F(FirstRunSetupTest, ClosingOrCancellingSavesNothing) {
  choices_ = {};  // the dialog is cancelled
  auto run = setup({{SetupRequest::Browse}, {SetupRequest::Start}, {SetupRequest::Close}});
  LogCapture log;
  EXPECT_EQ(run.run(true), SetupOutcome::Closed);
  EXPECT_TRUE(log.has("setup", "Synthetic Title setup was closed without a disc"));
  EXPECT_TRUE(record_.closed);
  EXPECT_FALSE(saved());
}

// run(false) means that no window may be shown. The setup still opens its screen offscreen and
// draws one frame, then fails at once, as nobody is there to answer, and logs which settings would
// supply a disc.
TEST_F(FirstRunSetupTest, WithoutAWindowNamesTheSettingsThatSupplyADisc) {
  auto run = setup({});
  LogCapture log;
  EXPECT_EQ(run.run(false), SetupOutcome::Failed);
  EXPECT_EQ(record_.frames, 1) << "one offscreen frame";
  EXPECT_TRUE(record_.config.offscreen);
  EXPECT_TRUE(record_.closed);
  EXPECT_TRUE(log.has("setup:error",
                      "Synthetic Title has no disc: set KESTRUN_TEST_TITLE_DISC or KESTRUN_DISC, or "
                      "set KESTRUN_SHOW_WINDOW=1 to choose one"));

  // Without a screen factory or dialog the outcome and the message are the same.
  LogCapture noScreen;
  EXPECT_EQ(FirstRunSetup(title_.identity()).run(false), SetupOutcome::Failed);
  EXPECT_TRUE(noScreen.contains("Synthetic Title has no disc"));
  EXPECT_FALSE(saved());

  // A disc that was named but did not serve has said why; the settings are not offered again.
  {
    ScopedEnv named("KESTRUN_DISC", (dir_ / "absent.chd").string());
    // The runs above looked this variable up while it was unset, and that answer would still be
    // cached.
    brisel::config::reset_cache();
    LogCapture namedDisc;
    EXPECT_EQ(FirstRunSetup(title_.identity()).run(false), SetupOutcome::Failed);
    EXPECT_FALSE(namedDisc.contains("has no disc"));
  }
  // The block's end has put the variable back, but the cache may still hold the path of the absent
  // disc, so it is cleared once more.
  brisel::config::reset_cache();
}

// The screen's own lastError() has to reach the log, or the player would not learn why nothing
// appeared.
TEST_F(FirstRunSetupTest, AScreenThatCannotOpenFails) {
  auto run = setup({}, false);
  LogCapture log;
  EXPECT_EQ(run.run(true), SetupOutcome::Failed);
  EXPECT_TRUE(log.has("setup:error", "the Synthetic Title setup screen could not open: no display"));
}

// SDL hands a file dialog's answer to a callback as a list of paths ended by a null pointer. A
// list with entries is a choice, of which the first is taken; an empty list is a cancel; a null
// list is an error whose text is in SDL_GetError(). The test calls the callback directly, so no
// dialog opens.
TEST(DiscPicker, RecordsTheDialogsAnswer) {
  psx::host::DiscPicker picker;
  const char* chosen[] = {"/discs/a.chd", "/discs/b.chd", nullptr};
  psx::host::DiscPicker::selected(&picker, chosen, 0);
  // SDL may run the callback on another thread, so the waiting side watches an atomic flag.
  EXPECT_TRUE(picker.done.load());
  EXPECT_EQ(picker.chosenPath, "/discs/a.chd");

  // The picker is reused, and without this the earlier path would still be there when the cancel
  // is checked.
  picker.clear();
  const char* none[] = {nullptr};
  psx::host::DiscPicker::selected(&picker, none, 0);
  EXPECT_TRUE(picker.done.load());
  EXPECT_FALSE(picker.chosenPath) << "an empty list is a cancel";
  EXPECT_TRUE(picker.failure.empty());

  picker.clear();
  SDL_SetError("the portal is unavailable");
  psx::host::DiscPicker::selected(&picker, nullptr, -1);
  EXPECT_EQ(picker.failure, "the portal is unavailable");
}

}  // namespace

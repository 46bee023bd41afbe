/*
 * Follows a bug report draft through its life on disk: opened as a marked directory under a root,
 * filled with attachments, then committed under a final name or deleted. A fixed creation time
 * makes the directory names predictable, and the tests that touch the disk work in temporary
 * directories of their own. The marker file decides what may be deleted: it is there while a draft
 * is open, gone after a commit, and needed before discarding or pruning removes a directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "bug_report/report.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using bug_report::AttachmentRole;
using bug_report::Draft;
using bug_report::PlayerText;
using kestrun::test::TempDir;

// 2024-03-05 06:07:08 UTC.
const std::chrono::system_clock::time_point kCreated = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                                                      std::chrono::hours{6} + std::chrono::minutes{7} +
                                                      std::chrono::seconds{8};
// kCreated as date and time. Draft and report directory names both start with it, as in
// 20240305-060708.draft.
constexpr const char* kStem = "20240305-060708";

void touch(const fs::path& path, std::string_view bytes = "x") {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A failed open is recorded as a test failure without ending the test, and the caller then gets a
// closed Draft instead of a read from an empty optional.
Draft openDraft(const fs::path& root) {
  std::string error;
  std::optional<Draft> draft = Draft::open(root, "kestrun", kCreated, error);
  EXPECT_TRUE(draft) << error;
  return draft ? std::move(*draft) : Draft();
}

TEST(Draft, OpenCreatesTheRootAndAMarkedDirectoryNamedForItsTime) {
  TempDir dir;
  // Neither deep nor reports exists yet, so open has to create the parents as well.
  const fs::path root = dir / "deep/reports";
  Draft draft = openDraft(root);
  ASSERT_TRUE(draft.isOpen());
  EXPECT_EQ(draft.directory(), root / (std::string(kStem) + ".draft"));
  EXPECT_TRUE(fs::is_regular_file(draft.directory() / ".bug-report-draft"));
  EXPECT_EQ(fs::file_size(draft.directory() / ".bug-report-draft"), 0u);
  EXPECT_EQ(draft.report().application, "kestrun");
  EXPECT_EQ(draft.report().created, "2024-03-05T06:07:08Z");
}

TEST(Draft, OpenUnderARootThatIsAFileFailsWithTheRootNamed) {
  TempDir dir;
  touch(dir / "plain");
  std::string error;
  EXPECT_FALSE(Draft::open(dir / "plain", "kestrun", kCreated, error));
  // Only the start of the message is compared, because the rest is left to the reason for the
  // failure.
  EXPECT_TRUE(error.starts_with("cannot create " + (dir / "plain").string() + ": ")) << error;
}

TEST(Draft, ClashingNamesCountFromTwoForDraftsAndForReports) {
  TempDir dir;
  Draft first = openDraft(dir.path());
  // Same root and same creation time, so the plain name is taken and counting starts at 2.
  Draft second = openDraft(dir.path());
  EXPECT_EQ(first.directory().filename(), std::string(kStem) + ".draft");
  EXPECT_EQ(second.directory().filename(), std::string(kStem) + "-2.draft");

  std::string error;
  // The second commits first: its final name comes from the stem, not from its clash number.
  auto a = second.commit({"Freeze", ""}, error);
  ASSERT_TRUE(a) << error;
  auto b = first.commit({"Freeze", ""}, error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(a->filename(), std::string(kStem) + "-freeze");
  // Both final names would be the stem plus freeze, so the later commit gets the number even
  // though its draft had none.
  EXPECT_EQ(b->filename(), std::string(kStem) + "-freeze-2");
  for (const fs::path& done : {*a, *b}) {
    EXPECT_TRUE(fs::is_regular_file(done / "report.json"));
    EXPECT_TRUE(fs::is_regular_file(done / "README.md"));
    EXPECT_FALSE(fs::exists(done / ".bug-report-draft"));
  }
  EXPECT_FALSE(first.isOpen());
  EXPECT_FALSE(first.commit({"Again", ""}, error));
  EXPECT_EQ(error, "this draft was already committed or discarded");
}

TEST(Draft, SlugsOfSummaries) {
  // ASCII letters are lower-cased, and each run of other characters between kept ones becomes one
  // hyphen, with none left at either end. Bytes of non-ASCII characters count as separators too,
  // so a summary written wholly in such characters gives an empty slug.
  const struct {
    const char* summary;
    std::string slug;
  } cases[] = {
      {"  Froze at Stage 2!! (after boss)", "froze-at-stage-2-after-boss"},
      {"Freeze on title", "freeze-on-title"},
      {"!!!", ""},
      {"\xc3\xa9t\xc3\xa9", "t"},
      {"caf\xc3\xa9 crash", "caf-crash"},
      {"\xe6\x97\xa5\xe6\x9c\xac", ""},
      {"A--B__C", "a-b-c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bug_report::slugOf(c.summary), c.slug) << c.summary;

  EXPECT_EQ(bug_report::slugOf(std::string(60, 'a')), std::string(48, 'a'));
  // A hyphen and the letter after it go in together, so a slug can end one past 48: 47 letters
  // plus -b make 49, while 46 plus -b make exactly 48. In both cases the c and d are dropped.
  EXPECT_EQ(bug_report::slugOf(std::string(47, 'a') + " bcd"), std::string(47, 'a') + "-b");
  EXPECT_EQ(bug_report::slugOf(std::string(46, 'a') + " bcd"), std::string(46, 'a') + "-b");
}

TEST(Draft, ASummaryWithoutLettersCommitsAsReport) {
  TempDir dir;
  Draft draft = openDraft(dir.path());
  std::string error;
  // No character survives into the slug, so the word report is used and the name does not end in a
  // bare hyphen.
  auto done = draft.commit({"!!! \xe6\x97\xa5", ""}, error);
  ASSERT_TRUE(done) << error;
  EXPECT_EQ(done->filename(), std::string(kStem) + "-report");
}

TEST(Draft, ABlankSummaryIsRefusedAndTheDraftStaysOpen) {
  TempDir dir;
  Draft draft = openDraft(dir.path());
  std::string error;
  // The test is for white space and not for an empty slug: a summary of !!! is accepted, this one
  // is not. The refusal comes before report.json is written, so the same draft can be committed
  // later.
  EXPECT_FALSE(draft.commit({"  \t\n", "what happened"}, error));
  EXPECT_EQ(error, "write a one-line summary first");
  EXPECT_TRUE(draft.isOpen());
  EXPECT_TRUE(fs::exists(draft.directory() / ".bug-report-draft"));
  EXPECT_FALSE(fs::exists(draft.directory() / "report.json"));
  auto done = draft.commit({"Real summary", "what happened"}, error);
  ASSERT_TRUE(done) << error;
  EXPECT_EQ(done->filename(), std::string(kStem) + "-real-summary");
}

TEST(Draft, AttachmentNames) {
  TempDir dir;
  Draft draft = openDraft(dir.path());
  // Reserved names are compared with case, so Report.json passes. Only the exact names . and ..
  // are refused, so ..hidden passes. A backslash is refused like a slash, even where the system
  // allows it in a file name.
  const struct {
    const char* name;
    const char* error;  // empty: accepted
  } cases[] = {
      {"", "attachment name must be one plain file name: ''"},
      {".", "attachment name must be one plain file name: '.'"},
      {"..", "attachment name must be one plain file name: '..'"},
      {"a/b", "attachment name must be one plain file name: 'a/b'"},
      {"/abs", "attachment name must be one plain file name: '/abs'"},
      {"x\\y", "attachment name must be one plain file name: 'x\\y'"},
      {"report.json", "attachment name is reserved for the report itself: report.json"},
      {"README.md", "attachment name is reserved for the report itself: README.md"},
      {".bug-report-draft", "attachment name is reserved for the report itself: .bug-report-draft"},
      {"Report.json", ""},
      {"..hidden", ""},
      {"screen.png", ""},
  };
  for (const auto& c : cases) {
    std::string error;
    auto path = draft.pathFor(c.name, error);
    if (*c.error == '\0') {
      // pathFor only works out where to write, so the file need not exist yet.
      ASSERT_TRUE(path) << c.name << ": " << error;
      EXPECT_EQ(*path, draft.directory() / c.name);
    } else {
      EXPECT_FALSE(path) << c.name;
      EXPECT_EQ(error, c.error);
      // attach applies the same name check before it looks for the file: report.json does not
      // exist here, yet the error is about its name.
      EXPECT_FALSE(draft.attach(c.name, AttachmentRole::context, "", error));
      EXPECT_EQ(error, c.error);
    }
  }
  // Neither asking for a path nor a refused attach adds an entry.
  EXPECT_TRUE(draft.report().attachments.empty());
}

TEST(Draft, AttachListsOnlyWrittenRegularFilesOnce) {
  TempDir dir;
  Draft draft = openDraft(dir.path());
  std::string error;
  // The order matters: write the file into the draft directory first, then attach it.
  EXPECT_FALSE(draft.attach("screen.png", AttachmentRole::screenshot, "On screen", error));
  EXPECT_EQ(error, "attachment was not written: " + (draft.directory() / "screen.png").string());
  // Existing is not enough, since a directory under that name gives the same error as a missing
  // file.
  fs::create_directory(draft.directory() / "folder");
  EXPECT_FALSE(draft.attach("folder", AttachmentRole::context, "", error));
  EXPECT_EQ(error, "attachment was not written: " + (draft.directory() / "folder").string());

  touch(draft.directory() / "screen.png");
  ASSERT_TRUE(draft.attach("screen.png", AttachmentRole::screenshot, "On screen", error)) << error;
  // Duplicates are found by name alone. The new role and label are dropped and the first entry
  // stays as it was.
  EXPECT_FALSE(draft.attach("screen.png", AttachmentRole::reference, "again", error));
  EXPECT_EQ(error, "already attached: screen.png");
  ASSERT_EQ(draft.report().attachments.size(), 1u);
  EXPECT_EQ(draft.report().attachments[0].label, "On screen");
  EXPECT_EQ(draft.report().attachments[0].role, AttachmentRole::screenshot);
}

// Tests run as root, so a directory standing where a report file is to be written takes the place
// of a write the system refuses.
TEST(Draft, AFailedWriteLeavesTheDraftOpenAndMarked) {
  for (const char* blocked : {"report.json", "README.md"}) {
    TempDir dir;
    Draft draft = openDraft(dir.path());
    fs::create_directory(draft.directory() / blocked);
    std::string error;
    EXPECT_FALSE(draft.commit({"Crash", ""}, error)) << blocked;
    EXPECT_EQ(error, "cannot write " + (draft.directory() / blocked).string());
    EXPECT_TRUE(draft.isOpen());
    // The marker has to outlast both writes. If it went earlier, a half-written report could no
    // longer be told from a finished one, and pruning would pass it by.
    EXPECT_TRUE(fs::is_regular_file(draft.directory() / ".bug-report-draft"));
    EXPECT_EQ(draft.directory().filename(), std::string(kStem) + ".draft");

    // Once the cause is gone the same draft commits.
    fs::remove(draft.directory() / blocked);
    auto done = draft.commit({"Crash", ""}, error);
    ASSERT_TRUE(done) << error;
    EXPECT_TRUE(fs::is_regular_file(*done / blocked));
  }
}

TEST(Draft, DiscardDestructionAndMoveAssignmentDeleteTheDirectory) {
  TempDir dir;
  fs::path path;
  {
    Draft draft = openDraft(dir.path());
    path = draft.directory();
    // This file is never attached, but it still goes, because the whole directory is deleted.
    touch(path / "screen.png");
  }
  EXPECT_FALSE(fs::exists(path));

  Draft kept = openDraft(dir.path());
  Draft other = openDraft(dir.path());
  const fs::path keptPath = kept.directory();
  const fs::path otherPath = other.directory();
  kept = std::move(kept);  // changes nothing
  EXPECT_TRUE(kept.isOpen());
  // Move assignment deletes the directory the target held and takes over the one from the source.
  // The source ends up closed, so its destructor has nothing left to delete.
  other = std::move(kept);
  EXPECT_FALSE(fs::exists(otherPath));
  EXPECT_TRUE(fs::exists(keptPath));
  EXPECT_FALSE(kept.isOpen());
  EXPECT_EQ(other.directory(), keptPath);

  // A directory that no longer carries the marker is not ours to delete.
  fs::remove(keptPath / ".bug-report-draft");
  other.discard();
  // The draft closes even though its directory was left in place.
  EXPECT_FALSE(other.isOpen());
  EXPECT_TRUE(fs::exists(keptPath));
  // Discarding a closed draft has to be harmless, so here it only needs to return.
  other.discard();
}

TEST(Draft, PruneRemovesOnlyMarkedDraftDirectories) {
  TempDir dir;
  const fs::path root = dir / "reports";
  fs::create_directories(root);
  auto marked = [](const fs::path& path) {
    fs::create_directories(path);
    touch(path / ".bug-report-draft", "");
  };
  // The file and the subdirectory added below make sure that removal is recursive.
  marked(root / "dead.draft");
  touch(root / "dead.draft" / "state.bin");
  fs::create_directories(root / "dead.draft" / "sub");
  fs::create_directories(root / "x.draft");          // no marker
  marked(root / "notes");                            // not a draft name
  touch(root / "y.draft");                           // a file
  marked(root / ".draft");                           // a bare suffix is no draft name
  marked(root / "20240305-060708-freeze");           // a finished report
  marked(dir / "elsewhere");                         // a link's target outside the root
  touch(dir / "elsewhere" / "keep.txt");
  // The name fits and the marker can be seen through the link, so the entry counts as a draft.
  // Removal must take the link itself and not walk into elsewhere.
  fs::create_directory_symlink(dir / "elsewhere", root / "linked.draft");
  fs::create_directories(root / "linkmarker.draft");  // the marker is a link to a regular file
  touch(dir / "marker-target", "");
  fs::create_symlink(dir / "marker-target", root / "linkmarker.draft" / ".bug-report-draft");

  Draft::pruneAbandoned(root);

  // symlink_status looks at the entry itself. Calling exists on the path would follow a link and
  // report a dangling one as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dead.draft")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linked.draft")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linkmarker.draft")));
  EXPECT_TRUE(fs::is_directory(root / "x.draft"));
  EXPECT_TRUE(fs::is_directory(root / "notes"));
  EXPECT_TRUE(fs::is_regular_file(root / "y.draft"));
  EXPECT_TRUE(fs::is_directory(root / ".draft"));
  EXPECT_TRUE(fs::is_directory(root / "20240305-060708-freeze"));
  // These three checks show that the targets of both links kept their contents.
  EXPECT_TRUE(fs::is_regular_file(dir / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(fs::is_regular_file(dir / "elsewhere" / ".bug-report-draft"));
  EXPECT_TRUE(fs::is_regular_file(dir / "marker-target"));

  Draft::pruneAbandoned(dir / "missing");  // nothing to read, nothing happens
}

}  // namespace

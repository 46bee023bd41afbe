// The selection check against a synthetic identity: the executable is accepted, and every single
// change to it is refused with its own message; provisioning extracts it from the disc.
#include "runtime/psx/catalog/executable_selection.h"

#include <gtest/gtest.h>

#include <fstream>

#include "brisel/content.h"
#include "runtime/psx/catalog/title_disc.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "synthetic_title.h"

namespace {

using kestrun::test::getWord;
using kestrun::test::LogCapture;
using kestrun::test::putWord;
using kestrun::test::ScopedEnv;
using kestrun::test::SyntheticTitle;
using kestrun::test::TempDir;
using psx::host::SelectionKind;

// The span views the caller's object, not a copy, so a result's identity pointer can be compared
// with the address of the identity passed in. That object must outlive the result, because the
// pointer goes on referring to it.
std::span<const psx::host::TitleIdentity> one(const psx::host::TitleIdentity& identity) {
  return {&identity, 1};
}

// An identity with another serial stands first in the list, so acceptance means that the selection
// searched past it. The pointer and index must both name the second entry of this local array, not
// the title's own identity from which the entry was copied.
TEST(ExecutableSelection, AcceptsTheTitlesExecutable) {
  SyntheticTitle title;
  psx::host::TitleIdentity other = title.identity();
  other.serial = "OTHR_000.02";
  psx::host::TitleIdentity titles[] = {other, title.identity()};
  auto r = psx::host::selectExecutable("KEST_000.01", title.exe(), titles);
  EXPECT_EQ(r.kind, SelectionKind::Selected);
  EXPECT_EQ(r.message, "KEST_000.01 selected Synthetic Title");
  EXPECT_EQ(r.identity, &titles[1]);
  EXPECT_EQ(r.index, 1u);
  EXPECT_TRUE(r.bytes.empty()) << "the pure check keeps no bytes";
}

// Each case spoils a fresh copy of the executable in one way and gives the exact message expected.
// Only the entry-and-stack case makes two changes, to pin which of two differences is reported.
TEST(ExecutableSelection, RefusesEverySingleChange) {
  SyntheticTitle title;
  const auto& id = title.identity();
  auto hex = psx::host::hexadecimal;
  // The change works in place on a copy, and the text in what labels a failed expectation with its
  // case.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    SelectionKind kind;
    std::string message;
  };
  // Builds a change that adds delta to the 32-bit word at a byte offset. A negative delta relies
  // on unsigned wrap-around: -4 becomes 0xFFFFFFFC, and adding that lowers the word by 4. The
  // inner lambda captures by value because it is called after word has returned.
  auto word = [](size_t at, int32_t delta) {
    return [=](std::vector<uint8_t>& b) { putWord(b, at, getWord(b, at) + uint32_t(delta)); };
  };
  // The flip at 0x808 lies just past the 0x800-byte header, so size and header fields still match
  // and only the digest can tell. The refusal quotes the digest of the changed bytes, so it is
  // computed here from the same flip that the last case applies.
  std::vector<uint8_t> flipped = title.exe();
  flipped[0x800 + 8] ^= 0x01;
  std::string flippedDigest = brisel::content::sha256_hex(brisel::content::sha256(flipped));
  std::string size = std::to_string(id.executableSize);
  // The messages also fix the order of the checks. A header change or an added byte alters the
  // SHA-256 too, yet the refusal names the field or the size, so the digest has to be compared
  // last. With entry and stack offset both wrong, the entry is the one named. Reordering the
  // checks would break these expectations even if each file were still refused.
  Case cases[] = {
      {"one byte more", [](auto& b) { b.push_back(0); }, SelectionKind::IdentityMismatch,
       "KEST_000.01 identity mismatch: expected " + size + " bytes, got " +
           std::to_string(id.executableSize + 1)},
      {"magic", [](auto& b) { b[3] = 'Y'; }, SelectionKind::NotPsxExe,
       "KEST_000.01 is not a PS-X EXE: invalid PS-X EXE magic"},
      {"entry", word(0x10, 4), SelectionKind::IdentityMismatch,
       "KEST_000.01 identity mismatch: entry expected " + hex(id.entry) + ", got " + hex(id.entry + 4)},
      {"global pointer", word(0x14, 4), SelectionKind::IdentityMismatch,
       "KEST_000.01 identity mismatch: global pointer expected " + hex(id.globalPointer) + ", got " +
           hex(id.globalPointer + 4)},
      {"text address", word(0x18, -4), SelectionKind::IdentityMismatch,
       "KEST_000.01 identity mismatch: text address expected " + hex(id.textAddress) + ", got " +
           hex(id.textAddress - 4)},
      {"text size", word(0x1C, -4), SelectionKind::IdentityMismatch,
       "KEST_000.01 identity mismatch: text size expected " + hex(id.textSize) + ", got " +
           hex(id.textSize - 4)},
      {"stack address", word(0x30, -0x100), SelectionKind::IdentityMismatch,
       "KEST_000.01 identity mismatch: stack address expected " + hex(id.stackAddress) + ", got " +
           hex(id.stackAddress - 0x100)},
      {"stack offset", word(0x34, 0x10), SelectionKind::IdentityMismatch,
       "KEST_000.01 identity mismatch: stack offset expected " + hex(id.stackOffset) + ", got " +
           hex(id.stackOffset + 0x10)},
      {"entry and stack: the first is named", [&](auto& b) { word(0x10, 4)(b); word(0x34, 0x10)(b); },
       SelectionKind::IdentityMismatch,
       "KEST_000.01 identity mismatch: entry expected " + hex(id.entry) + ", got " + hex(id.entry + 4)},
      {"one flipped text byte", [](auto& b) { b[0x800 + 8] ^= 0x01; }, SelectionKind::IdentityMismatch,
       "KEST_000.01 identity mismatch: SHA-256 expected " + std::string(id.sha256) + ", got " +
           flippedDigest},
  };
  for (const auto& c : cases) {
    // The copy is taken anew each time round, so one case's change cannot leak into the next.
    auto bytes = title.exe();
    c.change(bytes);
    auto r = psx::host::selectExecutable("KEST_000.01", bytes, one(id));
    EXPECT_EQ(int(r.kind), int(c.kind)) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    // The serial was recognised in these cases, so a refusal still points at the identity it was
    // measured against. An unknown serial, below, leaves the pointer null.
    EXPECT_EQ(r.identity, &id) << c.what;
  }
  // The bytes are intact here, so the name alone causes the refusal.
  auto renamed = psx::host::selectExecutable("KEST_000.02", title.exe(), one(id));
  EXPECT_EQ(renamed.kind, SelectionKind::UnsupportedSerial);
  EXPECT_EQ(renamed.message, "unsupported executable serial KEST_000.02");
  EXPECT_EQ(renamed.identity, nullptr);
  EXPECT_EQ(psx::host::selectExecutable("kest_000.01", title.exe(), one(id)).kind,
            SelectionKind::UnsupportedSerial)
      << "serials compare with case";
  // The expected messages above are built with this helper, so its format is pinned on its own: no
  // padding with zeros, and capital digits after a small x.
  EXPECT_EQ(hex(0), "0x0");
  EXPECT_EQ(hex(0x8001ABC0), "0x8001ABC0");
}

// For a file, the file name plays the part of the serial. One result variable is reused, and each
// assignment replaces the whole of the earlier answer.
TEST(ExecutableSelection, ChecksFilesByTheirName) {
  SyntheticTitle title;
  TempDir dir;
  auto good = dir / "KEST_000.01";
  kestrun::test::writeFile(good, title.exe());
  auto r = psx::host::selectExecutableFile(good, one(title.identity()));
  EXPECT_EQ(r.kind, SelectionKind::Selected);
  // Unlike the pure check, the file check hands back the bytes it read, so a caller need not read
  // the file a second time.
  EXPECT_EQ(r.bytes, title.exe());

  // The contents are right and only the name is wrong. The message says what was refused, while
  // the detail tells the player which name is needed.
  kestrun::test::writeFile(dir / "OTHER.EXE", title.exe());
  r = psx::host::selectExecutableFile(dir / "OTHER.EXE", one(title.identity()));
  EXPECT_EQ(r.kind, SelectionKind::UnsupportedSerial);
  EXPECT_EQ(r.message, "unsupported executable serial OTHER.EXE");
  EXPECT_EQ(r.detail, "the executable must be named KEST_000.01");
  // A name that is no file is said to be missing, not only to be the wrong name.
  r = psx::host::selectExecutableFile(dir / "GONE.EXE", one(title.identity()));
  // The kind stays UnsupportedSerial although the file does not exist, because the name is not one
  // of the serials. Only the detail changes.
  EXPECT_EQ(r.kind, SelectionKind::UnsupportedSerial);
  EXPECT_EQ(r.detail, (dir / "GONE.EXE").string() + ": no such file");

  // A second directory is needed because the first already holds a file of this name. The name is
  // now a known serial, so the outcome turns on the failed read and is Unreadable.
  TempDir missingDir;
  auto missing = missingDir / "KEST_000.01";
  r = psx::host::selectExecutableFile(missing, one(title.identity()));
  EXPECT_EQ(r.kind, SelectionKind::Unreadable);
  EXPECT_EQ(r.message, "cannot read " + missing.string() + ": No such file or directory");

  // This overwrites the good file with one a byte longer. A refused file must leave bytes empty,
  // so that a caller who overlooks the kind is not handed a wrong executable.
  auto longer = title.exe();
  longer.push_back(1);
  kestrun::test::writeFile(good, longer);
  r = psx::host::selectExecutableFile(good, one(title.identity()));
  EXPECT_EQ(r.kind, SelectionKind::IdentityMismatch);
  EXPECT_TRUE(r.bytes.empty());
}

// No serial is passed here: the identity itself says which file to look for on the disc. The
// executable read back has to equal the original byte for byte.
TEST(ExecutableSelection, ReadsTheExecutableFromTheDisc) {
  SyntheticTitle title;
  TempDir dir;
  psx::cd::Disc disc;
  ASSERT_TRUE(disc.openImage(title.makeDisc(dir / "good.chd").string()));
  auto r = psx::host::selectDiscExecutable(disc, title.identity());
  EXPECT_EQ(r.kind, SelectionKind::Selected) << r.message;
  EXPECT_EQ(r.bytes, title.exe());

  psx::cd::Disc other;
  // With false as the last argument the same bytes lie on the disc as OTHER.EXE. The disc opens,
  // but the file is looked up by name and not by content, so the result is Unreadable.
  ASSERT_TRUE(other.openImage(title.makeDisc(dir / "other.chd", title.exe(), false).string()));
  r = psx::host::selectDiscExecutable(other, title.identity());
  EXPECT_EQ(r.kind, SelectionKind::Unreadable);
  EXPECT_EQ(r.message, "cannot read 'KEST_000.01' from the disc");
}

// Provisioning runs in a fresh working directory with no disc settings, so that only the sources
// a case sets up can supply a disc.
class Provisioning : public ::testing::Test {
 protected:
  // The directory a program runs from is itself a place where a disc may be put, so each test
  // moves into its own empty one. The working directory belongs to the whole process, which is why
  // the old one is kept for TearDown.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
  }
  // GoogleTest calls this before the fixture's members are destroyed, so the process has left the
  // temporary directory by the time work_ goes.
  void TearDown() override { std::filesystem::current_path(previous_); }

  // The order of the members matters. They are built from top to bottom and destroyed in reverse,
  // so this one clears the cache again after the ScopedEnv members below have gone.
  kestrun::test::FreshEnvironmentLookups freshLookups_;
  SyntheticTitle title_;
  TempDir work_;
  std::filesystem::path previous_;
  // A test that needs a disc sets one of these two variables with a ScopedEnv of its own, which
  // ends with the test body and so before these members.
  ScopedEnv noDisc_{"KESTRUN_DISC", std::nullopt};
  ScopedEnv noTitleDisc_{kestrun::test::kSyntheticDiscVariable, std::nullopt};
  // The saved disc choice lives beneath this directory, so a test neither reads nor overwrites the
  // choice of the person running it. It uses work_ and must stay declared after it.
  ScopedEnv config_{"XDG_CONFIG_HOME", (work_ / "config").string()};
  std::filesystem::path target_ = work_ / "scratch/bin/synthetic/KEST_000.01";
};

// The second call runs with the disc still available, yet has to report Present: a file that
// passes its check is kept and not extracted again.
TEST_F(Provisioning, ExtractsFromTheDiscThenFindsItPresent) {
  ScopedEnv disc(kestrun::test::kSyntheticDiscVariable,
                 title_.makeDisc(work_ / "discs/synth.chd").string());
  LogCapture log;
  EXPECT_EQ(psx::host::provisionExecutable(title_.identity(), target_),
            psx::host::ProvisionOutcome::Extracted);
  EXPECT_EQ(kestrun::test::readFile(target_), title_.exe());
  EXPECT_TRUE(log.has("provision", "extracted KEST_000.01 from Synthetic Title's disc to " +
                                       target_.string()));
  EXPECT_EQ(psx::host::provisionExecutable(title_.identity(), target_),
            psx::host::ProvisionOutcome::Present);
  // The target has to be the sole entry in its directory, so a temporary file of whatever name
  // would fail this loop.
  for (const auto& entry : std::filesystem::directory_iterator(target_.parent_path()))
    EXPECT_EQ(entry.path(), target_) << "no temporary file is left behind";
}

// The changed byte at 0x900 lies in the text, so the size and the header fields still match and
// the digest is what gives the file away. The player's file is not thrown away: its bytes must be
// found unchanged beside the target under the added ending ".rejected".
TEST_F(Provisioning, ABrokenExecutableIsMovedAsideAndExtractedAgain) {
  ScopedEnv disc("KESTRUN_DISC", title_.makeDisc(work_ / "synth.chd").string());
  auto broken = title_.exe();
  broken[0x900] ^= 0xFF;
  std::filesystem::create_directories(target_.parent_path());
  kestrun::test::writeFile(target_, broken);
  LogCapture log;
  EXPECT_EQ(psx::host::provisionExecutable(title_.identity(), target_),
            psx::host::ProvisionOutcome::Extracted);
  EXPECT_EQ(kestrun::test::readFile(target_), title_.exe());
  EXPECT_EQ(kestrun::test::readFile(target_.string() + ".rejected"), broken);
  EXPECT_TRUE(log.contains("[provision:warn] " + target_.string() + " fails its check"));
}

// A directory stands where the executable belongs. A good disc is at hand, but the outcome is
// Missing: the directory is left in place, and the log asks the player to remove it by its full
// path.
TEST_F(Provisioning, SomethingThatCannotBeMovedAsideIsNamed) {
  ScopedEnv disc("KESTRUN_DISC", title_.makeDisc(work_ / "synth.chd").string());
  std::filesystem::create_directories(target_);
  LogCapture log;
  EXPECT_EQ(psx::host::provisionExecutable(title_.identity(), target_),
            psx::host::ProvisionOutcome::Missing);
  EXPECT_TRUE(log.contains("cannot be moved aside; remove " + target_.string()));
  EXPECT_TRUE(std::filesystem::is_directory(target_));
}

TEST_F(Provisioning, FindsTheDiscThroughTheSavedChoice) {
  auto chd = title_.makeDisc(work_ / "chosen.chd");
  // Both disc variables are unset by the fixture. The path is saved through SavedDisc, beneath the
  // configuration directory inside work_.
  ASSERT_TRUE(psx::host::SavedDisc(title_.identity()).save(chd));
  EXPECT_EQ(psx::host::provisionExecutable(title_.identity(), target_),
            psx::host::ProvisionOutcome::Extracted);
}

TEST_F(Provisioning, MissingWithoutADisc) {
  LogCapture log;
  EXPECT_EQ(psx::host::provisionExecutable(title_.identity(), target_),
            psx::host::ProvisionOutcome::Missing);
  // With no disc at all, this line is logged under plain "provision", with no warning level. The
  // same call must also keep the disc layer's "NO MEDIA" text out of the log.
  EXPECT_TRUE(log.has("provision", target_.string() + " is missing and no disc of Synthetic Title supplied it"));
  EXPECT_FALSE(log.contains("NO MEDIA"));
  EXPECT_FALSE(std::filesystem::exists(target_));

  // A copy of the identity that names no executable on the disc gives the same outcome but a
  // different reason, logged as a warning. The copy leaves title_ as it was.
  psx::host::TitleIdentity noDiscExe = title_.identity();
  noDiscExe.discExecutable = {};
  EXPECT_EQ(psx::host::provisionExecutable(noDiscExe, target_), psx::host::ProvisionOutcome::Missing);
  EXPECT_TRUE(log.has("provision:warn", target_.string() +
                                            " is missing and Synthetic Title names no executable on "
                                            "its disc"));
}

TEST_F(Provisioning, AWrongExecutableOnTheDiscIsNeverWritten) {
  auto wrong = title_.exe();
  // This raises the low byte of the little-endian entry word. Should the sum pass 255 it wraps
  // within the byte, and the word still differs from the right one.
  wrong[0x10] += 4;  // entry
  ScopedEnv disc("KESTRUN_DISC", title_.makeDisc(work_ / "wrong.chd", wrong).string());
  LogCapture log;
  EXPECT_EQ(psx::host::provisionExecutable(title_.identity(), target_),
            psx::host::ProvisionOutcome::Missing);
  // The match stops at the word "entry", so the two addresses that follow are left to the
  // selection tests. The disc appears by its file name, not its full path.
  EXPECT_TRUE(log.contains("[provision:error] wrong.chd is not Synthetic Title's disc: its KEST_000.01 is not the "
                           "game's (KEST_000.01 identity mismatch: entry"));
  // The check comes before the write, so a refused executable leaves nothing at the target.
  EXPECT_FALSE(std::filesystem::exists(target_));
}

// A disc of something else is refused in one line that names the missing file and the next step.
TEST_F(Provisioning, ADiscWithoutTheBootFileIsRefusedWithTheNextStep) {
  ScopedEnv disc("KESTRUN_DISC", title_.makeDisc(work_ / "mydisc.chd", title_.exe(), false).string());
  LogCapture log;
  EXPECT_EQ(psx::host::provisionExecutable(title_.identity(), target_), psx::host::ProvisionOutcome::Missing);
  EXPECT_TRUE(log.has("provision:error",
                      "mydisc.chd is not Synthetic Title's disc: it has no KEST_000.01, so it is refused. Name your "
                      "own Synthetic Title disc image (KEST_000.01) in KESTRUN_TEST_TITLE_DISC or KESTRUN_DISC, or "
                      "put it in the directory you run from."));
  // The refusal is a single error line; a warning beside it would tell the player the same thing
  // twice.
  EXPECT_FALSE(log.contains("[provision:warn]"));
  EXPECT_FALSE(std::filesystem::exists(target_));
}

}  // namespace

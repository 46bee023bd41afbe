/*
 * Hand-built frame records are judged in pairs to see which writers' drawing changed, and the
 * journal is then tested on folding such findings into rows and writing them out. The verdict
 * tests feed two records and the core's owner ledger to judge(), then read the findings it leaves
 * behind. The journal tests record findings under the current screen and check the rows, the text
 * summary, the JSON lines and the shell command made from them. Both objects carry state from call
 * to call, so the order of calls inside a test is part of what is tested.
 */
#include "runtime/psx/present/owner_journal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/core/machine_fixture.h"
#include "runtime/psx/gpu/frame_record.h"
#include "runtime/psx/machine/debug/owner_ledger.h"
#include "support/test_support.h"

namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::HeldCause;
using psx::present::OwnerFinding;
using psx::present::OwnerReason;
using psx::present::OwnershipVerdict;

// The verdict is a fixture member, so what one judge() call keeps is still there for the next call
// in the same test.
class VerdictTest : public kestrun::test::MachineTest {
 protected:
  VerdictTest() {
    // Findings are grouped by these ledger ids. Writer 0 is used below for a primitive that has no
    // known writer.
    guest = core.ownerLedger.intern({psx::present::WriterKind::guest, 0x80011000, 0x80010000, 0, {}, 0});
    port = core.ownerLedger.intern({psx::present::WriterKind::mmio_gp0, 0x80012000, 0, 0, {}, 0});
  }

  // Builds a triangle with corners (x, 0), (x + 10, 20) and (x + 20, 40), so changing x alone
  // moves it without changing its shape.
  static DrawPrimitive triangle(std::uint32_t writer, std::int32_t x, std::uint32_t bucket) {
    DrawPrimitive p;
    p.vertexCount = 3;
    p.opcode = 0x20;
    p.writer = writer;
    // Address and slot both follow from the bucket: bucket 3 gives 0x80100030 and slot {1, 3}, so
    // triangles in different buckets never share an address.
    p.wordAddress = 0x80100000 + 16 * bucket;
    p.slot = psx::present::OtSlot{1, bucket};
    p.state.areaRight = 319;
    p.state.areaBottom = 239;
    for (int i = 0; i < 3; ++i) p.vertices[i] = {x + 10 * i, 20 * i};
    return p;
  }

  static FrameRecord record(std::uint64_t sequence, std::vector<DrawPrimitive> primitives) {
    FrameRecord r(sequence);
    for (DrawPrimitive& p : primitives) r.append(p);
    return r;
  }

  // Moves every vertex and the drawing area by the drawing offset (dx, dy).
  static FrameRecord offsetBy(FrameRecord r, std::uint64_t sequence, std::int32_t dx, std::int32_t dy) {
    // The record was taken by value, so the caller's copy keeps its own sequence and positions and
    // can be compared with the result.
    r.sequence = sequence;
    for (psx::present::RecordEntry& e : r.entries) {
      // std::get throws for any other kind of entry, so this helper accepts only records made
      // purely of primitives.
      auto& p = std::get<DrawPrimitive>(e);
      p.state.offsetX += dx;
      p.state.offsetY += dy;
      p.state.areaLeft += dx;
      p.state.areaRight += dx;
      p.state.areaTop += dy;
      p.state.areaBottom += dy;
      for (auto& v : p.vertices) {
        v.x += dx;
        v.y += dy;
      }
    }
    return r;
  }

  std::uint32_t guest = 0;
  std::uint32_t port = 0;
  OwnershipVerdict verdict;
};

TEST_F(VerdictTest, AnUnchangedPictureIsStillWhereverTheDrawingOffsetPutsIt) {
  const FrameRecord a = record(1, {triangle(guest, 0, 3), triangle(guest, 40, 7)});
  EXPECT_TRUE(verdict.judge(a, offsetBy(a, 2, 0, 0), core.ownerLedger));
  // Vertices, area and offset all move by (320, 8) together. Positions relative to the offset are
  // unchanged, which is what the verdict has to compare.
  EXPECT_TRUE(verdict.judge(offsetBy(a, 2, 0, 0), offsetBy(a, 3, 320, 8), core.ownerLedger))
      << "a double-buffered frame drawn at the other buffer's offset";
  EXPECT_TRUE(verdict.findings.empty());
}

TEST_F(VerdictTest, GroupsThatAppearChangeOrVanishGiveOneFindingEach) {
  // Three cases in one pair: the guest group moves by one pixel in bucket 3, the port group is
  // missing from the second record, and a writerless primitive without a slot is new there.
  FrameRecord before = record(1, {triangle(guest, 0, 3), triangle(guest, 40, 7), triangle(port, 0, 2)});
  DrawPrimitive loose = triangle(0, 5, 0);
  loose.slot.reset();
  FrameRecord after = record(2, {triangle(guest, 1, 3), triangle(guest, 40, 7), loose});
  EXPECT_FALSE(verdict.judge(before, after, core.ownerLedger));
  ASSERT_EQ(verdict.findings.size(), 3u);
  const OwnerFinding& moved = verdict.findings[0];
  EXPECT_EQ(moved.reason, OwnerReason::Moving);
  // The count covers the whole group in the later record, including the unmoved triangle in bucket
  // 7. By the same rule a vanished group counts 0.
  EXPECT_EQ(moved.count, 2u);
  EXPECT_EQ(moved.firstBucket, 3u);
  EXPECT_EQ(moved.lastBucket, 7u);
  EXPECT_EQ(moved.table, 1u);
  const OwnerFinding& appeared = verdict.findings[1];
  // 0xFFFF marks a primitive that came from no ordering table, and its bucket range then stays 0
  // to 0.
  EXPECT_EQ(appeared.table, 0xFFFF);
  EXPECT_EQ(appeared.firstBucket, 0u);
  EXPECT_EQ(appeared.lastBucket, 0u);
  const OwnerFinding& vanished = verdict.findings[2];
  EXPECT_EQ(vanished.reason, OwnerReason::Port);
  EXPECT_EQ(vanished.count, 0u);
}

TEST_F(VerdictTest, AClutChangeMovesItsGroup) {
  FrameRecord a(1), b(2);
  DrawPrimitive p = triangle(guest, 0, 1);
  p.textured = true;
  std::vector<std::uint16_t> clut(16, 0x1234);
  p.clutIndex = a.appendClut(clut);
  a.append(p);
  // Writer, place and vertices are equal in both records. One differing entry out of sixteen must
  // be enough, so the CLUT's contents have to be compared.
  clut[9] = 0x1235;
  p.clutIndex = b.appendClut(clut);
  b.append(p);
  EXPECT_FALSE(verdict.judge(a, b, core.ownerLedger));
  ASSERT_EQ(verdict.findings.size(), 1u);
  EXPECT_EQ(verdict.findings[0].count, 1u);
}

TEST_F(VerdictTest, ConsecutiveJudgementsReuseTheGroupsOfTheSharedRecord) {
  const FrameRecord a = record(1, {triangle(guest, 0, 1)});
  FrameRecord b = record(2, {triangle(guest, 0, 1)});
  verdict.judge(a, b, core.ownerLedger);
  b = record(2, {triangle(guest, 99, 1)});  // what record 2 held when it was judged stays
  // The groups kept for sequence 2 still have x = 0, so record 3 matches although b now holds x =
  // 99.
  EXPECT_TRUE(verdict.judge(b, record(3, {triangle(guest, 0, 1)}), core.ownerLedger));
  // The last judged record was 3, not 2, so nothing kept fits. The groups are collected from b as
  // it stands, and 99 against 0 is a change.
  EXPECT_FALSE(verdict.judge(b, record(4, {triangle(guest, 0, 1)}), core.ownerLedger))
      << "a gap collects the previous record again";
}

class JournalTest : public kestrun::test::MachineTest {
 protected:
  // Fields other than reason and cause keep their defaults, so two findings with the same cause
  // agree in everything that could split them into separate rows.
  static OwnerFinding held(HeldCause cause) {
    OwnerFinding f;
    f.reason = OwnerReason::IntervalHeld;
    f.cause = cause;
    return f;
  }

  // Runs Python's JSON parser over every line; "ok <lines>" or its complaint.
  static std::string parsed(const std::string& path) {
    const kestrun::test::ProcessResult r = kestrun::test::runProgram(
        {"/usr/bin/python3", "-c",
         "import json,sys\nrows=[json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\n"
         "assert all(len(r)==25 for r in rows), [len(r) for r in rows]\nprint('ok', len(rows), rows[0]['warp'])",
         path});
    return r.output;
  }

  psx::present::OwnerJournal journal;
};

TEST_F(JournalTest, RowsFoldFindingsPerScreenReasonAndPlace) {
  journal.observeScreen(core, 7);
  journal.record(core, held(HeldCause::cut), false);
  // Same screen, reason and cause as the line before, so it adds to that row: two intervals, one
  // of them lost. The different cause on the next line opens a new row.
  journal.record(core, held(HeldCause::cut), true);
  journal.record(core, held(HeldCause::chainBreak), true);
  OwnerFinding refused;
  refused.reason = OwnerReason::ReplayRefused;
  refused.code = 0x80012340;
  refused.sample = 0x1F801C00;
  journal.record(core, refused, false);
  journal.observeScreen(core, 8);
  journal.record(core, held(HeldCause::cut), true);
  // Five findings make four rows: cut on screen 0, chainBreak, the refusal, and cut again on
  // screen 1.
  ASSERT_EQ(journal.rows.size(), 4u);
  EXPECT_EQ(journal.rows[0].intervals, 2u);
  EXPECT_EQ(journal.rows[0].intervalsLost, 1u);
  EXPECT_EQ(journal.rows[3].screen, 1u) << "another screen, another row";
  EXPECT_EQ(journal.rows[2].function, 0x80012340u) << "without a writer the row names the code";

  const std::string text = journal.describe(2);
  EXPECT_EQ(text.substr(0, text.find('\n')), "4 row(s), most intervals lost first");
  EXPECT_NE(text.find("IntervalHeld/cut"), std::string::npos) << text;
  // One heading and two rows make three line ends, although the journal holds four rows.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "the limit holds";

  // The refusal has no writer, table or known image. The code address fills both function and
  // entry, the table is written as -1, and there is no command to offer.
  const std::string json = journal.rowJson(core, journal.rows[2]);
  EXPECT_NE(json.find("\"writer_kind\":\"guest\",\"function\":\"0x80012340\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"entry\":\"0x80012340\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"image_generation\":0"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ot_table\":-1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"decomp\":null}"), std::string::npos) << json;
}

TEST_F(JournalTest, ScreensBeyondTheLimitFoldIntoTheFirst) {
  // Keys 1 to 256 take indices 0 to 255. Keys 257 and 258 find no room and select index 0 without
  // adding a screen.
  for (std::uint64_t key = 1; key <= 258; ++key) journal.observeScreen(core, key);
  EXPECT_EQ(journal.screens.size(), 256u);
  EXPECT_EQ(journal.currentScreen, 0u);
  // A full list still finds the keys it knows: key 200 was the 200th added, hence index 199.
  journal.observeScreen(core, 200);
  EXPECT_EQ(journal.currentScreen, 199u);
}

TEST_F(JournalTest, EveryLineIsJsonWhateverTheScreenIsCalled) {
  EXPECT_EQ(psx::present::OwnerJournal::jsonString("a\\b\"c\n\t\x01"), "\"a\\\\b\\\"c\\n\\t\\u0001\"");
  // The screen is added directly, so the test controls its name. The space after \x07 also ends
  // the hex escape.
  journal.screens.push_back({5, "say \"hi\"\nthen\x07 go \\ on"});
  journal.screenKnown = true;
  journal.record(core, held(HeldCause::staleShown), true);
  journal.record(core, held(HeldCause::noPrevious), true);
  kestrun::test::TempDir dir;
  // The nested folder does not exist yet, so writeJsonl has to create it.
  const std::string path = (dir / "nested" / "owners.jsonl").string();
  ASSERT_TRUE(journal.writeJsonl(core, path));
  // Python prints the decoded name, so equality shows that quotes, line break, control character
  // and backslash survive the round trip.
  EXPECT_EQ(parsed(path), "ok 2 say \"hi\"\nthen\x07 go \\ on\n");
  EXPECT_EQ(journal.path(core).rfind("scratch/owners/selector-" + journal.stamp + ".jsonl", 0), 0u);
}

TEST_F(JournalTest, TheDeveloperCommandQuotesEveryArgument) {
  psx::host::TitleIdentity identity;
  identity.title = "Title";
  identity.serial = "KEST_000.02";
  identity.slug = "my title";
  identity.textAddress = 0x80010000;
  game->identity = &identity;
  // Both the space in the folder and the semicolon in the file name would split an unquoted shell
  // command.
  game->executablePath = "/nowhere/a dir/KEST_000.02;1";
  psx::present::OwnerRow row;
  row.function = 0x80010040;
  row.block = 0x80010050;
  // The image range is physical: 0x80010040 without its segment bits is 0x00010040, inside
  // 0x00010000 to 0x00020000.
  row.image = core.imageCatalog().activate("boot", {0x00010000, 0x00020000}, 1);
  const std::string command = journal.decompCommand(core, row);
  EXPECT_NE(command.find("--image-name 'my title' --image '"), std::string::npos) << command;
  // The row's function becomes --target and its block becomes --function-at.
  EXPECT_NE(command.find("a dir/KEST_000.02;1' --target 0x80010040 --function-at 0x80010050 --out "),
            std::string::npos)
      << command;
  EXPECT_NE(journal.rowJson(core, row).find("\"image\":\"boot\""), std::string::npos);
  row.image = {};
  EXPECT_EQ(journal.decompCommand(core, row), "") << "code in no image names no command";
  // The identity is a local of this test, so the pointer is cleared before the fixture is torn
  // down. Using EXPECT throughout ensures that a failed check still reaches this line.
  game->identity = nullptr;
}

TEST_F(JournalTest, AnUnwritableDirectoryFailsTheWriteAndKeepsTheRows) {
  journal.record(core, held(HeldCause::cut), true);
  std::string why;
  // /dev/null is a device and not a folder, so nothing can be created below it, whatever rights
  // the test runs with.
  EXPECT_FALSE(journal.writeJsonl(core, "/dev/null/owners/journal.jsonl", &why));
  EXPECT_EQ(why, "cannot create the folder of /dev/null/owners/journal.jsonl");
  EXPECT_EQ(journal.rows.size(), 1u);
}

TEST_F(JournalTest, AFileRewrittenWhileTheProcessDiesIsNeverHalfWritten) {
  for (int i = 0; i < 200; ++i) {
    OwnerFinding f = held(HeldCause::cut);
    // A different code address for each finding keeps them from folding, which gives 200 rows and
    // a file long enough to be caught in the middle of a write.
    f.code = 0x80010000 + 4 * static_cast<std::uint32_t>(i);
    journal.record(core, f, true);
  }
  kestrun::test::TempDir dir;
  const std::string path = (dir / "owners.jsonl").string();
  // A complete file must exist before the fork, because the child may be killed before it finishes
  // its first rewrite.
  ASSERT_TRUE(journal.writeJsonl(core, path));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) journal.writeJsonl(core, path);  // killed part-way through some rewrite
  }
  usleep(30'000);
  // SIGKILL cannot be caught, so the child gets no chance to tidy up. Waiting for it ensures
  // nothing is still writing when the file is read.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // A cut line would fail to parse and a missing one would change the count. Only the seven
  // characters up to the count matter here.
  EXPECT_EQ(parsed(path).substr(0, 7), "ok 200 ");
}

}  // namespace

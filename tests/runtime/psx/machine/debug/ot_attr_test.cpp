/*
 * Drives the attribution of guest stores to the functions that made them, and reads the results
 * back through the text command. Stores made under a faked dispatch stack reach OtAttr through the
 * core's memory writes or a direct trackStoreSlow call. Stores in the packet pool grow spans,
 * which last one frame; stores in watched regions update a last-writer table, which outlives the
 * frame. The ordering table report then joins its nodes to the spans. Most tests therefore open
 * the channel and declare a frame before they store.
 */
#include "runtime/psx/machine/debug/ot_attr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/psx/game/frame_loop.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutableWriteSource;

// A title whose packet pool is [0x80010000, 0x80020000), its bounds read from 0x80000100 and
// 0x80000104.
class PoolRuntime final : public psx::game::GameRuntime {
 public:
  // The extent is half open, so a store at 0x80020000 would already be outside. The two pointer
  // words lie outside the pool; a store to one of them marks the extent stale and records no span.
  psx::gpu::PacketPoolExtent packetPool(Core&) const override {
    psx::gpu::PacketPoolExtent extent;
    extent.begin[0] = 0x80010000;
    extent.end[0] = 0x80020000;
    extent.count = 1;
    extent.pointerWords[0] = 0x80000100;
    extent.pointerWords[1] = 0x80000104;
    extent.declared = true;
    return extent;
  }
};

class OtAttrTest : public ::testing::Test {
 protected:
  OtAttrTest() : game(std::make_unique<Game>(runtime)), core(game->core), attr(core.otAttr) {}

  // Stores as the guest function `fn`, called from `caller`.
  void storeAs(std::uint32_t fn, std::uint32_t caller, std::uint32_t address, std::uint32_t width = 4) {
    // The top entry of the dispatch stack is the storing function and the entry below it is the
    // caller. With a depth of 1 there is no entry below, and the caller is reported as 0.
    core.hostDispatchPcs[0] = caller;
    core.hostDispatchPcs[1] = fn;
    core.hostDispatchDepth = 2;
    if (width == 4) {
      core.mem_w32(address, 0x11111111, ExecutableWriteSource::mapped_store);
    } else {
      core.mem_w8(address, 0x11, ExecutableWriteSource::mapped_store);
    }
    // The stack is emptied again so that later stores or GTE calls are not credited to this
    // function.
    core.hostDispatchDepth = 0;
  }

  std::vector<std::string> run(std::vector<std::string_view> words) {
    std::vector<std::string> lines;
    attr.runCommand(core, words, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
  }
  // Returns the reply when it is exactly one line. Otherwise it returns a count such as "(3
  // lines)", so a failed comparison shows how many lines came instead of indexing an empty vector.
  std::string one(std::vector<std::string_view> words) {
    const std::vector<std::string> lines = run(std::move(words));
    return lines.size() == 1 ? lines[0] : "(" + std::to_string(lines.size()) + " lines)";
  }

  // Members are initialised in this order whatever the constructor says: the game is built on the
  // runtime, and the two references reach into the game. Moving a reference above game would bind
  // it through a pointer that is not yet set.
  PoolRuntime runtime;
  std::unique_ptr<Game> game;
  Core& core;
  OtAttr& attr;
};

TEST_F(OtAttrTest, PoolStoresGrowSpansPerFunction) {
  DebugChannels on("otattr");
  attr.resetIfNewFrame(1);
  storeAs(0xA0, 0xC0, 0x80010000);
  storeAs(0xA0, 0xC0, 0x80010004);
  storeAs(0xA0, 0xC0, 0x00010008);  // physical: the same pool
  storeAs(0xA0, 0xC0, 0x8001000C);
  storeAs(0xB0, 0xC0, 0x80010010);
  storeAs(0xA0, 0xC0, 0x80010014);
  storeAs(0xA0, 0xC1, 0x80010014, 1);  // inside the last span, another caller: a span of its own
  storeAs(0xA0, 0xC0, 0x80030000);     // outside the pool
  storeAs(0xA0, 0xC0, 0x80000104);     // a pool bound moved: not a span, and the pool is asked again
  EXPECT_TRUE(attr.poolStale);
  // The first four stores join into [0x80010000,0x80010010). The store by 0xB0 opens a second
  // span, the return to 0xA0 a third, and the byte stored for caller 0xC1 a fourth. The last two
  // stores add none.
  EXPECT_EQ(attr.spanCount, 4);
  EXPECT_EQ(one({"otattr", "10004"}), "0x80010004 <- fn=0x000000A0 caller=0x000000C0 (span [0x80010000,0x80010010))");
  EXPECT_EQ(one({"otattr", "80010010"}), "0x80010010 <- fn=0x000000B0 caller=0x000000C0 (span [0x80010010,0x80010014))");
  // Two spans cover this address, [0x80010014,0x80010018) and the later single byte. The later one
  // answers, since it names the last writer.
  EXPECT_EQ(one({"otattr", "80010014"}), "0x80010014 <- fn=0x000000A0 caller=0x000000C1 (span [0x80010014,0x80010015))");
  EXPECT_EQ(one({"otattr", "80030000"}), "0x80030000: no span covers it (4 spans this frame)");

  // Declaring the same frame number again keeps the spans; only a new number empties the table.
  attr.resetIfNewFrame(1);
  EXPECT_EQ(attr.spanCount, 4);
  attr.resetIfNewFrame(2);
  EXPECT_EQ(attr.spanCount, 0);
}

TEST_F(OtAttrTest, AFullSpanTableCountsOverflowAndLooksUpByBinarySearch) {
  DebugChannels on("otattr");
  attr.resetIfNewFrame(1);
  for (std::uint32_t i = 0; i < OtAttr::kMaxSpans; ++i) {
    core.hostDispatchPcs[0] = i & 1;  // alternating functions: every store opens a span
    core.hostDispatchDepth = 1;
    // Eight stores in a row share each word, so addresses never go down and the table stays
    // sorted. The 65536 stores reach only 0x80017FFC, well inside the pool.
    attr.trackStoreSlow(&core, {0x80010000 + (i / 8) * 4, 1});
  }
  EXPECT_EQ(attr.spanCount, static_cast<std::int32_t>(OtAttr::kMaxSpans));
  EXPECT_TRUE(attr.spansSorted);
  // Offset 0x1000 is word 1024, written by stores 8192 to 8199. Eight spans start at the same
  // address, and the search must return the last of them: store 8199 is odd, hence function 1.
  EXPECT_EQ(one({"otattr", "80011000"}), "0x80011000 <- fn=0x00000001 caller=0x00000000 (span [0x80011000,0x80011001))");
  core.hostDispatchPcs[0] = 7;
  // No earlier store reached this address, so the lookup below can find nothing unless the full
  // table wrongly took the span.
  attr.trackStoreSlow(&core, {0x8001F000, 4});
  EXPECT_EQ(attr.spanOverflow, 1u);
  EXPECT_EQ(one({"otattr", "8001F000"}), "0x8001F000: no span covers it (65536 spans this frame, the table overflowed)");
  const std::vector<std::string> table = run({"otattr"});
  ASSERT_FALSE(table.empty());
  EXPECT_NE(table[0].find("(65536 spans, TABLE OVERFLOWED)"), std::string::npos) << table[0];
}

TEST_F(OtAttrTest, WatchRequestsAreCheckedBeforeTheyTakeWords) {
  struct Case {
    std::vector<std::string_view> words;
    std::string reply;
  };
  // The cases share one watch table and must run in this order, as each reply reports the slots
  // and words taken so far. A rejected request raises overflow but takes neither, so the next
  // accepted one still becomes watch[2]. With 6 words in use, 0x10000 bytes need 16384 words and
  // fail, while 0xFFE8 bytes need 16378 and fill the table exactly.
  const std::vector<Case> cases = {
      {{"otattr", "watch"}, "usage: otattr watch <addr-hex> <len-hex>"},
      {{"otattr", "watch", "80001000"}, "usage: otattr watch <addr-hex> <len-hex>"},
      {{"otattr", "watch", "80001000", "0"}, "usage: otattr watch <addr-hex> <len-hex>"},
      {{"otattr", "watch", "zz", "10"}, "usage: otattr watch <addr-hex> <len-hex>"},
      // A length near 2^32 would wrap to no words at all.
      {{"otattr", "watch", "80001000", "FFFFFFFD"}, "otattr watch: 4294967293 bytes at 80001000 is outside RAM"},
      {{"otattr", "watch", "80001000", "200001"}, "otattr watch: 2097153 bytes at 80001000 is outside RAM"},
      {{"otattr", "watch", "9FFFFFF0", "20"}, "otattr watch: 32 bytes at 9ffffff0 is outside RAM"},
      {{"otattr", "watch", "80001000", "10"},
       "watch[0] = [0x80001000,0x80001010) (4 words) — slots 1/8, 4/16384 words used"},
      {{"otattr", "watch", "1F800000", "7"}, "watch[1] = [0x1F800000,0x1F800007) (1 words) — slots 2/8, 6/16384 words used"},
      {{"otattr", "watch", "80100000", "10000"},
       "watch REJECTED (slots=2/8 wordsUsed=6/16384 overflow=1) — free a slot or shrink the region"},
      {{"otattr", "watch", "80100000", "FFE8"},
       "watch[2] = [0x80100000,0x8010FFE8) (16378 words) — slots 3/8, 16384/16384 words used"},
      {{"otattr", "watch", "80000000", "4"},
       "watch REJECTED (slots=3/8 wordsUsed=16384/16384 overflow=2) — free a slot or shrink the region"},
  };
  for (const Case& c : cases) EXPECT_EQ(one(c.words), c.reply);
  EXPECT_EQ(attr.watchedRegions, 3u);
}

TEST_F(OtAttrTest, NinthWatchIsRejected) {
  // Each region takes a single word, so the ninth request fails for want of a slot while 16376
  // words are still free.
  for (int i = 0; i < 8; ++i) {
    const std::string address = fmt::format("{:X}", 0x80001000 + 0x100 * i);
    EXPECT_EQ(one({"otattr", "watch", address, "4"}).rfind("watch[", 0), 0u);
  }
  EXPECT_EQ(one({"otattr", "watch", "80002000", "4"}),
            "watch REJECTED (slots=8/8 wordsUsed=8/16384 overflow=1) — free a slot or shrink the region");
}

TEST_F(OtAttrTest, WatchedWordsNameTheirLastWriter) {
  // The watch is registered while the channel is off and before the frame is declared. It has to
  // survive both, since the stores below are looked up in it.
  ASSERT_EQ(one({"otattr", "watch", "80002000", "20"}).rfind("watch[0]", 0), 0u);
  EXPECT_EQ(run({"otattr", "who", "80002000", "20"}),
            (std::vector<std::string>{"who 0x80002000..0x80002020 (word-granular, coalesced runs):",
                                      "  [0x00002000,0x00002020) NEVER WRITTEN since watch registered"}));
  EXPECT_EQ(one({"otattr", "trace", "80002004"}), "trace 0x80002004: watched, but NEVER WRITTEN since registration");
  {
    DebugChannels on("otattr");
    // The frame number is kept with each write, which is why the replies below say frame=9.
    attr.resetIfNewFrame(9);
    storeAs(0xA0, 0xC0, 0x80002004);
    storeAs(0xA0, 0xC0, 0x80002008);
    // Writers are kept per word, so this one byte at 0x8000200D claims all of
    // [0x0000200C,0x00002010).
    storeAs(0xB0, 0xC0, 0x8000200D, 1);
    // 0xA0 also writes two more pages: a copy loop.
    storeAs(0xA0, 0xC0, 0x80005000);
    // The pages of a function are counted for stores outside the watched region too: 0xA0 has now
    // made 4 stores over pages 0x80002, 0x80005 and 0x80006.
    storeAs(0xA0, 0xC0, 0x80006000);
  }
  // Without the channel, a registered watch still feeds the word table.
  storeAs(0xD0, 0xC0, 0x80002018);
  EXPECT_EQ(run({"otattr", "who", "80002000", "20"}),
            (std::vector<std::string>{"who 0x80002000..0x80002020 (word-granular, coalesced runs):",
                                      "  [0x00002000,0x00002004) NEVER WRITTEN since watch registered",
                                      "  [0x00002004,0x0000200C) fn=0x000000A0 caller=0x000000C0 frame=9",
                                      "  [0x0000200C,0x00002010) fn=0x000000B0 caller=0x000000C0 frame=9",
                                      "  [0x00002010,0x00002018) NEVER WRITTEN since watch registered",
                                      "  [0x00002018,0x0000201C) fn=0x000000D0 caller=0x000000C0 frame=9",
                                      "  [0x0000201C,0x00002020) NEVER WRITTEN since watch registered"}));
  // The request runs 4 bytes past the end of the region. That part is a run of its own, because an
  // unwatched word is different from a watched one that nobody wrote.
  EXPECT_EQ(run({"otattr", "who", "8000201C", "8"}),
            (std::vector<std::string>{"who 0x8000201C..0x80002024 (word-granular, coalesced runs):",
                                      "  [0x0000201C,0x00002020) NEVER WRITTEN since watch registered",
                                      "  [0x00002020,0x00002024) NOT WATCHED — run `otattr watch` first"}));
  // The address is rounded down to its word, so 0x80002006 answers for 0x80002004.
  EXPECT_EQ(run({"otattr", "trace", "80002006"}),
            (std::vector<std::string>{
                "trace 0x80002006 (word 0x00002004): last writer fn=0x000000A0 caller=0x000000C0 frame=9",
                "  fn=0x000000A0 made 4 store(s) over 3 distinct 4KB page(s) -> a copy/batch loop: decompile it for "
                "its source, then `otattr watch` that"}));
  EXPECT_EQ(run({"otattr", "trace", "8000200C"})[1],
            "  fn=0x000000B0 made 1 store(s) over 1 distinct 4KB page(s) -> a direct, single-destination writer");
  // This store was made with the channel off. It reached the word table but not the statistics per
  // function, so only the last writer is known.
  EXPECT_EQ(run({"otattr", "trace", "80002018"})[1],
            "  no per-fn store stat for this fn this frame; trace in the frame the write happened");
  EXPECT_EQ(one({"otattr", "trace", "80009000"}),
            "trace 0x80009000: NOT in any watched region — `otattr watch <addr> <len>` first");
  EXPECT_EQ(one({"otattr", "trace"}), "usage: otattr trace <addr-hex>");
  EXPECT_EQ(one({"otattr", "who"}), "usage: otattr who <addr-hex> [len-hex]");

  DebugChannels on("otattr");
  for (std::uint32_t page = 0; page < 10; ++page) storeAs(0xE0, 0, 0x80100000 + page * 0x1000);
  // This is the eleventh page for 0xE0, but distinct pages are counted up to 8 and the plus sign
  // in the reply marks the cut. The store also makes 0xE0 the last writer of a watched word, so
  // that the trace reaches its statistics.
  storeAs(0xE0, 0, 0x80002000);
  EXPECT_EQ(run({"otattr", "trace", "80002000"})[1],
            "  fn=0x000000E0 made 11 store(s) over 8 distinct 4KB page(s)+ -> a copy/batch loop: decompile it for its "
            "source, then `otattr watch` that");
}

TEST_F(OtAttrTest, TheOrderingTableIsAttributedNodeByNode) {
  // Before any frame is declared the frame number has all bits set and the recorded table head is
  // 0, which the summary prints as 0x80000000.
  EXPECT_EQ(one({"otattr", "packets"}), "no ordering table walked yet this run");
  EXPECT_EQ(one({"otattr"}),
            "frame 4294967295 OT@0x80000000: 0 drawing nodes, 0 attributed, 0 UNATTRIBUTED, 0 host packets (0 spans); "
            "watch slots 0/8 words 0/16384");
  DebugChannels on("otattr");
  attr.resetIfNewFrame(3);
  // Nodes at 0x10000 (by 0xA0), 0x10100 (by 0xB0), 0x10200 (by 0xA0) and an empty end node outside
  // the pool.
  const auto node = [&](std::uint32_t fn, std::uint32_t at, std::uint32_t next, std::uint32_t words) {
    core.hostDispatchPcs[0] = fn;
    core.hostDispatchDepth = 1;
    // The header holds the word count in its top byte and the next node's address in the low 24
    // bits.
    core.mem_w32(0x80000000 + at, (words << 24) | next, ExecutableWriteSource::mapped_store);
    core.mem_w32(0x80000000 + at + 4, 0x28FF0000, ExecutableWriteSource::mapped_store);
    for (std::uint32_t i = 1; i < words; ++i) {
      // Each vertex packs y above x: 0xFFF0000A is y -16 and x 10, printed as v0=(10,-16).
      core.mem_w32(0x80000000 + at + 4 + 4 * i, 0xFFF0000A, ExecutableWriteSource::mapped_store);
    }
    core.hostDispatchDepth = 0;
  };
  node(0xA0, 0x10000, 0x10100, 5);
  node(0xB0, 0x10100, 0x10200, 5);
  node(0xA0, 0x10200, 0x30000, 5);
  // A count of 0 with the link 0xFFFFFF ends the list. Having no words, this node is not counted
  // as a drawing node, so it does not show up as unattributed.
  core.mem_w32(0x80030000, 0x00FFFFFF, ExecutableWriteSource::mapped_store);
  // The report walks the list from this recorded head. No DMA runs in this test, so the head is
  // set by hand.
  core.lastDma2ListHead = 0x80010000;
  // The host draws a dot before the second node and moves the third node 5 to the right.
  const std::uint32_t dot[] = {0x68112233, 0x00200010};
  core.hostPackets.insertBefore(core, 0x80010000, 0x80010100, dot);
  core.hostPackets.moveX(core, 0x80010000, 0x80010200, 5);
  core.hostDispatchPcs[0] = 0xF0;
  core.hostDispatchDepth = 1;
  attr.trackGte(&core);
  attr.trackGte(&core);
  core.hostDispatchDepth = 0;
  // With an empty dispatch stack the call is counted under function 0 instead of being dropped.
  attr.trackGte(&core);

  EXPECT_EQ(run({"otattr", "table"}),
            (std::vector<std::string>{
                "frame 3 OT@0x80010000: 3 drawing nodes, 3 attributed, 0 UNATTRIBUTED, 1 host packets (3 spans); watch "
                "slots 0/8 words 0/16384",
                "  fn=0x000000A0  2 packet(s)", "  fn=0x000000B0  1 packet(s)"}));
  // A host packet is printed with the index of the node it precedes, so index 1 appears twice. The
  // third node's x reads 15, the stored 10 plus the move of 5.
  EXPECT_EQ(run({"otattr", "packets"}),
            (std::vector<std::string>{
                "  [   0] packet=0x80010000 op=0x28 n=5 v0=(10,-16) moved=0 fn=0x000000A0 caller=0x00000000",
                "  [   1] host packet before 0x80010100 op=0x68 n=2 v0=(16,32)",
                "  [   1] packet=0x80010100 op=0x28 n=5 v0=(10,-16) moved=0 fn=0x000000B0 caller=0x00000000",
                "  [   2] packet=0x80010200 op=0x28 n=5 v0=(15,-16) moved=5 fn=0x000000A0 caller=0x00000000",
                "GTE RTPS/RTPT calls this frame by fn (2 fn(s)):", "  fn=0x000000F0 count=2", "  fn=0x00000000 count=1"}));
}

TEST_F(OtAttrTest, TheLogicFrameDeclaresFramesAndTheContractReportsThem) {
  LogCapture log;
  // With neither stamps nor frames there is nothing to judge, so the verdict is neither failure
  // nor success. A null label is printed as "run".
  attr.reportFrameContract(nullptr);
  EXPECT_TRUE(log.has("otattr", "run: frame-loop contract NOT EXERCISED — 0 table stamps and 0 declared frames; there "
                                "is no per-frame data to certify"));
  {
    DebugChannels on("otattr");
    // The address is outside the pool, yet the store counts as a stamp. One stamp without a
    // declared frame is enough for the failed verdict below.
    storeAs(0xA0, 0, 0x80040000);
  }
  attr.reportFrameContract("early");
  EXPECT_TRUE(log.contains("[otattr:warn] early: frame-loop contract FAILED — 1 table stamp(s) occurred but nothing "
                           "called OtAttr::resetIfNewFrame."));
  EXPECT_FALSE(log.contains("the title declares no packet pool"));
  // Cleared by hand so that the true value expected below can come only from LogicFrame::begin,
  // which runs here with the channel closed.
  attr.poolStale = false;
  psx::game::LogicFrame::begin(*game, 12);
  EXPECT_EQ(attr.frame, 12u);
  EXPECT_TRUE(attr.poolStale);
  attr.reportFrameContract("late");
  EXPECT_TRUE(log.has("otattr", "late: frame-loop contract SATISFIED — resetIfNewFrame reached frame 12 after 1 "
                                "pre-frame stamp(s)"));
}

TEST(OtAttrPool, ATitleWithoutAPoolIsWarnedAboutOnce) {
  NullRuntime runtime;
  auto game = std::make_unique<Game>(runtime);
  LogCapture log;
  DebugChannels on("otattr");
  game->core.mem_w32(0x80010000, 1, ExecutableWriteSource::mapped_store);
  // Forces the pool to be asked for again on the next store. Without this, the second store might
  // not reach the warning, and the count of one would prove less.
  game->core.otAttr.poolStale = true;
  game->core.mem_w32(0x80010000, 1, ExecutableWriteSource::mapped_store);
  EXPECT_EQ(game->core.otAttr.spanCount, 0);
  EXPECT_EQ(occurrences(log.all(), "the title declares no packet pool, so packet attribution sees nothing"), 1u);
}

}  // namespace
}  // namespace kestrun::test

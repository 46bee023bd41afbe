/*
 * Checks how a FrameRecord gathers entries, pooled halfwords and side lists up to fixed limits,
 * and how it survives being saved to bytes and loaded back. The model tests work on records in
 * memory. The form tests turn a record into bytes with saved, load it again, and either compare
 * the two with expectSame or match the exact error text. Sizes, entry indices and byte offsets in
 * the later tests follow from what sampleRecord and its helpers build, so a change there means
 * recomputing those numbers.
 */
#include "runtime/psx/gpu/frame_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cores/psx/state/blob.h"
#include "support/log_capture.h"

namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using namespace psx::present;

// Derives a draw state from a seed, so states stored in different places of one record differ and
// a mix-up fails the comparison. Negative and odd values are there to catch lost signs and swapped
// fields.
RecordDrawState someState(std::int32_t seed) {
  RecordDrawState s;
  s.areaLeft = seed;
  s.areaTop = -seed;
  s.areaRight = 319 + seed;
  s.areaBottom = 239;
  s.offsetX = -1024;
  s.offsetY = 7;
  s.pageX = 960;
  s.pageY = 256;
  s.textureMode = 1;
  s.blendMode = 3;
  s.windowMaskX = 31;
  s.windowMaskY = 1;
  s.windowOffsetX = 2;
  s.windowOffsetY = 30;
  s.maskSet = true;
  s.maskCheck = seed % 2 == 0;
  // Non-negative seeds cycle through -1, 0 and 1: seed 1 gives 0, seed 2 gives 1 and seed 3 gives
  // -1.
  s.skipParity = seed % 3 - 1;
  return s;
}

// Builds a primitive whose kind and vertex count stay inside what load accepts for any seed, with
// no CLUT attached. A caller that wants one must append it to the record and set clutIndex itself.
DrawPrimitive somePrimitive(std::uint32_t seed) {
  DrawPrimitive p;
  p.kind = static_cast<std::uint8_t>(seed % 3);
  // Gives 1 to 4 vertices, the range validation allows; seed 6 gives 6 % 4 + 1 = 3.
  p.vertexCount = static_cast<std::int32_t>(seed % 4) + 1;
  p.textured = true;
  p.gouraud = seed % 2 == 0;
  p.semiTransparent = true;
  p.modulated = seed % 5 == 0;
  p.flipX = true;
  p.flipY = seed % 7 == 0;
  p.uiLayer = true;
  p.spriteWidth = 16;
  p.spriteHeight = -3;
  for (int i = 0; i < 4; ++i) {
    RecordVertex& v = p.vertices[i];
    v.x = -5 + i;
    v.y = static_cast<std::int32_t>(seed) + i;
    v.r = 0xFF;
    v.g = static_cast<std::uint8_t>(seed);
    v.b = 1;
    v.u = 200;
    v.v = static_cast<std::uint8_t>(i);
    v.subX = 0.25f;
    v.subY = -1.5f;
    v.depth = 1e6f;
    v.orderDepth = -0.0f;
    v.projection = 0xDEADBEEF;
  }
  p.clutIndex = kNoClut;
  p.clutWord = 0x7FFF;
  p.state = someState(static_cast<std::int32_t>(seed));
  p.wordAddress = 0x80012340 + seed;
  p.packetAddress = 0x801FFFFC;
  p.placingSite = 0x80045678;
  // The slot and the outline font are optional. Even seeds carry a slot and multiples of 3 carry a
  // font, so a run of seeds covers both present, one present and neither.
  if (seed % 2 == 0) p.slot = OtSlot{0xBEEF, seed};
  p.writer = seed * 3;
  p.opcode = 0x2C;
  if (seed % 3 == 0) p.outlineFont = static_cast<std::uint8_t>(seed);
  return p;
}

// One entry of every kind, both pools and every side list.
FrameRecord sampleRecord() {
  FrameRecord r(42);
  r.drawEntryField = 0xFFFFFFF0;
  r.windows = {{-3, 4}, {5, -6}};
  // Seed 6 is divisible by 2 and by 3, so both optional fields are filled. It also yields kind 0
  // with three vertices.
  DrawPrimitive draw = somePrimitive(6);
  // The state from someState has texture mode 1, which reads a CLUT of 256 halfwords, so a shorter
  // pool would make the saved record fail validation.
  const std::vector<std::uint16_t> clut(256, 0x1234);
  draw.clutIndex = r.appendClut(clut);
  // The chain has to be open before the entries are appended and closed after the last one, so
  // that its run covers all five. The seeds 1, 2 and 3 keep the chain, slot and table exit states
  // apart.
  r.beginChain(0x80100000, someState(1));
  r.beginSlot({3, 9}, true, someState(2));
  r.append(draw);
  r.append(VramFill{16, 32, 64, 8, 0x7C1F, 1});
  VramCopy copy{1,    2,     3,     4, 1024,  512,     true,        false,
                0.5f, -0.5f, 0.25f, 0, 0.75f, -0.125f, OtSlot{1, 2}};
  r.append(copy);
  // Six halfwords match the 3 x 2 upload below; validation compares width times height, counted
  // from the pool offset, with the pool's size.
  const std::vector<std::uint16_t> pixels = {1, 2, 3, 4, 5, 6};
  r.appendUpload(VramUpload{8, 9, 3, 2, true, true, 0, 0x80020000}, pixels);
  r.append(ReadBackTexture{0, 0, 320, 240, 512, 0, 64, 256, 1, 77, 150, 29, 8});
  r.exitTable(3, someState(3));
  r.endChain();
  return r;
}

// Compares field by field instead of whole records, so a failure names the part that differs. A
// field added to FrameRecord needs its own line here, or the round trips will not notice its loss.
void expectSame(const FrameRecord& a, const FrameRecord& b) {
  EXPECT_EQ(a.sequence, b.sequence);
  EXPECT_EQ(a.complete, b.complete);
  EXPECT_EQ(a.drawEntryField, b.drawEntryField);
  EXPECT_EQ(a.windows, b.windows);
  EXPECT_TRUE(a.entries == b.entries);
  EXPECT_TRUE(a.clutPool == b.clutPool);
  EXPECT_TRUE(a.uploadPool == b.uploadPool);
  EXPECT_TRUE(a.slotStarts == b.slotStarts);
  EXPECT_TRUE(a.tableExits == b.tableExits);
  EXPECT_TRUE(a.chainRuns == b.chainRuns);
}

// A reset record is one equal to a default constructed FrameRecord, including its sequence and
// complete flag.
void expectReset(const FrameRecord& r) { expectSame(r, FrameRecord{}); }

std::vector<std::uint8_t> saved(const FrameRecord& r) {
  BlobWriter out;
  r.save(out);
  return out.bytes;
}

// Loads into a record that already holds something, so a failed load must have reset it.
std::string loadError(std::span<const std::uint8_t> bytes, FrameRecord* into = nullptr) {
  FrameRecord local = sampleRecord();
  FrameRecord& target = into != nullptr ? *into : local;
  BlobReader in(bytes);
  std::string error;
  if (target.load(in, error)) return "";
  expectReset(target);
  return error;
}

// Overwrites four bytes in place, low byte first, as the stream stores its counts. The vector must
// already reach at + 4, since nothing here grows it.
void putU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reaching the limit is allowed and passing it is not. The append that would go past marks the
// record incomplete, releases its storage and logs one warning, while the sequence, drawEntryField
// and windows stay.
TEST(FrameRecordModel, EntryLimitWarnsOnceAndFreesEverything) {
  kestrun::test::LogCapture log;
  FrameRecord r(7);
  r.drawEntryField = 12;
  r.windows = {{1, 2}, {3, 4}};
  r.appendClut(std::vector<std::uint16_t>(16, 1));
  r.beginChain(0x80000000, {});
  // Resizing straight to one below the limit avoids 262143 appends. The next append fills the last
  // place and the one after it overflows.
  r.entries.resize(FrameRecord::kMaxEntries - 1);
  r.append(VramFill{});
  ASSERT_TRUE(r.complete);
  ASSERT_EQ(r.entries.size(), FrameRecord::kMaxEntries);

  r.append(VramFill{});
  EXPECT_TRUE(log.has("record:warn", "record 7 reached 262144 entries; it is marked incomplete"));
  EXPECT_FALSE(r.complete);
  // Capacity is checked, not size, because clearing a vector would leave its memory allocated.
  EXPECT_EQ(r.entries.capacity(), 0u);
  EXPECT_EQ(r.clutPool.capacity(), 0u);
  EXPECT_TRUE(r.chainRuns.empty());
  EXPECT_EQ(r.sequence, 7u);
  EXPECT_EQ(r.drawEntryField, 12u);
  EXPECT_EQ(r.windows, (RecordWindows{{1, 2}, {3, 4}}));

  // Nothing more is accepted, and nothing more is logged.
  const std::vector<std::uint16_t> clut(16, 2);
  // An incomplete record answers with kNoClut, so a caller can store the result in a primitive
  // without checking whether the record still accepts data.
  EXPECT_EQ(r.appendClut(clut), kNoClut);
  r.append(VramFill{});
  r.appendUpload(VramUpload{0, 0, 4, 4}, clut);
  r.beginSlot({}, false, {});
  r.exitTable(1, {});
  r.beginChain(1, {});
  r.endChain();
  EXPECT_TRUE(r.entries.empty() && r.clutPool.empty() && r.uploadPool.empty());
  EXPECT_TRUE(r.slotStarts.empty() && r.tableExits.empty() && r.chainRuns.empty());
  EXPECT_FALSE(log.contains("pool reached"));

  // Only a reset makes the record usable again; it also clears drawEntryField, which going
  // incomplete had kept.
  r.reset(8, true);
  r.append(VramFill{});
  EXPECT_EQ(r.entries.size(), 1u);
  EXPECT_FALSE(r.drawEntryField);
}

// Runs the same steps on both pools: fill to 16 below the limit, add 16 to land exactly on
// 8388608, then add one halfword more. The first two must leave the record complete and the third
// must empty the pool and warn.
TEST(FrameRecordModel, PoolsMayReachExactlyTheirLimit) {
  struct Case {
    const char* name;
    std::function<void(FrameRecord&, std::span<const std::uint16_t>)> add;
    // A pointer to member lets one loop inspect whichever pool the case fills.
    std::vector<std::uint16_t> FrameRecord::*pool;
    const char* warning;
  };
  const Case cases[] = {
      {"clut", [](FrameRecord& r, std::span<const std::uint16_t> h) { r.appendClut(h); },
       &FrameRecord::clutPool,
       "record 1 CLUT pool reached 8388608 halfwords; it is marked incomplete"},
      {"upload",
       [](FrameRecord& r, std::span<const std::uint16_t> h) {
         // The upload is one row as wide as the span, so its area equals the number of halfwords
         // handed over.
         r.appendUpload(VramUpload{0, 0, static_cast<std::int32_t>(h.size()), 1}, h);
       },
       &FrameRecord::uploadPool,
       "record 1 upload pool reached 8388608 halfwords; it is marked incomplete"},
  };
  const std::vector<std::uint16_t> most(FrameRecord::kMaxPoolHalfwords - 16, 0xAAAA);
  const std::vector<std::uint16_t> sixteen(16, 0x5555);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrun::test::LogCapture log;
    FrameRecord r(1);
    c.add(r, most);
    c.add(r, sixteen);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ((r.*c.pool).size(), FrameRecord::kMaxPoolHalfwords);
    // A single halfword is the smallest step past the limit, so a comparison that is off by one
    // fails either here or at the exact fill above.
    c.add(r, std::span(sixteen).first(1));
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE((r.*c.pool).empty());
    EXPECT_TRUE(log.has("record:warn", c.warning));
  }
  // An upload's pool offset is where its pixels start.
  FrameRecord r(1);
  r.appendUpload(VramUpload{0, 0, 2, 1}, std::vector<std::uint16_t>{1, 2});
  r.appendUpload(VramUpload{0, 0, 1, 3}, std::vector<std::uint16_t>{3, 4, 5});
  const auto& second = std::get<VramUpload>(r.entries[1]);
  // The first upload took halfwords 0 and 1, so the second starts at 2 and reads 3, 4, 5 back.
  EXPECT_EQ(second.poolOffset, 2u);
  EXPECT_EQ(std::vector<std::uint16_t>(r.pixels(second).begin(), r.pixels(second).end()),
            (std::vector<std::uint16_t>{3, 4, 5}));
}

// Mode 0 asks for 16 halfwords and modes 1 and 2 for 256. The span comes back empty when it would
// leave the pool of 300: index 44 ends at 44 + 256 = 300 and is allowed, 45 ends at 301 and is
// refused.
TEST(FrameRecordModel, ClutSpanFollowsTextureModeAndPool) {
  FrameRecord r(1);
  r.appendClut(std::vector<std::uint16_t>(300, 9));
  DrawPrimitive p;
  struct Case {
    std::int32_t mode;
    std::uint32_t index;
    std::size_t size;
  };
  // The last index, 0xFFFFFF00, plus 256 wraps to 0 in 32 bits, so the bounds check must not add
  // in that width.
  for (const Case c :
       {Case{0, 0, 16}, Case{1, 0, 256}, Case{2, 44, 256}, Case{2, 45, 0}, Case{0, 284, 16},
        Case{0, 285, 0}, Case{0, kNoClut, 0}, Case{1, 0xFFFFFF00, 0}}) {
    p.state.textureMode = c.mode;
    p.clutIndex = c.index;
    EXPECT_EQ(r.clut(p).size(), c.size) << "mode " << c.mode << " index " << c.index;
  }
  VramUpload up{0, 0, 0x10000, 0x10000, false, false, 0, 0};
  EXPECT_TRUE(r.pixels(up).empty());  // the size overflows 32 bits; still refused
}

// Walks back past uploads, copies and read-backs to the latest primitive or fill. Its skipParity
// is the answer, and -1 or no such entry gives no value.
TEST(FrameRecordModel, UndrawnRowParityLooksAtTheLastDrawOrFill) {
  FrameRecord r(1);
  EXPECT_FALSE(r.undrawnRowParity());
  r.appendUpload(VramUpload{0, 0, 1, 1}, std::vector<std::uint16_t>{1});
  EXPECT_FALSE(r.undrawnRowParity());
  DrawPrimitive draw;
  draw.state.skipParity = 1;
  r.append(draw);
  r.append(VramCopy{});
  r.appendUpload(VramUpload{0, 0, 1, 1}, std::vector<std::uint16_t>{1});
  r.append(ReadBackTexture{});
  EXPECT_EQ(r.undrawnRowParity(), 1);
  r.append(VramFill{0, 0, 16, 16, 0, 0});
  // This is an optional holding 0, which differs from the empty one expected for -1 below.
  EXPECT_EQ(r.undrawnRowParity(), 0);
  r.append(VramFill{0, 0, 16, 16, 0, -1});
  EXPECT_FALSE(r.undrawnRowParity());

  // Removing the -1 fill uncovers the earlier fill, whose parity is 0. On an empty record both
  // dropLast and endChain must do nothing.
  r.dropLast();
  EXPECT_EQ(r.undrawnRowParity(), 0);
  FrameRecord empty;
  empty.dropLast();
  empty.endChain();
  EXPECT_TRUE(empty.entries.empty() && empty.chainRuns.empty());
}

// Copies a sealed record while replacing ranges of its entries. The pools come over whole, so the
// pool offsets inside kept entries remain valid, but the slot, table and chain lists are left out.
TEST(FrameRecordModel, SpliceReplacesChainsAndKeepsThePools) {
  FrameRecord sealed = sampleRecord();  // five entries, one chain over all of them
  sealed.drawEntryField = 99;
  FrameRecord out(5);
  out.splice(sealed, {});
  EXPECT_TRUE(out.entries == sealed.entries);
  EXPECT_TRUE(out.clutPool == sealed.clutPool && out.uploadPool == sealed.uploadPool);
  EXPECT_TRUE(out.slotStarts.empty() && out.tableExits.empty() && out.chainRuns.empty());
  EXPECT_EQ(out.drawEntryField, 99u);
  // The sequence 5 given at construction is replaced by the sealed record's 42.
  EXPECT_EQ(out.sequence, 42u);

  const std::vector<RecordEntry> first = {VramFill{1}, VramFill{2}, VramFill{3}};
  const std::vector<RecordEntry> second = {};
  // The ranges are half open and in ascending order: entry 1 becomes three fills and entry 3
  // becomes nothing. The result is sealed 0, three fills, sealed 2, sealed 4, which makes six
  // entries.
  ChainSplice splices[] = {{ChainRun{0, 1, 2, {}}, first, 0}, {ChainRun{0, 3, 4, {}}, second, 0}};
  out.splice(sealed, splices);
  ASSERT_EQ(out.entries.size(), 1u + 3 + 1 + 0 + 1);
  EXPECT_TRUE(out.entries[0] == sealed.entries[0]);
  EXPECT_TRUE(out.entries[1] == first[0] && out.entries[3] == first[2]);
  EXPECT_TRUE(out.entries[4] == sealed.entries[2]);
  EXPECT_TRUE(out.entries[5] == sealed.entries[4]);
  // landed receives the index in the output where a replacement begins, even for an empty one: the
  // second would start at 1 + 3 + 1 = 5.
  EXPECT_EQ(splices[0].landed, 1u);
  EXPECT_EQ(splices[1].landed, 5u);
}

TEST(FrameRecordForm, RoundTripsEveryField) {
  const FrameRecord r = sampleRecord();
  const std::vector<std::uint8_t> bytes = saved(r);
  // Header 30, count 4, entries 1+246, 1+22, 1+57, 1+26, 1+40, pools 4+4+512 and 4+4+12,
  // lists 4+(7+8+1+62), 4+(2+8+62), 4+(4+8+8+62).
  EXPECT_EQ(bytes.size(), 30u + 4 + 247 + 23 + 58 + 27 + 41 + 520 + 20 + 82 + 76 + 86);
  FrameRecord back;
  BlobReader in(bytes);
  std::string error;
  ASSERT_TRUE(back.load(in, error)) << error;
  expectSame(back, r);
  // Nothing may be left over, otherwise load and save disagree about the length even though the
  // fields match.
  EXPECT_EQ(in.left(), 0u);

  // An incomplete record is still a valid stream and must load as incomplete. It goes into back,
  // which is full at this point, so the load also has to replace old contents.
  FrameRecord incomplete(9);
  incomplete.markIncomplete();
  const std::vector<std::uint8_t> incompleteBytes = saved(incomplete);
  BlobReader in2(incompleteBytes);
  ASSERT_TRUE(back.load(in2, error)) << error;
  EXPECT_FALSE(back.complete);
  EXPECT_EQ(back.sequence, 9u);
}

TEST(FrameRecordForm, RoundTripsAtTheLimits) {
  FrameRecord r(3);
  r.entries.reserve(FrameRecord::kMaxEntries);
  // Stops one entry short because the upload appended below takes the last place; one more would
  // mark the record incomplete.
  for (std::uint32_t i = 0; i + 1 < FrameRecord::kMaxEntries; ++i) {
    if (i % 4 == 0) {
      r.append(somePrimitive(i));
    } else {
      r.append(VramFill{static_cast<std::int32_t>(i), 1, 2, 3, static_cast<std::uint16_t>(i), -1});
    }
  }
  std::vector<std::uint16_t> halfwords(FrameRecord::kMaxPoolHalfwords);
  // Scatters the values so that neighbouring halfwords differ and a shifted or dropped stretch of
  // the pool shows up in the comparison.
  for (std::size_t i = 0; i < halfwords.size(); ++i)
    halfwords[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
  r.appendClut(halfwords);
  // 1024 x 8192 is 8388608, exactly the pool limit, so validation accepts the upload only if it
  // allows the full pool.
  r.appendUpload(VramUpload{0, 0, 1024, 8192}, halfwords);
  r.beginChain(1, {});
  r.endChain();
  ASSERT_TRUE(r.complete);
  ASSERT_EQ(r.entries.size(), FrameRecord::kMaxEntries);
  ASSERT_EQ(r.uploadPool.size(), FrameRecord::kMaxPoolHalfwords);

  const std::vector<std::uint8_t> bytes = saved(r);
  FrameRecord back;
  BlobReader in(bytes);
  std::string error;
  ASSERT_TRUE(back.load(in, error)) << error;
  expectSame(back, r);
}

// Damages one field at a time in a minimal 85-byte stream and expects the message of the first
// check that can notice it. The offsets hold only while the record contains a single fill.
TEST(FrameRecordForm, RefusesStreamsThatDoNotDecode) {
  // A record holding one fill and nothing else: header 0..29, count at 30, kind at 34, body
  // 35..56, CLUT pool 57 (count) and 61 (byte length), upload pool 65 and 69, slot starts 73,
  // table exits 77, chain runs 81, end 85.
  FrameRecord one(1);
  one.append(VramFill{16, 0, 32, 32, 0x1F, -1});
  const std::vector<std::uint8_t> base = saved(one);
  ASSERT_EQ(base.size(), 85u);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* error;
  };
  // Counts are tested against both the limit and the bytes that remain. The first case also adds
  // 262145 bytes, so that only the limit can refuse it. A count of 52 fails because 51 bytes
  // follow it. In the byte run case, 12 halfwords fit the 24 bytes after the count, but once the
  // length is read only 20 remain.
  const Case cases[] = {
      {"count past the limit",
       [](auto& b) {
         putU32(b, 30, 262'145);
         b.resize(b.size() + 262'145);
       },
       "frame record: its entry count does not decode"},
      {"count past the bytes", [](auto& b) { putU32(b, 30, 52); },
       "frame record: its entry count does not decode"},
      {"empty stream", [](auto& b) { b.clear(); }, "frame record: its entry count does not decode"},
      {"kind 5", [](auto& b) { b[34] = 5; }, "frame record: entry 0 of 1 does not decode"},
      {"short body", [](auto& b) { b.resize(50); }, "frame record: entry 0 of 1 does not decode"},
      {"pool past the limit", [](auto& b) { putU32(b, 57, 8'388'609); },
       "frame record: a pool's size does not decode"},
      {"pool past the bytes", [](auto& b) { putU32(b, 65, 40); },
       "frame record: a pool's size does not decode"},
      {"odd byte run", [](auto& b) { putU32(b, 57, 1); },
       "frame record: a pool's halfwords do not decode"},
      {"byte run past the bytes",
       [](auto& b) {
         putU32(b, 57, 12);
         putU32(b, 61, 24);
       },
       "frame record: a pool's halfwords do not decode"},
      {"slot starts", [](auto& b) { putU32(b, 73, 262'145); },
       "frame record: its slot starts do not decode"},
      {"table exits", [](auto& b) { putU32(b, 77, 5); },
       "frame record: its table exits do not decode"},
      {"chain runs", [](auto& b) { putU32(b, 81, 1); },
       "frame record: its chain runs do not decode"},
      {"cut before the last count", [](auto& b) { b.resize(83); },
       "frame record: its chain runs do not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = base;
    c.damage(bytes);
    EXPECT_EQ(loadError(bytes), c.error);
  }
}

// Here the stream is well formed and its contents contradict each other. The damage is done to the
// record before saving, which save writes out as it is, so the refusal comes from the checks load
// makes on the decoded values.
TEST(FrameRecordForm, ValidationRefusesInconsistentRecords) {
  const std::string primitive =
      "frame record: a primitive's kind, vertex count or CLUT does not decode";
  const std::string upload = "frame record: an upload's pixels lie past the pool";
  const std::string sides =
      "frame record: a slot start, table exit or chain run lies past its entries";
  struct Case {
    const char* what;
    std::function<void(FrameRecord&)> damage;
    std::string error;  // empty: it loads
  };
  const auto draw = [](FrameRecord& r) -> DrawPrimitive& {
    return std::get<DrawPrimitive>(r.entries[0]);
  };
  // Entry 3 is the upload and entry 0 the primitive in sampleRecord's append order; std::get
  // throws if that order changes.
  const auto up = [](FrameRecord& r) -> VramUpload& { return std::get<VramUpload>(r.entries[3]); };
  // The limits are inclusive at the end: a 16-halfword CLUT at 240 ends at 256 and loads, while a
  // 256-halfword one at 1 ends at 257 and does not. With five entries, an end of 5 loads and 6
  // fails. An upload with no area loads whatever its offset, since it reads no pixels.
  const Case cases[] = {
      {"vertex count 0", [&](FrameRecord& r) { draw(r).vertexCount = 0; }, primitive},
      {"vertex count 5", [&](FrameRecord& r) { draw(r).vertexCount = 5; }, primitive},
      {"kind 3", [&](FrameRecord& r) { draw(r).kind = 3; }, primitive},
      {"CLUT past the pool", [&](FrameRecord& r) { draw(r).clutIndex = 1; }, primitive},
      {"4-bit CLUT at the pool's end",
       [&](FrameRecord& r) {
         draw(r).state.textureMode = 0;
         draw(r).clutIndex = 240;
       },
       ""},
      {"no CLUT and no pool",
       [&](FrameRecord& r) {
         draw(r).clutIndex = kNoClut;
         r.clutPool.clear();
       },
       ""},
      {"pixels past the pool", [&](FrameRecord& r) { up(r).poolOffset = 1; }, upload},
      {"negative width", [&](FrameRecord& r) { up(r).width = -3; }, upload},
      {"empty upload anywhere",
       [&](FrameRecord& r) {
         up(r).height = 0;
         up(r).poolOffset = 0xFFFFFFFF;
       },
       ""},
      {"chain ends at n", [](FrameRecord& r) { r.chainRuns[0].endEntry = 5; }, ""},
      {"chain ends past n", [](FrameRecord& r) { r.chainRuns[0].endEntry = 6; }, sides},
      {"chain ends before it starts",
       [](FrameRecord& r) {
         r.chainRuns[0].firstEntry = 3;
         r.chainRuns[0].endEntry = 2;
       },
       sides},
      {"slot start past n", [](FrameRecord& r) { r.slotStarts[0].firstEntry = 6; }, sides},
      {"table exit past n", [](FrameRecord& r) { r.tableExits[0].entry = 6; }, sides},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameRecord r = sampleRecord();
    ASSERT_EQ(r.entries.size(), 5u);
    c.damage(r);
    EXPECT_EQ(loadError(saved(r)), c.error);
  }
}

TEST(FrameRecordForm, EveryCutIsRefusedWithoutAnOverRead) {
  const std::vector<std::uint8_t> bytes = saved(sampleRecord());
  // The chain-run list (count and one run) ends the stream; once its count is read, a cut
  // inside it surfaces only at the end.
  const std::size_t lastList = bytes.size() - 86;
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    // A copy of exactly the cut length, so the sanitizers see any read past it.
    const std::vector<std::uint8_t> part(bytes.begin(),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::string error = loadError(part);
    SCOPED_TRACE(cut);
    ASSERT_EQ(error.rfind("frame record: ", 0), 0u) << error;
    // At exactly lastList + 4 no byte follows the count, so the count itself is refused. From one
    // byte more the count passes, and the missing part is reported as truncation.
    if (cut > lastList + 4) {
      EXPECT_EQ(error, "frame record: it is truncated");
    }
  }
}

}  // namespace

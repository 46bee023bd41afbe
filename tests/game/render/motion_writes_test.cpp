// What the motions write at a fraction of the interval, through a redraw that records the writes:
// the frame step and the scroll copies by hand-computed values, and which words each record kind
// blends with which word blend.
#include "game/render/motion_writes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "game/render/component_incarnations.h"

namespace kestrun::test {
namespace {

using jostleton::render::ComponentRecord;
using Kind = ComponentRecord::Kind;

// Feeds hand-made previous and current records to the motion writers and captures what they write,
// keyed by guest address, without a guest machine. A tagging blend replaces the real one, so a
// captured word tells which blend kind it went through and which current value it came from.
// Component tests check the frame step and the words each kind blends; context tests check the
// view words. Scroll tests check the two copy packets by worked numbers. An address missing from
// the maps means that nothing was written there.
struct RecordingRedraw {
  void writeWord(std::uint32_t address, std::uint32_t value) { words[address] = value; }
  void writeWords(std::uint32_t address, std::span<const std::uint32_t> values) {
    for (std::size_t i = 0; i < values.size(); ++i)
      writeWord(address + 4 * static_cast<std::uint32_t>(i), values[i]);
  }
  void writeHalf(std::uint32_t address, std::uint16_t value) { halves[address] = value; }
  void writeCopy(std::uint32_t address, const psx::present::VramCopy& copy) { copies[address] = copy; }
  std::map<std::uint32_t, std::uint32_t> words;
  std::map<std::uint32_t, std::uint16_t> halves;
  std::map<std::uint32_t, psx::present::VramCopy> copies;
};

// Tags each blended word with its kind over the current value, so a test sees which blend a word got.
struct TaggingBlend {
  // The earlier value and the fraction are ignored on purpose: only the choice of blend is under
  // test. The kind goes into bits 24 and up, and the low 16 bits of the current value stay
  // readable.
  std::uint32_t word(std::uint8_t kind, std::uint32_t, std::uint32_t current, float) const {
    return 0xB0000000 | (std::uint32_t{kind} << 24) | (current & 0xFFFF);
  }
  void transform(std::span<const std::uint32_t, 8> from, std::span<const std::uint32_t, 8> to, float,
                 std::span<std::uint32_t, 8> out) const {
    // The sum depends on both records, so a transform fed the wrong one would be noticed, and the
    // leading 7 keeps it apart from the tagged words.
    for (std::size_t i = 0; i < 8; ++i) out[i] = 0x7000000 | (from[i] + to[i]);
  }
};

std::uint32_t tagged(std::uint8_t kind, std::uint32_t current) {
  return 0xB0000000 | (std::uint32_t{kind} << 24) | (current & 0xFFFF);
}

constexpr std::uint32_t kAt = 0x80120000;

class MotionWritesTest : public ::testing::Test {
 public:
  ComponentRecord record(Kind kind) {
    ComponentRecord r;
    r.address = kAt;
    r.kind = kind;
    // Each word gets its own value, so a word written to the wrong offset does not pass by chance.
    for (std::size_t i = 0; i < r.words.size(); ++i) r.words[i] = 0x100 + static_cast<std::uint32_t>(i);
    return r;
  }
  void set(ComponentRecord& r, std::uint32_t offset, std::uint32_t value) {
    // An offset that is not among the sampled ones changes nothing and raises no error, so a new
    // case must use one from kWordOffsets.
    for (std::size_t i = 0; i < ComponentRecord::kWordOffsets.size(); ++i) {
      if (ComponentRecord::kWordOffsets[i] == offset) r.words[i] = value;
    }
  }
  RecordingRedraw write(const ComponentRecord& p, const ComponentRecord& c, float t) {
    // The records are put in place directly, with no noting or sampling. The writer's count is
    // left in the member for the caller to check.
    motion.previous = {p};
    motion.current = {c};
    RecordingRedraw redraw;
    count = jostleton::render::writeComponents(motion, redraw, t, TaggingBlend{});
    return redraw;
  }

  jostleton::render::ComponentIncarnations incarnations;
  // Built from incarnations, which must stay declared above it because members are initialised in
  // declaration order.
  jostleton::render::ComponentMotion motion{incarnations};
  jostleton::render::PairCount count;
};

TEST_F(MotionWritesTest, FrameStepsAtHalfTheInterval) {
  struct Case {
    const char* name;
    std::uint32_t p0, c0, p112, c112, p116, c116;
    float t;
    std::optional<std::uint32_t> word112, word0;
    std::optional<std::uint16_t> half116;
  };
  // Bit 31 of word +0 marks a stepped record, whose +112 is signed 16.16: from -1.0 to 1.0 at a
  // quarter gives -0.5, 0xFFFF8000. A counted record is converted: steps 5 to 7 at a quarter give
  // 5.5, so +112 becomes 0x00058000, +116 keeps the whole step 0x4005 and word +0 gains bit 31.
  // Nothing is written when the step falls, the animation differs or just one side is stepped.
  const Case cases[] = {
      {"stepped fixed point", 0x80000000, 0x80000000, 0x00020000, 0x00030000, 0x4005, 0x4007, 0.5f, 0x00028000, {}, {}},
      {"stepped, going back", 0x80000000, 0x80000000, 0x00030000, 0x00020000, 0x4005, 0x4007, 0.5f, {}, {}, {}},
      {"stepped from a negative step", 0x80000000, 0x80000000, 0xFFFF0000, 0x00010000, 0x4005, 0x4007, 0.25f,
       0xFFFF8000, {}, {}},
      {"counted steps, whole", 0, 0x00000100, 0, 0, 0x4005, 0x4007, 0.5f, 0x00060001, 0x80000100, 0x4006},
      {"counted steps, between", 0, 0x00000100, 0, 0, 0x4005, 0x4007, 0.25f, 0x00058000, 0x80000100, 0x4005},
      {"counted steps not rising", 0, 0, 0, 0, 0x4007, 0x4005, 0.5f, {}, {}, {}},
      {"another animation", 0, 0, 0, 0, 0x4005, 0x4087, 0.5f, {}, {}, {}},
      {"one side stepped", 0x80000000, 0, 0, 0, 0x4005, 0x4007, 0.5f, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComponentRecord p = record(Kind::model), q = record(Kind::model);
    set(p, 0, c.p0);
    set(q, 0, c.c0);
    set(p, 112, c.p112);
    set(q, 112, c.c112);
    set(p, 116, c.p116);
    set(q, 116, c.c116);
    set(q, 80, 0x400);  // no transform beyond the position words
    const RecordingRedraw r = write(p, q, c.t);
    EXPECT_EQ(r.words.count(kAt + 112) ? std::optional(r.words.at(kAt + 112)) : std::nullopt, c.word112);
    EXPECT_EQ(r.words.count(kAt) ? std::optional(r.words.at(kAt)) : std::nullopt, c.word0);
    EXPECT_EQ(r.halves.count(kAt + 116) ? std::optional(r.halves.at(kAt + 116)) : std::nullopt, c.half116);
    // Position is blended whether or not a frame step was written, so a refused step must not drop
    // the whole record.
    EXPECT_EQ(r.words.at(kAt + 4), tagged(0, q.word(4)));
  }
}

TEST_F(MotionWritesTest, EachKindBlendsItsOwnWords) {
  struct Case {
    const char* name;
    Kind kind;
    std::function<void(ComponentRecord&, ComponentRecord&)> change;
    std::map<std::uint32_t, std::uint8_t> blended;  // offset -> blend kind
    bool transformed;
    bool marked;  // halfword +82 set
  };
  const std::map<std::uint32_t, std::uint8_t> position = {{4, 0}, {8, 0}, {12, 0}, {32, 0}, {36, 0}, {40, 0}};
  auto with = [&](std::map<std::uint32_t, std::uint8_t> more) {
    more.insert(position.begin(), position.end());
    return more;
  };
  // A difference in the angle at +20 replaces the matrix by blended angles and sets the halfword
  // at +82. The flipped cases still count as paired, yet none of their words is written.
  const Case cases[] = {
      {"panel: position and transform", Kind::plain, [](auto&, auto&) {}, position, true, false},
      {"drawn as a billboard: position only", Kind::plain, [&](auto&, auto& c) { set(c, 80, 0x412); }, position,
       false, false},
      {"rotated by angles", Kind::plain, [&](auto&, auto& c) { set(c, 20, 7); }, with({{16, 4}, {20, 5}}), false,
       true},
      {"transform out of range", Kind::plain, [&](auto& p, auto&) { set(p, 80, 0x10000); }, position, false, false},
      {"text", Kind::text, [](auto&, auto&) {}, position, true, false},
      {"text flipped between frames", Kind::text,
       [&](auto& p, auto& c) {
         set(c, 0, 0x10000000);
         set(p, 4, 0x4000);
       },
       {}, false, false},
      {"screen quad", Kind::screenQuad, [](auto&, auto&) {}, {{108, 1}, {116, 1}, {124, 1}, {132, 1}}, false, false},
      {"screen panel", Kind::screenPanel, [](auto&, auto&) {}, {{112, 1}, {116, 1}, {120, 2}}, false, false},
      {"screen panel flipped", Kind::screenPanel, [&](auto& p, auto&) { set(p, 112, 0x8000); }, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComponentRecord p = record(c.kind), q = record(c.kind);
    c.change(p, q);
    const RecordingRedraw r = write(p, q, 0.5f);
    std::map<std::uint32_t, std::uint32_t> expected;
    for (const auto& [offset, kind] : c.blended) {
      // The word at +108 has a field of its own in the record, so it cannot be looked up by offset
      // like the rest.
      expected[kAt + offset] = tagged(kind, offset == 108 ? q.word108 : q.word(offset));
    }
    if (c.transformed) {
      for (std::uint32_t i = 0; i < 8; ++i) expected[kAt + 48 + 4 * i] = 0x7000000 | (p.word(48 + 4 * i) + q.word(48 + 4 * i));
    }
    // Comparing the whole map also catches words written that the kind should leave alone.
    EXPECT_EQ(r.words, expected);
    EXPECT_EQ(r.halves.count(kAt + 82) == 1, c.marked);
    EXPECT_EQ(count.records, 1u);
    EXPECT_EQ(count.unpaired, 0u);
  }
}

TEST_F(MotionWritesTest, ContextsBlendTheirViewWords) {
  jostleton::render::ContextMotion contexts;
  jostleton::render::ContextRecord p, c;
  p.address = c.address = kAt;
  for (std::uint32_t i = 0; i < 9; ++i) c.words[i] = 0x20 + i;
  jostleton::render::ContextRecord lone = c;
  lone.address = kAt + 0x100;
  contexts.previous = {p};
  contexts.current = {c, lone};
  RecordingRedraw redraw;
  const auto counted = jostleton::render::writeContexts(contexts, redraw, 0.5f, TaggingBlend{});
  EXPECT_EQ(counted.records, 2u);
  // The second context has no earlier record, so it is counted but not written; nine words in all
  // belong to the first one.
  EXPECT_EQ(counted.unpaired, 1u);
  ASSERT_EQ(redraw.words.size(), 9u);
  EXPECT_EQ(redraw.words.at(kAt + 0), tagged(0, 0x20));
  EXPECT_EQ(redraw.words.at(kAt + 84), tagged(4, 0x27));
  EXPECT_EQ(redraw.words.at(kAt + 88), tagged(5, 0x28));
}

class ScrollWritesTest : public ::testing::Test {
 public:
  static constexpr std::uint32_t kPacket = 0x80130000;
  jostleton::render::ScrollRecord scroll(std::int32_t row, std::int32_t fraction = 0) {
    jostleton::render::ScrollRecord r;
    // The scroll position has 8 fraction bits, hence row * 256. After it come width 16, height 64,
    // source 512, 256 and destination 640, 0.
    r.words = {0x80140000, kPacket, 0x123456, 0x654321, static_cast<std::uint32_t>(row * 256 + fraction),
               16, 64, 512, 256, 640, 0, };
    return r;
  }
  RecordingRedraw write(std::int32_t from, std::int32_t to, float t) {
    motion.previous = {scroll(from)};
    motion.current = {scroll(to)};
    RecordingRedraw redraw;
    count = jostleton::render::writeTextureScrolls(motion, redraw, t);
    return redraw;
  }
  jostleton::render::TextureScrollMotion motion;
  jostleton::render::PairCount count;
};

TEST_F(ScrollWritesTest, AWrapFromTheBottomRowBlendsTheShortWay) {
  const RecordingRedraw r = write(61, 1, 0.5f);  // 61 -> 65 = 1: row 63 half way
  // A packet's first word holds the count of words that follow, 5, above its 24-bit link. Those
  // are a cache clear, the copy command and its three parameters, which makes 24 bytes; the second
  // packet therefore starts at +24 and its copy at +32.
  EXPECT_EQ(r.words.at(kPacket), 0x05123456u);
  EXPECT_EQ(r.words.at(kPacket + 4), 0x01000000u);
  EXPECT_EQ(r.words.at(kPacket + 8), 0x80000000u);
  const psx::present::VramCopy& a = r.copies.at(kPacket + 8);
  EXPECT_EQ(a.sourceY, 256 + 63);
  // From row 63 of 64 a single row is left, which lands at the top; the other 63 rows follow from
  // destination row 1.
  EXPECT_EQ(a.height, 1);
  EXPECT_EQ(a.destY, 0);
  const psx::present::VramCopy& b = r.copies.at(kPacket + 32);
  EXPECT_EQ(b.sourceY, 256);
  EXPECT_EQ(b.destY, 1);
  EXPECT_EQ(b.height, 63);
  EXPECT_EQ(b.destSubY, 0.0f);
  EXPECT_EQ(r.words.at(kPacket + 24), 0x05654321u);
}

TEST_F(ScrollWritesTest, CopiesBetweenRowsCarryTheFraction) {
  const RecordingRedraw r = write(10, 13, 0.5f);  // row 11.5
  const psx::present::VramCopy& a = r.copies.at(kPacket + 8);
  EXPECT_EQ(a.sourceX, 512);
  EXPECT_EQ(a.sourceY, 256 + 11);
  EXPECT_EQ(a.destX, 640);
  EXPECT_EQ(a.width, 16);
  // At row 11.5 the first copy takes 53 - 0.5 = 52.5 rows. The second starts at 52 + 0.5 and takes
  // 12 - 0.5 = 11.5, so the two meet without a gap and fill all 64 rows.
  EXPECT_EQ(a.height, 64 - 11);
  EXPECT_EQ(a.sourceSubY, 0.5f);
  EXPECT_EQ(a.sizeSubY, -0.5f);
  const psx::present::VramCopy& b = r.copies.at(kPacket + 32);
  EXPECT_EQ(b.destY, 64 - 12);
  EXPECT_EQ(b.height, 12);
  EXPECT_EQ(b.destSubY, 0.5f);
  EXPECT_EQ(b.sizeSubY, -0.5f);
}

TEST_F(ScrollWritesTest, AnExactFirstRowLeavesTheSecondPacketEmpty) {
  const RecordingRedraw r = write(0, 0, 0.5f);
  // The tag keeps its link but has a word count of 0, so the list still runs on through the unused
  // packet.
  EXPECT_EQ(r.words.at(kPacket + 24), 0x654321u);
  EXPECT_EQ(r.words.count(kPacket + 28), 0u);
  EXPECT_EQ(r.copies.count(kPacket + 32), 0u);
  EXPECT_EQ(r.copies.at(kPacket + 8).height, 64);
}

TEST_F(ScrollWritesTest, ScrollsPairOnlyWithTheSameStripAndAHeight) {
  motion.previous = {scroll(1)};
  auto moved = scroll(2);
  moved.words[9] = 700;  // another destination
  auto flat = scroll(2);
  flat.words[6] = 0;
  // Only the last record pairs, with scroll(1). The flat one does have an earlier record of the
  // same strip with height 0, so it is the missing height that refuses it.
  motion.current = {moved, flat, scroll(3)};
  motion.previous.push_back(scroll(2));
  motion.previous[1].words[6] = 0;
  RecordingRedraw redraw;
  count = jostleton::render::writeTextureScrolls(motion, redraw, 0.5f);
  EXPECT_EQ(count.records, 3u);
  EXPECT_EQ(count.unpaired, 2u);
}

}  // namespace
}  // namespace kestrun::test

/*
 * Checks the decoding of GPU command words into record entries: command lengths, single
 * primitives, fills, copies and whole captured packets. Inputs are literal words, sometimes with a
 * parallel list of GtePlace values in which the item at an index belongs to the word at that
 * index. Single commands go through decodePacketPrimitive, decodeFill or decodeCopy. decodePackets
 * instead walks several packets in order and carries the drawing state from one command and packet
 * to the next.
 */
#include "runtime/psx/gpu/gp0_decode.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace psx::gpu;
using psx::present::DrawPrimitive;
using psx::present::RecordEntry;
using psx::present::RecordVertex;

// Packs a vertex word with x in the low half and y in the high half, cut to 11 bits. A negative
// coordinate wraps, so -3 becomes 0x7FD, and the decoder has to extend the sign again.
std::uint32_t xy(int x, int y) { return (static_cast<std::uint32_t>(y) & 0x7FF) << 16 | (static_cast<std::uint32_t>(x) & 0x7FF); }

// The order depth is twice the depth and the projection is 77, so a test can tell which field a
// value came from.
GtePlace placeAt(float x, float y, float depth) { return GtePlace{0, x, y, depth, depth * 2, 77}; }

// The lengths of the decoding table, written out from the command bits.
std::uint32_t expectedLength(std::uint32_t op) {
  const bool textured = op & 4, gouraud = op & 0x10, quad = op & 8;
  if (op >= 0x20 && op < 0x40) {
    const std::uint32_t v = quad ? 4 : 3;
    return v * (textured ? 2 : 1) + (gouraud ? v : 1);
  }
  // For poly-lines this covers only the first segment; the further points and the terminator are
  // not part of the fixed length.
  if (op >= 0x40 && op < 0x60) return gouraud ? 4 : 3;
  // A rectangle has a size word only when bits 3 and 4 are both clear: 0x64 takes 4 words, 0x74
  // takes 3.
  if (op >= 0x60 && op < 0x80) return 2 + (textured ? 1 : 0) + ((op & 0x18) == 0 ? 1 : 0);
  if (op >= 0x80 && op < 0xA0) return 4;
  if ((op >= 0xA0 && op < 0xE0) || op == 0x02) return 3;
  return 1;
}

TEST(Gp0Decode, CommandLengthsFromTheCoreMatchEveryOpcode) {
  for (std::uint32_t op = 0; op < 256; ++op) {
    SCOPED_TRACE(op);
    EXPECT_EQ(packetCommandWords(op << 24), expectedLength(op));
    const bool quad = op >= 0x20 && op < 0x40 && (op & 8);
    if (quad) {
      // gp0CommandWords counts a quad only up to its third vertex, which is the length of the
      // matching triangle: 0x3C has 12 words and gives 12 - 3 = 9. Code that needs the whole quad
      // must use packetCommandWords.
      EXPECT_EQ(gp0CommandWords(op << 24), expectedLength(op) - 1 - ((op & 4) ? 1 : 0) - ((op & 0x10) ? 1 : 0));
    }
  }
}

TEST(Gp0Decode, FlatTexturedQuadIsOnePolygonOfFourVertices) {
  // The colour word holds red in its low byte, so 0x2C102030 gives r 0x30 and b 0x10. The first
  // texture word carries the CLUT in its upper half and the second carries the page: 0x0123 is
  // page column 3, blend 1 and mode 2.
  const std::vector<std::uint32_t> w = {0x2C102030, xy(0, 0),  0x7ABC0201, xy(10, 0), 0x01230403,
                                        xy(0, 10),  0x0605,    xy(10, 10), 0x0807};
  const auto p = decodePacketPrimitive({w, {}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, DrawPrimitive::kPolygon);
  EXPECT_EQ(p->vertexCount, 4);
  EXPECT_TRUE(p->textured && p->modulated && !p->gouraud);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p->vertices[i].r, 0x30);
    EXPECT_EQ(p->vertices[i].b, 0x10);
    EXPECT_EQ(p->vertices[i].u, 1 + 2 * i);
    EXPECT_EQ(p->vertices[i].v, 2 + 2 * i);
  }
  EXPECT_EQ(p->vertices[3].x, 10);
  EXPECT_EQ(p->vertices[3].y, 10);
  EXPECT_EQ(p->clutWord, 0x7ABC);
  EXPECT_EQ(p->state.pageX, 3 * 64);
  EXPECT_EQ(p->state.textureMode, 2);
  EXPECT_EQ(p->state.blendMode, 1);
}

TEST(Gp0Decode, RectangleSizes) {
  struct Case {
    std::vector<std::uint32_t> words;
    int width, height;
  };
  const Case cases[] = {
      {{0x74FFFFFF, xy(-3, 4), 0x12340506}, 8, 8},               // textured 8 x 8: no size word
      {{0x60000000, xy(1, 2), 0x01FF03FF | 0xFE000000}, 1023, 511},  // variable size, bits 0-9 and 16-24
      {{0x68000000, xy(1, 2)}, 1, 1},
      {{0x7D000000, xy(1, 2), 0x0000FFFF}, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    const auto p = decodePacketPrimitive({c.words, {}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, DrawPrimitive::kSprite);
    EXPECT_EQ(p->spriteWidth, c.width);
    EXPECT_EQ(p->spriteHeight, c.height);
  }
  // The CLUT half is 0x9234 with its top bit set; the decoder drops that bit and keeps 0x1234.
  const std::vector<std::uint32_t> textured = {0x74FFFFFF, xy(-3, 4), 0x92340506};
  const auto p = decodePacketPrimitive({textured, {}});
  EXPECT_EQ(p->vertices[0].x, -3);
  EXPECT_EQ(p->vertices[0].u, 6);
  EXPECT_EQ(p->vertices[0].v, 5);
  EXPECT_EQ(p->clutWord, 0x1234);
  // Two words leave out the texture word this opcode needs, so nothing is decoded.
  EXPECT_FALSE(decodePacketPrimitive({std::span(textured).first(2), {}}));
}

TEST(Gp0Decode, FillsAndCopies) {
  const psx::present::RecordDrawState state{.maskSet = true, .skipParity = 1};
  const std::vector<std::uint32_t> fill = {0x02F80818, 0x01FF03FF, 0x00100001};
  const auto f = decodeFill(fill, state);
  // Fills work in steps of 16 pixels across: x 0x3FF is rounded down to 0x3F0 and a width of 1 is
  // rounded up to 16.
  EXPECT_EQ(f.x, 0x3F0);
  EXPECT_EQ(f.y, 0x1FF);
  EXPECT_EQ(f.width, 16);
  EXPECT_EQ(f.height, 16);
  // The 24-bit colour 0xF80818 is reduced to five bits per channel with red lowest: 3, 1 and 31.
  EXPECT_EQ(f.colour, (0x18 >> 3) | (0x08 >> 3) << 5 | (0xF8 >> 3) << 10);
  EXPECT_EQ(f.skipParity, 1);

  // A size word of 0 stands for the full 1024 x 512, not for an empty copy.
  const std::vector<std::uint32_t> copy = {0x80000000, xy(5, 6), xy(7, 8), 0};
  const std::vector<std::optional<GtePlace>> places = {std::nullopt, placeAt(5.5f, 6.25f, 1), placeAt(9.f, 8.f, 1),
                                                       placeAt(1024.5f, 511.f, 1)};
  const auto c = decodeCopy({copy, places}, state);
  EXPECT_EQ(c.width, 1024);
  EXPECT_EQ(c.height, 512);
  EXPECT_TRUE(c.maskSet);
  EXPECT_FLOAT_EQ(c.sourceSubX, 0.5f);
  EXPECT_FLOAT_EQ(c.sourceSubY, 0.25f);
  EXPECT_FLOAT_EQ(c.destSubX, 0.0f);  // two pixels away: refused
  EXPECT_FLOAT_EQ(c.sizeSubX, 0.5f);  // compared with 1024, not with 0
  // The place says 511 against a height of 512, a whole pixel off, so no fraction is kept for y
  // although x of the same word keeps its 0.5.
  EXPECT_FLOAT_EQ(c.sizeSubY, -1.0f + 1.0f);
}

// The first vertex is placed 2.5 pixels from its word, so its fraction is dropped while depth,
// order depth and projection are kept. The third has no place and its depth stays 0.
TEST(Gp0Decode, PlacesGiveDepthAlwaysAndSubPixelsOnlyNearby) {
  const std::vector<std::uint32_t> w = {0x20FFFFFF, xy(10, 10), xy(20, 10), xy(10, 20)};
  const std::vector<std::optional<GtePlace>> places = {std::nullopt, placeAt(12.5f, 10.f, 3.f), placeAt(20.25f, 9.5f, 4.f),
                                                       std::nullopt};
  const auto p = decodePacketPrimitive({w, places});
  ASSERT_TRUE(p);
  const RecordVertex& far = p->vertices[0];
  EXPECT_EQ(far.subX, 0.f);
  EXPECT_EQ(far.subY, 0.f);
  EXPECT_EQ(far.depth, 3.f);
  EXPECT_EQ(far.orderDepth, 6.f);
  EXPECT_EQ(far.projection, 77u);
  EXPECT_FLOAT_EQ(p->vertices[1].subX, 0.25f);
  EXPECT_FLOAT_EQ(p->vertices[1].subY, -0.5f);
  EXPECT_EQ(p->vertices[2].depth, 0.f);
}

TEST(Gp0Decode, PacketsDecodeInOrderWithTheirState) {
  // Packet 1: a triangle, an offset change, a triangle, a fill. Packet 2: a flat poly-line of
  // three points, its terminator and a word after it that is never read.
  const std::vector<std::uint32_t> words = {
      0x20000010, xy(0, 0),   xy(4, 0),   xy(0, 4),  0xE5000000 | xy(100, 0), 0x20000020,
      xy(0, 0),   xy(4, 0),   xy(0, 4),   0x02000000, 0, 0x00100010,
      0x48FF0000, xy(0, 0),   xy(8, 0),   xy(8, 8),   0x55555555,              0xDEADBEEF};
  // The second and third numbers are the first word and the word count within the shared buffer:
  // packet 1 covers words 0 to 11 and packet 2 words 12 to 17.
  const std::vector<CapturedPacket> packets = {{0x80010000, 0, 12, 0x80020000}, {0x80030000, 12, 6, 0}};
  std::vector<RecordEntry> entries;
  ASSERT_TRUE(decodePackets(words, {}, packets, psx::present::RecordDrawState{}, entries));
  // Two triangles, one fill and two line segments. The offset command only changes state and adds
  // no entry.
  ASSERT_EQ(entries.size(), 5u);
  const auto& first = std::get<DrawPrimitive>(entries[0]);
  const auto& second = std::get<DrawPrimitive>(entries[1]);
  EXPECT_EQ(first.vertices[1].x, 4);
  // 4 plus the offset of 100. xy can build the offset word only because y is 0, as an offset
  // command keeps its y from bit 11 instead of bit 16.
  EXPECT_EQ(second.vertices[1].x, 104);
  EXPECT_EQ(first.state.offsetX, 0);
  EXPECT_EQ(second.state.offsetX, 100);
  EXPECT_EQ(first.wordAddress, 0x80010004u);
  // Command words start 4 bytes after the packet address, and the second triangle is word 5 of the
  // packet.
  EXPECT_EQ(second.wordAddress, 0x80010004u + 4 * 5);
  EXPECT_EQ(second.packetAddress, 0x80010000u);
  EXPECT_EQ(second.placingSite, 0x80020000u);
  EXPECT_TRUE(std::holds_alternative<psx::present::VramFill>(entries[2]));
  const auto& a = std::get<DrawPrimitive>(entries[3]);
  const auto& b = std::get<DrawPrimitive>(entries[4]);
  EXPECT_EQ(a.kind, DrawPrimitive::kLine);
  EXPECT_EQ(a.vertices[1].x, 108);  // the offset set in the first packet still holds
  EXPECT_EQ(b.vertices[0].x, 108);
  EXPECT_EQ(b.vertices[1].y, 8);
  EXPECT_EQ(b.vertices[1].r, 0);  // flat: every point keeps the command's colour
  EXPECT_EQ(b.vertices[1].b, 0xFF);
  // The second segment reports the address of the poly-line command, not that of its own point.
  EXPECT_EQ(b.wordAddress, 0x80030004u);
}

// One bad command fails the whole call. A poly-line must reach its terminator, even when one full
// segment is there, and transfers and interrupt requests are refused although their lengths are
// known.
TEST(Gp0Decode, PacketsThatDoNotDecode) {
  const struct {
    const char* what;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {"gouraud triangle one word short", {0x30000000, xy(0, 0), 0, xy(1, 0), 0}},
      {"poly-line without terminator", {0x48000000, xy(0, 0), xy(1, 0), xy(2, 0)}},
      {"poly-line of one segment and nothing after", {0x48000000, xy(0, 0), xy(1, 0)}},
      {"gouraud poly-line cut inside a point", {0x58000000, xy(0, 0), 0, xy(1, 0), 0x00FF00FF}},
      {"a transfer", {0xA0000000, 0, 0x00010001, 0}},
      {"an interrupt request", {0x1F000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<CapturedPacket> packets = {{0x80000000, 0, static_cast<std::uint32_t>(c.words.size()), 0}};
    std::vector<RecordEntry> entries;
    EXPECT_FALSE(decodePackets(c.words, {}, packets, {}, entries));
  }
  const std::vector<std::uint32_t> one = {0};
  // Claims two words from a buffer of one, so the range has to be checked before reading.
  const std::vector<CapturedPacket> outside = {{0x80000000, 0, 2, 0}};
  std::vector<RecordEntry> entries;
  EXPECT_FALSE(decodePackets(one, {}, outside, {}, entries));
}

TEST(Gp0Decode, GouraudLineEndsAndPolyLinePoints) {
  const std::vector<std::uint32_t> w = {0x50010203, xy(1, 2), 0x00040506, xy(3, 4)};
  const std::vector<std::optional<GtePlace>> places = {std::nullopt, std::nullopt, std::nullopt, placeAt(3.5f, 4.f, 9)};
  RecordVertex a, b;
  // The ends decoded on their own must equal those inside the full primitive, compared below. Word
  // 2 is the second colour, so the place at index 3 belongs to the second end.
  decodePlacedLineEnds({w, places}, a, b);
  EXPECT_EQ(a.r, 3);
  EXPECT_EQ(b.r, 6);
  EXPECT_EQ(b.x, 3);
  EXPECT_FLOAT_EQ(b.subX, 0.5f);
  const auto line = decodePacketPrimitive({w, places});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->vertices[1], b);
  EXPECT_TRUE(line->gouraud);
  // Four words satisfy the fixed length of 0x58, yet a poly-line can hold several primitives and
  // is left to decodePackets.
  const std::vector<std::uint32_t> poly = {0x58000000, 0, 0, 0};
  EXPECT_FALSE(decodePacketPrimitive({poly, {}}));
}

}  // namespace

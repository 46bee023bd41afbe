/*
 * Checks that the tap, which decodes the same GP0 words as a GPU core, builds frame records that
 * agree with what the core did. One fixture runs a software core and hands the tap the probe the
 * core returns for a word, so the core must take the word first. Another replays recorded probes,
 * altered where a test wants the two to disagree. Sealing hands over the record in progress and
 * starts the next one, and several tests seal in the middle of a command to pin what crosses that
 * boundary. Saving, resuming and refusing damaged saves are tested too.
 */
#include "runtime/psx/gpu/record_tap.h"

#include <gtest/gtest.h>

#include <vector>

#include "cores/psx/state/blob.h"
#include "support/gpu_core_probe.h"

namespace {

using namespace psx::gpu;
using kestrun::test::CoreGpu;
using kestrun::test::RecordedProbes;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::VramUpload;

// Packs a vertex as GP0 takes it: x in bits 0 to 10, y in bits 16 to 26. The casts and masks keep
// a negative coordinate inside its 11 bits, so -3 becomes 0x7FD and does not spill into the other
// field.
std::uint32_t tapXy(int x, int y) { return (static_cast<std::uint32_t>(y) & 0x7FF) << 16 | (static_cast<std::uint32_t>(x) & 0x7FF); }

// The whole drawing area, so every draw lands.
const std::vector<std::uint32_t> kOpenArea = {0xE3000000, 0xE4000000 | 1023u | 511u << 10};

// The tap beside the real software core, fed the way the GPU device feeds it.
class TapOnCore : public ::testing::Test {
 protected:
  // The members are declared further down but are constructed before this body runs, so both core
  // and tap are ready for the two area words.
  TapOnCore() { send(kOpenArea); }

  // The core runs while the arguments are evaluated, so the probe shows its state after the word,
  // and that is what the tap has to match once it has decoded the word itself.
  void gp0(std::uint32_t word, const Gp0Origin& origin = {}) { tap.onGp0(word, origin, core.gp0(word)); }
  // An address of 0 means the words come from nowhere in memory and stays 0. Any other address
  // moves on by 4 with each word, and the packet address follows 4 bytes behind it.
  void send(std::span<const std::uint32_t> words, std::uint32_t address = 0) {
    for (std::uint32_t w : words) {
      gp0(w, Gp0Origin{address, address != 0 ? address - 4 : 0, 7, std::nullopt});
      if (address != 0) address += 4;
    }
  }
  // The tap is told of a control write by its top byte: 0x00 is a soft reset and a command reset,
  // in that order, 0x01 is the command reset alone, and the rest are plain device steps.
  void gp1(std::uint32_t word) {
    const DeviceProbe probe = core.gp1(word);
    if ((word >> 24) == 0x00) {
      tap.onSoftReset(probe);
      tap.onCommandReset(probe);
    } else if ((word >> 24) == 0x01) {
      tap.onCommandReset(probe);
    } else {
      tap.onDeviceStep(probe);
    }
  }
  FrameRecord seal() {
    FrameRecord out;
    tap.seal(out);
    return out;
  }
  // The reference points into the record passed in, so that record must outlive it. A wrong index
  // or an entry that is not a draw throws and fails the test.
  static const DrawPrimitive& primitive(const FrameRecord& r, std::size_t i) { return std::get<DrawPrimitive>(r.entries.at(i)); }

  CoreGpu core;
  Gp0RecordTap tap;
};

TEST_F(TapOnCore, QuadIsOnePrimitiveAndASealSplitsIt) {
  const std::vector<std::uint32_t> quad = {0x28112233, tapXy(10, 10), tapXy(20, 10), tapXy(10, 20), tapXy(20, 20)};
  // Command and three corners are enough for the first triangle, so the entry exists before the
  // quad is whole. The fourth corner then extends that entry instead of adding a second one.
  send(std::span(quad).first(4), 0x80010000);
  ASSERT_EQ(tap.record().entries.size(), 1u);
  EXPECT_EQ(primitive(tap.record(), 0).vertexCount, 3);
  gp0(quad[4]);
  const FrameRecord whole = seal();
  ASSERT_TRUE(whole.complete);
  const DrawPrimitive& p = primitive(whole, 0);
  EXPECT_EQ(p.vertexCount, 4);
  EXPECT_EQ(p.vertices[3].x, 20);
  // Red is the low byte of the colour, so 0x112233 gives 0x33. A flat quad has one colour, and the
  // late corner takes it from the command word.
  EXPECT_EQ(p.vertices[3].r, 0x33);
  // The place of a primitive is that of its command word. The later words had other addresses, and
  // the last one had none, without changing it.
  EXPECT_EQ(p.wordAddress, 0x80010000u);
  EXPECT_EQ(p.packetAddress, 0x8000FFFCu);
  EXPECT_EQ(p.writer, 7u);
  EXPECT_EQ(p.opcode, 0x28);

  // Here the seal falls between the two triangles. The first record is whole with three corners,
  // but the fourth corner finds no entry to extend in the second record, which is therefore
  // incomplete although the tap never lost step. The mark does not carry over: the third record is
  // complete again.
  send(std::span(quad).first(4));
  const FrameRecord first = seal();
  EXPECT_TRUE(first.complete);
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(primitive(first, 0).vertexCount, 3);
  gp0(quad[4]);
  EXPECT_TRUE(tap.inStep());
  const FrameRecord second = seal();
  EXPECT_FALSE(second.complete);
  EXPECT_EQ(second.sequence, first.sequence + 1);
  EXPECT_TRUE(seal().complete);
}

TEST_F(TapOnCore, PolyLineAcrossASeal) {
  // Gouraud: the terminator is looked for only where a point starts, so a position word of the
  // terminator's pattern is a position.
  const std::vector<std::uint32_t> head = {0x58000010, tapXy(0, 0), 0x00000020, tapXy(30, 0)};
  // After the seal come two more points and the end mark: colour 0x30 with a position of
  // 0x55555555, then colour 0x40 at (5, 5). That makes two lines, and only the last word ends the
  // chain.
  const std::vector<std::uint32_t> tail = {0x00000030, 0x55555555, 0x00000040, tapXy(5, 5), 0x55555555};
  send(head);
  const FrameRecord first = seal();
  ASSERT_TRUE(first.complete);
  ASSERT_EQ(first.entries.size(), 1u);
  send(tail);
  EXPECT_TRUE(tap.inStep());
  const FrameRecord second = seal();
  ASSERT_TRUE(second.complete);
  ASSERT_EQ(second.entries.size(), 2u);
  const DrawPrimitive& a = primitive(second, 0);
  const DrawPrimitive& b = primitive(second, 1);
  EXPECT_EQ(a.kind, DrawPrimitive::kLine);
  // The first line of the new record starts at the last point sent before the seal, so the tap has
  // to keep that point, and the command's opcode, across it.
  EXPECT_EQ(a.vertices[0].x, 30);
  // 0x555 is 1365, and with bit 10 as the sign it is 1365 - 2048 = -683.
  EXPECT_EQ(a.vertices[1].x, -683);  // 0x555 as 11 signed bits
  EXPECT_EQ(a.vertices[1].r, 0x30);
  EXPECT_EQ(b.vertices[0], a.vertices[1]);
  EXPECT_EQ(b.vertices[1].y, 5);
  EXPECT_EQ(b.opcode, 0x58);
  // The next command after the terminator frames normally.
  send(std::vector<std::uint32_t>{0x20000000, tapXy(0, 0), tapXy(1, 0), tapXy(0, 1)});
  EXPECT_EQ(seal().entries.size(), 1u);
}

TEST_F(TapOnCore, UploadStraddlingASealLandsInTheNextRecord) {
  // The size word asks for 3 by 1 pixels, which is two data words, and only one is sent before the
  // seal. The record closed in the middle of the transfer is incomplete.
  send(std::vector<std::uint32_t>{0xA0000000, tapXy(100, 50), 0x00010003, 0x22221111}, 0x80020000);
  const FrameRecord first = seal();
  EXPECT_FALSE(first.complete);
  // The low half is the third pixel. The high half, 0xDEAD, only fills up the word of an odd pixel
  // count and must not show up in the upload.
  gp0(0xDEAD3333);
  const FrameRecord second = seal();
  ASSERT_TRUE(second.complete);
  ASSERT_EQ(second.entries.size(), 1u);
  const auto& upload = std::get<VramUpload>(second.entries[0]);
  EXPECT_EQ(upload.x, 100);
  EXPECT_EQ(upload.y, 50);
  EXPECT_EQ(upload.width, 3);
  EXPECT_EQ(upload.wordAddress, 0x80020000u);
  const auto pixels = second.pixels(upload);
  EXPECT_EQ(std::vector<std::uint16_t>(pixels.begin(), pixels.end()), (std::vector<std::uint16_t>{0x1111, 0x2222, 0x3333}));
  EXPECT_EQ(core.vram()[50 * 1024 + 102], 0x3333);
}

TEST_F(TapOnCore, RenderToTextureIsRecordedAsTheCorePixels) {
  // 15-bit page 0: a gouraud triangle draws into texels 0 ... 31, then a sprite samples them.
  send(std::vector<std::uint32_t>{0xE1000100, 0x30FF0000, tapXy(0, 0), 0x0000FF00, tapXy(31, 0), 0x00FF0000, tapXy(0, 31)});
  // The sprite's texels were drawn earlier in the same record, so its entry is an upload of the 16
  // by 16 pixels the core produced, at the sprite's place and with the address of its command
  // word.
  send(std::vector<std::uint32_t>{0x65808080, tapXy(200, 100), 0x00000000, 0x00100010}, 0x80030000);
  const FrameRecord r = seal();
  ASSERT_TRUE(r.complete);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(primitive(r, 0).kind, DrawPrimitive::kPolygon);
  const auto& upload = std::get<VramUpload>(r.entries[1]);
  EXPECT_EQ(upload.x, 200);
  EXPECT_EQ(upload.y, 100);
  EXPECT_EQ(upload.width, 16);
  EXPECT_EQ(upload.height, 16);
  EXPECT_FALSE(upload.maskSet);
  EXPECT_EQ(upload.wordAddress, 0x80030000u);
  const auto pixels = r.pixels(upload);
  ASSERT_EQ(pixels.size(), 256u);
  bool drawnSomething = false;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      ASSERT_EQ(pixels[y * 16 + x], core.vram()[(100 + y) * 1024 + 200 + x]);
      drawnSomething = drawnSomething || pixels[y * 16 + x] != 0;
    }
  // Without this, a sprite that came out black everywhere would pass the comparison above.
  EXPECT_TRUE(drawnSomething);
  // Sampling a page nothing was drawn into records the sprite itself.
  send(std::vector<std::uint32_t>{0xE1000108, 0x65808080, tapXy(300, 100), 0x00000000, 0x00100010});
  const FrameRecord next = seal();
  ASSERT_EQ(next.entries.size(), 1u);
  EXPECT_EQ(primitive(next, 0).kind, DrawPrimitive::kSprite);
}

TEST_F(TapOnCore, CommonCluTsAreCapturedOncePerRecord) {
  // A 16-colour CLUT at (0, 500), then 4-bit sprites using it.
  send(std::vector<std::uint32_t>{0xA0000000, tapXy(0, 500), 0x00010010});
  // Word i holds the colours 2i + 1 and 2i + 2, low half first, so the palette is 1 to 16 and each
  // entry tells its own position.
  for (std::uint32_t i = 0; i < 8; ++i) gp0((2 * i + 2) << 16 | (2 * i + 1));
  // The CLUT field keeps the row from bit 6 up and sits in the upper half of the texture
  // coordinate word, hence the two shifts.
  const std::uint32_t clut = (500u << 6) << 16;
  const std::vector<std::uint32_t> sprite = {0x75808080, tapXy(300, 300), clut};
  send(sprite);
  send(sprite);
  FrameRecord r = seal();
  ASSERT_EQ(r.entries.size(), 3u);
  // The upload and two sprites make three entries, but the sprites share one palette of 16 colours
  // in the pool.
  EXPECT_EQ(r.clutPool.size(), 16u);
  EXPECT_EQ(primitive(r, 1).clutIndex, primitive(r, 2).clutIndex);
  const auto colours = r.clut(primitive(r, 2));
  EXPECT_EQ(colours[0], 1);
  EXPECT_EQ(colours[15], 16);
  send(sprite);
  // Clearing the cache makes the second sprite load its palette anew. The colours are the same,
  // yet the pool grows to 32: sharing goes by the load, not by equal contents. The first 16 are
  // there because a new record captures its palettes again.
  gp0(0x01000000);
  send(sprite);
  r = seal();
  EXPECT_EQ(r.clutPool.size(), 32u);
  EXPECT_NE(primitive(r, 0).clutIndex, primitive(r, 1).clutIndex);
}

TEST_F(TapOnCore, AWordDuringAReadLosesStepUntilTheCoreIsIdle) {
  // Asks for 2 by 1 pixels, a single word to read back. The request itself leaves the tap in step.
  send(std::vector<std::uint32_t>{0xC0000000, tapXy(0, 0), 0x00010002});
  EXPECT_TRUE(tap.inStep());
  gp0(0xE6000001);  // the core holds it until the read is done
  EXPECT_FALSE(tap.inStep());
  EXPECT_FALSE(tap.record().complete);
  std::uint32_t word = 0;
  tap.onDeviceStep(core.read(word));
  tap.onDeviceStep(core.read(word));
  // By the end of this triangle the tap is in step again, but the record that lost a word stays
  // incomplete until it is sealed. Only the record after it is whole.
  send(std::vector<std::uint32_t>{0x20000000, tapXy(0, 0), tapXy(1, 0), tapXy(0, 1)});
  EXPECT_TRUE(tap.inStep());
  EXPECT_FALSE(seal().complete);
  send(std::vector<std::uint32_t>{0x20000000, tapXy(0, 0), tapXy(1, 0), tapXy(0, 1)});
  const FrameRecord after = seal();
  EXPECT_TRUE(after.complete);
  EXPECT_EQ(after.entries.size(), 1u);
  // The mask setting sent during the read did take effect in the core, and the tap has it too
  // after finding its step again.
  EXPECT_TRUE(primitive(after, 0).state.maskSet);
}

TEST_F(TapOnCore, GpuResetsAndControlAgreeWithTheCore) {
  gp1(0x09000001);  // texture disable allowed
  // Bit 11 of the page word turns textures off, and it counts only because the control write
  // before it allowed that.
  send(std::vector<std::uint32_t>{0xE1000A05, 0xE5000000 | tapXy(-3, 7)});
  EXPECT_TRUE(tap.drawState().registers().texDisable);
  gp1(0x08000024);  // 480-line interlaced: rows of one parity are skipped
  EXPECT_NE(tap.drawState().draw().skipParity, -1);
  // After both kinds of reset the registers must equal those of a newly made state, so the drawing
  // area opened by the fixture and the texture setting have to be gone as well.
  gp1(0x01000000);
  gp1(0x00000000);
  EXPECT_EQ(tap.drawState().registers(), Gp0DrawState().registers());
  EXPECT_TRUE(tap.inStep());
}

TEST_F(TapOnCore, EntriesCarryTheirPlacesAndSlots) {
  psx::cpu::NotedPlace place;
  place.x = 10.5f;
  place.y = 20.25f;
  place.depth = 3;
  place.w = 4;
  place.tag = 9;
  place.function = 0x80050000;
  // The slot is entered before the draw so that the primitive carries it, and left before the seal
  // so that the exit lands in the same record.
  tap.enterSlot(psx::present::OtSlot{2, 5}, true, tap.drawState().draw());
  gp0(0x20000000, {0x80010000, 0x80000FF0, 1, std::nullopt});
  // One noted place at (10.5, 20.25) is given to three corners. The subpixel part is the place
  // minus the corner: 0.25 down for row 20 and -0.75 for row 21.
  for (int y : {20, 21, 23}) gp0(tapXy(10, y), {0x80010004, 0x80000FF0, 1, place});
  tap.enterSlot(std::nullopt, false, tap.drawState().draw());
  const FrameRecord r = seal();
  const DrawPrimitive& p = primitive(r, 0);
  EXPECT_EQ(p.placingSite, 0x80050000u);
  EXPECT_FLOAT_EQ(p.vertices[0].subX, 0.5f);
  EXPECT_FLOAT_EQ(p.vertices[0].subY, 0.25f);
  EXPECT_FLOAT_EQ(p.vertices[1].subY, -0.75f);
  EXPECT_EQ(p.vertices[2].subY, 0.f);  // 2.75 pixels away: refused, but the depths are taken
  EXPECT_EQ(p.vertices[2].depth, 3.f);
  EXPECT_EQ(p.vertices[2].orderDepth, 4.f);
  EXPECT_EQ(p.vertices[2].projection, 9u);
  ASSERT_TRUE(p.slot);
  EXPECT_EQ(*p.slot, (psx::present::OtSlot{2, 5}));
  ASSERT_EQ(r.slotStarts.size(), 1u);
  EXPECT_TRUE(r.slotStarts[0].descending);
  ASSERT_EQ(r.tableExits.size(), 1u);
  EXPECT_EQ(r.tableExits[0].table, 2);
  // One primitive had been recorded when the table was left, so the exit stands at entry 1.
  EXPECT_EQ(r.tableExits[0].entry, 1u);
}

// Saved mid-record and resumed after a state load into another tap on the same core state.
TEST_F(TapOnCore, SaveAndResumeKeepTheRecordInProgress) {
  // A fill and a triangle, both finished, so the save falls between commands and can hold the
  // record in progress.
  send(std::vector<std::uint32_t>{0x02FF0000, tapXy(0, 0), 0x00100010, 0x20000000, tapXy(0, 0), tapXy(1, 0), tapXy(0, 1)});
  psx::platform::BlobWriter out;
  tap.save(out);

  Gp0RecordTap resumed;
  std::uint32_t word = 0;
  // The new tap first takes over the core's state from a probe, here got through a read, and only
  // then is the saved record put back.
  resumed.onStateReplaced(core.read(word));
  TapResume saved;
  std::string error;
  psx::platform::BlobReader in(out.bytes);
  ASSERT_TRUE(Gp0RecordTap::read(in, saved, error)) << error;
  resumed.resume(std::move(saved));
  EXPECT_EQ(resumed.record().entries, tap.record().entries);
  EXPECT_EQ(resumed.record().sequence, tap.record().sequence);
  EXPECT_TRUE(resumed.record().complete);

  // Saved inside a command: the resumed record restarts incomplete under the saved sequence.
  gp0(0x20000000);
  psx::platform::BlobWriter midCommand;
  tap.save(midCommand);
  Gp0RecordTap restarted;
  TapResume partial;
  psx::platform::BlobReader midIn(midCommand.bytes);
  ASSERT_TRUE(Gp0RecordTap::read(midIn, partial, error));
  // A record cut inside a command is not saved, only its sequences are. Sequence 1 is taken up
  // again and 2 comes next, so no number is used twice.
  EXPECT_FALSE(partial.record);
  restarted.resume(std::move(partial));
  EXPECT_FALSE(restarted.record().complete);
  EXPECT_EQ(restarted.record().sequence, 1u);
  EXPECT_EQ(restarted.nextSequence(), 2u);
}

TEST(RecordTapRead, DamagedStreamsAreRefusedWithOneSentence) {
  Gp0RecordTap tap;
  psx::platform::BlobWriter good;
  tap.save(good);
  // Each change is made to a copy, so the good stream stays whole and a case has only its own
  // damage.
  const auto bytesWith = [&](auto change) {
    std::vector<std::uint8_t> b = good.bytes;
    change(b);
    return b;
  };
  // The first 16 bytes are the two sequences, and the record's own sequence starts at byte 17. The
  // last case hits byte 50, in the record's entry count, so the message is the frame record's own,
  // passed on unchanged.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"sequence not below the next", bytesWith([](auto& b) { b[0] = 2; }), "record tap: its sequences do not decode"},
      {"cut inside the sequences", std::vector<std::uint8_t>(good.bytes.begin(), good.bytes.begin() + 12),
       "record tap: its sequences do not decode"},
      {"cut after the sequences", std::vector<std::uint8_t>(good.bytes.begin(), good.bytes.begin() + 16),
       "record tap: it is truncated"},
      {"record of another sequence", bytesWith([](auto& b) { b[17] = 9; }),
       "record tap: the record in progress or its texture writes do not decode"},
      {"texture writes cut", std::vector<std::uint8_t>(good.bytes.begin(), good.bytes.end() - 5),
       "record tap: the record in progress or its texture writes do not decode"},
      {"record damaged", bytesWith([](auto& b) { b[17 + 8 + 1 + 1 + 4 + 16 + 3] = 0xFF; }),
       "frame record: its entry count does not decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TapResume resume;
    std::string error;
    psx::platform::BlobReader in(c.bytes);
    EXPECT_FALSE(Gp0RecordTap::read(in, resume, error));
    EXPECT_EQ(error, c.error);
    // A refused stream must not leave a half-read record behind, even where the damage comes near
    // its end.
    EXPECT_FALSE(resume.record);
  }
}

// The tap alone against probes the core gave for the same stream, one of them changed.
class TapOnRecordedProbes : public ::testing::Test {
 protected:
  void replay(const RecordedProbes& r) {
    for (std::size_t i = 0; i < r.words.size(); ++i) tap.onGp0(r.words[i], {}, r.probes[i]);
  }
  Gp0RecordTap tap;
};

TEST_F(TapOnRecordedProbes, DrawStateDivergenceIsFatalAndNamesTheWord) {
  std::vector<std::uint32_t> stream = kOpenArea;
  stream.insert(stream.end(), {0xE1000005, 0xE5000000 | 4u | 4u << 11});
  RecordedProbes r = RecordedProbes::of(stream);
  // Index 3 is the offset word, 4 | 4 << 11 = 0x2004. The message counts words from 1 and so calls
  // it word 4. The death check runs the replay in a child process, which leaves this tap
  // untouched.
  r.probes[3].registers.draw.offsetX = 5;
  EXPECT_DEATH(replay(r),
               "\\[record-tap:error\\] draw state after GP0 0xE5002004 decodes as \\[area \\(0,0\\)-\\(1023,511\\) "
               "offset \\(4,4\\) page \\(320,0\\).*\\] but the device holds \\[area \\(0,0\\)-\\(1023,511\\) offset "
               "\\(5,4\\).*\\] \\(GP0 word 4, opcode 0xE5\\)");
}

TEST_F(TapOnRecordedProbes, ClutDivergenceIsFatalAndNamesBothTags) {
  std::vector<std::uint32_t> stream = kOpenArea;
  stream.insert(stream.end(), {0x75808080, tapXy(0, 0), 0x12340000});
  RecordedProbes r = RecordedProbes::of(stream);
  // The sprite runs on its last word, so that probe is the one that reports the cached palette.
  r.probes.back().clutTag = 0x11234;
  EXPECT_DEATH(replay(r),
               "CLUT 0x1234 at texture mode 0 decoded but the device cached 0x00011234 \\(GP0 word 5, opcode 0x75\\)");
}

TEST_F(TapOnRecordedProbes, AFieldChangeBetweenWordsIsNoDivergence) {
  // Interlaced 480-line output; the clock then moves the core to the other field before the next
  // GP0 word, with no access in between to tell the tap.
  std::vector<std::uint32_t> stream = kOpenArea;
  stream.insert(stream.end(), {0x20000000, tapXy(0, 0), tapXy(1, 0), tapXy(0, 1)});
  RecordedProbes r = RecordedProbes::of(stream);
  for (std::size_t i = 0; i < r.probes.size(); ++i) {
    auto& regs = r.probes[i].registers;
    // The field turns after the triangle's command word, index 2, in the middle of gathering it.
    // Both values move together so that no probe contradicts itself, and the draw must record the
    // parity in force when it ran, 1.
    regs.displaySkip = i < 3 ? 0 : 1;
    regs.draw.skipParity = regs.displaySkip;
  }
  replay(r);
  EXPECT_TRUE(tap.inStep());
  ASSERT_EQ(tap.record().entries.size(), 1u);
  EXPECT_EQ(std::get<DrawPrimitive>(tap.record().entries[0]).state.skipParity, 1);
}

TEST_F(TapOnRecordedProbes, FramingDivergenceMarksTheRecordIncompleteAndResyncsWhenIdle) {
  std::vector<std::uint32_t> stream = kOpenArea;
  stream.insert(stream.end(), {0x20000000, tapXy(0, 0), tapXy(1, 0), tapXy(0, 1), 0x20000000, tapXy(0, 0), tapXy(1, 0), tapXy(0, 1)});
  RecordedProbes r = RecordedProbes::of(stream);
  // The unaltered probes give two triangles, which shows that what follows comes from the one
  // changed probe.
  replay(r);
  ASSERT_EQ(tap.record().entries.size(), 2u);

  Gp0RecordTap fresh;
  RecordedProbes wrong = r;
  wrong.probes[3].fifoDepth = 3;  // the core holds more words than the tap gathered
  for (std::size_t i = 0; i < wrong.words.size(); ++i) {
    fresh.onGp0(wrong.words[i], {}, wrong.probes[i]);
    // This has to be looked at inside the loop, since the tap is back in step by the end of the
    // stream.
    if (i == 3) {
      EXPECT_FALSE(fresh.inStep());
    }
  }
  // Not idle after the divergence, so out of step until the triangle ran; idle after it.
  EXPECT_TRUE(fresh.inStep());
  EXPECT_FALSE(fresh.record().complete);
  EXPECT_TRUE(fresh.hasPendingWork());
  FrameRecord out;
  fresh.seal(out);
  EXPECT_FALSE(out.complete);
  EXPECT_TRUE(fresh.record().complete);
}

}  // namespace

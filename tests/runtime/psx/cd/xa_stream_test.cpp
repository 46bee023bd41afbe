#include "runtime/psx/cd/xa_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/disc.h"
#include "support/cd_fixtures.h"
#include "support/log_capture.h"

namespace kestrun::test {
namespace {

using psx::audio::XaHistory;
using psx::audio::XaStream;

// A sector with the XA subheader and coding byte set and every sound group blank.
RawSector blankXaSector(uint8_t coding) {
  RawSector s{};
  stampSectorAddress(s.data(), 0);
  const uint8_t sub[4] = {1, 0, 0x64, coding};
  std::copy_n(sub, 4, s.data() + 16);
  std::copy_n(sub, 4, s.data() + 20);
  return s;
}

TEST(XaDecoder, FormatsFollowTheCodingByte) {
  struct Case {
    uint8_t coding;
    uint32_t rate;
    uint32_t frames;
  } cases[] = {{0x01, 37800, 2016}, {0x00, 37800, 4032}, {0x15, 18900, 1008}, {0x10, 37800, 2016}, {0x04, 18900, 4032}};
  for (const Case& c : cases) {
    const RawSector s = blankXaSector(c.coding);
    std::vector<int16_t> out(2 * psx::audio::kXaMaxSectorFrames);
    XaHistory history{};
    const auto format = psx::audio::decodeXaSector(s.data(), out.data(), history);
    EXPECT_EQ(format.rate, c.rate) << int(c.coding);
    EXPECT_EQ(format.frames, c.frames) << int(c.coding);
    EXPECT_EQ(psx::audio::xaSectorFormat(s.data()).frames, c.frames);
  }
}

TEST(XaDecoder, NibblesAreSignedAndShiftedWithoutRounding) {
  // Mono 4-bit: unit 0 of group 0 is the low nibble of every fourth data byte.
  RawSector s = blankXaSector(0x00);
  uint8_t* group = s.data() + 24;
  group[0] = group[4] = 0x0C;  // filter 0, shift 12
  group[16] = 0x07;            // k = 0: nibble 7
  group[20] = 0x08;            // k = 1: nibble 8 (-8)
  group[24] = 0x0F;            // k = 2: nibble 15 (-1)
  std::vector<int16_t> out(2 * psx::audio::kXaMaxSectorFrames);
  XaHistory history{};
  psx::audio::decodeXaSector(s.data(), out.data(), history);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 7) << "mono goes to both channels";
  EXPECT_EQ(out[2], -8);
  EXPECT_EQ(out[4], -1);
}

TEST(XaDecoder, AUnitWhoseHeaderCopyDiffersIsSilentButKeepsTheHistory) {
  // Stereo: unit 0 left, unit 2 left again. Filter 1 (60/64) carries the history forward.
  RawSector s = blankXaSector(0x01);
  uint8_t* group = s.data() + 24;
  group[0] = 0x08;  // unit 0: filter 0, shift 8
  group[4] = 0x09;  // its copy disagrees
  for (int k = 0; k < 28; ++k) group[16 + 4 * k] = 0x04;  // nibble 4 -> 4 << 12 >> 8 = 64
  group[2] = group[6] = 0x1C;  // unit 2: filter 1, shift 12, all nibbles 0
  std::vector<int16_t> out(2 * psx::audio::kXaMaxSectorFrames);
  XaHistory history{};
  psx::audio::decodeXaSector(s.data(), out.data(), history);
  for (int k = 0; k < 28; ++k) ASSERT_EQ(out[2 * k], 0) << k;
  // Unit 2's first sample: 0 + (60 × 64) >> 6 = 60, from the decoded (not the silenced) history.
  EXPECT_EQ(out[2 * 28], 60);
  EXPECT_EQ(out[2 * 29], (60 * 60) >> 6);
}

class XaStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { stream->reset(); }
  void TearDown() override { stream->releaseSamplePull(); }

  std::unique_ptr<XaStream> stream = std::make_unique<XaStream>();
};

TEST_F(XaStreamTest, ADriveFedStreamPrimesForAtMost4778SilentPulls) {
  const auto sectors = encodeXaSectors(sinePcm(500, 37800, 2016, 8000, true), {});
  stream->pushAudioSector(sectors[0].data(), 0);
  ASSERT_EQ(stream->fillLevel(), 2016u);
  int32_t out[2];
  for (int i = 0; i < 4778; ++i) {
    stream->pullSample(out);
    ASSERT_EQ(stream->primed, 0u) << i;
  }
  EXPECT_EQ(stream->silentPulls, 4778u);
  stream->pullSample(out);
  EXPECT_EQ(stream->primed, 1u);
  // Drain it; a pull that finds the ring empty starts the wait again.
  while (stream->fillLevel() > 0) stream->pullSample(out);
  stream->pullSample(out);
  EXPECT_EQ(stream->primed, 0u);
  EXPECT_EQ(stream->silentPulls, 0u);
  stream->pushAudioSector(sectors[0].data(), 1);
  stream->pullSample(out);
  EXPECT_EQ(stream->silentPulls, 1u);
}

TEST_F(XaStreamTest, AnOverflowingRingDropsItsOldestFramesWithAThrottledWarning) {
  LogCapture log;
  const auto sectors = encodeXaSectors(sinePcm(500, 37800, 2016, 8000, true), {});
  // 30 sectors fill 60,480 frames; the 31st fits (62,496), each one after trims to 61,504 first.
  for (uint32_t i = 0; i < 31; ++i) stream->pushAudioSector(sectors[0].data(), i);
  EXPECT_EQ(stream->fillLevel(), 62496u);
  EXPECT_EQ(stream->overflowStreak, 0u);
  for (uint32_t i = 31; i < 35; ++i) {
    stream->pushAudioSector(sectors[0].data(), i);
    EXPECT_EQ(stream->fillLevel(), 61504u + 2016u);
  }
  EXPECT_EQ(stream->overflowStreak, 4u);
  EXPECT_TRUE(log.contains("dropped 992 oldest frames for audio sector LBA 31 (1 consecutive)"));
  EXPECT_TRUE(log.contains("dropped 2016 oldest frames for audio sector LBA 32 (2 consecutive)"));
  EXPECT_FALSE(log.contains("(3 consecutive)"));
  EXPECT_TRUE(log.contains("(4 consecutive); the SPU is not draining CD audio"));
}

TEST_F(XaStreamTest, NothingBoundGivesSilence) {
  const auto sectors = encodeXaSectors(sinePcm(500, 37800, 2016, 8000, false), {.stereo = false});
  stream->play(0, 0, 0, false);  // active, not drive-fed
  stream->decodeAndStoreSector(sectors[0].data(), 0);
  int32_t out[2] = {1, 1};
  CDC_GetCDAudioSample(out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  stream->bindSamplePull();
  for (int i = 0; i < 4 && out[0] == 0; ++i) CDC_GetCDAudioSample(out);
  EXPECT_NE(out[0], 0);
  EXPECT_EQ(out[0], out[1]);
  stream->releaseSamplePull();
  CDC_GetCDAudioSample(out);
  EXPECT_EQ(out[0], 0);
}

TEST_F(XaStreamTest, ALoopingClipReturnsToItsStartWithAFreshHistory) {
  TempDir dir;
  DiscBuilder disc;
  const auto clip = encodeXaSectors(sinePcm(700, 37800, 2016 * 3, 9000, true), {.channel = 2});
  const auto other = encodeXaSectors(sinePcm(300, 37800, 2016, 9000, true), {.channel = 5});
  disc.reserve(120);
  for (uint32_t i = 0; i < 3; ++i) {
    disc.place(100 + 2 * i, clip[i]);
    disc.place(101 + 2 * i, other[0]);
  }
  std::string error;
  ASSERT_TRUE(disc.writeChd(dir / "xa.chd", &error)) << error;
  psx::cd::Disc image;
  ASSERT_TRUE(image.openImage((dir / "xa.chd").string()));
  stream->attach(&image, nullptr);
  LogCapture log;
  brisel::enable_channel("xa", true);
  stream->play(2, 100, 104, true);
  int32_t out[2];
  // Three clip sectors are 6,048 frames at 37,800 Hz: about 7,056 pulls per pass.
  for (int n = 0; n < 7056 + 500; ++n) stream->pullSample(out);
  EXPECT_TRUE(stream->isLooping());
  EXPECT_EQ(stream->sectorsDecoded, 4u);
  EXPECT_EQ(stream->lba, 101u) << "back at the start, past its first sector";
  EXPECT_TRUE(log.contains("loop chan=2 back to 100 (passed end 104)"));
  brisel::enable_channel("xa", false);
  // The loop restarts decoding from history zero: the first sector decodes to the same frames.
  XaHistory zero{};
  std::vector<int16_t> decoded(2 * psx::audio::kXaMaxSectorFrames);
  psx::audio::decodeXaSector(clip[0].data(), decoded.data(), zero);
  const uint32_t base = 3 * 2016;  // the second pass starts after the first three sectors
  for (uint32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(stream->ring[(base + i) % XaStream::kRingFrames] & 0xFFFF, uint32_t(uint16_t(decoded[2 * i]))) << i;
  }
}

}  // namespace
}  // namespace kestrun::test

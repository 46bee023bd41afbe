// WAV capture: the header and its sizes, growth with size updates, and an unwritable path.

#include "runtime/psx/audio/wav_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "runtime/psx/audio/spu_audio.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace {

// Checks WAV capture by reading the file back and comparing header fields and sizes with what was
// appended. WavWriter is driven directly for the empty, growing and size-limited cases, and
// through SpuAudio for a path that cannot be opened. The sizes in the header lag behind the sound
// until syncSizes or the writer's destruction brings them up to date, so the tests watch when each
// read happens. u32At takes a field in host byte order, which matches the file on a little-endian
// machine.
std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

TEST(WavWriter, AnEmptyCaptureIsAValidHeaderOnly) {
  kestrun::test::TempDir dir;
  { psx::audio::WavWriter wav((dir / "empty.wav").string(), 44'100); }
  // The writer's scope has ended, so the file is complete when it is read.
  const std::vector<std::uint8_t> b = kestrun::test::readFile(dir / "empty.wav");
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  // The RIFF size leaves out its own 8-byte chunk header: 44 - 8 = 36.
  EXPECT_EQ(u32At(b, 4), 36u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32At(b, 16), 16u);
  EXPECT_EQ(u32At(b, 20), 0x00020001u) << "PCM, two channels";
  EXPECT_EQ(u32At(b, 24), 44'100u);
  // Bytes a second: 44,100 frames of 4 bytes.
  EXPECT_EQ(u32At(b, 28), 176'400u);
  EXPECT_EQ(u32At(b, 32), 0x00100004u) << "4 bytes a frame, 16 bits";
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(u32At(b, 40), 0u);
}

TEST(WavWriter, SizesFollowTheUpdatesWhileTheFileGrows) {
  kestrun::test::TempDir dir;
  const auto path = dir / "grow.wav";
  psx::audio::WavWriter wav(path.string(), 44'100);
  std::vector<std::int16_t> frames(200);
  // The subtraction wraps in unsigned arithmetic, and the cast brings it back into range: -30000
  // for the first sample, 29700 for the last.
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::int16_t>(i * 300 - 30000);
  for (int field = 0; field < 441; ++field) EXPECT_EQ(wav.append(frames.data(), 100), 400u);
  std::vector<std::uint8_t> b = kestrun::test::readFile(path);
  EXPECT_EQ(u32At(b, 40), 0u) << "no update asked for yet";
  wav.syncSizes();
  b = kestrun::test::readFile(path);
  // 441 appends of 100 frames at 4 bytes are 176,400 bytes of sound, plus the 44 of the header.
  // The writer is still open, so the data has to be in the file by now.
  ASSERT_EQ(b.size(), 176'444u);
  EXPECT_EQ(u32At(b, 4), 176'436u);
  EXPECT_EQ(u32At(b, 40), 176'400u);
  std::int16_t first;
  std::memcpy(&first, &b[44], 2);
  EXPECT_EQ(first, -30000);
}

TEST(WavWriter, AnUnwritablePathLogsOnceAndTheCaptureIsDropped) {
  kestrun::test::TempDir dir;
  const auto path = dir / "missing" / "out.wav";
  kestrun::test::LogCapture log;
  SpuAudio audio;
  audio.wavOpen(path.string());
  // The directory above the file does not exist, so opening fails and no writer is kept.
  EXPECT_FALSE(audio.capture.has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(log.contains("[wav:error] cannot open " + path.string() + ": could not create ")) << log.all();
  EXPECT_TRUE(log.contains(": No such file or directory")) << log.all();
}

// A full disk (here: the system allows 1,000 bytes per file): the writer counts only what reached
// the file and stops at the first failed write, so the sizes never claim sound that is not there.
TEST(WavWriter, AFailedWriteStopsTheCaptureAndTheSizesCountOnlyWhatWasWritten) {
  kestrun::test::TempDir dir;
  const auto path = dir / "full.wav";
  // Each step that fails returns its own number, so the status tells which one it was.
  const int status = kestrun::test::runWithFileSizeLimit(1000, [&] {
    kestrun::test::LogCapture log;
    std::uint32_t counted = 0;
    {
      psx::audio::WavWriter wav(path.string(), 44'100);
      if (!wav.isOpen()) return 10;
      const std::vector<std::int16_t> frames(2 * 44'100, 1);
      const std::uint32_t first = wav.append(frames.data(), 44'100);
      // The sound is 176,400 bytes against a limit of 1,000, so the write must fall short. How
      // much got through is left open, but the count has to equal what append returned.
      if (first >= 44'100u * 4 || wav.bytes != first) return 11;
      if (wav.append(frames.data(), 100) != 0 || wav.bytes != first) return 12;
      // One message for two appends: the second gives up without trying or logging again.
      if (kestrun::test::linesHolding(log, "writing to " + path.string() + " failed after ") != 1) return 13;
      counted = wav.bytes;
    }
    const std::vector<std::uint8_t> b = kestrun::test::readFile(path);
    // The file may hold more than was counted, but the data size in its header must be the count
    // exactly.
    return b.size() >= 44 + counted && u32At(b, 40) == counted ? 0 : 14;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace

// The hunk cache: every access pattern returns the right bytes, read-ahead runs ahead of a
// sequential reader, and the workers start and stop cleanly. Run under ThreadSanitizer too.
#include "runtime/psx/cd/hunk_reader.h"

#include <gtest/gtest.h>
#include <libchdr/chd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "runtime/psx/cd/disc.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using psx::cd::HunkReader;
using namespace std::chrono_literals;

constexpr size_t kSectors = 8 * 48;  // 48 hunks: more than the 32 slots

uint8_t sectorByte(size_t lba, size_t i) { return uint8_t(lba * 31 + i * 7 + (i >> 8)); }

class HunkReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> raw(kSectors * 2352);
    for (size_t s = 0; s < kSectors; ++s)
      for (size_t i = 0; i < 2352; ++i) raw[s * 2352 + i] = sectorByte(s, i);
    std::string error;
    ASSERT_TRUE(kestrun::test::makeChd(raw, path_, &error)) << error;
    ASSERT_EQ(chd_open(path_.c_str(), CHD_OPEN_READ, nullptr, &chd_), CHDERR_NONE);
  }
  void TearDown() override {
    if (chd_) chd_close(chd_);
  }

  // Checks every frame of a hunk against the bytes it was made from.
  static bool holdsHunk(const uint8_t* data, uint32_t hunk) {
    for (uint32_t f = 0; f < 8; ++f) {
      size_t lba = size_t(hunk) * 8 + f;
      if (lba >= kSectors) break;
      for (size_t i = 0; i < 2352; i += 97)
        if (data[f * psx::cd::kFrameBytes + i] != sectorByte(lba, i)) return false;
    }
    return true;
  }

  static bool waitReady(HunkReader& reader, uint32_t first, uint32_t last) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (uint32_t h = first; h <= last; ++h) all = all && reader.ready(h);
      if (all) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  kestrun::test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "hunks.chd";
  chd_file* chd_ = nullptr;
};

TEST_F(HunkReaderTest, SequentialReaderFindsReadAheadResident) {
  HunkReader reader(chd_, path_.string());
  ASSERT_EQ(reader.hunkCount(), kSectors / 8);
  auto first = reader.hunk(0);
  ASSERT_NE(first.data, nullptr);
  EXPECT_FALSE(first.resident) << "a miss is decoded on the caller";
  EXPECT_TRUE(holdsHunk(first.data, 0));
  ASSERT_TRUE(waitReady(reader, 1, 12)) << "the twelve hunks ahead are decoded by the workers";
  EXPECT_FALSE(reader.ready(13)) << "read-ahead reaches twelve hunks";
  for (uint32_t h = 1; h <= 12; ++h) {
    auto next = reader.hunk(h);
    EXPECT_TRUE(next.resident) << h;
    EXPECT_TRUE(holdsHunk(next.data, h)) << h;
  }
  auto again = reader.hunk(12);
  EXPECT_TRUE(again.resident) << "asking twice in a row";
}

TEST_F(HunkReaderTest, EveryAccessPatternReturnsTheRightBytes) {
  HunkReader reader(chd_, path_.string());
  uint32_t count = reader.hunkCount();
  std::vector<uint32_t> order;
  for (uint32_t h = 0; h < count; ++h) order.push_back(h);                // forward
  for (uint32_t h = count; h-- > 0;) order.push_back(h);                  // backward
  for (uint32_t h = 0; h < count * 3; h += 5) order.push_back(h % count); // strided, wrapping
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) order.push_back(rng() % count);           // random
  for (uint32_t h : order) {
    auto found = reader.hunk(h);
    ASSERT_NE(found.data, nullptr) << h;
    ASSERT_TRUE(holdsHunk(found.data, h)) << h;
  }
  auto last = reader.hunk(count - 1);
  EXPECT_TRUE(holdsHunk(last.data, count - 1));
}

// Workers that cannot open the image decode nothing ahead: queued hunks are then decoded by the
// lookup that wants them, and still come back right. An image moved away, and a pipe put at its
// place (refused, never waited on), say why.
TEST_F(HunkReaderTest, WithoutWorkersQueuedHunksAreDecodedByTheCaller) {
  const auto pipe = dir_ / "piped.chd";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::pair<std::string, std::string> places[] = {{(dir_ / "moved-away.chd").string(), "no such file"},
                                                        {pipe.string(), "is not a regular file"}};
  for (const auto& [place, reason] : places) {
    SCOPED_TRACE(place);
    kestrun::test::LogCapture log;
    {
      HunkReader reader(chd_, place);
      for (uint32_t h = 0; h < 14; ++h) {
        auto found = reader.hunk(h);
        ASSERT_NE(found.data, nullptr) << h;
        EXPECT_FALSE(found.resident) << h << ": queued, but no worker took it";
        EXPECT_TRUE(holdsHunk(found.data, h)) << h;
      }
      EXPECT_TRUE(reader.hunk(13).resident);
    }  // the workers have ended
    for (int n = 0; n < HunkReader::kWorkers; ++n)
      EXPECT_TRUE(log.has("disc:warn", "hunk worker " + std::to_string(n) + " cannot open " + place + " (" +
                                           reason + "); it decodes nothing ahead"))
          << log.all();
  }
}

TEST_F(HunkReaderTest, DestroyingWhileWorkersDecodeWaitsForThem) {
  for (int round = 0; round < 20; ++round) {
    HunkReader reader(chd_, path_.string());
    ASSERT_NE(reader.hunk(uint32_t(round)).data, nullptr);
  }
}

// Readers on several threads, each through its own disc (one emulation thread per disc), with the
// workers of all of them decoding at once.
TEST_F(HunkReaderTest, DiscsOnSeveralThreadsReadCorrectly) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      psx::cd::Disc disc;
      if (!disc.openImage(path_.string())) {
        ++wrong;
        return;
      }
      std::mt19937 rng{uint32_t(t)};
      uint8_t raw[2352];
      for (int i = 0; i < 600; ++i) {
        uint32_t lba = i < 200 ? uint32_t(i) : uint32_t(rng() % kSectors);
        if (!disc.readRaw(lba, raw, sizeof raw) || raw[100] != sectorByte(lba, 100) ||
            raw[2351] != sectorByte(lba, 2351))
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

// Sequential sector reads through the hunk cache, cold (a freshly opened image, every hunk
// decoded) and warm (hunks already resident), on a CHD compressed with CD zlib and on one with
// chdman's default mix (CD LZMA, zlib and FLAC). The chdman here cannot write zstd hunks. Rates are reported in bytes of user data a second and as a multiple of a 1x CD drive
// (75 sectors of 2,048 bytes a second).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "brisel/log.h"
#include "runtime/psx/cd/disc.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kSectors = 8192;  // 16 MiB of user data
constexpr double kSingleSpeedBytes = 75.0 * 2048.0;

// Game-like data: runs of structured tables, text and noise, so the codecs have work to do.
std::vector<uint8_t> userData() {
  std::vector<uint8_t> data(size_t(kSectors) * 2048);
  uint32_t x = 12345;
  for (size_t i = 0; i < data.size(); ++i) {
    x = x * 1103515245u + 12345u;
    switch ((i / 4096) % 3) {
      case 0: data[i] = uint8_t(x >> 24); break;
      case 1: data[i] = uint8_t("the quick brown fox jumps "[(i + (x >> 28)) % 26]); break;
      default: data[i] = uint8_t((i & 0xFF) ^ ((x >> 30) & 1)); break;
    }
  }
  return data;
}

const std::string& imageFor(const std::string& codec) {
  static kestrun::test::TempDir dir;
  static std::map<std::string, std::string> images;
  auto found = images.find(codec);
  if (found != images.end()) return found->second;
  static const auto raw = kestrun::test::wrapMode2Form1(userData());
  std::string path = (dir / (codec + ".chd")).string();
  std::string error;
  kestrun::test::ChdOptions options;
  if (codec != "default") options.compression = codec;
  if (!kestrun::test::makeChd(raw, path, &error, options)) {
    std::fprintf(stderr, "cannot make the %s image: %s\n", codec.c_str(), error.c_str());
    std::abort();
  }
  return images.emplace(codec, path).first->second;
}

void report(benchmark::State& state, uint64_t sectors) {
  state.SetItemsProcessed(int64_t(sectors));
  state.SetBytesProcessed(int64_t(sectors * 2048));
  state.counters["x_1x_cd"] =
      benchmark::Counter(double(sectors) * 2048.0 / kSingleSpeedBytes, benchmark::Counter::kIsRate);
}

void BM_SequentialCold(benchmark::State& state, const std::string& codec) {
  const std::string& path = imageFor(codec);
  brisel::set_sink([](brisel::Level, std::string_view) {});
  uint8_t sector[2048];
  uint64_t read = 0;
  for (auto _ : state) {
    psx::cd::Disc disc;
    if (!disc.openImage(path)) state.SkipWithError("cannot open the image");
    for (uint32_t lba = 0; lba < kSectors; ++lba) {
      if (!disc.readSector(lba, sector)) state.SkipWithError("a sector read failed");
      benchmark::DoNotOptimize(sector);
    }
    read += kSectors;
  }
  report(state, read);
}

void BM_SequentialWarm(benchmark::State& state, const std::string& codec) {
  // 19 hunks of 8 frames and the 12 read ahead of the last stay within the 32 slots.
  constexpr uint32_t kResident = 152;
  psx::cd::Disc disc;
  brisel::set_sink([](brisel::Level, std::string_view) {});
  if (!disc.openImage(imageFor(codec))) state.SkipWithError("cannot open the image");
  uint8_t sector[2048];
  for (uint32_t lba = 0; lba < kResident; ++lba) disc.readSector(lba, sector);
  uint64_t read = 0;
  for (auto _ : state) {
    for (uint32_t lba = 0; lba < kResident; ++lba) {
      disc.readSector(lba, sector);
      benchmark::DoNotOptimize(sector);
    }
    read += kResident;
  }
  report(state, read);
}

BENCHMARK_CAPTURE(BM_SequentialCold, cdzl, std::string("cdzl"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SequentialCold, mixed, std::string("default"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SequentialWarm, cdzl, std::string("cdzl"))->UseRealTime();
BENCHMARK_CAPTURE(BM_SequentialWarm, mixed, std::string("default"))->UseRealTime();

}  // namespace

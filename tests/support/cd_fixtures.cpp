#include "support/cd_fixtures.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <limits>

namespace kestrun::test {
namespace {

constexpr int kWeights[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
constexpr int kUnitSamples = 28;
constexpr int kGroups = 18;

uint8_t bcd(unsigned v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

struct UnitChoice {
  uint8_t header = 0;
  uint8_t nibbles[kUnitSamples] = {};
  int older = 0;
  int last = 0;
};

// Runs the decoder's arithmetic for one filter and shift, choosing each nibble nearest the target.
int64_t trial(const int16_t* target, int filter, int shift, int older, int last, UnitChoice& out) {
  int64_t error = 0;
  for (int k = 0; k < kUnitSamples; ++k) {
    const int predicted = (kWeights[filter][0] * last + kWeights[filter][1] * older) >> 6;
    const int residual = target[k] - predicted;
    int best = 0;
    int bestSample = 0;
    int64_t bestError = std::numeric_limits<int64_t>::max();
    // The nearest nibble, and its neighbours, since clamping can move the optimum.
    const int guess = int((double(residual) * (1 << shift)) / 4096.0 + (residual < 0 ? -0.5 : 0.5));
    const int lo = std::clamp(guess - 1, -8, 7);
    const int hi = std::clamp(guess + 1, -8, 7);
    for (int n = lo; n <= hi; ++n) {
      const int raw = int16_t(n << 12);
      const int sample = std::clamp((raw >> shift) + predicted, -32768, 32767);
      const int64_t e = int64_t(sample - target[k]) * (sample - target[k]);
      if (e < bestError) {
        bestError = e;
        best = n;
        bestSample = sample;
      }
    }
    out.nibbles[k] = uint8_t(best & 0x0F);
    error += bestError;
    older = last;
    last = bestSample;
  }
  out.header = uint8_t(filter << 4 | shift);
  out.older = older;
  out.last = last;
  return error;
}

UnitChoice encodeUnit(const int16_t* target, int& older, int& last) {
  UnitChoice best;
  int64_t bestError = std::numeric_limits<int64_t>::max();
  for (int filter = 0; filter < 5; ++filter) {
    for (int shift = 0; shift <= 12; ++shift) {
      UnitChoice c;
      const int64_t e = trial(target, filter, shift, older, last, c);
      if (e < bestError) {
        bestError = e;
        best = c;
      }
    }
  }
  older = best.older;
  last = best.last;
  return best;
}

}  // namespace

void stampSectorAddress(uint8_t* s, uint32_t lba) {
  s[0] = 0x00;
  for (int k = 1; k <= 10; ++k) s[k] = 0xFF;
  s[11] = 0x00;
  const unsigned at = lba + 150;
  s[12] = bcd(at / (60 * 75));
  s[13] = bcd((at / 75) % 60);
  s[14] = bcd(at % 75);
  s[15] = 2;
}

std::vector<RawSector> encodeXaSectors(const std::vector<int16_t>& pcm, const XaEncodeOptions& options) {
  const size_t channels = options.stereo ? 2 : 1;
  const size_t framesPerSector = options.stereo ? 2016 : 4032;
  const size_t frames = pcm.size() / channels;
  const size_t sectors = std::max<size_t>(1, (frames + framesPerSector - 1) / framesPerSector);
  std::vector<RawSector> out(sectors);
  int older[2] = {0, 0};
  int last[2] = {0, 0};
  auto sampleAt = [&](size_t frame, size_t ch) -> int16_t {
    return frame < frames ? pcm[frame * channels + ch] : int16_t(0);
  };
  for (size_t s = 0; s < sectors; ++s) {
    RawSector& sector = out[s];
    sector.fill(0);
    stampSectorAddress(sector.data(), 0);
    uint8_t submode = 0x04 | 0x20 | 0x40;
    if (options.endOfFileOnLast && s + 1 == sectors) submode |= 0x80;
    const uint8_t coding = uint8_t((options.stereo ? 0x01 : 0) | (options.halfRate ? 0x04 : 0));
    const uint8_t sub[4] = {options.file, options.channel, submode, coding};
    std::copy_n(sub, 4, sector.data() + 16);
    std::copy_n(sub, 4, sector.data() + 20);
    size_t frame = s * framesPerSector;
    for (int g = 0; g < kGroups; ++g) {
      uint8_t* group = sector.data() + 24 + g * 128;
      for (int u = 0; u < 8; ++u) {
        const size_t ch = options.stereo ? size_t(u & 1) : 0;
        const size_t first = options.stereo ? frame + size_t(u / 2) * kUnitSamples : frame + size_t(u) * kUnitSamples;
        int16_t target[kUnitSamples];
        for (int k = 0; k < kUnitSamples; ++k) target[k] = sampleAt(first + size_t(k), ch);
        const UnitChoice c = encodeUnit(target, older[ch], last[ch]);
        const int headerAt = (u & 3) + (u >= 4 ? 8 : 0);
        group[headerAt] = group[headerAt + 4] = c.header;
        for (int k = 0; k < kUnitSamples; ++k) {
          uint8_t& byte = group[16 + 4 * k + u / 2];
          byte = (u & 1) != 0 ? uint8_t((byte & 0x0F) | (c.nibbles[k] << 4)) : uint8_t((byte & 0xF0) | c.nibbles[k]);
        }
      }
      frame += options.stereo ? 4 * kUnitSamples : 8 * kUnitSamples;
    }
  }
  return out;
}

std::vector<int16_t> sinePcm(double hz, double rate, size_t frames, double amplitude, bool stereo) {
  std::vector<int16_t> pcm;
  for (size_t i = 0; i < frames; ++i) {
    const auto v = int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
    pcm.push_back(v);
    if (stereo) pcm.push_back(v);
  }
  return pcm;
}

bool DiscBuilder::addIsoFiles(const std::vector<DiscFile>& files, const std::filesystem::path& workDir,
                              std::string* error) {
  const auto root = workDir / "iso-root";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::create_directories(root);
  for (const auto& file : files) {
    auto target = root / file.path;
    std::filesystem::create_directories(target.parent_path());
    writeFile(target, file.bytes);
  }
  const auto iso = workDir / "image.iso";
  if (!makeIso(root, iso, error)) return false;
  const std::vector<uint8_t> wrapped = wrapMode2Form1(readFile(iso));
  if (raw_.size() < wrapped.size()) raw_.resize(wrapped.size(), 0);
  std::copy(wrapped.begin(), wrapped.end(), raw_.begin());
  return true;
}

void DiscBuilder::reserve(uint32_t sectors) {
  const uint32_t had = sectorCount();
  if (sectors <= had) return;
  raw_.resize(size_t(sectors) * kRawSectorSize, 0);
  for (uint32_t lba = had; lba < sectors; ++lba) {
    uint8_t* s = raw_.data() + size_t(lba) * kRawSectorSize;
    stampSectorAddress(s, lba);
    s[18] = s[22] = 0x08;
  }
}

void DiscBuilder::place(uint32_t lba, const RawSector& sector) {
  reserve(lba + 1);
  uint8_t* s = raw_.data() + size_t(lba) * kRawSectorSize;
  std::copy(sector.begin(), sector.end(), s);
  stampSectorAddress(s, lba);
}

void DiscBuilder::placeData(uint32_t lba, const std::vector<uint8_t>& bytes, uint8_t file, uint8_t channel) {
  RawSector sector{};
  const uint8_t sub[4] = {file, channel, 0x08, 0};
  std::copy_n(sub, 4, sector.data() + 16);
  std::copy_n(sub, 4, sector.data() + 20);
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), kDataSectorSize), sector.data() + 24);
  place(lba, sector);
}

bool DiscBuilder::writeChd(const std::filesystem::path& chdPath, std::string* error) const {
  ChdOptions options;
  options.compression = "none";
  return makeChd(raw_, chdPath, error, options);
}

}  // namespace kestrun::test

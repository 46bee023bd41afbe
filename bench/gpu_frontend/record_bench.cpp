// The GP0 recording's own paths: the record tap alone against probes the software core gave for a
// frame-sized stream, and the frame record's saved form at a typical and at the largest size.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "runtime/psx/gpu/record_tap.h"
#include "cores/psx/state/blob.h"
#include "support/gpu_core_probe.h"

namespace {

using psx::present::DrawPrimitive;
using psx::present::FrameRecord;

std::uint32_t xy(int x, int y) { return (static_cast<std::uint32_t>(y) & 0x7FF) << 16 | (static_cast<std::uint32_t>(x) & 0x7FF); }

// A frame's worth: 2,000 small primitives in about 20,000 words, of the kinds a title draws
// (gouraud and flat, textured and untextured triangles and quads, 4-bit sprites sharing a CLUT,
// lines), ending with every draw register back at its power-on value so the stream can be
// replayed again and again.
std::vector<std::uint32_t> frameStream() {
  std::vector<std::uint32_t> s = {0xE3000000, 0xE4000000 | 639u | 479u << 10, 0xE5000000 | 8u | 8u << 11, 0xE1000200};
  const std::uint32_t clut = (480u << 6) << 16;
  const std::uint32_t page = 0x0009u << 16;  // texture page (576, 0), 4-bit
  for (int i = 0; i < 2000; ++i) {
    const int x = (i * 37) % 600, y = (i * 53) % 440;
    switch (i % 8) {
      case 0:
      case 1:  // gouraud textured quad, 12 words
        s.insert(s.end(), {0x3C808080, xy(x, y), clut, 0x00706050, xy(x + 12, y), page | 0x000C, 0x00404040,
                           xy(x, y + 12), 0x0C00, 0x00202020, xy(x + 12, y + 12), 0x0C0C});
        break;
      case 2:
      case 3:  // gouraud textured triangle, 9 words
        s.insert(s.end(), {0x34808080, xy(x, y), clut, 0x00706050, xy(x + 12, y), page | 0x000C, 0x00404040,
                           xy(x, y + 12), 0x0C00});
        break;
      case 4:  // flat textured quad, 9 words
        s.insert(s.end(), {0x2C808080, xy(x, y), clut, xy(x + 8, y), page | 0x0008, xy(x, y + 8), 0x0800,
                           xy(x + 8, y + 8), 0x0808});
        break;
      case 5:  // gouraud quad, 8 words
        s.insert(s.end(), {0x38102030, xy(x, y), 0x00302010, xy(x + 10, y), 0x00203010, xy(x, y + 10), 0x00101010,
                           xy(x + 10, y + 10)});
        break;
      case 6:  // 4-bit sprite, 3 words, and a flat triangle, 4 words
        s.insert(s.end(), {0x75808080, xy(x, y), clut | 0x0800, 0x20102030, xy(x, y), xy(x + 12, y), xy(x, y + 9)});
        break;
      default:  // gouraud triangle, 6 words, and a line, 3 words
        s.insert(s.end(), {0x30102030, xy(x, y), 0x00302010, xy(x + 10, y), 0x00203010, xy(x, y + 10), 0x40FFFFFF,
                           xy(x, y), xy(x + 20, y + 3)});
        break;
    }
  }
  s.insert(s.end(), {0xE1000000, 0xE2000000, 0xE3000000, 0xE4000000, 0xE5000000, 0xE6000000});
  return s;
}

// The stream's probes as a short table of distinct ones and an index per word: the device builds
// each probe on the stack, so a probe costs the tap no trip to memory and should not here either.
struct ProbeTable {
  std::vector<psx::gpu::DeviceProbe> distinct;
  std::vector<std::uint16_t> at;

  explicit ProbeTable(const kestrun::test::RecordedProbes& recorded) {
    for (const psx::gpu::DeviceProbe& p : recorded.probes) {
      std::size_t i = 0;
      while (i < distinct.size() && !same(distinct[i], p)) ++i;
      if (i == distinct.size()) distinct.push_back(p);
      at.push_back(static_cast<std::uint16_t>(i));
    }
  }
  static bool same(const psx::gpu::DeviceProbe& a, const psx::gpu::DeviceProbe& b) {
    return a.commandState == b.commandState && a.fifoDepth == b.fifoDepth && a.commandsRun == b.commandsRun &&
           a.wordsDropped == b.wordsDropped && a.registers == b.registers && a.clutTag == b.clutTag;
  }
};

void BM_TapAloneOnRecordedProbes(benchmark::State& state) {
  const std::vector<std::uint32_t> stream = frameStream();
  const kestrun::test::RecordedProbes recorded = kestrun::test::RecordedProbes::of(stream);
  const ProbeTable probes(recorded);
  psx::gpu::Gp0RecordTap tap;
  FrameRecord sealed;
  const psx::gpu::Gp0Origin origin{0x80100000, 0x80200000, 3, std::nullopt};
  for (auto _ : state) {
    for (std::size_t i = 0; i < stream.size(); ++i) tap.onGp0(stream[i], origin, probes.distinct[probes.at[i]]);
    tap.seal(sealed);
    benchmark::DoNotOptimize(sealed.entries.data());
  }
  if (!sealed.complete) state.SkipWithError("the tap lost step with the recorded probes");
  state.counters["entries"] = static_cast<double>(sealed.entries.size());
  state.counters["probes"] = static_cast<double>(probes.distinct.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_TapAloneOnRecordedProbes);

FrameRecord recordOf(std::size_t entries) {
  FrameRecord r(7);
  std::vector<std::uint16_t> clut(16, 0x1234);
  std::vector<std::uint16_t> pixels(64, 0x7FFF);
  for (std::size_t i = 0; i < entries; ++i) {
    if (i % 10 == 9) {
      r.appendUpload(psx::present::VramUpload{static_cast<std::int32_t>(i % 1000), 0, 8, 8}, pixels);
      continue;
    }
    DrawPrimitive p;
    p.vertexCount = i % 2 == 0 ? 3 : 4;
    p.textured = i % 3 == 0;
    for (int v = 0; v < 4; ++v) p.vertices[v] = {.x = static_cast<std::int32_t>(i % 640) + v, .y = v * 3, .r = 0x80};
    if (p.textured) p.clutIndex = r.appendClut(clut);
    p.wordAddress = 0x80100000 + static_cast<std::uint32_t>(i) * 4;
    p.slot = psx::present::OtSlot{1, static_cast<std::uint32_t>(i % 4096)};
    r.append(p);
    if (i % 64 == 0) r.beginSlot({1, static_cast<std::uint32_t>(i)}, true, p.state);
  }
  return r;
}

void BM_FrameRecordSave(benchmark::State& state) {
  const FrameRecord record = recordOf(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    psx::platform::BlobWriter out;
    record.save(out);
    bytes = out.bytes.size();
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FrameRecordSave)->Arg(10'000)->Arg(262'144)->Unit(benchmark::kMillisecond);

void BM_FrameRecordLoad(benchmark::State& state) {
  psx::platform::BlobWriter out;
  recordOf(static_cast<std::size_t>(state.range(0))).save(out);
  FrameRecord loaded;
  std::string error;
  for (auto _ : state) {
    psx::platform::BlobReader in(out.bytes);
    if (!loaded.load(in, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(loaded.entries.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.bytes.size()));
}
BENCHMARK(BM_FrameRecordLoad)->Arg(10'000)->Arg(262'144)->Unit(benchmark::kMillisecond);

}  // namespace

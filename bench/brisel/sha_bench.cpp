/*
 * Measures SHA-256 and SHA-512 throughput over buffers filled before the timed loop, so the
 * reported byte rate covers hashing alone; the SHA-256 cases share a runner that picks the
 * implementation through a switch and turns hardware back on at its end, so no case inherits
 * another's choice.
 */
#include "brisel/content.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void run_sha256(benchmark::State& state, bool hardware) {
  brisel::content::detail::sha256_use_hardware(hardware);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(brisel::content::sha256(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  brisel::content::detail::sha256_use_hardware(true);
}

// What the runtime gets: the SHA extensions when the processor has them.
void BM_Sha256(benchmark::State& state) { run_sha256(state, true); }
// A 64-byte message needs a second SHA-256 block for its padding, so the smallest size hashes two
// blocks but counts one.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Sha256Portable(benchmark::State& state) { run_sha256(state, false); }
BENCHMARK(BM_Sha256Portable)->Arg(1 << 20);

void BM_Sha512(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    benchmark::DoNotOptimize(brisel::content::sha512(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha512)->Arg(1 << 20);

}  // namespace

// Debug lines on a disabled channel sit on the emulator's hottest paths: they must cost a cache
// check and no formatting.
#include <benchmark/benchmark.h>

#include <string>

#include "brisel/log.h"

namespace {

void BM_DebugDisabledChannelHandle(benchmark::State& state) {
  brisel::enable_channels("");
  static const brisel::Channel channel("bench-off");
  std::string text = "not formatted";
  int n = 0;
  for (auto _ : state) {
    brisel::debug(channel, "value {} {}", ++n, text);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugDisabledChannelHandle);

void BM_DebugDisabledChannelName(benchmark::State& state) {
  brisel::enable_channels("");
  std::string text = "not formatted";
  int n = 0;
  for (auto _ : state) {
    brisel::debug("bench-off", "value {} {}", ++n, text);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugDisabledChannelName);

// While other channels are on, a name test scans the enabled names.
void BM_DebugDisabledChannelNameOthersOn(benchmark::State& state) {
  brisel::enable_channels("gpu,cd,spu");
  std::string text = "not formatted";
  int n = 0;
  for (auto _ : state) {
    brisel::debug("bench-off", "value {} {}", ++n, text);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  brisel::enable_channels("");
}
BENCHMARK(BM_DebugDisabledChannelNameOthersOn);

}  // namespace

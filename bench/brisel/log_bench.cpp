// Debug lines on a disabled channel sit on the emulator's hottest paths: they must cost a cache
// check and no formatting.
#include <benchmark/benchmark.h>

#include <string>

#include "brisel/log.h"

namespace {

const brisel::Channel kOff("bench-off");

// enabled: the channels switched on while the disabled one is tested.
template <typename Call>
void disabledDebug(benchmark::State& state, const char* enabled, Call call) {
  brisel::enable_channels(enabled);
  const std::string text = "not formatted";
  int n = 0;
  for (auto _ : state) {
    call(++n, text);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  brisel::enable_channels("");
}

void BM_DebugDisabledChannelHandle(benchmark::State& state) {
  disabledDebug(state, "", [](int n, const std::string& text) {
    brisel::debug(kOff, "value {} {}", n, text);
  });
}
BENCHMARK(BM_DebugDisabledChannelHandle);

void BM_DebugDisabledChannelName(benchmark::State& state) {
  disabledDebug(state, "", [](int n, const std::string& text) {
    brisel::debug("bench-off", "value {} {}", n, text);
  });
}
BENCHMARK(BM_DebugDisabledChannelName);

// While other channels are on, a name test scans the enabled names.
void BM_DebugDisabledChannelNameOthersOn(benchmark::State& state) {
  disabledDebug(state, "gpu,cd,spu", [](int n, const std::string& text) {
    brisel::debug("bench-off", "value {} {}", n, text);
  });
}
BENCHMARK(BM_DebugDisabledChannelNameOthersOn);

}  // namespace

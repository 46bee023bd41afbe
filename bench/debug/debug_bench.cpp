// Debug command costs. A "frame" command's round trip over loopback HTTP while the game is held
// paused (target: under 20 ms, the 15 ms idle beat plus overhead) and while it runs unpaced
// (target: under two fields, 33 ms, of wall time); here the game thread's field turns do no
// emulation, so the running figure is the endpoint's own latency. And the micro-benchmark of one
// command line split into words and dispatched to a table verb (target: under 1 us). And a
// newcomer's command beside a crowd of slow clients.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brisel/net.h"
#include "support/slow_clients.h"
#include "support/test_support.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/debug-surface/debug_commands.h"
#include "runtime/psx/debug-surface/debug_surface.h"
#include "runtime/psx/game/frame_loop.h"
#include "runtime/psx/game/game.h"

namespace {

class Bare final : public psx::game::GameRuntime {};

// One Game whose thread turns fields as the title session does (pause first, the mailbox last).
struct Endpoint {
  Endpoint() {
    port = kestrun::test::freeLoopbackPort();
    psx::config::set_runtime("KESTRUN_DEBUG_SERVER", std::to_string(port));
    game = std::make_unique<Game>(runtime);
    psx::debug::startEndpoint(game->dbgServer);
    thread = std::thread([this] {
      while (!stop) {
        game->dbgServer.honourPause(game->core);
        game->dbgServer.service(game->core);
        std::this_thread::yield();
      }
    });
  }
  ~Endpoint() {
    game->dbgServer.paused = false;
    stop = true;
    game->dbgServer.quitRequested = true;
    thread.join();
    game.reset();
    psx::config::clear_runtime("KESTRUN_DEBUG_SERVER");
  }
  std::string post(const std::string& body) const {
    std::string error;
    auto stream = brisel::net::TcpStream::connect({0x7F000001u, port}, error);
    if (!stream) return {};
    const std::string request = "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    stream->send_all(request, error);
    std::string answer;
    while (stream->read_some(answer) == brisel::net::ReadOutcome::received) {
    }
    return answer;
  }

  Bare runtime;
  std::unique_ptr<Game> game;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
};

Endpoint& endpoint() {
  static Endpoint shared;
  return shared;
}

void BM_FrameRoundTripPaused(benchmark::State& state) {
  Endpoint& e = endpoint();
  e.post("pause");
  for (auto _ : state) benchmark::DoNotOptimize(e.post("frame"));
  e.post("play");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FrameRoundTripPaused)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameRoundTripRunning(benchmark::State& state) {
  Endpoint& e = endpoint();
  e.post("play");
  for (auto _ : state) benchmark::DoNotOptimize(e.post("frame"));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FrameRoundTripRunning)->Unit(benchmark::kMillisecond)->UseRealTime();

// A newcomer's "frame" command beside 0, 16 and 64 slow clients (silent, trickling and reconnecting
// at once, kestrun::test::SlowClients) that hold or retake every connection they can (target: each
// answered, within 2 s at worst). Counters: the median and the longest answer time, and how many
// commands were not answered with the frame line (refused as busy, or timed out).
void BM_NewcomerBesideSlowClients(benchmark::State& state) {
  Endpoint& e = endpoint();
  e.post("play");
  const int count = static_cast<int>(state.range(0));
  std::optional<kestrun::test::SlowClients> crowd;
  if (count > 0) {
    crowd.emplace(e.port, count);
    crowd->waitConnected();
    // Long enough for every held connection to have been taken in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::vector<double> times;
  std::int64_t unanswered = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const std::string answer = e.post("frame");
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
    times.push_back(took.count());
    if (answer.find("\r\n\r\nframe=") == std::string::npos) ++unanswered;
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2];
  state.counters["max_ms"] = times.back();
  state.counters["unanswered"] = static_cast<double>(unanswered);
}
BENCHMARK(BM_NewcomerBesideSlowClients)
    ->Arg(0)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MicroSplitAndDispatch(benchmark::State& state) {
  Bare runtime;
  auto game = std::make_unique<Game>(runtime);
  const std::string line = "rw 80010000 4";
  std::size_t replied = 0;
  const psx::debug::Reply reply = [&](std::string_view text) { replied += text.size(); };
  for (auto _ : state) {
    const psx::debug::CommandArgs args(line);
    benchmark::DoNotOptimize(psx::debug::DebugCommands::run(game->core, args, reply));
  }
  benchmark::DoNotOptimize(replied);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MicroSplitAndDispatch);

}  // namespace

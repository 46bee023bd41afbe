// The debug endpoint beside a crowd of slow local clients: ones that connect and send nothing, ones
// that trickle a request that never ends a byte at a time, and ones that send part of a request,
// give up and reconnect at once. A developer's command posted meanwhile is still run and answered.
#include "runtime/psx/debug-surface/debug_surface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "brisel/net.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "support/slow_clients.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class Bare final : public psx::game::GameRuntime {};

// A Game whose thread services the endpoint until the fixture ends.
class ServicedEndpoint {
 public:
  ServicedEndpoint() {
    EXPECT_TRUE(psx::config::set_runtime("KESTRUN_DEBUG_SERVER", std::to_string(port)));
    game_ = std::make_unique<Game>(runtime_);
    psx::debug::startEndpoint(game_->dbgServer);
    thread_ = std::thread([this] {
      while (!stop_) {
        game_->dbgServer.service(game_->core);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ServicedEndpoint() {
    stop_ = true;
    thread_.join();
    game_.reset();
    psx::config::clear_runtime("KESTRUN_DEBUG_SERVER");
  }
  ServicedEndpoint(const ServicedEndpoint&) = delete;
  ServicedEndpoint& operator=(const ServicedEndpoint&) = delete;

  // The process keeps the first endpoint it opens, so every test of the program uses its port.
  const std::uint16_t port = [] {
    static const std::uint16_t chosen = kestrun::test::freeLoopbackPort();
    return chosen;
  }();

 private:
  Bare runtime_;
  std::unique_ptr<Game> game_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The reply body of one command line, or what went wrong instead.
std::string post(std::uint16_t port, const std::string& body) {
  std::string error;
  auto stream = brisel::net::TcpStream::connect({0x7F000001u, port}, error);
  if (!stream) return "connect: " + error;
  const std::string request = "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
  if (!stream->send_all(request, error)) return "send: " + error;
  std::string answer;
  brisel::net::ReadOutcome outcome;
  while ((outcome = stream->read_some(answer)) == brisel::net::ReadOutcome::received) {
  }
  if (outcome != brisel::net::ReadOutcome::closed) {
    answer += "[" + brisel::net::describe(outcome, "") + "]";
  }
  const std::size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos || answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0
             ? answer
             : answer.substr(head + 4);
}

// 64 slow clients hold or retake every connection they can; commands posted beside them are run and
// answered, not refused as busy nor left hanging.
TEST(DebugEndpointCrowd, ANewcomerIsServedBesideSixtyFourSlowClients) {
  const ServicedEndpoint endpoint;
  ASSERT_EQ(post(endpoint.port, "rw 80000000 1"), "80000000: 00000000\n");

  {
    const kestrun::test::SlowClients crowd(endpoint.port, 64);
    ASSERT_TRUE(crowd.waitConnected());
    // Long enough for every silent and trickling client to have been taken in by the server.
    std::this_thread::sleep_for(500ms);
    for (int probe = 0; probe < 5; ++probe) {
      EXPECT_EQ(post(endpoint.port, "rw 80000000 1"), "80000000: 00000000\n") << "probe " << probe;
    }
  }
  EXPECT_EQ(post(endpoint.port, "rw 80000000 1"), "80000000: 00000000\n");
}

}  // namespace

// The endpoint's own verbs and the mailbox between HTTP threads and the game thread.
#include "runtime/psx/debug-surface/debug_surface.h"
#include "runtime/psx/game/dbg_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "brisel/net.h"
#include "support/test_support.h"
#include "runtime/psx/config/config.h"
#include "debug_test_game.h"

namespace kestrun::debugtest {
namespace {

using DbgServerTest = DebugGame;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "every reply line ends with a line feed: " << text;
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST_F(DbgServerTest, EndpointVerbsPauseStepAndFallThroughToTheTable) {
  DbgServer& server = game->dbgServer;
  const auto command = [&](const char* line) {
    std::string reply;
    psx::debug::runCommand(server, game->core, line, reply);
    return linesOf(reply);
  };
  EXPECT_EQ(command("pause"), std::vector<std::string>{"paused at frame 0"});
  EXPECT_TRUE(server.paused);
  EXPECT_EQ(command("step 3"), std::vector<std::string>{"step +3 (frame 0)"});
  EXPECT_EQ(server.stepBudget, 3);
  for (const char* one : {"step", "step 0", "step 1"}) EXPECT_EQ(command(one), std::vector<std::string>{"step +1 (frame 0)"});
  EXPECT_EQ(server.stepBudget, 6);
  EXPECT_EQ(command("frame"), std::vector<std::string>{"frame=0 interp=0 total=0 paused=1 disp=(0,0)"});
  game->core.mem_w32(0x1F801814, 0x05000000u | (8u << 10) | 64u, psx::cpu::ExecutableWriteSource::mapped_store);
  EXPECT_EQ(command("frame"), std::vector<std::string>{"frame=0 interp=0 total=0 paused=1 disp=(64,8)"})
      << "the display start the guest set with GP1 05";
  command("step 4294967295");
  EXPECT_EQ(server.stepBudget, INT32_MAX) << "a huge step saturates the budget";
  EXPECT_EQ(command("play"), std::vector<std::string>{"resumed"});
  EXPECT_FALSE(server.paused);
  EXPECT_EQ(server.stepBudget, 0);

  EXPECT_EQ(command("quit now"), std::vector<std::string>{"? quit now  (try 'help')"});
  EXPECT_EQ(command(" "), std::vector<std::string>{"?    (try 'help')"});
  EXPECT_EQ(command("rw 80000000 1"), std::vector<std::string>{"80000000: 00000000"});
  EXPECT_EQ(command("lines"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(command("help").size(), 5u + 46u + 3u);

  // The endpoint's own verbs take only their own words: other shapes reach the title's verb of
  // that name, or answer the endpoint's usage line; a number is read whole.
  EXPECT_EQ(command("pause open"), std::vector<std::string>{"title pause open"});
  EXPECT_FALSE(server.paused);
  EXPECT_EQ(command("step -1"), std::vector<std::string>{"usage: step [n]"});
  EXPECT_EQ(command("step 3x"), std::vector<std::string>{"usage: step [n]"});
  EXPECT_EQ(command("step 99999999999"), std::vector<std::string>{"usage: step [n]"});
  EXPECT_EQ(command("frame 2"), std::vector<std::string>{"usage: frame"});
  EXPECT_FALSE(server.paused);
  EXPECT_EQ(server.stepBudget, 0);

  // A focused panel that has not booted has no machine for machine verbs; host verbs still run.
  server.focused = true;
  EXPECT_EQ(command("r 80000000"), std::vector<std::string>{"focused panel not booted; 'r' has no machine to read yet"});
  EXPECT_EQ(command("cvar"), std::vector<std::string>{"cvar <KESTRUN_NAME> <value> sets it for this run; `cvar <name>` clears it"});
  server.focused = false;
}

// The whole answer to raw request bytes.
std::string roundTrip(std::uint16_t port, const std::string& request) {
  std::string error;
  auto stream = brisel::net::TcpStream::connect({0x7F000001u, port}, error);
  if (!stream) return "connect: " + error;
  if (!stream->send_all(request, error)) return "send: " + error;
  std::string answer;
  while (stream->read_some(answer) == brisel::net::ReadOutcome::received) {
  }
  return answer;
}

std::string post(std::uint16_t port, const std::string& body) {
  const std::string answer = roundTrip(port, "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? answer : answer.substr(head + 4);
}

// A game thread that services the endpoint until the test ends.
class ServicedEndpoint {
 public:
  explicit ServicedEndpoint(Game& game) : game_(game) {
    EXPECT_TRUE(psx::config::set_runtime("KESTRUN_DEBUG_SERVER", std::to_string(port)));
    psx::debug::startEndpoint(game_.dbgServer);
    thread_ = std::thread([this] {
      while (!stop_) {
        game_.dbgServer.service(game_.core);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ServicedEndpoint() {
    stop_ = true;
    thread_.join();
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
  Game& game_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client gives up on a line that is still running; the line a second client posts meanwhile is
// not lost when the first line finishes: it runs next and is answered.
TEST_F(DbgServerTest, ALineWaitingBehindATimedOutOneIsStillAnswered) {
  const ServicedEndpoint endpoint(*game);
  const std::uint16_t port = endpoint.port;

  auto slow = std::async(std::launch::async, [&] { return post(port, "slow 5500"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(4300));  // the slow line's client has given up
  const auto started = std::chrono::steady_clock::now();
  const std::string second = post(port, "rw 80000000 1");
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(slow.get(), "(debug server: command timed out; game frozen or busy)\n");
  EXPECT_EQ(second, "80000000: 00000000\n");
  EXPECT_LT(waited, 3.0) << "answered once the slow line finished, not at its own deadline";
}

// "quitting" is never answered for nothing: a quit that the session it went to did not take before
// it ended, or one posted while no session owns the endpoint (a title starting from the selector),
// is taken by the next session that owns the endpoint.
TEST_F(DbgServerTest, AQuitNoSessionTookReachesTheNextSessionToOwnTheEndpoint) {
  const ServicedEndpoint endpoint(*game);
  DbgServer& first = game->dbgServer;
  EXPECT_EQ(post(endpoint.port, "quit"), "quitting\n");
  EXPECT_TRUE(first.quitRequested.load());
  first.hooks->release(first);  // the session ends for another reason before its next field turn

  DbgServer second;
  ASSERT_TRUE(psx::debug::claimEndpoint(second));
  EXPECT_TRUE(second.quitRequested.exchange(false)) << "the next session takes the quit";
  second.hooks->release(second);

  EXPECT_EQ(post(endpoint.port, "quit"), "quitting\n");  // no session owns the endpoint
  DbgServer third;
  ASSERT_TRUE(psx::debug::claimEndpoint(third));
  EXPECT_TRUE(third.quitRequested.exchange(false));
  third.hooks->release(third);

  DbgServer fourth;  // a quit that was taken is not handed on
  ASSERT_TRUE(psx::debug::claimEndpoint(fourth));
  EXPECT_FALSE(fourth.quitRequested.load());
  fourth.hooks->release(fourth);
  first.quitRequested.store(false);
}

// A hostile local client: a second Host line after a good one, lines ended by bare line feeds, and
// eight connections that trickle their requests a byte at a time to hold every slot.
TEST_F(DbgServerTest, HostileClientsAreRefusedAndCannotHoldTheSlots) {
  const ServicedEndpoint endpoint(*game);
  const std::uint16_t port = endpoint.port;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string twice = roundTrip(port, "POST /command HTTP/1.1\r\n" + host + "Host: attacker.test\r\n" +
                                               "Content-Length: 4\r\n\r\nregs");
  EXPECT_EQ(twice.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << twice;
  EXPECT_NE(twice.find("\r\n\r\na request carries one Host header\n"), std::string::npos) << twice;

  const auto lfBegin = std::chrono::steady_clock::now();
  const std::string lfOnly = roundTrip(port, "POST /command HTTP/1.1\nHost: 127.0.0.1\n\n");
  EXPECT_EQ(lfOnly.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << lfOnly;
  EXPECT_LT(std::chrono::steady_clock::now() - lfBegin, std::chrono::seconds(1)) << "refused at once";

  std::vector<std::unique_ptr<brisel::net::TcpStream>> held;
  std::string error;
  for (int i = 0; i < 8; ++i) {
    held.push_back(brisel::net::TcpStream::connect({0x7F000001u, port}, error));
    ASSERT_TRUE(held.back()) << error;
  }
  const auto begin = std::chrono::steady_clock::now();
  // A byte a second each, well within every single receive's time-out, for as long as they can.
  const std::string request = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string answer;
  for (std::size_t at = 0; at < request.size() && answer != "80000000: 00000000\n"; ++at) {
    for (auto& stream : held) stream->send_all(request.substr(at, 1), error);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    answer = post(port, "rw 80000000 1");
  }
  EXPECT_EQ(answer, "80000000: 00000000\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(7500))
      << "the held slots came free at the whole request's deadline";
}

}  // namespace
}  // namespace kestrun::debugtest

// A crowd of slow local clients against a loopback TCP port, for tests and benchmarks of a server's
// hold on its connections. A third of them connect and send nothing, a third trickle a request head
// that never ends a byte every 100 ms, and a third send part of a request, give up after 20 ms and
// reconnect. Each one reconnects at once whenever its connection ends. They stop when the crowd is
// destroyed, and by themselves after `limit` in any case.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace kestrun::test {

class SlowClients {
 public:
  SlowClients(std::uint16_t port, int count, std::chrono::seconds limit = std::chrono::seconds(60));
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Waits until every client has connected once, at most until the limit; whether they all have.
  bool waitConnected() const;
  // Connections made so far, reconnections included.
  int connections() const { return connections_.load(); }

 private:
  enum class Kind { silent, trickling, reconnecting };
  void run(Kind kind);

  const std::uint16_t port_;
  const int count_;
  const std::chrono::steady_clock::time_point until_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

}  // namespace kestrun::test

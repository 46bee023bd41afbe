/*
 * Keeps a crowd of client threads busy against one loopback port, each looping through connect,
 * hold and close. The threads start in the constructor and share only the stop flag, two atomic
 * counters and the deadline with their owner. Destruction raises the flag and joins them, so it
 * waits for each thread's current poll or sleep to end.
 */
#include "support/slow_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace kestrun::test {

using namespace std::chrono_literals;

SlowClients::SlowClients(std::uint16_t port, int count, std::chrono::seconds limit)
    : port_(port), count_(count), until_(std::chrono::steady_clock::now() + limit) {
  for (int i = 0; i < count; ++i) {
    // The index deals out the kinds in turn: clients 0, 1 and 2 are silent, trickling and
    // reconnecting, client 3 is silent again.
    threads_.emplace_back([this, i] { run(static_cast<Kind>(i % 3)); });
  }
}

SlowClients::~SlowClients() {
  stop_ = true;
  for (auto& thread : threads_) thread.join();
}

bool SlowClients::waitConnected() const {
  while (connected_.load() < count_ && std::chrono::steady_clock::now() < until_) {
    std::this_thread::sleep_for(10ms);
  }
  return connected_.load() == count_;
}

// Every wait is a poll of at most 100 ms, so a client stops soon after it is told to.
void SlowClients::run(Kind kind) {
  bool counted = false;
  const auto over = [this] { return stop_.load() || std::chrono::steady_clock::now() >= until_; };
  while (!over()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      std::this_thread::sleep_for(10ms);
      continue;
    }
    ++connections_;
    // Only a thread's first connection counts here, so connected_ cannot pass count_ however often
    // clients reconnect.
    if (!counted) {
      counted = true;
      ++connected_;
    }
    const std::string_view start = kind == Kind::silent ? "" : "POST /command HTTP/1.1\r\nX-Slow: ";
    if (!start.empty()) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    // Held until the server ends the connection, or for a moment by one that reconnects.
    const auto giveUp =
        kind == Kind::reconnecting ? std::chrono::steady_clock::now() + 20ms : until_;
    while (!over() && std::chrono::steady_clock::now() < giveUp) {
      pollfd ready{fd, POLLIN, 0};
      const int wait = kind == Kind::reconnecting ? 20 : 100;
      // The poll also sets the pace: when nothing arrives it times out after 100 ms, and a
      // trickling client then sends its next byte.
      if (::poll(&ready, 1, wait) > 0) {
        char sink[512];
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
      }
      if (kind == Kind::trickling && ::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
    }
    ::close(fd);
  }
}

}  // namespace kestrun::test

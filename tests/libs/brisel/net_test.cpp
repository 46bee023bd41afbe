#include "brisel/net.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

using brisel::net::Endpoint;
using brisel::net::ReadOutcome;

// F_GETFD only reads flags, so the probe changes nothing. A closed number can be handed out again,
// so probe before opening anything else.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(NetIpv4, ParsesAndFormatsDottedQuads) {
  EXPECT_EQ(brisel::net::parse_ipv4("192.168.1.20"), 0xC0A80114u);
  EXPECT_EQ(brisel::net::format_ipv4(0xC0A80114u), "192.168.1.20");
  // Leading zeros stay decimal: 010 is 10, not octal 8. A part has at most three digits, which is
  // why 0010 is refused below.
  EXPECT_EQ(brisel::net::parse_ipv4("010.0.0.1"), 0x0A000001u);
  EXPECT_EQ(brisel::net::parse_ipv4("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(brisel::net::format_ipv4(0), "0.0.0.0");
  for (const char* bad : {"0010.0.0.1", "1.2.3.4.5", "1..3.4", "1.2.3.256", " 1.2.3.4",
                          "1.2.3.4 ", "1.2.3", "", "1.2.3.-4", ".1.2.3", "1.2.3.4."}) {
    EXPECT_EQ(brisel::net::parse_ipv4(bad), std::nullopt) << bad;
  }
}

TEST(NetIpv4, ResolvesEndpoints) {
  const auto endpoint = brisel::net::resolve_endpoint("127.0.0.1:8080");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->address, 0x7F000001u);
  EXPECT_EQ(endpoint->port, 8080);
  EXPECT_EQ(brisel::net::resolve_endpoint("10.1.2.3:65535")->port, 65535);
  // Leading zeros are accepted, so 000080 is 80, while 0000080000 below is 80000 and out of range.
  EXPECT_EQ(brisel::net::resolve_endpoint("10.1.2.3:000080")->port, 80);
  for (const char* bad : {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1", "127.0.0.1:",
                          ":8080", "127.0.0.1:80x", "127.0.0.1:+80", "127.0.0.1:0000080000"}) {
    EXPECT_EQ(brisel::net::resolve_endpoint(bad).has_value(), false) << bad;
  }
  const auto local = brisel::net::resolve_endpoint("localhost:9");
  if (local) {  // when the resolver knows localhost
    EXPECT_EQ(local->address >> 24, 127u);
  }
}

TEST(NetIpv4, PrivateRanges) {
  const struct {
    const char* address;
    bool is_private;
  } cases[] = {
      {"10.0.0.0", true},       {"10.255.255.255", true},   {"11.0.0.0", false},
      {"100.64.0.0", true},     {"100.127.255.255", true},  {"100.128.0.0", false},
      {"100.63.255.255", false}, {"127.0.0.1", true},       {"169.254.1.1", true},
      {"169.255.0.0", false},   {"172.16.0.0", true},       {"172.31.255.255", true},
      {"172.32.0.0", false},    {"192.168.0.1", true},      {"192.169.0.0", false},
      {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so every address in the table must be well
    // formed.
    EXPECT_EQ(brisel::net::private_ipv4(*brisel::net::parse_ipv4(c.address)), c.is_private)
        << c.address;
  }
}

TEST(NetStream, DescribesOutcomes) {
  EXPECT_EQ(brisel::net::describe(ReadOutcome::timed_out, "peer left"), "timed out");
  EXPECT_EQ(brisel::net::describe(ReadOutcome::closed, "peer left"), "peer left");
  // The given text serves `closed` alone; `received` has no wording of its own and reads like a
  // failure.
  EXPECT_EQ(brisel::net::describe(ReadOutcome::received, "peer left"), "receive failed");
  EXPECT_EQ(brisel::net::describe(ReadOutcome::failed, "peer left"), "receive failed");
}

// A listening loopback socket for the stream tests.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    // Binding to port 0 lets the kernel pick a free port; getsockname() reads back which one.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(NetStream, ConnectedStreamOwnsItsSocketBorrowedDoesNot) {
  Listener listener;
  std::string error;
  auto client = brisel::net::TcpStream::connect({0x7F000001u, listener.port}, error);
  ASSERT_TRUE(client) << error;
  // The kernel completes the handshake for a listening socket, so connect() has returned before
  // this accept() and one thread can play both ends.
  const int server_fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(server_fd, 0);

  {
    auto borrowed = brisel::net::TcpStream::borrow(server_fd);
    EXPECT_EQ(borrowed->native(), server_fd);
    ASSERT_TRUE(borrowed->send_all("hello", error));
    EXPECT_TRUE(borrowed->send_all("", error));
  }
  // The borrowed stream is destroyed by now and must have left the descriptor open.
  EXPECT_TRUE(fd_open(server_fd));

  // TCP may deliver the five bytes in pieces; read_some() appends each to `received`.
  std::string received;
  while (received.size() < 5) ASSERT_EQ(client->read_some(received), ReadOutcome::received);
  EXPECT_EQ(received, "hello");

  // Saved now, because the stream is gone when the number is probed.
  const int client_fd = client->native();
  ::close(server_fd);
  EXPECT_EQ(client->read_some(received), ReadOutcome::closed);
  client.reset();
  EXPECT_FALSE(fd_open(client_fd));
}

TEST(NetStream, ConnectFailureNamesTheEndpoint) {
  std::uint16_t port;
  {
    // Takes a free port and gives it up at the end of the block, so that nothing listens there
    // when connect() tries it.
    Listener closed_soon;
    port = closed_soon.port;
  }
  std::string error;
  EXPECT_FALSE(brisel::net::TcpStream::connect({0x7F000001u, port}, error));
  EXPECT_EQ(error, "cannot connect to 127.0.0.1:" + std::to_string(port));
}

}  // namespace

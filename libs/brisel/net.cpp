/*
 * Carries bytes over IPv4 TCP sockets and turns address text into numbers and back.
 * resolve_endpoint yields an Endpoint in host byte order, TcpStream::connect makes a stream from
 * it, and send_all and read_some then move the data, repeating calls that a signal interrupted.
 * Time-outs are set on the socket itself, so a slow peer shows up as a failed send or as
 * ReadOutcome::timed_out.
 */
#include "brisel/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace brisel::net {

namespace {

void set_io_timeouts(int fd, int seconds) {
  timeval timeout{};
  timeout.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

std::unique_ptr<TcpStream> TcpStream::connect(Endpoint endpoint, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create a socket";
    return nullptr;
  }
  // The stream owns the descriptor from here, so the failed return below closes it.
  std::unique_ptr<TcpStream> stream(new TcpStream(fd, true));
  set_io_timeouts(fd, 5);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.address);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    error = "cannot connect to " + format_ipv4(endpoint.address) + ":" +
            std::to_string(endpoint.port);
    return nullptr;
  }
  return stream;
}

std::unique_ptr<TcpStream> TcpStream::borrow(int fd) {
  return std::unique_ptr<TcpStream>(new TcpStream(fd, false));
}

TcpStream::~TcpStream() {
  if (owns_ && fd_ != -1) ::close(fd_);
}

bool TcpStream::send_all(std::string_view data, std::string& error) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error where SIGPIPE would by default end
    // the process. send may take only part, say 4 of 10 bytes; the loop goes on with the other 6.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      error = "send failed";
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

ReadOutcome TcpStream::read_some(std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
      return ReadOutcome::received;
    }
    if (got == 0) return ReadOutcome::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::timed_out;
    return ReadOutcome::failed;
  }
}

std::string describe(ReadOutcome outcome, std::string_view closed_text) {
  switch (outcome) {
    case ReadOutcome::timed_out: return "timed out";
    case ReadOutcome::closed: return std::string(closed_text);
    // `received` would land here as well, so pass only outcomes that brought no data.
    default: return "receive failed";
  }
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // The digit limit also keeps `value` at 999 or less, so it cannot overflow before the range
      // test.
      if (digits == 3) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    address = address << 8 | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string format_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
         std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255);
}

std::optional<Endpoint> resolve_endpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty()) return std::nullopt;
  unsigned port = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a long run of digits cannot wrap round into a valid port.
    if (port > 65535) return std::nullopt;
  }
  if (port < 1 || port > 65535) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  Endpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(port);
  if (const auto address = parse_ipv4(host)) {
    endpoint.address = *address;
    return endpoint;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing an address once per type; the port is
  // already parsed, so no service is passed.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* answers = nullptr;
  const std::string host_text(host);
  if (::getaddrinfo(host_text.c_str(), nullptr, &hints, &answers) != 0 || answers == nullptr) {
    return std::nullopt;
  }
  const auto* first = reinterpret_cast<const sockaddr_in*>(answers->ai_addr);
  // Copied out before freeaddrinfo releases the list that `first` points into.
  endpoint.address = ntohl(first->sin_addr.s_addr);
  ::freeaddrinfo(answers);
  return endpoint;
}

bool private_ipv4(std::uint32_t address) {
  const auto in = [address](std::uint32_t network, int prefix) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
  };
  return in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
         in(0xAC100000, 12) || in(0xC0A80000, 16);
}

}  // namespace brisel::net

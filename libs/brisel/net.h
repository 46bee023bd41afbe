#pragma once

// A byte-stream abstraction over IPv4 TCP sockets (client connections and borrowed server
// connections) and the text forms of IPv4 addresses and endpoints.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::net {

enum class ReadOutcome : std::uint8_t { received = 0, closed = 1, timed_out = 2, failed = 3 };

// Address in host byte order: the first part of the dotted quad is the highest byte.
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Sends every byte; an empty string sends nothing and succeeds.
  virtual bool send_all(std::string_view data, std::string& error) = 0;
  // One receive, appended to `out`.
  virtual ReadOutcome read_some(std::string& out) = 0;
};

class TcpStream final : public ByteStream {
 public:
  // Connects with 5-second send and receive time-outs; null with a reason on failure.
  static std::unique_ptr<TcpStream> connect(Endpoint endpoint, std::string& error);
  // Wraps a descriptor someone else owns: destruction leaves it open.
  static std::unique_ptr<TcpStream> borrow(int fd);

  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  int native() const { return fd_; }
  bool send_all(std::string_view data, std::string& error) override;
  ReadOutcome read_some(std::string& out) override;

 private:
  TcpStream(int fd, bool owns) : fd_(fd), owns_(owns) {}

  int fd_;
  bool owns_;
};

// "timed out", the caller's text for a closed peer, else "receive failed".
std::string describe(ReadOutcome outcome, std::string_view closed_text);

// Exactly four dot-separated parts of one to three decimal digits, each at most 255.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t address);

// "host:port" with a port of 1..65535; a dotted quad is taken as is, any other host goes to the
// system resolver (first IPv4 answer).
std::optional<Endpoint> resolve_endpoint(std::string_view text);

// Private, shared, loopback and link-local ranges.
bool private_ipv4(std::uint32_t address);

}  // namespace brisel::net

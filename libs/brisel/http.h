#pragma once

// A small threaded HTTP/1.x server for the loopback interface: one request per connection, one
// thread per served connection, every limit violation answered with a fixed status and a one-line
// text body. No keep-alive, pipelining or chunked transfer. A connection still sending its request
// is idle and costs only its thread: past `max_connections` the oldest idle one gives its place to
// a newcomer, so slow clients that hold connections, or retake them at once, cannot keep a
// newcomer out. Complete requests wait in accept order for one of the `max_clients` handlers.

#include "brisel/net.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::http {

enum class Scope : std::uint32_t { loopback = 0, local_network = 1 };

struct ServerOptions {
  std::uint16_t port = 0;  // 0: the system chooses
  // Only loopback is served; a server asked for the local network refuses to start.
  Scope scope = Scope::loopback;
  std::uint64_t max_head_bytes = 16384;  // request line, headers and the blank line
  std::uint64_t max_body_bytes = 1048576;
  // Connections open at once, idle ones included. One more takes the place of the connection
  // that has been sending its request longest, which is answered 503; when every connection has
  // sent its request, the newcomer is answered 503.
  std::uint64_t max_connections = 128;
  // Requests in the handler at once.
  std::uint64_t max_clients = 8;
  // Complete requests that may wait for a handler; past that the one accepted last is answered
  // 503 at once.
  std::uint64_t max_waiting = 8;
  // Longest wait for a handler; a request still waiting then is answered 503.
  std::chrono::milliseconds wait_timeout{10000};
  std::int32_t backlog = 8;
  // Longest wait for one receive or send on a connection.
  std::chrono::milliseconds io_timeout{5000};
  // Longest time from accepting a connection to the last byte of its request: a client that
  // trickles its request a byte at a time loses its connection then, however short each wait.
  std::chrono::milliseconds request_timeout{5000};
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as received: not decoded, not validated
  std::vector<Header> headers;  // arrival order, trimmed; repeated names all kept
  std::string body;

  std::string_view path() const;   // target up to the first '?'
  std::string_view query() const;  // target after the first '?'
  // The first header with this name, ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::string body;
  std::string file;  // when set, the body is this file's content, read while sending
  std::vector<Header> headers;  // written after the fixed header lines
  // When set, only the status line and `headers` are written; the callback writes the rest.
  std::function<void(net::ByteStream&)> stream;

  static Response text(int status, std::string reason, std::string body);
  static Response json(int status, std::string reason, std::string body);
  static Response binary(int status, std::string reason, std::string content_type,
                         std::string body);
  // The body is the file at `path` (a data member is already named `file`).
  static Response from_file(int status, std::string reason, std::string content_type,
                            std::string path);
};

struct FormField {
  std::string name;
  std::string value;
};

// Decodes application/x-www-form-urlencoded text, appending to `out`. A bad percent escape gives
// false with "invalid percent-encoding in form data"; pairs decoded before it stay.
bool parse_form_urlencoded(std::string_view text, std::vector<FormField>& out, std::string& error);

using Handler = std::function<Response(const Request&)>;

namespace detail {
struct ServerState;

// The refusal prepared while one request is read.
struct ReadResult {
  int status = 400;
  std::string reason = "Bad Request";
  std::string message;
};

// Appends the next bytes of the connection to `buffer` (at most 2,048 at a time).
using Receive = std::function<net::ReadOutcome(std::string& buffer)>;

// Reads and parses one request from `receive`. False with the refusal in `refusal`.
bool read_request(const Receive& receive, std::uint64_t max_head_bytes,
                  std::uint64_t max_body_bytes, Request& request, ReadResult& refusal);
}  // namespace detail

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and starts accepting; true at once when already running.
  bool start();
  // Stops accepting, ends every connection and joins every thread the server started.
  void stop();
  std::uint16_t port() const;  // 0 when not running
  bool running() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace brisel::http

#include "brisel/http.h"

#include "brisel/log.h"
#include "brisel/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace brisel::http {

namespace detail {

struct ServerState {
  ServerState(ServerOptions o, Handler h) : options(o), handler(std::move(h)) {}

  const ServerOptions options;
  const Handler handler;
  std::atomic<bool> running{false};
  std::atomic<int> listener{-1};
  std::atomic<std::uint16_t> bound_port{0};
  std::thread accept_thread;

  enum class Stage : std::uint8_t { reading, waiting, handling };
  struct Connection {
    std::uint64_t sequence = 0;  // accept order
    Stage stage = Stage::reading;
    // Given up for a newcomer or a connection accepted earlier: it is answered 503.
    bool dropped = false;
  };

  // Everything below is guarded by the clients lock.
  std::mutex clients_lock;
  std::condition_variable clients_changed;
  // Every open connection by descriptor, each served by a thread of its own.
  std::unordered_map<int, Connection> clients;
  std::uint64_t accepted = 0;
  std::uint64_t handling = 0;  // requests in the handler
  // Accepted connections not yet taken up by a worker, and the workers waiting for one. A worker
  // serves one connection after another: starting a thread for every connection made the accept
  // thread the bottleneck on a busy machine.
  std::deque<int> ready;
  std::condition_variable work_ready;
  std::size_t idle_workers = 0;
  // Every worker is joined, either when the accept thread reaps the finished ones or at stop, so
  // none outlives the server.
  std::unordered_map<std::thread::id, std::thread> workers;
  std::vector<std::thread::id> finished;
};

}  // namespace detail

namespace {

constexpr std::string_view kChannel = "http";
constexpr std::size_t kReceiveChunk = 2048;
constexpr std::size_t kFileChunk = 65536;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool refuse(detail::ReadResult& result, int status, std::string reason, std::string message) {
  result.status = status;
  result.reason = std::move(reason);
  result.message = std::move(message);
  return false;
}

bool bad_request(detail::ReadResult& result, std::string message) {
  return refuse(result, 400, "Bad Request", std::move(message));
}

bool read_more(const detail::Receive& receive, std::string& buffer, detail::ReadResult& result) {
  switch (receive(buffer)) {
    case net::ReadOutcome::received: return true;
    case net::ReadOutcome::timed_out:
      return refuse(result, 408, "Request Timeout", "request timed out");
    default: return bad_request(result, "request ended before it was complete");
  }
}

// Plain decimal digits that fit in 64 bits; no sign, leading zeros allowed.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The next bytes of a connection, waiting no longer than the request's deadline allows.
net::ReadOutcome receive_chunk(int fd, std::string& buffer,
                               std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds io_timeout) {
  char chunk[kReceiveChunk];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return net::ReadOutcome::timed_out;
    set_io_timeouts(fd, std::min(left, io_timeout));
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      return net::ReadOutcome::received;
    }
    if (got == 0) return net::ReadOutcome::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return net::ReadOutcome::timed_out;
    return net::ReadOutcome::failed;
  }
}

bool send_bytes(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string header_lines(const std::vector<Header>& headers) {
  std::string out;
  for (const auto& header : headers) out += header.name + ": " + header.value + "\r\n";
  return out;
}

// Closes a descriptor when the scope ends.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool send_response(int fd, const Response& response) {
  FileCloser file{-1};
  std::uint64_t file_size = 0;
  if (!response.file.empty()) {
    file.fd = ::open(response.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return false;
    file_size = static_cast<std::uint64_t>(st.st_size);
  }
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  if (response.stream) {
    return send_bytes(fd, head + header_lines(response.headers) + "\r\n");
  }
  const std::uint64_t length = response.file.empty() ? response.body.size() : file_size;
  head += "Content-Type: " + response.content_type + "\r\nContent-Length: " +
          std::to_string(length) + "\r\nCache-Control: no-store\r\nConnection: close\r\n" +
          header_lines(response.headers) + "\r\n";
  if (response.file.empty()) return send_bytes(fd, head + response.body);
  if (!send_bytes(fd, head)) return false;
  std::string chunk(kFileChunk, '\0');
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
    const ssize_t got = ::read(file.fd, chunk.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (!send_bytes(fd, std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
      return false;
    }
    left -= static_cast<std::uint64_t>(got);
  }
  return true;
}

void answer(int fd, int status, std::string reason, std::string_view message) {
  send_response(fd, Response::text(status, std::move(reason), std::string(message) + "\n"));
}

// Takes what the peer already sent but nobody read, so closing does not reset the connection
// and discard the answer before the peer has read it.
void drain_unread(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

void handle_request(detail::ServerState& state, int fd, const Request& request) {
  try {
    Response response = state.handler(request);
    for (const auto& header : response.headers) {
      if (has_line_break(header.name) || has_line_break(header.value)) {
        brisel::error(kChannel, "response header holds a line break: {}",
                      brisel::text::printable(header.name));
        response = Response::text(500, "Internal Server Error", "invalid response header\n");
        break;
      }
    }
    if (!send_response(fd, response)) {
      brisel::warn(kChannel, "response could not be sent");
    } else if (response.stream) {
      const auto stream = net::TcpStream::borrow(fd);
      response.stream(*stream);
    }
  } catch (const std::exception& e) {
    brisel::error(kChannel, "request handler threw: {}", brisel::text::printable(e.what()));
    answer(fd, 500, "Internal Server Error", "request handler failed");
  } catch (...) {
    brisel::error(kChannel, "request handler threw an unknown exception");
    answer(fd, 500, "Internal Server Error", "request handler failed");
  }
}

using Stage = detail::ServerState::Stage;

// Whether no connection accepted before `sequence` still waits for the handler. Under the lock.
bool first_in_line(const detail::ServerState& state, std::uint64_t sequence) {
  return std::none_of(state.clients.begin(), state.clients.end(), [sequence](const auto& entry) {
    const detail::ServerState::Connection& client = entry.second;
    return client.stage == Stage::waiting && !client.dropped && client.sequence < sequence;
  });
}

// Waits for a free handler in accept order, at most `wait_timeout`; false when the connection is
// to be answered 503 instead: it was dropped, the line was full, its wait ran out, or the server
// is stopping.
bool enter_handler(detail::ServerState& state, int fd) {
  std::unique_lock lock(state.clients_lock);
  detail::ServerState::Connection& self = state.clients.at(fd);
  const auto my_turn = [&] {
    return state.handling < state.options.max_clients && first_in_line(state, self.sequence);
  };
  if (self.dropped || !state.running.load()) return false;
  if (!my_turn()) {
    self.stage = Stage::waiting;
    // The line keeps its places for the connections accepted first: past its length, the one
    // accepted last gives its place up.
    std::uint64_t in_line = 0;
    detail::ServerState::Connection* last = nullptr;
    for (auto& [other_fd, client] : state.clients) {
      if (client.stage != Stage::waiting || client.dropped) continue;
      ++in_line;
      if (last == nullptr || client.sequence > last->sequence) last = &client;
    }
    if (in_line > state.options.max_waiting) {
      last->dropped = true;
      state.clients_changed.notify_all();
    }
    const auto until = std::chrono::steady_clock::now() + state.options.wait_timeout;
    const bool turn = state.clients_changed.wait_until(
        lock, until, [&] { return self.dropped || !state.running.load() || my_turn(); });
    if (!turn || self.dropped || !state.running.load()) {
      // Out of the line, so the connections behind it move up.
      self.dropped = true;
      state.clients_changed.notify_all();
      return false;
    }
  }
  self.stage = Stage::handling;
  ++state.handling;
  return true;
}

// Gives the handler taken by `enter_handler` back when the scope ends.
struct HandlerSlot {
  detail::ServerState& state;
  ~HandlerSlot() {
    std::lock_guard lock(state.clients_lock);
    --state.handling;
    state.clients_changed.notify_all();
  }
};

bool dropped(detail::ServerState& state, int fd) {
  std::lock_guard lock(state.clients_lock);
  return state.clients.at(fd).dropped;
}

void busy(int fd) { answer(fd, 503, "Service Unavailable", "server is busy"); }

void serve_connection(detail::ServerState& state, int fd) {
  try {
    Request request;
    detail::ReadResult refusal;
    const auto deadline = std::chrono::steady_clock::now() + state.options.request_timeout;
    const detail::Receive receive = [fd, deadline, &state](std::string& buffer) {
      return receive_chunk(fd, buffer, deadline, state.options.io_timeout);
    };
    const bool read = detail::read_request(receive, state.options.max_head_bytes,
                                           state.options.max_body_bytes, request, refusal);
    set_io_timeouts(fd, state.options.io_timeout);
    if (!read) {
      // A dropped connection's receive ended because it was dropped.
      if (dropped(state, fd)) {
        busy(fd);
      } else {
        answer(fd, refusal.status, refusal.reason, refusal.message);
      }
    } else if (enter_handler(state, fd)) {
      const HandlerSlot slot{state};
      handle_request(state, fd, request);
    } else {
      busy(fd);
    }
  } catch (...) {
    // Out of memory while reading: the connection ends, the server goes on.
  }
}

// How long a worker without a connection waits for one before it ends.
constexpr auto kWorkerIdleLife = std::chrono::seconds(10);

// Serves the accepted connections handed to it one after another, until none came for a while or
// the server stops.
void work(std::shared_ptr<detail::ServerState> state) {
  std::unique_lock lock(state->clients_lock);
  for (;;) {
    ++state->idle_workers;
    state->work_ready.wait_for(lock, kWorkerIdleLife, [&state] {
      return !state->ready.empty() || !state->running.load();
    });
    --state->idle_workers;
    if (state->ready.empty()) break;
    const int fd = state->ready.front();
    state->ready.pop_front();
    lock.unlock();
    serve_connection(*state, fd);
    drain_unread(fd);
    lock.lock();
    state->clients.erase(fd);
    ::close(fd);
    state->clients_changed.notify_all();
  }
  state->finished.push_back(std::this_thread::get_id());
  state->clients_changed.notify_all();
}

void refuse_busy(int fd) {
  busy(fd);
  drain_unread(fd);
  ::close(fd);
}

void join_finished_workers(detail::ServerState& state) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(state.clients_lock);
    for (const auto id : state.finished) {
      auto node = state.workers.extract(id);
      if (!node.empty()) done.push_back(std::move(node.mapped()));
    }
    state.finished.clear();
  }
  for (auto& worker : done) worker.join();
}

// Makes room for one more connection when every place is taken: the connection that has been
// sending its request longest gives its place up (its receive ends at once and it is answered
// 503). False when every connection has sent its request. Under the clients lock.
bool make_room(detail::ServerState& state) {
  std::uint64_t open = 0;
  std::pair<const int, detail::ServerState::Connection>* oldest = nullptr;
  for (auto& entry : state.clients) {
    if (entry.second.dropped) continue;
    ++open;
    if (entry.second.stage == Stage::reading &&
        (oldest == nullptr || entry.second.sequence < oldest->second.sequence)) {
      oldest = &entry;
    }
  }
  if (open < state.options.max_connections) return true;
  if (oldest == nullptr) return false;
  oldest->second.dropped = true;
  ::shutdown(oldest->first, SHUT_RD);
  return true;
}

// Gives an accepted connection its place and hands it to an idle worker, or to a new one when
// none is idle; or answers it 503.
void admit(const std::shared_ptr<detail::ServerState>& state, int fd) {
  std::unique_lock lock(state->clients_lock);
  if (!state->running.load() || !make_room(*state)) {
    lock.unlock();
    refuse_busy(fd);
    return;
  }
  state->clients.emplace(fd, detail::ServerState::Connection{++state->accepted});
  state->ready.push_back(fd);
  if (state->ready.size() <= state->idle_workers) {
    state->work_ready.notify_one();
    return;
  }
  try {
    // Started under the lock: the thread cannot finish before it is registered.
    std::thread worker(work, state);
    const auto id = worker.get_id();
    state->workers.emplace(id, std::move(worker));
  } catch (const std::exception& e) {
    state->ready.pop_back();
    state->clients.erase(fd);
    lock.unlock();
    brisel::error(kChannel, "could not start request worker: {}", e.what());
    answer(fd, 503, "Service Unavailable", "could not start request worker");
    drain_unread(fd);
    ::close(fd);
  }
}

// Only accepts: reading and answering happen on the connections' own threads, so no client can
// hold this loop.
void accept_connections(std::shared_ptr<detail::ServerState> state, int listener) {
  while (state->running.load()) {
    pollfd ready{listener, POLLIN, 0};
    // Stopping shuts the listener down, which wakes the poll.
    const int polled = ::poll(&ready, 1, -1);
    if (!state->running.load()) break;
    if (polled <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) continue;
      if (!state->running.load()) break;
      brisel::warn(kChannel, "accept failed (socket error {})", error);
      // Out of descriptors and the like: give the served clients time to finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    set_io_timeouts(fd, state->options.io_timeout);
    join_finished_workers(*state);
    admit(state, fd);
  }
}

}  // namespace

namespace detail {

bool read_request(const Receive& receive, std::uint64_t max_head_bytes,
                  std::uint64_t max_body_bytes, Request& request, ReadResult& refusal) {
  std::string buffer;
  buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_head_bytes, kReceiveChunk)));
  std::size_t head_end = 0;
  std::size_t search_from = 0;
  std::size_t checked = 0;
  for (;;) {
    if (!read_more(receive, buffer, refusal)) return false;
    const std::size_t blank = buffer.size() >= 4 ? buffer.find("\r\n\r\n", search_from) : std::string::npos;
    // A line feed without its carriage return in the head: the client ends its lines another
    // way, and waiting for CR LF CR LF would only end in a time-out.
    const std::size_t scan_end = blank == std::string::npos ? buffer.size() : blank + 4;
    for (std::size_t at = buffer.find('\n', checked); at < scan_end; at = buffer.find('\n', at + 1)) {
      if (at == 0 || buffer[at - 1] != '\r') return bad_request(refusal, "request lines must end with CR LF");
    }
    checked = scan_end;
    if (buffer.size() >= 4) {
      if (blank != std::string::npos) {
        if (blank + 4 > max_head_bytes) {
          return refuse(refusal, 431, "Request Header Fields Too Large",
                        "request headers are too large");
        }
        head_end = blank + 4;
        break;
      }
      search_from = buffer.size() - 3;
    }
    if (buffer.size() > max_head_bytes) {
      return refuse(refusal, 431, "Request Header Fields Too Large",
                    "request headers are too large");
    }
  }

  const std::size_t line_end = buffer.find("\r\n");
  const std::size_t first_space = buffer.find(' ');
  const std::size_t second_space =
      first_space == std::string::npos ? std::string::npos : buffer.find(' ', first_space + 1);
  if (first_space == std::string::npos || first_space == 0 || second_space == std::string::npos ||
      second_space == first_space + 1 || second_space >= line_end) {
    return bad_request(refusal, "malformed request line");
  }
  const std::string_view version =
      std::string_view(buffer).substr(second_space + 1, line_end - second_space - 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return refuse(refusal, 505, "HTTP Version Not Supported",
                  "only HTTP/1.0 and HTTP/1.1 are supported");
  }
  request.method = buffer.substr(0, first_space);
  request.target = buffer.substr(first_space + 1, second_space - first_space - 1);

  // Header lines end with the CR LF before the blank line.
  const std::size_t headers_end = head_end - 2;
  std::optional<std::uint64_t> content_length;
  for (std::size_t pos = line_end + 2; pos < headers_end;) {
    const std::size_t eol = buffer.find("\r\n", pos);
    if (eol == std::string::npos || eol + 2 > headers_end) {
      return bad_request(refusal, "malformed request headers");
    }
    const std::string_view line = std::string_view(buffer).substr(pos, eol - pos);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad_request(refusal, "malformed request header");
    const std::string_view name = text::trim(line.substr(0, colon));
    const std::string_view value = text::trim(line.substr(colon + 1));
    request.headers.push_back({std::string(name), std::string(value)});
    if (iequals(name, "Content-Length")) {
      const auto length = parse_content_length(value);
      if (!length || (content_length && *content_length != *length)) {
        return bad_request(refusal, "invalid Content-Length");
      }
      content_length = length;
    } else if (iequals(name, "Transfer-Encoding") && !value.empty()) {
      return refuse(refusal, 501, "Not Implemented", "Transfer-Encoding is not supported");
    }
    pos = eol + 2;
  }

  const std::uint64_t length = content_length.value_or(0);
  if (length > max_body_bytes) {
    return refuse(refusal, 413, "Content Too Large", "request body is too large");
  }
  while (buffer.size() - head_end < length) {
    if (!read_more(receive, buffer, refusal)) return false;
  }
  request.body = buffer.substr(head_end, static_cast<std::size_t>(length));
  return true;
}

}  // namespace detail

std::string_view Request::path() const {
  const std::string_view view(target);
  return view.substr(0, view.find('?'));
}

std::string_view Request::query() const {
  const std::string_view view(target);
  const std::size_t mark = view.find('?');
  return mark == std::string_view::npos ? std::string_view() : view.substr(mark + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response Response::text(int status, std::string reason, std::string body) {
  return binary(status, std::move(reason), "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(int status, std::string reason, std::string body) {
  return binary(status, std::move(reason), "application/json", std::move(body));
}

Response Response::binary(int status, std::string reason, std::string content_type,
                          std::string body) {
  Response response;
  response.status = status;
  response.reason = std::move(reason);
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  return response;
}

Response Response::from_file(int status, std::string reason, std::string content_type,
                             std::string path) {
  Response response = binary(status, std::move(reason), std::move(content_type), {});
  response.file = std::move(path);
  return response;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_form_component(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int high = hex_digit(in[i + 1]);
      const int low = hex_digit(in[i + 2]);
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high << 4 | low));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

}  // namespace

bool parse_form_urlencoded(std::string_view text, std::vector<FormField>& out,
                           std::string& error) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    FormField field;
    const bool ok =
        decode_form_component(piece.substr(0, equals), field.name) &&
        decode_form_component(
            equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1),
            field.value);
    if (!ok) {
      error = "invalid percent-encoding in form data";
      return false;
    }
    out.push_back(std::move(field));
  }
  return true;
}

Server::Server(ServerOptions options, Handler handler)
    : state_(std::make_shared<detail::ServerState>(options, std::move(handler))) {}

Server::~Server() { stop(); }

bool Server::start() {
  auto& state = *state_;
  if (state.running.load()) return true;
  const ServerOptions& options = state.options;
  if (!state.handler || options.max_head_bytes < 16 || options.max_clients < 1 ||
      options.max_connections < 1 || options.backlog < 1) {
    brisel::error(kChannel, "refusing invalid server options");
    return false;
  }
  // The only listener in the runtime is the debug endpoint; nothing may reach it from outside
  // this machine.
  if (options.scope == Scope::local_network) {
    brisel::error(kChannel, "refusing to listen beyond the loopback interface");
    return false;
  }
  // Non-blocking: a connection the peer gave up between the poll and the accept must not hold
  // the accept thread.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    brisel::error(kChannel, "could not create listener (socket error {})", errno);
    return false;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, options.backlog) != 0) {
    brisel::error(kChannel, "could not bind loopback listener on port {} (socket error {})",
                  options.port, errno);
    ::close(fd);
    return false;
  }
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
    brisel::error(kChannel, "could not read bound listener address (socket error {})", errno);
    ::close(fd);
    return false;
  }
  state.bound_port.store(ntohs(bound.sin_port));
  state.listener.store(fd);
  state.running.store(true);
  try {
    state.accept_thread = std::thread(accept_connections, state_, fd);
  } catch (const std::exception& e) {
    brisel::error(kChannel, "could not start the accept thread: {}", e.what());
    state.running.store(false);
    state.listener.store(-1);
    state.bound_port.store(0);
    ::close(fd);
    return false;
  }
  brisel::info(kChannel, "loopback server listening on http://127.0.0.1:{}",
               state.bound_port.load());
  return true;
}

void Server::stop() {
  auto& state = *state_;
  if (!state.running.exchange(false)) return;
  // Shut down first, close after the accept thread has left accept(): the descriptor number
  // cannot be reused under it.
  const int listener = state.listener.exchange(-1);
  if (listener != -1) ::shutdown(listener, SHUT_RDWR);
  if (state.accept_thread.joinable()) state.accept_thread.join();
  if (listener != -1) ::close(listener);

  std::unordered_map<std::thread::id, std::thread> workers;
  {
    std::unique_lock lock(state.clients_lock);
    for (const auto& [fd, client] : state.clients) ::shutdown(fd, SHUT_RDWR);
    // Connections waiting for the handler see the server stopping, and idle workers end.
    state.clients_changed.notify_all();
    state.work_ready.notify_all();
    state.clients_changed.wait(lock, [&state] { return state.clients.empty(); });
    workers.swap(state.workers);
    state.finished.clear();
    state.bound_port.store(0);
  }
  for (auto& [id, worker] : workers) worker.join();
}

std::uint16_t Server::port() const { return state_->bound_port.load(); }

bool Server::running() const { return state_->running.load(); }

}  // namespace brisel::http

/*
 * Exercises the HTTP request reader, the form decoder and the server built on them. Parser tests
 * feed bytes from memory through a receive callback, so chunk size and the way the input ends are
 * chosen per test. Server tests start a real listener on loopback, send raw request text with
 * round_trip and compare the complete answer byte for byte with what text_answer builds. Handlers
 * run on the server's threads, so state they share with a test is locked, atomic or held in a
 * Gate. Such state is declared before the server that uses it and therefore outlives it.
 */
#include "brisel/http.h"

#include "brisel/log.h"
#include "brisel/net.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using brisel::http::Request;
using brisel::http::Response;
using brisel::http::Server;
using brisel::http::ServerOptions;
using namespace std::chrono_literals;

// ---- request parsing, fed from memory ----

struct Parsed {
  bool ok = false;
  Request request;
  brisel::http::detail::ReadResult refusal;
  // Counts every call of the receive callback, including a final one that only reports the end, so
  // a test can bound how much was read.
  int receives = 0;
};

// Delivers `input` in chunks of `chunk` bytes, then reports `end`.
Parsed parse(const std::string& input, std::uint64_t max_head = 16384,
             std::uint64_t max_body = 1024, std::size_t chunk = 7,
             brisel::net::ReadOutcome end = brisel::net::ReadOutcome::closed) {
  Parsed parsed;
  std::size_t offset = 0;
  // Appends to the reader's buffer, which accumulates across calls. Once the input is used up,
  // each further call reports `end` again and adds nothing. With the default chunk of 7, the 18
  // bytes of "GET / HTTP/1.1\r\n\r\n" arrive as 7, 7 and 4, so tokens are split across receives.
  const brisel::http::detail::Receive receive = [&](std::string& buffer) {
    ++parsed.receives;
    if (offset >= input.size()) return end;
    // The last chunk is cut to what is left, which keeps offset from passing input.size() and the
    // subtraction from wrapping.
    const std::size_t take = std::min(chunk, input.size() - offset);
    buffer.append(input, offset, take);
    offset += take;
    return brisel::net::ReadOutcome::received;
  };
  parsed.ok = brisel::http::detail::read_request(receive, max_head, max_body, parsed.request,
                                                 parsed.refusal);
  return parsed;
}

TEST(HttpParse, SimpleRequest) {
  const auto parsed = parse("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(parsed.ok) << parsed.refusal.message;
  EXPECT_EQ(parsed.request.method, "GET");
  EXPECT_EQ(parsed.request.target, "/");
  EXPECT_TRUE(parsed.request.headers.empty());
  EXPECT_EQ(parsed.request.body, "");
}

TEST(HttpParse, HeadersBodyAndAccessors) {
  // Packs several leniencies into one request: spaces around a value are trimmed, names match in
  // any case, and an empty Transfer-Encoding is accepted. The length "010" is read as decimal ten,
  // not octal eight, so ten of the fifteen bytes after the head become the body.
  const auto parsed = parse(
      "POST /command?x=1&y HTTP/1.0\r\nHost:  127.0.0.1:9 \r\nX-A: one\r\nx-a:two\r\n"
      "content-length: 010\r\nTransfer-Encoding:\r\n\r\n0123456789EXTRA");
  ASSERT_TRUE(parsed.ok) << parsed.refusal.message;
  const Request& r = parsed.request;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path(), "/command");
  EXPECT_EQ(r.query(), "x=1&y");
  // Repeated names stay separate entries in arrival order: X-A and x-a count as two of the five.
  ASSERT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(r.headers[0].name, "Host");
  EXPECT_EQ(r.headers[0].value, "127.0.0.1:9");
  EXPECT_EQ(r.header("HOST"), "127.0.0.1:9");
  EXPECT_EQ(r.header("x-A"), "one");  // the first of repeated names
  // A header that is present but empty gives an empty string, while an absent one gives nullopt.
  // Callers can tell the two apart.
  EXPECT_EQ(r.header("Transfer-Encoding"), "");
  EXPECT_EQ(r.header("Origin"), std::nullopt);
  EXPECT_EQ(r.body, "0123456789");  // bytes after the declared length are ignored

  // Without a question mark the whole target is the path and the query is empty.
  Request plain;
  plain.target = "/only";
  EXPECT_EQ(plain.path(), "/only");
  EXPECT_EQ(plain.query(), "");
}

TEST(HttpParse, RefusesMalformedRequests) {
  // Each row pairs an input with the exact refusal it must produce. Whatever follows the second
  // space counts as the version, so "GET / a HTTP/1.1" is a 505 and not a malformed line. The two
  // huge lengths sit on either side of the 64-bit limit: 18446744073709551616 does not fit and is
  // invalid (400), while 18446744073709551615 fits and is then found too large (413).
  const struct {
    std::string input;
    int status;
    const char* message;
  } cases[] = {
      {"GET  / HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {" GET / HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {"GET /\r\n\r\n", 400, "malformed request line"},
      {"GET\r\nA: b c\r\n\r\n", 400, "malformed request line"},
      {"\r\n\r\n", 400, "malformed request line"},
      {"GET / HTTP/2.0\r\n\r\n", 505, "only HTTP/1.0 and HTTP/1.1 are supported"},
      {"GET / http/1.1\r\n\r\n", 505, "only HTTP/1.0 and HTTP/1.1 are supported"},
      {"GET / HTTP/1.1 \r\n\r\n", 505, "only HTTP/1.0 and HTTP/1.1 are supported"},
      {"GET / a HTTP/1.1\r\n\r\n", 505, "only HTTP/1.0 and HTTP/1.1 are supported"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400, "malformed request header"},
      {"GET / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400, "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 400, "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400, "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 400, "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 400,
       "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", 413,
       "request body is too large"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
       "Transfer-Encoding is not supported"},
      // The first offending line decides.
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", 501,
       "Transfer-Encoding is not supported"},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "invalid Content-Length"},
      // Lines ended by a bare line feed are refused at once, not left waiting for CR LF CR LF.
      {"GET / HTTP/1.1\n\n", 400, "request lines must end with CR LF"},
      {"GET / HTTP/1.1\r\nHost: a\n", 400, "request lines must end with CR LF"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\n", 400, "request lines must end with CR LF"},
      {"GET / HTTP/1.1\r\nHost: a", 400, "request ended before it was complete"},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", 400,
       "request ended before it was complete"},
  };
  for (const auto& c : cases) {
    // Uses the default limits and an input that ends in a close, which is why the truncated rows
    // expect "request ended before it was complete" and not a time-out.
    const auto parsed = parse(c.input);
    EXPECT_FALSE(parsed.ok) << c.input;
    EXPECT_EQ(parsed.refusal.status, c.status) << c.input;
    EXPECT_EQ(parsed.refusal.message, c.message) << c.input;
  }
}

TEST(HttpParse, ContentLengthForms) {
  // Repeated lengths are compared as numbers, not as text: 2 and 02 agree and are accepted,
  // whereas the 1 and 2 in the refusal table conflict.
  const auto repeated = parse("GET / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 02\r\n\r\nab");
  ASSERT_TRUE(repeated.ok) << repeated.refusal.message;
  EXPECT_EQ(repeated.request.body, "ab");
}

TEST(HttpParse, HeadSizeLimitIsInclusive) {
  // 16 + 2 + 6 bytes: "GET / HTTP/1.1\r\n" "X: 1\r\n" "\r\n"
  const std::string head = "GET / HTTP/1.1\r\nX: 1\r\n\r\n";
  // The limit counts the whole head, closing blank line included: 24 bytes pass with a limit of 24
  // and are refused with 23.
  EXPECT_TRUE(parse(head, head.size()).ok);
  const auto over = parse(head, head.size() - 1);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.refusal.status, 431);
  EXPECT_EQ(over.refusal.reason, "Request Header Fields Too Large");
  EXPECT_EQ(over.refusal.message, "request headers are too large");

  // A head that never ends is refused once the buffer passes the limit, not read forever.
  const auto endless = parse("GET / HTTP/1.1\r\n" + std::string(100000, 'a'), 64, 1024, 2048);
  EXPECT_EQ(endless.refusal.status, 431);
  // Reading all 100016 bytes in chunks of 2048 would take 49 receives. Fewer than five shows that
  // the reader gave up soon after passing the 64-byte limit.
  EXPECT_LT(endless.receives, 5);
}

TEST(HttpParse, TooLargeBodyIsRefusedBeforeReadingIt) {
  // The body never arrives: a refusal that waited for it would report the peer's close.
  const auto parsed = parse("PUT / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 16384, 1024, 4096,
                            brisel::net::ReadOutcome::timed_out);
  // The declared 1025 is one byte over the limit of 1024. Because the source ends in a time-out
  // here, a reader that went on to wait for the body would not arrive at 413.
  EXPECT_EQ(parsed.refusal.status, 413);
  EXPECT_EQ(parsed.refusal.reason, "Content Too Large");
  // Exactly 1024 bytes are accepted, so the body limit is inclusive too.
  EXPECT_TRUE(parse("PUT / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b')).ok);
}

TEST(HttpParse, TimeoutWhileReading) {
  // Same kind of unfinished head as in the refusal table, but the source times out instead of
  // closing, and that alone turns the 400 into a 408.
  const auto parsed =
      parse("GET / HTTP/1.1\r\n", 16384, 1024, 7, brisel::net::ReadOutcome::timed_out);
  EXPECT_EQ(parsed.refusal.status, 408);
  EXPECT_EQ(parsed.refusal.reason, "Request Timeout");
  EXPECT_EQ(parsed.refusal.message, "request timed out");
}

// ---- form data ----

TEST(HttpForm, DecodesPairs) {
  // Starts with one entry to show that decoding appends to the vector and does not clear it.
  std::vector<brisel::http::FormField> fields{{"kept", "x"}};
  std::string error;
  // Five pairs come out of this text, making six with the entry already there. The empty piece
  // between the two ampersands is skipped, %41 becomes A and the plus a space. A name without an
  // equals sign gets an empty value, and "=v" is kept with an empty name.
  ASSERT_TRUE(brisel::http::parse_form_urlencoded("a=1&&b=%41+c&flag&=v&e=", fields, error));
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[1].name, "a");
  EXPECT_EQ(fields[1].value, "1");
  EXPECT_EQ(fields[2].name, "b");
  EXPECT_EQ(fields[2].value, "A c");
  EXPECT_EQ(fields[3].name, "flag");
  EXPECT_EQ(fields[3].value, "");
  EXPECT_EQ(fields[4].name, "");
  EXPECT_EQ(fields[4].value, "v");
  EXPECT_EQ(fields[5].name, "e");
}

TEST(HttpForm, RefusesBadEscapesKeepingEarlierPairs) {
  // Covers an escape cut short, a lone percent sign, digits that are not hexadecimal, and a bad
  // escape in a name instead of a value. In each case a=1 stays in the output and the failing pair
  // is not added.
  for (const char* bad : {"a=1&b=%4", "a=1&b=%", "a=1&b=%zz", "a=1&%4=x"}) {
    std::vector<brisel::http::FormField> fields;
    std::string error;
    EXPECT_FALSE(brisel::http::parse_form_urlencoded(bad, fields, error)) << bad;
    EXPECT_EQ(error, "invalid percent-encoding in form data");
    ASSERT_EQ(fields.size(), 1u) << bad;
    EXPECT_EQ(fields[0].name, "a");
  }
}

// ---- the server on a real loopback socket ----

// Collects log lines for the scope.
class LogCapture {
 public:
  LogCapture() {
    // The sink is called from server threads while the test thread may be searching, hence the
    // lock. The line is copied into a string because a string_view does not own its text.
    brisel::set_sink([this](brisel::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Removes the sink before the members it writes to are destroyed. Tests declare the capture
  // before their server, so the server has gone by the time this runs.
  ~LogCapture() { brisel::set_sink(nullptr); }
  // The sink holds this object's address, so a copy would receive no lines, and its destructor
  // would remove the sink the original still relies on.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::unique_ptr<brisel::net::TcpStream> connect_to(const Server& server) {
  std::string error;
  auto stream = brisel::net::TcpStream::connect({0x7F000001u, server.port()}, error);
  EXPECT_TRUE(stream) << error;
  return stream;
}

// Reads until the server closes the connection.
std::string read_all(brisel::net::TcpStream& stream) {
  std::string out;
  // read_some adds to `out` on each pass, and any outcome other than received ends the loop, a
  // time-out as well as a close. Relying on the close works because the server ends each
  // connection after one answer.
  while (stream.read_some(out) == brisel::net::ReadOutcome::received) {
  }
  return out;
}

std::string round_trip(const Server& server, std::string_view request) {
  auto stream = connect_to(server);
  // An empty result therefore means either a failed connection, already recorded as a test
  // failure, or a connection that was closed without an answer.
  if (!stream) return {};
  std::string error;
  EXPECT_TRUE(stream->send_all(request, error)) << error;
  return read_all(*stream);
}

// Builds the full expected bytes of a plain text answer. Header order matters, because tests
// compare whole strings. The length comes from the body: "fine" gives Content-Length: 4. Refusal
// bodies end in a line feed, which the caller has to include.
std::string text_answer(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

ServerOptions small_options() {
  ServerOptions options;
  // Low limits let short requests cross them: a 300-character header exceeds the head limit, and a
  // declared length of 65 is one over the body limit.
  options.max_head_bytes = 256;
  options.max_body_bytes = 64;
  // Sequential requests can overlap the previous connection's last moments on the server, so
  // the slots leave room for that; the busy test narrows them.
  options.max_clients = 8;
  options.backlog = 8;
  // Short enough that tests which wait for the time-out finish quickly. Tests that must not be cut
  // off by it raise it themselves.
  options.io_timeout = 300ms;
  return options;
}

TEST(HttpServer, ServesOneRequestPerConnection) {
  std::mutex mutex;
  std::vector<Request> seen;
  Server server(small_options(), [&](const Request& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    // The body "7" turns into {"n":7}, which is seven bytes and matches the Content-Length
    // expected below.
    Response response = Response::json(201, "Created", "{\"n\":" + request.body + "}");
    response.headers.push_back({"X-Extra", "yes"});
    return response;
  });
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.running());
  // No port was requested in the options, so port() has to report the one actually bound.
  EXPECT_NE(server.port(), 0);
  EXPECT_TRUE(server.start());  // already running

  // A second request on the same connection is never read: the answer ends the connection.
  const std::string answer = round_trip(server,
                                      "POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n"
                                      "\r\n7GET /again HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\nX-Extra: yes\r\n\r\n{\"n\":7}");
  // Taken after the answer has arrived. The lock is declared later than the server, so it is
  // released before the server is destroyed and cannot block a handler during shutdown.
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/c");
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1");
}

TEST(HttpServer, RefusalsOnTheWire) {
  // Stays at zero through the refusals, which proves that a refused request never reaches the
  // handler.
  std::atomic<int> handled{0};
  Server server(small_options(), [&](const Request&) {
    ++handled;
    return Response::text(200, "OK", "fine");
  });
  ASSERT_TRUE(server.start());
  // Only the head is sent. The refusal arrives although the 65 declared bytes never do.
  EXPECT_EQ(round_trip(server, "GET / HTTP/1.1\r\nContent-Length: 65\r\n\r\n"),
            text_answer(413, "Content Too Large", "request body is too large\n"));
  EXPECT_EQ(round_trip(server, "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n"),
            text_answer(431, "Request Header Fields Too Large", "request headers are too large\n"));
  EXPECT_EQ(round_trip(server, "GET / HTTP/3\r\n\r\n"),
            text_answer(505, "HTTP Version Not Supported",
                        "only HTTP/1.0 and HTTP/1.1 are supported\n"));
  EXPECT_EQ(round_trip(server, "garbage\r\n\r\n"),
            text_answer(400, "Bad Request", "malformed request line\n"));
  EXPECT_EQ(handled.load(), 0);
  // The server goes on after refusals.
  EXPECT_EQ(round_trip(server, "GET / HTTP/1.0\r\n\r\n"), text_answer(200, "OK", "fine"));
}

TEST(HttpServer, SilentClientTimesOut) {
  Server server(small_options(), [](const Request&) { return Response::text(200, "OK", ""); });
  ASSERT_TRUE(server.start());
  auto stream = connect_to(server);
  std::string error;
  ASSERT_TRUE(stream->send_all("GET / HT", error));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(*stream), text_answer(408, "Request Timeout", "request timed out\n"));
  // The server's clock starts before this one, as the connection and the send come first. The
  // bound is therefore 250ms and not the full 300ms.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
}

// A client that sends its request a byte at a time, each well within the receive time-out, still
// loses its slot at the whole request's deadline; one whose lines end in bare line feeds is told
// at once.
TEST(HttpServer, TricklingAndLineFeedOnlyClientsAreAnsweredPromptly) {
  ServerOptions options = small_options();
  options.io_timeout = 1500ms;
  // The deadline for the whole request is set well below the receive time-out, so the time the
  // answer takes shows which of the two ended the connection.
  options.request_timeout = 500ms;
  Server server(options, [](const Request&) { return Response::text(200, "OK", ""); });
  ASSERT_TRUE(server.start());
  auto stream = connect_to(server);
  std::string error;
  const auto begin = std::chrono::steady_clock::now();
  // Bytes leave at about 0, 150 and 300ms, and the loop ends near 450ms, just before the 500ms
  // deadline. A receive time-out counted from the last byte would answer only near 1800ms, well
  // above the upper bound.
  for (const char byte : std::string_view("POS")) {
    ASSERT_TRUE(stream->send_all(std::string(1, byte), error)) << error;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(read_all(*stream), text_answer(408, "Request Timeout", "request timed out\n"));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1200ms) << "the request's deadline, not a receive time-out after the last byte";

  const auto lfBegin = std::chrono::steady_clock::now();
  EXPECT_EQ(round_trip(server, "GET / HTTP/1.1\nHost: 127.0.0.1\n\n"),
            text_answer(400, "Bad Request", "request lines must end with CR LF\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - lfBegin, 250ms) << "refused without waiting for a time-out";
}

// Holds handlers until released.
class Gate {
 public:
  // Called by a handler. It announces its arrival first, so a test can tell that the handler is
  // running, and then blocks until open(). Once opened, the gate stays open and later calls pass
  // straight through.
  void wait_open() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Handlers and the test thread wait on the same condition variable for different conditions.
    // notify_all is needed because waking a single thread could pick one whose condition is still
    // false.
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Returns once at least `count` handlers have arrived in total. The counter is never lowered, so
  // handlers that have already left still count.
  void wait_for_waiters(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void open() {
    // Changing the flag under the mutex keeps a handler from checking it, missing the notification
    // and then sleeping for good.
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Requests past the handlers wait in turn for one; past the places in line they are told at once
// that the server is busy, and so is one whose wait outlasts its time.
TEST(HttpServer, BusyWhenEverySlotAndPlaceInLineIsTaken) {
  Gate gate;
  ServerOptions options = small_options();
  // Two requests in handlers and one in line make three, so the fourth has nowhere to go. The 60s
  // wait keeps the queued request from expiring, which leaves the full line as the only cause of
  // the refusal.
  options.max_clients = 2;
  options.max_waiting = 1;
  options.wait_timeout = 60s;
  Server server(options, [&](const Request&) {
    gate.wait_open();
    return Response::text(200, "OK", "done");
  });
  ASSERT_TRUE(server.start());
  std::vector<std::thread> clients;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates beneath them.
  std::vector<std::string> answers(2);
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] { answers[i] = round_trip(server, "GET / HTTP/1.1\r\n\r\n"); });
  }
  // Both handlers must be occupied before the next connection is made; otherwise it could take a
  // slot instead of the place in line.
  gate.wait_for_waiters(2);
  // Accepted in the order they connected: the first waits in line, the second finds no place.
  auto waiting = connect_to(server);
  std::string error;
  ASSERT_TRUE(waiting->send_all("GET / HTTP/1.1\r\n\r\n", error)) << error;
  EXPECT_EQ(round_trip(server, "GET / HTTP/1.1\r\n\r\n"),
            text_answer(503, "Service Unavailable", "server is busy\n"));
  // Must come before the joins: the clients return only when their answers arrive, and the
  // handlers are held until the gate opens.
  gate.open();
  for (auto& client : clients) client.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, text_answer(200, "OK", "done"));
  EXPECT_EQ(read_all(*waiting), text_answer(200, "OK", "done")) << "served once a slot was free";
  // Slots are free again once the served connections have been released on the server's side.
  std::string answer;
  // Retries for about two seconds of pauses at most and stops at the first answer that is not the
  // busy one.
  for (int attempt = 0; attempt < 200; ++attempt) {
    answer = round_trip(server, "GET / HTTP/1.1\r\n\r\n");
    if (answer != text_answer(503, "Service Unavailable", "server is busy\n")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answer, text_answer(200, "OK", "done"));

  Gate held;
  // One handler and still one place in line, so the second request does get to wait. Its refusal
  // comes from the 200ms limit on waiting and not from a full line.
  options.max_clients = 1;
  options.wait_timeout = 200ms;
  Server short_wait(options, [&](const Request&) {
    held.wait_open();
    return Response::text(200, "OK", "done");
  });
  ASSERT_TRUE(short_wait.start());
  std::thread holder([&] { EXPECT_EQ(round_trip(short_wait, "GET / HTTP/1.1\r\n\r\n"), text_answer(200, "OK", "done")); });
  // Makes sure the holder has the only slot. Without this the request below might reach the
  // handler first and hang there.
  held.wait_for_waiters(1);
  EXPECT_EQ(round_trip(short_wait, "GET / HTTP/1.1\r\n\r\n"),
            text_answer(503, "Service Unavailable", "server is busy\n"))
      << "its wait for a slot ended";
  held.open();
  holder.join();
}

// Clients that hold their slots until the request deadline and reconnect at once: a newcomer
// waits behind the connections already there, not behind their reconnections, and is served.
TEST(HttpServer, SlowClientsThatReconnectAtOnceDoNotKeepANewcomerOut) {
  ServerOptions options = small_options();
  // As many slots as slow clients, so the two of them can occupy every handler at the same time.
  options.max_clients = 2;
  options.max_waiting = 4;
  options.request_timeout = 300ms;
  Server server(options, [](const Request&) { return Response::text(200, "OK", "fine"); });
  ASSERT_TRUE(server.start());
  std::atomic<bool> stop{false};
  std::atomic<int> held{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&] {
      // The flag is checked only between rounds, so after `stop` is set a client still finishes
      // its current connection, which the request deadline bounds.
      while (!stop.load()) {
        auto stream = connect_to(server);
        std::string error;
        if (!stream || !stream->send_all("GET / HT", error)) continue;
        // Counts only rounds that ran into the deadline. The probes begin after two of these, when
        // the slow clients are known to be holding slots and reconnecting.
        if (read_all(*stream) == text_answer(408, "Request Timeout", "request timed out\n")) ++held;
      }
    });
  }
  while (held.load() < 2) std::this_thread::sleep_for(10ms);
  for (int probe = 0; probe < 5; ++probe) {
    EXPECT_EQ(round_trip(server, "GET / HTTP/1.1\r\n\r\n"), text_answer(200, "OK", "fine")) << "probe " << probe;
  }
  stop = true;
  for (auto& client : slow) client.join();
}

// Past the bound on open connections, the one that has been sending its request longest gives its
// place to the newcomer and is told that the server is busy, whether it sent nothing or part of a
// request; connections whose requests are in the handler keep their places, so when they hold
// every place the newcomer is told instead.
TEST(HttpServer, ANewcomerTakesThePlaceOfTheOldestIdleConnection) {
  ServerOptions options = small_options();
  options.max_connections = 3;
  // With both time-outs at 60s, none of these connections expires during the test. A busy answer
  // on an idle connection can then only mean that its place was given away.
  options.request_timeout = 60s;
  options.io_timeout = 60s;
  Server server(options, [](const Request&) { return Response::text(200, "OK", "fine"); });
  ASSERT_TRUE(server.start());
  const std::string busy = text_answer(503, "Service Unavailable", "server is busy\n");
  std::string error;
  // Accepted in the order they connect, one after another.
  std::vector<std::unique_ptr<brisel::net::TcpStream>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to(server));
  ASSERT_TRUE(idle[1]->send_all("GET / HT", error)) << error;
  // The fourth connection against a bound of three, so idle[0] has to go. The round trip further
  // down is the fifth and pushes out idle[1], although that one has sent part of a request.
  auto trickling = connect_to(server);
  ASSERT_TRUE(trickling->send_all("GET /", error)) << error;
  EXPECT_EQ(read_all(*idle[0]), busy) << "the oldest gave its place up, having sent nothing";
  EXPECT_EQ(round_trip(server, "GET / HTTP/1.1\r\n\r\n"), text_answer(200, "OK", "fine"));
  EXPECT_EQ(read_all(*idle[1]), busy) << "then the next oldest, half way through its request";

  Gate gate;
  options.max_connections = 1;
  Server full(options, [&](const Request&) {
    gate.wait_open();
    return Response::text(200, "OK", "done");
  });
  ASSERT_TRUE(full.start());
  std::thread holder([&] {
    EXPECT_EQ(round_trip(full, "GET / HTTP/1.1\r\n\r\n"), text_answer(200, "OK", "done"));
  });
  // The holder's request has to be in the handler before the newcomer connects. While still being
  // read, its connection could be the one to give up its place.
  gate.wait_for_waiters(1);
  EXPECT_EQ(round_trip(full, "GET / HTTP/1.1\r\n\r\n"), busy)
      << "no idle connection to take the place of";
  gate.open();
  holder.join();
}

TEST(HttpServer, HandlerFailuresBecomeServerErrors) {
  LogCapture log;
  Server server(small_options(), [](const Request& request) -> Response {
    // The exception's text goes to the log only; the client gets a general message.
    if (request.target == "/throw") throw std::runtime_error("boom");
    // Not derived from std::exception, so it has no text to log and needs a catch of its own kind
    // on the server's side.
    if (request.target == "/throw-int") throw 7;
    Response response = Response::text(200, "OK", "x");
    // Sent as it is, the line feed would start a second header line on the wire. The server
    // replaces the whole answer with a 500 and logs the header's name.
    response.headers.push_back({"X-Bad", "a\nInjected: 1"});
    return response;
  });
  ASSERT_TRUE(server.start());
  EXPECT_EQ(round_trip(server, "GET /throw HTTP/1.1\r\n\r\n"),
            text_answer(500, "Internal Server Error", "request handler failed\n"));
  EXPECT_EQ(round_trip(server, "GET /throw-int HTTP/1.1\r\n\r\n"),
            text_answer(500, "Internal Server Error", "request handler failed\n"));
  EXPECT_EQ(round_trip(server, "GET /header HTTP/1.1\r\n\r\n"),
            text_answer(500, "Internal Server Error", "invalid response header\n"));
  // Stopping waits for the handlers, so their log lines have been written before the log is
  // searched.
  server.stop();
  EXPECT_TRUE(log.contains("[http:error] request handler threw: boom"));
  EXPECT_TRUE(log.contains("[http:error] request handler threw an unknown exception"));
  EXPECT_TRUE(log.contains("[http:error] response header holds a line break: X-Bad"));
}

TEST(HttpServer, FileAndStreamResponses) {
  kestrun::test::TempDir dir;
  std::vector<std::uint8_t> content(200000);
  // A period of 251 does not divide any power of two, so a block repeated or swapped at a common
  // buffer size would change the content and be noticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 251);
  kestrun::test::writeFile(dir / "big.bin", content);
  LogCapture log;
  Server server(small_options(), [&](const Request& request) {
    if (request.target == "/file") {
      return Response::from_file(200, "OK", "application/octet-stream", (dir / "big.bin").string());
    }
    if (request.target == "/missing") {
      return Response::from_file(200, "OK", "text/plain", (dir / "none").string());
    }
    // No status is set, and the answer below shows the default of 200 OK. A streamed answer
    // carries no Content-Length, so the close of the connection marks its end.
    Response response;
    response.headers.push_back({"Content-Type", "text/event-stream"});
    response.stream = [](brisel::net::ByteStream& stream) {
      std::string error;
      stream.send_all("data: 1\n\n", error);
      stream.send_all("data: 2\n\n", error);
    };
    return response;
  });
  ASSERT_TRUE(server.start());

  const std::string file_answer = round_trip(server, "GET /file HTTP/1.1\r\n\r\n");
  // Skips the four bytes of the blank line that ends the head.
  const std::size_t body_start = file_answer.find("\r\n\r\n") + 4;
  EXPECT_NE(file_answer.find("Content-Length: 200000\r\n"), std::string::npos);
  EXPECT_EQ(file_answer.substr(body_start),
            std::string(content.begin(), content.end()));

  // A file that cannot be opened leads to no answer at all, not even an error status: the
  // connection just closes and a warning is logged.
  EXPECT_EQ(round_trip(server, "GET /missing HTTP/1.1\r\n\r\n"), "");

  EXPECT_EQ(round_trip(server, "GET /events HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\ndata: 2\n\n");
  server.stop();
  EXPECT_TRUE(log.contains("[http:warn] response could not be sent"));
}

TEST(HttpServer, StopWaitsForHandlersAndRestarts) {
  Gate gate;
  std::atomic<bool> handler_done{false};
  Server server(small_options(), [&](const Request&) {
    gate.wait_open();
    // Keeps the handler busy after the gate opens, so stop() is called while it is still running.
    // If stop() did not wait, handler_done would still be false at the check.
    std::this_thread::sleep_for(50ms);
    handler_done = true;
    return Response::text(200, "OK", "");
  });
  ASSERT_TRUE(server.start());
  std::thread client([&] { round_trip(server, "GET / HTTP/1.1\r\n\r\n"); });
  gate.wait_for_waiters(1);
  // The gate has to open before stop(), which waits for the handler and would otherwise never
  // return.
  gate.open();
  server.stop();
  EXPECT_TRUE(handler_done.load());  // stop returned only after the handler
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.port(), 0);
  client.join();

  ASSERT_TRUE(server.start());
  EXPECT_NE(server.port(), 0);
  // Can be reset without a race because stop() has already waited for the earlier handler. The
  // gate is still open, so the next request runs straight through.
  handler_done = false;
  round_trip(server, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(handler_done.load());
}

TEST(HttpServer, StopEndsIdleConnectionsPromptly) {
  ServerOptions options = small_options();
  options.io_timeout = 30s;
  // Held by pointer so that the destructor, which has to stop the server itself, can be run and
  // timed on its own.
  auto server = std::make_unique<Server>(options, [](const Request&) {
    return Response::text(200, "OK", "");
  });
  ASSERT_TRUE(server->start());
  auto idle = connect_to(*server);
  std::string error;
  ASSERT_TRUE(idle->send_all("GET", error));
  std::this_thread::sleep_for(20ms);  // let the client thread start reading
  const auto begin = std::chrono::steady_clock::now();
  server.reset();
  // Far below the 30s receive time-out, so passing means that shutdown interrupted the pending
  // read instead of waiting for it to expire.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(HttpServer, RefusesInvalidOptionsAndOtherScopes) {
  LogCapture log;
  const auto handler = [](const Request&) { return Response::text(200, "OK", ""); };
  // Five copies of working options, each spoiled in a single field below, so every refusal can be
  // traced to that field.
  std::vector<ServerOptions> invalid(5, small_options());
  invalid[0].max_head_bytes = 15;
  invalid[1].max_clients = 0;
  invalid[2].backlog = 0;
  invalid[3].scope = brisel::http::Scope::local_network;
  invalid[4].max_connections = 0;
  for (const auto& options : invalid) {
    // Construction accepts bad options; start() is what refuses them, leaving the server not
    // running and its port at zero.
    Server server(options, handler);
    EXPECT_FALSE(server.start());
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.port(), 0);
  }
  // A missing handler is caught at start and not at the first request.
  Server no_handler(small_options(), nullptr);
  EXPECT_FALSE(no_handler.start());
  EXPECT_TRUE(log.contains("[http:error] refusing invalid server options"));

  // A port already taken fails cleanly.
  Server first(small_options(), handler);
  ASSERT_TRUE(first.start());
  ServerOptions same = small_options();
  // `first` stays alive and listening through the rest of the test, so its port is still taken
  // when `second` tries to bind it.
  same.port = first.port();
  Server second(same, handler);
  EXPECT_FALSE(second.start());
  EXPECT_TRUE(log.contains("could not bind loopback listener on port " +
                           std::to_string(first.port())));
  EXPECT_TRUE(log.contains("loopback server listening on http://127.0.0.1:" +
                           std::to_string(first.port())));
}

}  // namespace

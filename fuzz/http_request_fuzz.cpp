// Feeds arbitrary bytes to the HTTP request reader in arbitrary pieces, with small limits so the
// size refusals are reached, and checks what a parsed request promises.
#include "brisel/http.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first bytes choose the limits and how the stream is cut and how it ends.
  const std::uint64_t max_head = 16 + data[0] * 4;
  const std::uint64_t max_body = data[1];
  const std::size_t piece = 1 + (data[2] & 31);
  const auto end = (data[2] & 0x80) ? brisel::net::ReadOutcome::timed_out
                                    : brisel::net::ReadOutcome::closed;
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);

  std::size_t offset = 0;
  const brisel::http::detail::Receive receive = [&](std::string& buffer) {
    if (offset >= input.size()) return end;
    const std::size_t take = std::min(piece, input.size() - offset);
    buffer.append(input, offset, take);
    offset += take;
    return brisel::net::ReadOutcome::received;
  };
  brisel::http::Request request;
  brisel::http::detail::ReadResult refusal;
  if (brisel::http::detail::read_request(receive, max_head, max_body, request, refusal)) {
    if (request.body.size() > max_body) std::abort();
    if (request.method.empty() || request.method.find(' ') != std::string::npos) std::abort();
    (void)request.path();
    (void)request.query();
    (void)request.header("content-length");
  } else if (refusal.message.empty()) {
    std::abort();  // every refusal tells the client why
  }

  std::vector<brisel::http::FormField> fields;
  std::string error;
  brisel::http::parse_form_urlencoded(input, fields, error);
  return 0;
}

// Counting the log lines a LogCapture collected (header-only).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/log_capture.h"

namespace kestrun::test {

// How many log lines hold the fragment: a message said once, or once per case, is checked so.
inline std::size_t linesHolding(const LogCapture& log, std::string_view fragment) {
  const std::string all = log.all();
  std::size_t lines = 0;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\n', at);
    if (std::string_view(all).substr(at, end - at).find(fragment) != std::string_view::npos) lines += 1;
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return lines;
}

}  // namespace kestrun::test

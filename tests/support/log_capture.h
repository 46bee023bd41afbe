// Collects the log lines written while it lives (header-only; the test links brisel).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brisel/log.h"

namespace kestrun::test {

class LogCapture final {
 public:
  LogCapture() {
    brisel::set_sink([this](brisel::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { brisel::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whether some line ends with "] " + text after its time stamp and channel, i.e. holds exactly
  // the message `text` on the channel tag `tag` ("disc", "disc:error", ...).
  bool has(std::string_view tag, std::string_view text) const {
    std::string want = "[" + std::string(tag) + "] " + std::string(text);
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0)
        return true;
    return false;
  }

  bool contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }

  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrun::test

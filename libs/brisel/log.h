#pragma once
// The one logger of the process. Every line has the form
//   [2024-03-05T07:08:09.123Z] [channel] text        (":warn" / ":error" appended to the channel)
// and goes to the sink when one is set, else to the KESTRUN_LOG_FILE file, else to stderr.
// The log file is opened as platform::open_appending opens a file: never through a symbolic link
// at its path, never waiting on a pipe, only a regular file. A file that cannot be opened, or whose
// write fails (a full disk, a file size limit: from the first line on, the process ignores
// SIGXFSZ so that such a write fails rather than ends it), is said once on stderr, which takes the
// log from there.
//
// Debug lines are built only while their channel is enabled (KESTRUN_DEBUG, a comma-separated
// list, "all" for every channel). Debug calls sit on per-store and per-port-write paths, so the
// disabled case is a couple of relaxed loads and no formatting.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brisel {

enum class Level : uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

namespace detail {
// Bumped every time the enabled set is published. Starts at 1 so that a fresh Channel (cache 0)
// never matches.
inline std::atomic<uint64_t> g_channel_generation{1};
// Published under the logger's lock for lock-free readers: the list has been taken, and at least
// one channel (or "all") is on.
inline std::atomic<bool> g_channels_loaded{false};
inline std::atomic<bool> g_any_channel_enabled{false};

bool channel_enabled_slow(std::string_view name) noexcept;

inline bool channel_enabled(std::string_view name) noexcept {
  if (g_channels_loaded.load(std::memory_order_acquire) &&
      !g_any_channel_enabled.load(std::memory_order_acquire)) {
    return false;
  }
  return channel_enabled_slow(name);
}
// Forgets a channel list that came from the environment, so the next test reads it again.
void rearm_channels_from_env();

// Microseconds since the Unix epoch; replaceable so tests can pin the time stamp. nullptr
// restores the system clock.
using Clock = int64_t (*)();
void set_clock(Clock clock) noexcept;

// Puts the logger back to its first-use state: no sink, no file, channels not yet read.
void reset_logger_for_test();

template <typename... Args>
std::string format_or_explain(fmt::format_string<Args...> format, Args&&... args) {
  try {
    return fmt::format(format, std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    std::string text = "format failed (";
    text += e.what();
    text += "): ";
    const fmt::string_view raw = format;
    text.append(raw.data(), raw.size());
    return text;
  }
}
}  // namespace detail

// A named debug-channel handle, normally a constant of static storage duration. It caches
// whether it is enabled together with the generation that answer belongs to.
class Channel {
 public:
  constexpr explicit Channel(std::string_view name) noexcept : name_(name) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  constexpr std::string_view name() const noexcept { return name_; }

  bool enabled() const noexcept {
    const uint64_t cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 1) == detail::g_channel_generation.load(std::memory_order_relaxed)) {
      return (cached & 1) != 0;
    }
    return resolve();
  }

  // Resolves the enablement under the logger's lock and caches it.
  bool resolve() const noexcept;

 private:
  std::string_view name_;
  // generation * 2 + enabled; racing resolves only ever store equivalent values.
  mutable std::atomic<uint64_t> cache_{0};
};

struct LogOutputs {
  std::string file_path;
  bool also_stderr = true;
};

using Sink = std::function<void(Level, std::string_view)>;

// Writes one line. Does not test the channel: debug filtering belongs to the callers.
void log(Level level, std::string_view channel, std::string_view message) noexcept;

inline bool channel_on(std::string_view name) noexcept { return detail::channel_enabled(name); }

// Replaces the enabled channels by the list; an empty list disables every channel. After this the
// environment is never consulted again.
void enable_channels(std::string_view list);
void enable_channel(std::string_view name, bool on);
void set_sink(Sink sink);

// Why the program is ending, so that a run that ends badly ends on its reason: once the program
// keeps its last words (keep_last_words, called before anything else registers an exit handler),
// the newest words are logged at error level by the last exit handler to run, after every line
// the others write; until then they are logged at once.
void keep_last_words();
void last_words(std::string_view channel, std::string text);
void set_log_outputs(LogOutputs outputs);

template <typename... Args>
void debug(const Channel& channel, fmt::format_string<Args...> format, Args&&... args) {
  if (!channel.enabled()) return;
  log(Level::Debug, channel.name(), detail::format_or_explain(format, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(std::string_view channel, fmt::format_string<Args...> format, Args&&... args) {
  if (!detail::channel_enabled(channel)) return;
  log(Level::Debug, channel, detail::format_or_explain(format, std::forward<Args>(args)...));
}

template <typename... Args>
void info(std::string_view channel, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, channel, detail::format_or_explain(format, std::forward<Args>(args)...));
}

template <typename... Args>
void warn(std::string_view channel, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, channel, detail::format_or_explain(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view channel, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, channel, detail::format_or_explain(format, std::forward<Args>(args)...));
}

// Collects one message piece by piece, capped at kMaxText characters plus "...".
class Line {
 public:
  static constexpr size_t kMaxText = 4096;

  void append(std::string_view text);

  // Formatting errors reach the caller here.
  template <typename... Args>
  Line& add(fmt::format_string<Args...> format, Args&&... args) {
    append(fmt::format(format, std::forward<Args>(args)...));
    return *this;
  }

  void flush(Level level, std::string_view channel);
  void flush_debug(std::string_view channel);
  void flush_debug(const Channel& channel);

  const std::string& text() const noexcept { return text_; }
  bool truncated() const noexcept { return truncated_; }

 private:
  void clear() noexcept;

  std::string text_;
  bool truncated_ = false;
};

}  // namespace brisel

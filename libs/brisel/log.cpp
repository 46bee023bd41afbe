/*
 * Turns log calls into stamped lines and sends them, under one lock, to the sink, the log file or
 * standard error. log() builds the line first and hands it to write_locked, which opens the file
 * on first use and turns to standard error when the file fails. The enabled debug channels live in
 * the locked state and are published as an immutable snapshot plus a few atomics, so that testing
 * a channel seldom locks. Every change to that set must end in publish_locked, or lock-free
 * readers and cached Channel answers keep the old choice.
 */
#include "brisel/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "brisel/config.h"
#include "brisel/platform.h"

namespace brisel {
namespace {

// What lock-free channel tests read. Superseded snapshots stay owned by the logger for the rest
// of the process, so a reader holding an old pointer keeps a valid record.
struct Snapshot {
  bool all = false;
  std::vector<std::string> names;
};

struct LoggerState {
  std::mutex lock;
  Sink sink;
  FILE* file = nullptr;
  // Set at the first attempt to open, whether or not it worked. Together with a null `file` it
  // means that standard error has the log and no line tries the path again.
  bool file_tried = false;
  std::string output_path;
  bool also_stderr = true;
  std::unordered_set<std::string> enabled;
  bool all = false;
  bool loaded = false;
  bool explicit_choice = false;

  // Published for readers that do not lock (with the flags in detail); written under the lock.
  std::atomic<const Snapshot*> snapshot{nullptr};
  // Every snapshot ever published, the current one last; freed only with the process.
  std::vector<std::unique_ptr<const Snapshot>> snapshots;

  // Why the program ends, said by the exit handler keep_last_words registers.
  bool keeping_last_words = false;
  std::string last_channel;
  std::string last_text;

  LoggerState() { enabled.max_load_factor(1.0f); }
};

// Never destroyed, so lines logged from at-exit handlers are still written.
LoggerState& state() {
  static LoggerState* s = new LoggerState;
  return *s;
}

std::atomic<detail::Clock> g_clock{nullptr};

// Takes the words out under the lock and logs them after letting it go, since log() locks the same
// non-recursive mutex.
void say_last_words() {
  LoggerState& s = state();
  std::string channel;
  std::string text;
  {
    std::lock_guard guard(s.lock);
    channel = std::move(s.last_channel);
    text = std::move(s.last_text);
  }
  if (!text.empty()) log(Level::Error, channel, text);
}

int64_t now_micros() {
  // Loaded once into a local, so a clock set back to null by another thread between test and call
  // does no harm.
  if (detail::Clock clock = g_clock.load(std::memory_order_acquire)) return clock();
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Fills from the right, padding with zeros: 7 at width 2 gives "07". `value` must not be negative
// and `width` must be at most 8; digits beyond the width are dropped from the left.
void put_digits(std::string& out, long value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

void append_time_stamp(std::string& out, int64_t micros) {
  int64_t seconds = micros / 1'000'000;
  int64_t within = micros % 1'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For -1
  // microsecond, 0 s and -1 become -1 s and 999,999, printed as 1969-12-31T23:59:59.999Z.
  if (within < 0) {
    within += 1'000'000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  out += '[';
  put_digits(out, ((utc.tm_year + 1900) % 10000 + 10000) % 10000, 4);
  out += '-';
  put_digits(out, utc.tm_mon + 1, 2);
  out += '-';
  put_digits(out, utc.tm_mday, 2);
  out += 'T';
  put_digits(out, utc.tm_hour, 2);
  out += ':';
  put_digits(out, utc.tm_min, 2);
  out += ':';
  put_digits(out, utc.tm_sec, 2);
  out += '.';
  put_digits(out, static_cast<long>(within / 1000), 3);
  out += "Z] ";
}

// Leading newlines move in front of the time stamp: two newlines and "hi" give two blank lines and
// then the stamped line, so the stamp stays beside its text.
std::string build_line(Level level, std::string_view channel, std::string_view message) {
  size_t newlines = 0;
  while (newlines < message.size() && message[newlines] == '\n') ++newlines;
  std::string_view body = message.substr(newlines);
  std::string line;
  line.reserve(newlines + 28 + channel.size() + 9 + body.size());
  line.append(newlines, '\n');
  append_time_stamp(line, now_micros());
  line += '[';
  line.append(channel);
  if (level == Level::Error) {
    line += ":error";
  } else if (level == Level::Warn) {
    line += ":warn";
  }
  line += "] ";
  line.append(body);
  return line;
}

// Whether fd 2 leads somewhere worth a copy: not unreadable, not /dev/null.
bool stderr_is_useful() {
  struct stat err {};
  if (fstat(2, &err) != 0) return false;
  if (!S_ISCHR(err.st_mode)) return true;
  struct stat null_dev {};
  if (stat("/dev/null", &null_dev) != 0) return true;
  return !(S_ISCHR(null_dev.st_mode) && err.st_rdev == null_dev.st_rdev);
}

// False when the line did not reach the stream's file whole.
bool write_to(FILE* stream, std::string_view line) {
  const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size();
  const bool ended = std::fputc('\n', stream) != EOF;
  // Flushing each line brings a full disk to light at this line, while it can still be sent
  // elsewhere, and not at some later one.
  return std::fflush(stream) == 0 && written && ended;
}

// The log file cannot be written: standard error is told why, once, and takes the log from here.
void give_up_file_locked(LoggerState& s, const std::string& what) {
  // file_tried stays set, so with `file` null the later lines skip the file. The notice goes
  // straight to write_to because log() would wait for the lock the caller holds.
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  write_to(stderr, build_line(Level::Error, "log", what + "; the log goes to standard error"));
}

// Caller holds the lock.
void write_locked(LoggerState& s, Level level, std::string_view line) {
  // The sink runs under the lock, so it must not call log(). While one is set the file is not even
  // opened.
  if (s.sink) {
    s.sink(level, line);
    return;
  }
  const std::string& env_path = config::log_file_path();
  if (!s.file_tried) {
    s.file_tried = true;
    // A write past a file size limit fails from here on, and is said, rather than ending the process.
    platform::fail_writes_past_file_size_limit();
    const std::string& path = env_path.empty() ? s.output_path : env_path;
    // Never blocks on a pipe; the descriptor is not handed to child processes.
    std::string why;
    const int fd = path.empty() ? -1 : platform::open_appending(path, why);
    if (fd >= 0) {
      s.file = fdopen(fd, "a");
      if (!s.file) {
        why = std::strerror(errno);
        ::close(fd);
      }
    }
    if (!path.empty() && !s.file) give_up_file_locked(s, "cannot write the log file " + path + ": " + why);
  }
  if (s.file) {
    if (!write_to(s.file, line)) {
      const std::string why = std::strerror(errno);
      const std::string& path = env_path.empty() ? s.output_path : env_path;
      give_up_file_locked(s, "writing the log file " + path + " failed: " + why);
      write_to(stderr, line);
      return;
    }
    // A file named by the configuration gets no copy on standard error, whatever also_stderr says.
    if (env_path.empty() && s.also_stderr && stderr_is_useful()) write_to(stderr, line);
    return;
  }
  write_to(stderr, line);
}

// Caller holds the lock.
void publish_locked(LoggerState& s) {
  const Snapshot* snapshot = s.snapshots
                                 .emplace_back(std::make_unique<const Snapshot>(
                                     Snapshot{s.all, {s.enabled.begin(), s.enabled.end()}}))
                                 .get();
  // The order of these stores matters. A reader that sees g_channels_loaded true also sees the
  // snapshot and the any-channel flag stored before it. The new generation makes the answers
  // cached in Channel objects stale.
  s.snapshot.store(snapshot, std::memory_order_release);
  detail::g_any_channel_enabled.store(s.all || !s.enabled.empty(), std::memory_order_release);
  detail::g_channels_loaded.store(s.loaded, std::memory_order_release);
  detail::g_channel_generation.fetch_add(1, std::memory_order_release);
}

// Caller holds the lock.
void add_list_locked(LoggerState& s, std::string_view list) {
  // "net, all,,io" adds `net` and `io` and sets `all`; spaces around a name are cut and empty
  // pieces skipped. Names are only added, so callers that replace the set clear it first.
  while (true) {
    const size_t comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (piece == "all") {
      s.all = true;
    } else if (!piece.empty()) {
      s.enabled.emplace(piece);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Caller holds the lock.
void load_locked(LoggerState& s) {
  if (s.loaded) return;
  // Set before publishing, as publish_locked copies it to the flag that readers test. An empty
  // list is published too, which lets channel_enabled answer false without a snapshot.
  s.loaded = true;
  const std::string& list = config::channel_list();
  if (!list.empty()) add_list_locked(s, list);
  publish_locked(s);
}

bool answer_from_snapshot(const LoggerState& s, std::string_view name) {
  const Snapshot* snapshot = s.snapshot.load(std::memory_order_acquire);
  if (!snapshot) return false;
  if (snapshot->all) return true;
  for (const std::string& enabled : snapshot->names) {
    if (enabled == name) return true;
  }
  return false;
}

}  // namespace

namespace detail {

bool channel_enabled_slow(std::string_view name) noexcept {
  LoggerState& s = state();
  if (!g_channels_loaded.load(std::memory_order_acquire)) {
    std::lock_guard guard(s.lock);
    load_locked(s);
  }
  return answer_from_snapshot(s, name);
}

void rearm_channels_from_env() {
  LoggerState& s = state();
  std::lock_guard guard(s.lock);
  if (s.explicit_choice || !s.loaded) return;
  s.enabled.clear();
  s.all = false;
  s.loaded = false;
  publish_locked(s);
}

void set_clock(Clock clock) noexcept { g_clock.store(clock, std::memory_order_release); }

// The clock, the old snapshots and the last-words state stay: a reader may still hold a snapshot,
// and a handler given to atexit cannot be withdrawn.
void reset_logger_for_test() {
  LoggerState& s = state();
  std::lock_guard guard(s.lock);
  s.sink = nullptr;
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.file_tried = false;
  s.output_path.clear();
  s.also_stderr = true;
  s.enabled.clear();
  s.all = false;
  s.loaded = false;
  s.explicit_choice = false;
  publish_locked(s);
}

}  // namespace detail

bool Channel::resolve() const noexcept {
  LoggerState& s = state();
  std::lock_guard guard(s.lock);
  load_locked(s);
  const bool on = answer_from_snapshot(s, name_);
  // publish_locked changes the generation under this same lock, so the answer and the generation
  // belong together. Generation 5 with the channel on is cached as 11; enabled() gets 5 back by
  // shifting and the answer from the low bit.
  const uint64_t generation = detail::g_channel_generation.load(std::memory_order_relaxed);
  cache_.store(generation * 2 + (on ? 1 : 0), std::memory_order_relaxed);
  return on;
}

void log(Level level, std::string_view channel, std::string_view message) noexcept {
  // Built before the lock: concurrent lines may reach the output slightly out of time order.
  const std::string line = build_line(level, channel, message);
  LoggerState& s = state();
  std::lock_guard guard(s.lock);
  write_locked(s, level, line);
}

void keep_last_words() {
  LoggerState& s = state();
  std::lock_guard guard(s.lock);
  if (!s.keeping_last_words) s.keeping_last_words = std::atexit(&say_last_words) == 0;
}

void last_words(std::string_view channel, std::string text) {
  LoggerState& s = state();
  {
    std::lock_guard guard(s.lock);
    if (s.keeping_last_words) {
      s.last_channel = channel;
      s.last_text = std::move(text);
      return;
    }
  }
  log(Level::Error, channel, text);
}

void enable_channels(std::string_view list) {
  LoggerState& s = state();
  std::lock_guard guard(s.lock);
  s.enabled.clear();
  s.all = false;
  s.loaded = true;
  s.explicit_choice = true;
  add_list_locked(s, list);
  publish_locked(s);
}

void enable_channel(std::string_view name, bool on) {
  LoggerState& s = state();
  std::lock_guard guard(s.lock);
  // The configured list is taken first, so this call changes one name in it and does not replace
  // it.
  load_locked(s);
  s.explicit_choice = true;
  if (on) {
    s.enabled.emplace(name);
  } else {
    s.enabled.erase(std::string(name));
  }
  publish_locked(s);
}

void set_sink(Sink sink) {
  LoggerState& s = state();
  std::lock_guard guard(s.lock);
  s.sink = std::move(sink);
}

void set_log_outputs(LogOutputs outputs) {
  LoggerState& s = state();
  std::lock_guard guard(s.lock);
  s.output_path = std::move(outputs.file_path);
  s.also_stderr = outputs.also_stderr;
  // A file named by the configuration outranks file_path and stays open. Otherwise the next line
  // opens the new path, even after an earlier one failed.
  if (config::log_file_path().empty()) {
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.file_tried = false;
  }
}

void Line::append(std::string_view text) {
  if (truncated_) return;
  if (text_.size() + text.size() <= kMaxText) {
    text_.append(text);
    return;
  }
  // With 4,090 characters held and 10 to add, 6 fit; "..." follows and the text ends at 4,099.
  // Later pieces are dropped until clear().
  text_.append(text.substr(0, kMaxText - text_.size()));
  text_ += "...";
  truncated_ = true;
}

void Line::clear() noexcept {
  text_.clear();
  truncated_ = false;
}

void Line::flush(Level level, std::string_view channel) {
  if (!text_.empty()) log(level, channel, text_);
  clear();
}

void Line::flush_debug(std::string_view channel) {
  if (!text_.empty() && channel_on(channel)) log(Level::Debug, channel, text_);
  clear();
}

void Line::flush_debug(const Channel& channel) {
  if (!text_.empty() && channel.enabled()) log(Level::Debug, channel.name(), text_);
  clear();
}

}  // namespace brisel

#pragma once

// Work measured independently of how busy the machine is: retired user-mode instructions of a
// thread (Linux performance counters), falling back to the thread's CPU time; a clock summing
// such counts across threads that take turns on one job; and a fixed-size log-linear histogram
// of 64-bit values with cheap percentiles.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace brisel::perf {

enum class WorkUnit : std::uint8_t { instructions = 0, thread_cpu_time = 1 };

// Counts the thread that constructed it. Instruction counts may be read from any thread; CPU
// time is that of the calling thread, so read it where it belongs.
class ThreadWorkCounter {
 public:
  // Instruction counters when they open, else CPU time (always open).
  ThreadWorkCounter();
  // CPU time always opens; instructions stay not open when the counters fail (no fallback).
  explicit ThreadWorkCounter(WorkUnit unit);
  ~ThreadWorkCounter();
  ThreadWorkCounter(ThreadWorkCounter&& other) noexcept;
  ThreadWorkCounter& operator=(ThreadWorkCounter&& other) noexcept;
  ThreadWorkCounter(const ThreadWorkCounter&) = delete;
  ThreadWorkCounter& operator=(const ThreadWorkCounter&) = delete;

  // 0 when not open; nanoseconds of CPU time or the sum of the instruction counters.
  std::uint64_t read() const;
  void close_all();

  WorkUnit unit() const { return unit_; }
  bool open() const { return open_; }

 private:
  int fds_[2] = {-1, -1};
  WorkUnit unit_ = WorkUnit::instructions;
  bool open_ = false;
};

// Sums the work of the threads that take turns doing one job. No lock: one thread at a time
// drives it.
class WorkClock {
 public:
  struct Thread {
    std::optional<ThreadWorkCounter> counter;  // made on first use, on the thread it counts
    bool opened = false;
    std::uint64_t baseline = 0;
  };

  // The first start binds the clock to the calling thread; a start from any other thread later
  // is a broken contract and ends the process.
  void start();
  // Drops the running turn; finished turns stay in the total.
  void stop();
  std::uint64_t now() const;
  // Makes `thread` current (callers leave the previous turn first).
  void enter(Thread* thread);
  // Ends the current turn, adding it to the total; the left thread, or null.
  Thread* leave();
  // Opens the thread's counter ahead of use.
  void open(Thread& thread);

  bool running() const { return running_; }
  std::optional<WorkUnit> unit() const { return unit_; }
  std::uint64_t failed() const { return failed_; }

 private:
  static std::uint64_t reading(const Thread& thread);

  bool running_ = false;
  std::optional<WorkUnit> unit_;
  std::thread::id owner_;
  Thread own_;
  Thread* current_ = nullptr;
  std::uint64_t total_ = 0;
  std::uint64_t failed_ = 0;
};

// Values below 64 have a bucket each; from 64 up every power of two is split into 64 equal
// buckets, so a bucket spans at most 1/64 of its values.
class CountHistogram {
 public:
  static constexpr std::size_t kBuckets = 3776;

  static std::size_t bucket_of(std::uint64_t value);
  static std::uint64_t bucket_top(std::size_t bucket);  // the bucket's largest value

  void add(std::uint64_t value);
  // The value below which the fraction p (clamped to [0, 1]) of the values lie, as the top of
  // its bucket but never above the largest value added; 0 when empty.
  std::uint64_t percentile(double p) const;

  std::uint64_t count() const { return count_; }
  std::uint64_t sum() const { return sum_; }
  std::uint64_t max() const { return max_; }

 private:
  std::array<std::uint32_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t sum_ = 0;
  std::uint64_t max_ = 0;
};

namespace detail {
// Where instruction counters come from; tests replace it with a fake sysfs tree and opener.
struct CounterBackend {
  std::filesystem::path devices = "/sys/bus/event_source/devices";
  // Opens a user-mode hardware counter with this event config for the calling thread; a
  // descriptor or -1.
  std::function<int(std::uint64_t config)> open_event;
};
void set_counter_backend(CounterBackend backend);
void reset_counter_backend();
// All or nothing: fills fds (unused slots -1) and returns true, or leaves both -1.
bool open_instructions(int fds[2]);
}  // namespace detail

}  // namespace brisel::perf

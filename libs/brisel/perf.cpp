/*
 * Measures the work of threads, in instructions or, where those cannot be counted, in thread CPU
 * time, and collects counts in a histogram. A ThreadWorkCounter counts the thread that created it.
 * WorkClock joins such counters into one total: start() begins on the owning thread, and counting
 * moves to another by leave() on the one and enter() on the other. The counters of one clock share
 * a unit, so their readings can be added.
 */
#include "brisel/perf.h"

#include "brisel/log.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

namespace brisel::perf {
namespace {

constexpr std::string_view kChannel = "perf";

int open_hardware_event(std::uint64_t config) {
  perf_event_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.type = PERF_TYPE_HARDWARE;
  attr.size = 128;
  attr.config = config;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  // Pid 0 and CPU -1 count the calling thread on whatever CPU it runs, so this must be called on
  // the thread to be measured. Counting starts at once.
  return static_cast<int>(
      ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

std::mutex backend_mutex;
detail::CounterBackend& backend_storage() {
  static detail::CounterBackend backend{"/sys/bus/event_source/devices", open_hardware_event};
  return backend;
}

detail::CounterBackend current_backend() {
  std::lock_guard lock(backend_mutex);
  return backend_storage();
}

// The PMU type number of a hybrid processor's core kind; 0 when absent.
std::uint64_t pmu_type(const std::filesystem::path& devices, const char* name) {
  std::ifstream file(devices / name / "type");
  std::uint64_t type = 0;
  if (!(file >> type)) return 0;
  return type;
}

std::uint64_t thread_cpu_nanoseconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

constexpr std::uint64_t kInstructionsEvent = PERF_COUNT_HW_INSTRUCTIONS;  // 1

}  // namespace

namespace detail {

void set_counter_backend(CounterBackend backend) {
  std::lock_guard lock(backend_mutex);
  backend_storage() = std::move(backend);
}

void reset_counter_backend() {
  set_counter_backend(CounterBackend{"/sys/bus/event_source/devices", open_hardware_event});
}

bool open_instructions(int fds[2]) {
  const CounterBackend backend = current_backend();
  fds[0] = fds[1] = -1;
  int used = 0;
  bool all_opened = true;
  // A hybrid processor counts each core kind on its own PMU; both must be counted.
  for (const char* name : {"cpu_core", "cpu_atom"}) {
    const std::uint64_t type = pmu_type(backend.devices, name);
    if (type == 0) continue;
    // The PMU type goes in the upper 32 bits and the event in the lower: type 4 gives 0x400000001.
    const int fd = backend.open_event(type << 32 | kInstructionsEvent);
    fds[used++] = fd;
    if (fd < 0) all_opened = false;
  }
  if (used == 0) {
    fds[0] = backend.open_event(kInstructionsEvent);
    all_opened = fds[0] >= 0;
  }
  // One core kind alone would miss the work done while the thread ran on the other, so a partial
  // success is undone and both entries end as -1.
  if (!all_opened) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) ::close(fds[i]);
      fds[i] = -1;
    }
  }
  return all_opened;
}

}  // namespace detail

ThreadWorkCounter::ThreadWorkCounter() {
  if (detail::open_instructions(fds_)) {
    unit_ = WorkUnit::instructions;
  } else {
    unit_ = WorkUnit::thread_cpu_time;
  }
  open_ = true;
}

// Unlike the default constructor, this one does not fall back to CPU time: if instructions cannot
// be counted, the counter stays closed and reads 0.
ThreadWorkCounter::ThreadWorkCounter(WorkUnit unit) : unit_(unit) {
  open_ = unit == WorkUnit::thread_cpu_time || detail::open_instructions(fds_);
}

ThreadWorkCounter::~ThreadWorkCounter() { close_all(); }

ThreadWorkCounter::ThreadWorkCounter(ThreadWorkCounter&& other) noexcept
    : unit_(other.unit_), open_(other.open_) {
  std::swap(fds_, other.fds_);
  other.open_ = false;
}

ThreadWorkCounter& ThreadWorkCounter::operator=(ThreadWorkCounter&& other) noexcept {
  if (this != &other) {
    close_all();
    std::swap(fds_, other.fds_);
    unit_ = other.unit_;
    open_ = other.open_;
    other.open_ = false;
  }
  return *this;
}

std::uint64_t ThreadWorkCounter::read() const {
  if (!open_) return 0;
  if (unit_ == WorkUnit::thread_cpu_time) return thread_cpu_nanoseconds();
  std::uint64_t sum = 0;
  for (const int fd : fds_) {
    if (fd < 0) continue;
    std::uint64_t count = 0;
    if (::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) sum += count;
  }
  return sum;
}

void ThreadWorkCounter::close_all() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::uint64_t WorkClock::reading(const Thread& thread) {
  return thread.counter ? thread.counter->read() : 0;
}

void WorkClock::open(Thread& thread) {
  if (thread.opened) return;
  // The first counter may choose the unit; later ones are held to it, without a fallback, because
  // instructions and nanoseconds cannot be added.
  if (unit_) {
    thread.counter.emplace(*unit_);
  } else {
    thread.counter.emplace();
    unit_ = thread.counter->unit();
  }
  // Set even when the counter fails, so the failure is counted and reported once; that thread then
  // reads 0 and adds nothing.
  thread.opened = true;
  if (!thread.counter->open()) {
    ++failed_;
    brisel::error(kChannel, "a thread's work counter did not open; its work is missing from the clock");
  }
}

void WorkClock::start() {
  if (running_) return;
  if (!own_.opened) {
    owner_ = std::this_thread::get_id();
    open(own_);
  } else if (std::this_thread::get_id() != owner_) {
    brisel::error(kChannel, "a work clock was started on a thread other than the one it counts");
    std::abort();
  }
  running_ = true;
  current_ = &own_;
  own_.baseline = reading(own_);
}

void WorkClock::stop() {
  running_ = false;
  current_ = nullptr;
}

std::uint64_t WorkClock::now() const {
  if (current_ == nullptr) return total_;
  // With total_ 500, baseline 100 and a reading of 130 this gives 530. Between leave() and enter()
  // the clock stands still.
  return total_ + (reading(*current_) - current_->baseline);
}

void WorkClock::enter(Thread* thread) {
  if (thread == nullptr || !running_) return;
  open(*thread);
  current_ = thread;
  thread->baseline = reading(*thread);
}

// The result can go back to enter() when that thread resumes; null is accepted there and does
// nothing.
WorkClock::Thread* WorkClock::leave() {
  if (!running_ || current_ == nullptr) return nullptr;
  total_ += reading(*current_) - current_->baseline;
  Thread* left = current_;
  current_ = nullptr;
  return left;
}

// Values below 64 have a bucket each; from 64 on, each power of two is split into 64 buckets. 200
// has top bit 7, so 200 >> 1 = 100, plus 64, is bucket 164, which also holds 201. The early return
// also keeps 0 from __builtin_clzll, which is undefined for it.
std::size_t CountHistogram::bucket_of(std::uint64_t value) {
  if (value < 64) return static_cast<std::size_t>(value);
  const int top_bit = 63 - __builtin_clzll(value);
  return static_cast<std::size_t>((value >> (top_bit - 6)) + 64u * static_cast<unsigned>(top_bit - 6));
}

// Gives the largest value bucket_of puts in the bucket: 164 gives ((36 + 65) << 1) - 1 = 201.
std::uint64_t CountHistogram::bucket_top(std::size_t bucket) {
  if (bucket < 64) return bucket;
  // Unsigned arithmetic: the last bucket's top wraps to the largest 64-bit value.
  return ((std::uint64_t{(bucket & 63) + 65}) << ((bucket - 64) >> 6)) - 1;
}

void CountHistogram::add(std::uint64_t value) {
  ++buckets_[bucket_of(value)];
  ++count_;
  sum_ += value;
  max_ = std::max(max_, value);
}

std::uint64_t CountHistogram::percentile(double p) const {
  if (count_ == 0) return 0;
  p = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0);
  const double wanted = std::ceil(p * static_cast<double>(count_));
  std::uint64_t rank = wanted >= static_cast<double>(count_) ? count_
                                                             : static_cast<std::uint64_t>(wanted);
  rank = std::max<std::uint64_t>(rank, 1);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // A bucket's top may exceed every value added: a lone 200 falls in the bucket that ends at
    // 201, and max_ brings the answer back to 200.
    if (seen >= rank) return std::min(bucket_top(i), max_);
  }
  return max_;
}

}  // namespace brisel::perf

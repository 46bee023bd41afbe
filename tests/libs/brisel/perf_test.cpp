/*
 * Checks how work is counted per thread and how counts are summed up in a histogram. A
 * ThreadWorkCounter uses instruction counters where they open and thread CPU time otherwise; a
 * WorkClock adds up the turns of the threads that enter and leave it. FakeCounters replaces the
 * process-wide counter backend, so a test builds it before the counter or clock it is meant for,
 * then steers the outcome with pmu() and fail_configs. The histogram tests stand apart and check
 * bucket arithmetic and percentile ranks.
 */
#include "brisel/perf.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <set>
#include <vector>

namespace {

using brisel::perf::CountHistogram;
using brisel::perf::ThreadWorkCounter;
using brisel::perf::WorkClock;
using brisel::perf::WorkUnit;

// Burns CPU time on the calling thread.
void spin_work() {
  // Volatile, so that the compiler cannot drop the loop.
  volatile std::uint64_t x = 0;
  for (int i = 0; i < 2000000; ++i) x = x + static_cast<std::uint64_t>(i);
}

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A fake sysfs tree and counter opener: each opened "counter" is a memory file holding an
// 8-byte count, so reads return a known value.
class FakeCounters {
 public:
  FakeCounters() {
    brisel::perf::detail::CounterBackend backend;
    backend.devices = dir_.path();
    backend.open_event = [this](std::uint64_t config) {
      // Recorded before the failure check, so refused configs are listed as well.
      configs.push_back(config);
      if (fail_configs.count(config)) return -1;
      const int fd = memfd_create("counter", MFD_CLOEXEC);
      // Every attempt gets its own count, 1001 for the first and 1002 for the second, so a sum
      // shows which counters were read.
      const std::uint64_t count = 1000 + configs.size();
      // pwrite() leaves the file offset at 0, so a plain read() starts at the count.
      EXPECT_EQ(pwrite(fd, &count, sizeof count, 0), static_cast<ssize_t>(sizeof count));
      opened.push_back(fd);
      return fd;
    };
    brisel::perf::detail::set_counter_backend(std::move(backend));
  }
  ~FakeCounters() { brisel::perf::detail::reset_counter_backend(); }
  // The installed opener holds `this`, so the object must stay where it is until its destructor
  // resets the backend.
  FakeCounters(const FakeCounters&) = delete;
  FakeCounters& operator=(const FakeCounters&) = delete;

  void pmu(const char* name, const char* type) {
    std::filesystem::create_directories(dir_ / name);
    std::ofstream(dir_ / name / "type") << type;
  }

  std::vector<std::uint64_t> configs;
  // Only the numbers are kept, for checks; closing the descriptors is the counter's job.
  std::vector<int> opened;
  std::set<std::uint64_t> fail_configs;

 private:
  kestrun::test::TempDir dir_;
};

// The config requested when no hybrid device is found: nothing in the upper 32 bits.
constexpr std::uint64_t kGeneric = 1;

TEST(WorkCounter, GenericCounterWithoutHybridPmus) {
  FakeCounters fake;
  fake.pmu("cpu_core", "0");  // a type of 0 does not count
  ThreadWorkCounter counter;
  EXPECT_EQ(counter.unit(), WorkUnit::instructions);
  EXPECT_TRUE(counter.open());
  // A single entry after both unit() and open(): an open counter is not opened again.
  EXPECT_EQ(fake.configs, std::vector<std::uint64_t>{kGeneric});
  EXPECT_EQ(counter.read(), 1001u);
}

TEST(WorkCounter, HybridProcessorCountsBothCoreKinds) {
  FakeCounters fake;
  fake.pmu("cpu_core", "4\n");
  fake.pmu("cpu_atom", "8");
  ThreadWorkCounter counter;
  EXPECT_EQ(counter.unit(), WorkUnit::instructions);
  // The device type goes into the upper 32 bits, so type 4 gives 0x400000001. The newline after
  // "4" does no harm.
  EXPECT_EQ(fake.configs, (std::vector<std::uint64_t>{4ull << 32 | 1, 8ull << 32 | 1}));
  EXPECT_EQ(counter.read(), 1001u + 1002u);
  counter.close_all();
  EXPECT_FALSE(descriptor_open(fake.opened[0]));
  EXPECT_FALSE(descriptor_open(fake.opened[1]));
}

TEST(WorkCounter, HybridFailureFallsBackToCpuTime) {
  FakeCounters fake;
  fake.pmu("cpu_core", "4");
  fake.pmu("cpu_atom", "8");
  fake.fail_configs.insert(8ull << 32 | 1);
  {
    ThreadWorkCounter counter;
    EXPECT_EQ(counter.unit(), WorkUnit::thread_cpu_time);
    EXPECT_TRUE(counter.open());
    // Only the core counter got a descriptor, as the atom one was refused; the check also guards
    // opened[0].
    ASSERT_EQ(fake.opened.size(), 1u);
    EXPECT_FALSE(descriptor_open(fake.opened[0]));  // all or nothing: the core counter was closed
  }
  // Asked for instructions explicitly, there is no fallback.
  ThreadWorkCounter strict(WorkUnit::instructions);
  EXPECT_FALSE(strict.open());
  // A counter that did not open reads as 0.
  EXPECT_EQ(strict.read(), 0u);
}

TEST(WorkCounter, CpuTimeAdvancesWithWork) {
  // This is the path machines without hardware counters take.
  ThreadWorkCounter counter(WorkUnit::thread_cpu_time);
  ASSERT_TRUE(counter.open());
  const std::uint64_t before = counter.read();
  spin_work();
  EXPECT_GT(counter.read(), before);
  ThreadWorkCounter any;  // whatever this machine offers, it opens
  EXPECT_TRUE(any.open());
}

TEST(WorkClockTest, CountsOnlyWhileRunningAndRestartsFresh) {
  FakeCounters fake;
  fake.fail_configs.insert(kGeneric);  // force the CPU-time fallback
  WorkClock clock;
  EXPECT_EQ(clock.now(), 0u);
  clock.start();
  EXPECT_EQ(clock.unit(), WorkUnit::thread_cpu_time);
  EXPECT_EQ(clock.failed(), 0u);
  spin_work();
  const std::uint64_t first = clock.now();
  EXPECT_GT(first, 0u);
  clock.stop();
  EXPECT_EQ(clock.now(), 0u);  // the running turn is dropped
  spin_work();
  clock.start();
  // Had the first turn or the work done while stopped been counted, this would be at least about
  // `first`.
  EXPECT_LT(clock.now(), first);  // only what happened since the second start
}

TEST(WorkClockTest, TurnsOfOtherThreadsAddUp) {
  FakeCounters fake;
  fake.fail_configs.insert(kGeneric);
  WorkClock clock;
  clock.start();
  // leave() returns the thread whose turn it ended, or null when no turn was running, as the
  // second call shows.
  ASSERT_NE(clock.leave(), nullptr);  // the owner's turn ends
  const std::uint64_t owner_part = clock.now();
  EXPECT_EQ(clock.leave(), nullptr);

  WorkClock::Thread helper;
  std::thread worker([&] {
    clock.enter(&helper);
    spin_work();
    EXPECT_EQ(clock.leave(), &helper);
  });
  // Joined before `helper` is read, since the worker writes to it without a lock.
  worker.join();
  EXPECT_TRUE(helper.opened);
  // The owner is not in a turn, so the growth can only come from the helper.
  EXPECT_GT(clock.now(), owner_part);
  EXPECT_EQ(clock.unit(), WorkUnit::thread_cpu_time);  // later threads use the clock's unit
  EXPECT_EQ(helper.counter->unit(), WorkUnit::thread_cpu_time);
}

TEST(WorkClockTest, FailedCounterIsCountedAndTheClockRuns) {
  FakeCounters fake;
  fake.pmu("cpu_core", "4");
  WorkClock clock;
  clock.start();  // opens the owner's counter: instructions
  EXPECT_EQ(clock.unit(), WorkUnit::instructions);
  clock.leave();
  // Refuses later opens only. The clock has settled on instructions, and CPU time could not be
  // added to those, so the helper's failure is counted while its turn still begins and ends
  // normally.
  fake.fail_configs.insert(4ull << 32 | 1);
  WorkClock::Thread helper;
  clock.enter(&helper);
  EXPECT_EQ(clock.failed(), 1u);
  EXPECT_EQ(clock.leave(), &helper);
}

TEST(WorkClockDeathTest, StartFromAnotherThreadAborts) {
  // This style runs the statement in a freshly executed copy of the test program, which suits a
  // statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The clock is stopped first, so what aborts is the change of thread, not a second start: stop()
  // does not release the clock from its first thread.
  EXPECT_DEATH(
      {
        WorkClock clock;
        clock.start();
        clock.stop();
        std::thread other([&] { clock.start(); });
        other.join();
      },
      "a work clock was started on a thread other than the one it counts");
}

TEST(Histogram, BucketRule) {
  for (std::uint64_t v = 0; v < 128; ++v) {
    EXPECT_EQ(CountHistogram::bucket_of(v), v);
    EXPECT_EQ(CountHistogram::bucket_top(v), v);
  }
  // Up to 127 each value has its own bucket; from 128 on values share one: 128 and 129 fall into
  // bucket 128, and 130 opens bucket 129.
  EXPECT_EQ(CountHistogram::bucket_of(128), 128u);
  EXPECT_EQ(CountHistogram::bucket_of(129), 128u);
  EXPECT_EQ(CountHistogram::bucket_of(130), 129u);
  EXPECT_EQ(CountHistogram::bucket_top(128), 129u);
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(CountHistogram::bucket_of(largest), CountHistogram::kBuckets - 1);
  EXPECT_EQ(CountHistogram::bucket_top(CountHistogram::kBuckets - 1), largest);
  // Every bucket's top lands in that bucket, and the next value in the next one.
  for (std::size_t i = 0; i + 1 < CountHistogram::kBuckets; ++i) {
    // The loop leaves out the last bucket because its top is the largest 64-bit value, where top +
    // 1 would wrap to 0.
    const std::uint64_t top = CountHistogram::bucket_top(i);
    ASSERT_EQ(CountHistogram::bucket_of(top), i);
    ASSERT_EQ(CountHistogram::bucket_of(top + 1), i + 1);
  }
}

TEST(Histogram, Percentiles) {
  CountHistogram empty;
  EXPECT_EQ(empty.percentile(0.5), 0u);

  CountHistogram single;
  single.add(1000);
  // A lone value is every percentile and comes back exact, even at 1000, where buckets are shared.
  for (const double p : {0.0, 0.5, 0.99, 1.0}) EXPECT_EQ(single.percentile(p), 1000u);

  CountHistogram h;
  for (std::uint64_t v = 1; v <= 100; ++v) h.add(v);
  h.add(5000);
  EXPECT_EQ(h.count(), 101u);
  EXPECT_EQ(h.sum(), 5050u + 5000u);
  EXPECT_EQ(h.max(), 5000u);
  EXPECT_EQ(h.percentile(0.0), 1u);   // rank 1: the lowest bucket
  // The rank comes from fraction times count: 0.5 * 101 = 50.5 gives rank 51, and 0.99 * 101 =
  // 99.99 gives rank 100. The values 1 to 100 have a bucket each, so rank and value agree.
  EXPECT_EQ(h.percentile(0.5), 51u);  // rank 51
  EXPECT_EQ(h.percentile(0.99), 100u);  // rank 100
  EXPECT_EQ(h.percentile(1.0), 5000u);
  // Fractions outside [0, 1] are clamped.
  EXPECT_EQ(h.percentile(2.0), 5000u);
  EXPECT_EQ(h.percentile(-1.0), 1u);
  // NaN compares false with both bounds, so a plain clamp would let it through; it has to count as
  // 0.
  EXPECT_EQ(h.percentile(std::numeric_limits<double>::quiet_NaN()), 1u);

  CountHistogram coarse;
  coarse.add(128);
  coarse.add(200);
  // A percentile can thus be a value that was never added.
  EXPECT_EQ(coarse.percentile(0.5), 129u);  // the top of the bucket holding 128 and 129

  CountHistogram wrap;
  wrap.add(std::numeric_limits<std::uint64_t>::max());
  wrap.add(2);
  EXPECT_EQ(wrap.sum(), 1u);  // wraps at 2^64
  // Percentiles do not rest on the sum, so its wrapping leaves them intact.
  EXPECT_EQ(wrap.percentile(1.0), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

// Threads that only prepare later pictures run below the normal priority: the calling thread when
// it asks, and the threads a call starts (a driver's) except those named to be kept.

#include "runtime/psx/render/background_threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

int niceOf(pid_t thread) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread)); }

// A thread that reports its id and waits until it is let go.
class Parked {
 public:
  explicit Parked(const char* name) {
    thread_ = std::thread([this, name] {
      ::pthread_setname_np(::pthread_self(), name);
      std::unique_lock lock(mutex_);
      id_ = ::gettid();
      changed_.notify_all();
      changed_.wait(lock, [this] { return done_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return id_ != 0; });
  }
  ~Parked() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  pid_t id() const { return id_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t id_ = 0;
  bool done_ = false;
  std::thread thread_;
};

TEST(BackgroundThreads, ThreadsStartedDuringACallAreLoweredButNamedOnesAreKept) {
  // A test run below the normal priority already keeps its threads there.
  const int base = niceOf(::gettid());
  const int preparing = std::max(base, psx::render::kPreparingNice);
  const Parked before("before");
  psx::render::ThreadsStartedHere started;
  const Parked queue("queue");
  const Parked writer("disk$0");
  EXPECT_EQ(started.lower("disk$"), 1u);
  EXPECT_EQ(niceOf(queue.id()), preparing);
  EXPECT_EQ(niceOf(writer.id()), base);
  EXPECT_EQ(niceOf(before.id()), base);

  int lowered = -100;
  std::thread([&] {
    psx::render::lowerThisThread();
    lowered = niceOf(::gettid());
  }).join();
  EXPECT_EQ(lowered, preparing);
}

}  // namespace

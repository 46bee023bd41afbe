// Destroys a condition variable and a mutex that another thread has only just used: that thread
// unlocked, then notified, then said it was done through a relaxed flag, which orders nothing. So
// both destroys race with its last calls, as a teardown of ours that trusted such a flag would.
// ThreadSanitizer must report both; the sanitizer-rules test runs this under the project's rules.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>

namespace {

std::optional<std::condition_variable> wake;  // destroyed in place: its memory is never freed
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> done{false};

}  // namespace

int main() {
  wake.emplace();
  std::thread user([] {
    pthread_mutex_lock(&lock);
    pthread_mutex_unlock(&lock);
    wake->notify_one();
    done.store(true, std::memory_order_relaxed);
  });
  while (!done.load(std::memory_order_relaxed)) std::this_thread::yield();
  wake.reset();
  pthread_mutex_destroy(&lock);
  user.join();
  return 0;
}

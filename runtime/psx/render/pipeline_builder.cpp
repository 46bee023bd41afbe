#include "runtime/psx/render/pipeline_builder.h"

#include <algorithm>

#include "brisel/platform.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/render/render_window.h"

namespace psx::render {

PipelineBuilder::PipelineBuilder(std::size_t slots, Make make, Warm warm)
    : make_(std::move(make)),
      warm_(std::move(warm)),
      slots_(std::make_unique<std::atomic<SDL_GPUGraphicsPipeline*>[]>(slots)),
      count_(slots),
      states_(slots, Slot::idle),
      warming_(slots, nullptr) {
  for (std::size_t i = 0; i < count_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  // The watchdog's backtrace is to show where the guest is, not an idle compiler.
  thread_ = brisel::platform::thread_without_interrupts([this] {
    run();
    // SDL keeps an error text per thread that calls it (making a device sets several); a thread
    // SDL did not start frees its own.
    SDL_CleanupTLS();
  });
}

PipelineBuilder::~PipelineBuilder() { stop(); }

void PipelineBuilder::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  const psx::platform::Watchdog::WaitScope making("the record program being made");
  if (thread_.joinable()) thread_.join();
}

std::vector<SDL_GPUGraphicsPipeline*> PipelineBuilder::stopAndTake() {
  stop();
  std::vector<SDL_GPUGraphicsPipeline*> made;
  for (std::size_t i = 0; i < count_; ++i)
    if (SDL_GPUGraphicsPipeline* p = slots_[i].exchange(nullptr, std::memory_order_acq_rel)) made.push_back(p);
  return made;
}

void PipelineBuilder::setPaced(bool paced) {
  {
    const std::lock_guard lock(mutex_);
    paced_ = paced;
  }
  changed_.notify_all();
}

bool PipelineBuilder::idleLocked() const {
  return soonQueue_.empty() && queue_.empty() &&
         std::none_of(states_.begin(), states_.end(),
                      [](Slot state) { return state == Slot::making; });
}

bool PipelineBuilder::idle() {
  const std::lock_guard lock(mutex_);
  return idleLocked();
}

std::size_t PipelineBuilder::madeCount() const {
  std::size_t made = 0;
  for (std::size_t i = 0; i < count_; ++i)
    if (slots_[i].load(std::memory_order_acquire) != nullptr) ++made;
  return made;
}

bool PipelineBuilder::stopWarmingIfIdle() {
  const std::lock_guard lock(mutex_);
  if (!warmStopped_ && !idleLocked()) return false;
  warmStopped_ = true;
  return true;
}

void PipelineBuilder::request(std::size_t slot) { queue(slot, queue_); }

void PipelineBuilder::requestSoon(std::size_t slot) { queue(slot, soonQueue_); }

void PipelineBuilder::queue(std::size_t slot, std::deque<std::size_t>& queue) {
  {
    const std::lock_guard lock(mutex_);
    if (slot >= count_ || states_[slot] != Slot::idle || stopping_) return;
    states_[slot] = Slot::queued;
    queue.push_back(slot);
  }
  changed_.notify_all();
}

void PipelineBuilder::pictureShown() {
  {
    const std::lock_guard lock(mutex_);
    pictures_ += 1;
  }
  changed_.notify_all();
}

SDL_GPUGraphicsPipeline* PipelineBuilder::made(std::size_t slot) {
  if (failed_.load(std::memory_order_acquire)) endOnFailure();
  return slot < count_ ? slots_[slot].load(std::memory_order_acquire) : nullptr;
}

SDL_GPUGraphicsPipeline* PipelineBuilder::await(std::size_t slot) {
  if (slot >= count_) return nullptr;
  if (SDL_GPUGraphicsPipeline* p = made(slot)) return p;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) return nullptr;
    if (states_[slot] == Slot::making) {
      changed_.wait(lock, [&] {
        return states_[slot] != Slot::making || warming_[slot] != nullptr || failed_.load(std::memory_order_acquire);
      });
      if (SDL_GPUGraphicsPipeline* p = warming_[slot]) return p;
      lock.unlock();
      return made(slot);
    }
    if (states_[slot] == Slot::done) {
      lock.unlock();
      return made(slot);
    }
    // Not started: made here rather than behind the builder's queue (the builder leaves a queued
    // slot claimed meanwhile).
    states_[slot] = Slot::making;
  }
  Failure failure;
  SDL_GPUGraphicsPipeline* pipeline = make_(slot, failure);
  finish(slot, pipeline, std::move(failure));
  return made(slot);
}

void PipelineBuilder::finish(std::size_t slot, SDL_GPUGraphicsPipeline* pipeline, Failure failure) {
  {
    const std::lock_guard lock(mutex_);
    states_[slot] = Slot::done;
    warming_[slot] = nullptr;
    if (pipeline == nullptr) {
      failure_ = std::move(failure);
      failed_.store(true, std::memory_order_release);
    } else {
      slots_[slot].store(pipeline, std::memory_order_release);
    }
  }
  changed_.notify_all();
}

void PipelineBuilder::endOnFailure() {
  Failure failure;
  {
    const std::lock_guard lock(mutex_);
    failure = failure_;
  }
  // The builder's thread is ended with the process: joined first (after the pipeline it may be
  // making), so nothing runs behind the exit.
  stop();
  fatalSdl(failure.call.c_str(), failure.error.c_str());
}

void PipelineBuilder::run() {
  for (;;) {
    std::size_t slot = 0;
    bool warm = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stopping_ ||
               ((!paced_ || pictures_ >= nextMakeAt_) && !(soonQueue_.empty() && queue_.empty()));
      });
      if (stopping_) return;
      std::deque<std::size_t>& from = soonQueue_.empty() ? queue_ : soonQueue_;
      slot = from.front();
      from.pop_front();
      if (states_[slot] != Slot::queued) continue;  // claimed by an owner's await
      states_[slot] = Slot::making;
      warm = warm_ && !warmStopped_;
    }
    Failure failure;
    SDL_GPUGraphicsPipeline* pipeline = make_(slot, failure);
    const bool failed = pipeline == nullptr;
    if (!failed && warm) {
      {
        const std::lock_guard lock(mutex_);
        warming_[slot] = pipeline;
      }
      changed_.notify_all();
      warm_(slot);
    }
    {
      // Counted from the end of this make: the pictures shown meanwhile shared the processors with it.
      const std::lock_guard lock(mutex_);
      nextMakeAt_ = pictures_ + kPicturesPerMake;
    }
    finish(slot, pipeline, std::move(failure));
    if (failed) return;
  }
}

}  // namespace psx::render

#pragma once
// Graphics pipelines made on a thread of their own. A driver that compiles its shaders when a
// pipeline is created (lavapipe takes tens of milliseconds for one of the record programs) would
// hold the emulation thread, and the guest with it, for as long: the owner asks for its pipelines
// and draws with what is made meanwhile. A pipeline the owner must have now is made on the owner's
// own thread unless the builder is already making it (the device makes one pipeline at a time, so
// the owner may first wait for the one the builder is making). Pipelines the owner needs soon are
// made one after another; from the first only asked for on, the builder runs behind the guest,
// resting between two pipelines kRestPerMake times as long as the last one took. One mutex guards
// the queue, each slot's state, the stop flag and a failure; one condition variable wakes the
// builder for work and a waiter for a pipeline made.

#include <SDL3/SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/psx/render/render_device.h"

namespace psx::render {

class PipelineBuilder {
 public:
  // What a failed creation leaves: the SDL call and SDL's error text on the thread that made it.
  using Failure = RenderDevice::CreateFailure;
  // Makes the pipeline of one slot, on the builder's thread or the owner's; on failure returns
  // null with the failure filled in.
  using Make = std::function<SDL_GPUGraphicsPipeline*(std::size_t slot, Failure& failure)>;

  static constexpr int kRestPerMake = 3;

  PipelineBuilder(std::size_t slots, Make make);
  // Stops after the pipeline being made; the pipelines made stay for `made` and their owner.
  ~PipelineBuilder();
  PipelineBuilder(const PipelineBuilder&) = delete;
  PipelineBuilder& operator=(const PipelineBuilder&) = delete;

  // Queues the slot once; the builder makes slots in the order asked.
  void request(std::size_t slot);
  // The same for a slot the owner will need before long (and wait for, when it must): it is made
  // without a rest. The builder goes behind the guest for good at the first slot asked for with
  // `request`, so slots asked for soon go before all others.
  void requestSoon(std::size_t slot);
  // The slot's pipeline, or null while it is not made yet. A failed creation ends the process here,
  // on the caller's thread, as one on this thread would, once the builder's thread has ended.
  SDL_GPUGraphicsPipeline* made(std::size_t slot);
  // The slot's pipeline now: made on the caller's thread, or waited for while the builder makes it.
  SDL_GPUGraphicsPipeline* await(std::size_t slot);
  // Ends the thread (after the pipeline being made); nothing is made afterwards.
  void stop();
  // Ends the thread and hands over every pipeline made, for the owner to release. An earlier
  // failure is not acted on here: this is for the owner's teardown.
  std::vector<SDL_GPUGraphicsPipeline*> stopAndTake();

 private:
  enum class Slot : std::uint8_t { idle, queued, making, done };

  void run();
  // Stores what a make left, under the lock, and wakes the waiters.
  void finish(std::size_t slot, SDL_GPUGraphicsPipeline* pipeline, Failure failure);
  void endOnFailure();

  Make make_;
  std::unique_ptr<std::atomic<SDL_GPUGraphicsPipeline*>[]> slots_;
  std::size_t count_ = 0;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> queue_;
  std::vector<Slot> states_;
  std::vector<bool> soon_;
  bool stopping_ = false;
  Failure failure_;
  std::thread thread_;
};

}  // namespace psx::render

#pragma once
// Graphics pipelines made on a thread of their own. A driver that compiles its shaders when a
// pipeline is created would hold the emulation thread, and the guest with it, for as long: the
// owner asks for its pipelines and draws with what is made meanwhile. A pipeline the owner must
// have now is made on the owner's own thread unless the builder is already making it (the device
// makes one pipeline at a time, so the owner may first wait for the one the builder is making).
//
// The builder makes a pipeline (and warms it, see Warm) only once the owner has shown
// kPicturesPerMake pictures since the last one, and none before the first picture; slots asked for
// soon go before the others. On a busy machine the builder and the compiles it sets off take their
// share of the processors a picture at a time, so the window gets its first picture before any of
// them and its next ones between them. One mutex guards the queues, each slot's state, the
// pictures shown, the stop flag and a failure; one condition variable wakes the builder for work or
// a picture and a waiter for a pipeline made.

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
  // Runs on the builder's thread after it made a slot's pipeline, before the owner can have it
  // from `made` (an owner that must have it now takes it from `await` meanwhile).
  using Warm = std::function<void(std::size_t slot)>;

  // Pictures shown between two pipelines the builder makes.
  static constexpr std::uint64_t kPicturesPerMake = 1;

  PipelineBuilder(std::size_t slots, Make make, Warm warm = {});
  // Stops after the pipeline being made; the pipelines made stay for `made` and their owner.
  ~PipelineBuilder();
  PipelineBuilder(const PipelineBuilder&) = delete;
  PipelineBuilder& operator=(const PipelineBuilder&) = delete;

  // Queues the slot once; the builder makes slots in the order asked.
  void request(std::size_t slot);
  // The same for a slot the owner will need before long: it goes before every slot only asked for.
  void requestSoon(std::size_t slot);
  // The owner showed a picture: the builder may make its next pipeline once kPicturesPerMake were
  // shown since it made its last one (and the first once a picture was shown).
  void pictureShown();
  // The slot's pipeline, or null while it is not made yet. A failed creation ends the process here,
  // on the caller's thread, as one on this thread would, once the builder's thread has ended.
  SDL_GPUGraphicsPipeline* made(std::size_t slot);
  // The slot's pipeline now: made on the caller's thread, or waited for while the builder makes it
  // (not while it warms it).
  SDL_GPUGraphicsPipeline* await(std::size_t slot);
  // Unpaced, the builder makes its slots one after another without waiting for pictures (while
  // nothing else is shown that it would hold up); paced again, as at its start, one a picture.
  void setPaced(bool paced);
  // Whether nothing is queued and nothing is being made or warmed.
  bool idle();
  // The slots made so far.
  std::size_t madeCount() const;
  // Stops warming the pipelines made from now on, when the builder is idle (none queued, none being
  // made or warmed): true then, and the Warm is never called again, so what it uses may go. False
  // (nothing changed) while it has work.
  bool stopWarmingIfIdle();
  // Ends the thread (after the pipeline being made); nothing is made afterwards.
  void stop();
  // Ends the thread and hands over every pipeline made, for the owner to release. An earlier
  // failure is not acted on here: this is for the owner's teardown.
  std::vector<SDL_GPUGraphicsPipeline*> stopAndTake();

 private:
  enum class Slot : std::uint8_t { idle, queued, making, done };

  void run();
  bool idleLocked() const;
  void queue(std::size_t slot, std::deque<std::size_t>& queue);
  // Stores what a make left, under the lock, and wakes the waiters.
  void finish(std::size_t slot, SDL_GPUGraphicsPipeline* pipeline, Failure failure);
  void endOnFailure();

  Make make_;
  Warm warm_;
  std::unique_ptr<std::atomic<SDL_GPUGraphicsPipeline*>[]> slots_;
  std::size_t count_ = 0;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> soonQueue_;  // made before any slot of queue_
  std::deque<std::size_t> queue_;
  std::vector<Slot> states_;
  std::vector<SDL_GPUGraphicsPipeline*> warming_;  // made by the builder, being warmed
  std::uint64_t pictures_ = 0;
  std::uint64_t nextMakeAt_ = 1;  // pictures shown before the next make
  bool stopping_ = false;
  bool warmStopped_ = false;
  bool paced_ = true;
  Failure failure_;
  std::thread thread_;
};

}  // namespace psx::render

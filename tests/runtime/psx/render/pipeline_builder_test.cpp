// The pipeline builder with a maker of its own (no GPU): its caller never waits for a pipeline it
// only asks for; a pipeline it must have now is made on its own thread unless the builder is
// already making it, then waited for (not while it is warmed); each slot is made once, the
// builder's one a picture shown, soon ones first, then in the order asked; a failed creation ends
// the process on the asking thread.

#include "runtime/psx/render/pipeline_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using psx::render::PipelineBuilder;

SDL_GPUGraphicsPipeline* fake(std::size_t slot) { return reinterpret_cast<SDL_GPUGraphicsPipeline*>(slot + 1); }

// A maker that holds the gated slot until the test opens the gate; it notes each slot it made and
// whether the test's own thread made it, in order.
struct GatedMaker {
  explicit GatedMaker(std::size_t gatedSlot) : gated(gatedSlot) {}
  SDL_GPUGraphicsPipeline* make(std::size_t slot) {
    std::unique_lock lock(mutex);
    if (slot == gated) {
      started = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    }
    order.emplace_back(slot, std::this_thread::get_id() == caller);
    return fake(slot);
  }
  void awaitStarted() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started; });
  }
  void release() {
    {
      const std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  const std::size_t gated;
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool open = false;
  std::vector<std::pair<std::size_t, bool>> order;  // slot, made on the caller's thread
};

TEST(PipelineBuilder, AskingNeverWaitsAndWhatMustBeHadNowIsMadeOnTheCallersThread) {
  GatedMaker maker(5);
  PipelineBuilder builder(8, [&](std::size_t slot, PipelineBuilder::Failure&) { return maker.make(slot); });
  for (std::size_t slot : {5u, 2u, 5u, 7u}) builder.request(slot);
  builder.pictureShown();
  maker.awaitStarted();
  EXPECT_EQ(builder.made(5), nullptr) << "the builder is held making it";
  EXPECT_EQ(builder.made(99), nullptr) << "a slot past the end is never made";
  EXPECT_EQ(builder.await(7), fake(7)) << "a queued slot is made here, not behind the held builder";
  EXPECT_EQ(builder.await(3), fake(3)) << "a slot never asked for is made here";
  EXPECT_EQ(builder.await(99), nullptr);
  maker.release();
  EXPECT_EQ(builder.await(5), fake(5)) << "the slot the builder makes is waited for";
  EXPECT_EQ(builder.await(2), fake(2));
  builder.request(7);
  builder.stop();
  EXPECT_EQ(builder.made(7), fake(7));
  const std::lock_guard lock(maker.mutex);
  // Slot 2 is made by whichever thread reaches it first; the rest as noted.
  ASSERT_EQ(maker.order.size(), 4u);
  const std::vector<std::pair<std::size_t, bool>> first(maker.order.begin(), maker.order.begin() + 3);
  EXPECT_EQ(first, (std::vector<std::pair<std::size_t, bool>>{{7, true}, {3, true}, {5, false}}));
  EXPECT_EQ(maker.order[3].first, 2u);
}

TEST(PipelineBuilder, StoppingLeavesWhatWasNotMadeUnmadeAndHandsOverWhatWas) {
  GatedMaker maker(1);
  auto builder = std::make_unique<PipelineBuilder>(
      4, [&](std::size_t slot, PipelineBuilder::Failure&) { return maker.make(slot); });
  for (std::size_t slot : {1u, 2u}) builder->request(slot);
  builder->pictureShown();
  maker.awaitStarted();
  EXPECT_EQ(builder->await(0), fake(0));
  maker.release();
  std::vector<SDL_GPUGraphicsPipeline*> made = builder->stopAndTake();
  builder->request(3);
  EXPECT_EQ(builder->await(3), nullptr) << "nothing is made once stopped, and nothing waits for it";
  EXPECT_EQ(builder->made(1), nullptr) << "handed over";
  std::sort(made.begin(), made.end());
  EXPECT_TRUE(made == std::vector<SDL_GPUGraphicsPipeline*>({fake(0), fake(1)}) ||
              made == std::vector<SDL_GPUGraphicsPipeline*>({fake(0), fake(1), fake(2)}))
      << "the slot being made when stopped is finished and handed over; slot 2 only if it was reached";
  builder.reset();
}

// The builder makes nothing before the owner's first picture and one slot per picture shown
// after that, the slots asked for soon before the others, each list in the order asked.
TEST(PipelineBuilder, OneSlotIsMadeAPictureSoonOnesFirst) {
  std::mutex mutex;
  std::vector<std::size_t> order;
  PipelineBuilder builder(6, [&](std::size_t slot, PipelineBuilder::Failure&) {
    const std::lock_guard lock(mutex);
    order.push_back(slot);
    return fake(slot);
  });
  const auto madeCount = [&] {
    const std::lock_guard lock(mutex);
    return order.size();
  };
  const auto awaitMade = [&](std::size_t slot) {
    while (builder.made(slot) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  builder.request(4);
  builder.requestSoon(1);
  builder.request(2);
  builder.requestSoon(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(madeCount(), 0u) << "made before the first picture";
  const std::size_t expected[] = {1, 5, 4, 2};
  for (std::size_t i = 0; i < 4; ++i) {
    builder.pictureShown();
    awaitMade(expected[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(madeCount(), i + 1) << "more than one slot made for picture " << i + 1;
  }
  builder.stop();
  const std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 5, 4, 2}));
}

// Unpaced (a start that shows nothing the builder would hold up) it makes its slots one after
// another without pictures; paced again, it waits for a picture before the next.
TEST(PipelineBuilder, UnpacedItMakesWithoutPicturesAndPacedAgainItWaitsForOne) {
  PipelineBuilder builder(4,
                          [](std::size_t slot, PipelineBuilder::Failure&) { return fake(slot); });
  builder.setPaced(false);
  for (std::size_t slot : {2u, 0u, 1u}) builder.requestSoon(slot);
  for (std::size_t slot : {2u, 0u, 1u})
    while (builder.made(slot) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  builder.setPaced(true);
  builder.request(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(builder.made(3), nullptr) << "made paced without a picture";
  builder.pictureShown();
  while (builder.made(3) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A slot the builder made is warmed on its thread before `made` hands it over; an owner that must
// have it now takes it from `await` without waiting for the warm.
TEST(PipelineBuilder, AMadeSlotIsWarmedBeforeItIsHandedOverUnlessAwaited) {
  GatedMaker warmer(3);
  std::thread::id warmedOn;
  PipelineBuilder builder(
      4, [](std::size_t slot, PipelineBuilder::Failure&) { return fake(slot); },
      [&](std::size_t slot) {
        warmedOn = std::this_thread::get_id();
        warmer.make(slot);
      });
  builder.requestSoon(3);
  builder.pictureShown();
  warmer.awaitStarted();
  EXPECT_EQ(builder.made(3), nullptr) << "handed over while it is warmed";
  EXPECT_EQ(builder.await(3), fake(3)) << "an owner that must have it waits for the make only";
  warmer.release();
  while (builder.made(3) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  builder.stop();
  EXPECT_NE(warmedOn, std::this_thread::get_id()) << "warmed on the builder's thread";
  EXPECT_EQ(builder.await(0), nullptr) << "stopped";
}

// Warming stops only when the builder is idle: while a slot is queued, or made or warmed, the owner
// is told no; once it was told yes the Warm is never called again, and slots are still made.
TEST(PipelineBuilder, WarmingStopsOnlyWhenIdleAndForGood) {
  GatedMaker warmer(1);
  std::atomic<int> warms{0};
  PipelineBuilder builder(
      4, [](std::size_t slot, PipelineBuilder::Failure&) { return fake(slot); },
      [&](std::size_t slot) {
        warms += 1;
        warmer.make(slot);
      });
  EXPECT_TRUE(builder.idle());
  builder.request(1);
  EXPECT_FALSE(builder.stopWarmingIfIdle()) << "a slot is queued";
  builder.pictureShown();
  warmer.awaitStarted();
  EXPECT_FALSE(builder.idle());
  EXPECT_FALSE(builder.stopWarmingIfIdle()) << "a slot is being warmed";
  warmer.release();
  while (builder.made(1) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(builder.idle());
  EXPECT_TRUE(builder.stopWarmingIfIdle());
  builder.request(2);
  builder.pictureShown();
  while (builder.made(2) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(builder.stopWarmingIfIdle()) << "it stays stopped";
  builder.stop();
  EXPECT_EQ(warms.load(), 1) << "a slot made after warming stopped was warmed";
}

// The builder's thread blocks the process's alarm and interrupts (the watchdog's backtrace is taken
// on the thread that runs the guest) and leaves the constructing thread's mask as it was.
TEST(PipelineBuilder, ItsThreadLeavesTheAlarmAndInterruptsToTheGuestsThreads) {
  const auto blocksAlarm = [](const std::filesystem::path& status) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGALRM - 1) & 1) != 0;
    return false;
  };
  const auto blocking = [&] {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      count += blocksAlarm(task.path() / "status") ? 1 : 0;
    return count;
  };
  // The sanitizer runtimes start a helper thread of their own, blocking every signal, when a program
  // makes its first thread: have it made before counting.
  std::thread([] {}).join();
  const int before = blocking();
  {
    PipelineBuilder builder(1, [](std::size_t slot, PipelineBuilder::Failure&) { return fake(slot); });
    EXPECT_EQ(blocking(), before + 1);
    EXPECT_FALSE(blocksAlarm("/proc/thread-self/status"));
  }
  EXPECT_EQ(blocking(), before);
}

TEST(PipelineBuilderDeath, AFailedCreationEndsTheProcessOnTheAskingThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto failing = [](std::size_t, PipelineBuilder::Failure& failure) {
    failure = {"SDL_CreateGPUGraphicsPipeline", "out of shader memory"};
    return static_cast<SDL_GPUGraphicsPipeline*>(nullptr);
  };
  EXPECT_EXIT(
      {
        PipelineBuilder builder(2, failing);
        builder.await(1);
      },
      ::testing::ExitedWithCode(2), "SDL_CreateGPUGraphicsPipeline failed: out of shader memory");
  EXPECT_EXIT(
      {
        PipelineBuilder builder(2, failing);
        builder.request(0);
        builder.pictureShown();
        for (;;) builder.made(0);  // the builder's failure ends the process on this thread
      },
      ::testing::ExitedWithCode(2), "SDL_CreateGPUGraphicsPipeline failed: out of shader memory");
}

}  // namespace

/*
 * Checks where a captured host backtrace starts and where capture and logging cut it off. Helpers
 * that are kept out of line build call stacks of known depth, so a result of 64 or 32 frames comes
 * from a cap and not from a shallow stack.
 */
#include "runtime/psx/machine/debug/host_backtrace.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "support/log_capture.h"

namespace {

[[gnu::noinline]] int captureHere(void** frames, int capacity) {
  const int got = kestrun::host::captureBacktrace(frames, capacity);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return got;
}

// Recurses until depth is 0, so a call with depth 100 puts 101 of its own frames on the stack.
[[gnu::noinline]] int deepCapture(int depth, void** frames, int capacity) {
  const int got = depth == 0 ? kestrun::host::captureBacktrace(frames, capacity) : deepCapture(depth - 1, frames, capacity);
  asm volatile("" ::: "memory");
  return got;
}

[[gnu::noinline]] void deepLog(int depth) {
  if (depth == 0) {
    kestrun::host::logBacktrace(100);
  } else {
    deepLog(depth - 1);
  }
  asm volatile("" ::: "memory");
}

TEST(HostBacktrace, TheFirstFrameIsTheCallerAndCapturesAreCapped) {
  std::array<void*, 128> frames{};
  ASSERT_GT(captureHere(frames.data(), 8), 1);
  const auto entry = reinterpret_cast<std::uintptr_t>(&captureHere);
  const auto inCaller = [entry](void* frame) {
    const auto at = reinterpret_cast<std::uintptr_t>(frame);
    // A frame holds a return address, which lies past the entry of captureHere. The window assumes
    // that its compiled body stays under 256 bytes.
    return at > entry && at < entry + 256;
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' backtrace() is an interceptor: the frame of the capture itself comes first.
  EXPECT_TRUE(inCaller(frames[0]) || inCaller(frames[1]));
#else
  EXPECT_TRUE(inCaller(frames[0]));
#endif

  EXPECT_EQ(captureHere(frames.data(), 0), 0);
  EXPECT_EQ(captureHere(frames.data(), -3), 0);
  // Both the stack and the buffer have room for more than 64 frames, so 64 is the cap of the
  // capture itself.
  EXPECT_EQ(deepCapture(100, frames.data(), 128), 64);
}

TEST(HostBacktrace, LogsOneLineOfCappedFrames) {
  kestrun::test::LogCapture log;
  kestrun::host::logBacktrace(0);
  EXPECT_TRUE(log.has("host-backtrace", "host backtrace: 0 frame(s) captured"));
  std::array<void*, 2> two{};
  kestrun::host::emitBacktrace(brisel::Level::Warn, "cw", two);
  EXPECT_TRUE(log.contains("[cw:warn] host backtrace: 2 frame(s) captured | [0] "));
  EXPECT_TRUE(log.contains(" | [1] "));
  deepLog(50);
  EXPECT_TRUE(log.contains("[host-backtrace] host backtrace: 32 frame(s) captured | [0] "));
  EXPECT_TRUE(log.contains(" | [31] "));
  EXPECT_FALSE(log.contains(" | [32] "));
}

}  // namespace

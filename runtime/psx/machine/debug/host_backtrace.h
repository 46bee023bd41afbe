#pragma once
// Host call stacks for diagnostics that must say which host path reached them: capture the
// caller's return addresses, then log them symbolically as one line.

#include <span>
#include <string_view>

#include "brisel/log.h"

namespace kestrun::host {

// Fills `frames` with up to min(capacity, 64) return addresses, the caller's own frame first;
// returns how many it stored.
int captureBacktrace(void** frames, int capacity);

// Logs the captured addresses as one line at the level on the channel:
// "host backtrace: N frame(s) captured | [0] symbol | [1] symbol ...".
void emitBacktrace(brisel::Level level, std::string_view channel, std::span<void* const> frames);

// Captures up to min(frames, 32) frames of the caller and logs them at info level on channel
// "host-backtrace".
void logBacktrace(int frames);

}  // namespace kestrun::host

#pragma once

#include <array>
#include <cstdint>

// The guest's DMA completion callbacks, one per channel, held by the Game and read by the
// interrupt poll when a channel's callback is owed.
class DmaCallbackRegistry {
 public:
  std::uint32_t current(unsigned channel) const { return channel < callbacks.size() ? callbacks[channel] : 0; }

  std::array<std::uint32_t, 7> callbacks{};
};

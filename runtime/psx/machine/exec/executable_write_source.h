#pragma once
// Who wrote guest memory. Writes that can touch code invalidate translated blocks, and the
// invalidation counters are kept per source.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace psx::cpu {

enum class ExecutableWriteSource : std::uint8_t {
  cpu = 0,           // stores of guest code
  mapped_store = 1,  // stores native code makes on the guest's behalf
  dma = 2,
  module_load = 3,
  debugger = 4,
  savestate = 5,
  native = 6,
};

inline constexpr std::size_t kExecutableWriteSourceCount = 7;

constexpr std::string_view executableWriteSourceName(ExecutableWriteSource source) {
  switch (source) {
    case ExecutableWriteSource::cpu: return "cpu";
    case ExecutableWriteSource::mapped_store: return "mapped_store";
    case ExecutableWriteSource::dma: return "dma";
    case ExecutableWriteSource::module_load: return "module_load";
    case ExecutableWriteSource::debugger: return "debugger";
    case ExecutableWriteSource::savestate: return "savestate";
    case ExecutableWriteSource::native: return "native";
  }
  return "invalid";
}

}  // namespace psx::cpu

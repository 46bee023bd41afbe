// The linker's wrappers of memcpy and memmove for programs linked through
// kestrun_wrap_memory_copies: each books the call with the census while it is armed, then performs
// the C library's copy. Neither copies through memcpy or memmove itself.

#include <cstddef>
#include <cstdint>

#include "runtime/psx/debug/memcensus.h"

extern "C" {

void* __real_memcpy(void* destination, const void* source, std::size_t length);
void* __real_memmove(void* destination, const void* source, std::size_t length);

[[gnu::noinline]] void* __wrap_memcpy(void* destination, const void* source, std::size_t length) {
  if (psx::debug::memcensus::on.load(std::memory_order_relaxed)) [[unlikely]] {
    psx::debug::memcensus::note(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), length);
  }
  return __real_memcpy(destination, source, length);
}

[[gnu::noinline]] void* __wrap_memmove(void* destination, const void* source, std::size_t length) {
  if (psx::debug::memcensus::on.load(std::memory_order_relaxed)) [[unlikely]] {
    psx::debug::memcensus::note(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), length);
  }
  return __real_memmove(destination, source, length);
}

}  // extern "C"

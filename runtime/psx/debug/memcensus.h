#pragma once
// The memory-copy census: for the whole process, how many memcpy and memmove calls each call site
// makes and how many bytes it moves. Programs linked through kestrun_wrap_memory_copies (CMake)
// send every memcpy and memmove of their own code and static libraries through wrappers that
// count while the census is armed (KESTRUN_MEMCENSUS); the report is written at normal exit to
// KESTRUN_MEMCENSUS_OUT or "scratch/raw/memcensus.txt", with the executable mappings so that
// call sites can be resolved. Copies the compiler inlines and copies inside shared objects are
// not seen. The table is lock-free and fixed-size.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace psx::debug {

// Arms the census when KESTRUN_MEMCENSUS is on and registers its report with atexit.
void armMemoryCensus();

namespace memcensus {

inline constexpr std::size_t kSlots = 4096;
inline constexpr std::size_t kProbes = 32;

// Read by the wrappers on every call, relaxed: a copy racing with arming or the report may or may
// not be counted.
extern std::atomic<bool> on;

// Books one copy of `bytes` bytes from the call site `site` (a return address).
void note(std::uintptr_t site, std::size_t bytes);

struct Totals {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
  std::uint64_t droppedCalls = 0;
  std::uint64_t droppedBytes = 0;
};
Totals totals();
// The calls and bytes booked for one site, or zeros when it has no slot.
Totals site(std::uintptr_t site);
// Writes the report now (once per run; the census stops counting).
void report();
// Empties the table and the flags, for tests.
void resetForTest();

}  // namespace memcensus
}  // namespace psx::debug

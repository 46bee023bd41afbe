/*
 * Maps one anonymous memory file twice and runs an allocator inside the writable mapping. Both
 * views show the same pages in the same order, so an offset in one is valid in the other, and
 * converting an address is a subtraction and an addition. Callers hold executable addresses, write
 * through the alias and free by the executable address.
 */
#include "recompiler/code_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "recompiler/tlsf.h"

namespace {
constexpr size_t kReadyBytes = size_t(1) << 20;
}  // namespace

struct dynarec_code_arena {
  uint8_t* writable = nullptr;
  uint8_t* executable = nullptr;
  size_t bytes = 0;
  void* pool = nullptr;
};

dynarec_code_arena* dynarec_code_arena_create(size_t bytes) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || bytes == 0) return nullptr;
  // Rounds up to whole pages: 5000 bytes become 8192 with 4 KiB pages.
  bytes = (bytes + size_t(page) - 1) / size_t(page) * size_t(page);
  const int fd = memfd_create("kestrun-code", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* w = MAP_FAILED;
  void* x = MAP_FAILED;
  if (ftruncate(fd, off_t(bytes)) == 0) {
    w = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    x = mmap(nullptr, bytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
  }
  close(fd);  // the mappings keep the memory
  // Allocated before the results are checked, so that one cleanup path covers every failure.
  auto* arena = new (std::nothrow) dynarec_code_arena;
  void* pool = w != MAP_FAILED && x != MAP_FAILED ? dynarec_tlsf_create(w, bytes) : nullptr;
  if (!arena || !pool) {
    if (w != MAP_FAILED) munmap(w, bytes);
    if (x != MAP_FAILED) munmap(x, bytes);
    delete arena;
    return nullptr;
  }
  // The first pages are made present in both views now, so the first blocks a run translates
  // don't each pay for the faults (a kernel without these requests just leaves it to the faults).
  const size_t ready = bytes < kReadyBytes ? bytes : kReadyBytes;
  madvise(w, ready, MADV_POPULATE_WRITE);
  madvise(x, ready, MADV_POPULATE_READ);
  arena->writable = static_cast<uint8_t*>(w);
  arena->executable = static_cast<uint8_t*>(x);
  arena->bytes = bytes;
  arena->pool = pool;
  return arena;
}

void dynarec_code_arena_destroy(dynarec_code_arena* arena) {
  if (!arena) return;
  // The pool was created over the writable view, so it is destroyed while that view is still
  // mapped.
  dynarec_tlsf_destroy(arena->pool);
  munmap(arena->writable, arena->bytes);
  munmap(arena->executable, arena->bytes);
  delete arena;
}

void* dynarec_code_arena_alloc(dynarec_code_arena* arena, size_t size) {
  auto* p = static_cast<uint8_t*>(dynarec_tlsf_malloc(arena->pool, size));
  // A failed allocation must stay null rather than be turned into an offset address.
  return p ? arena->executable + (p - arena->writable) : nullptr;
}

void dynarec_code_arena_free(dynarec_code_arena* arena, const void* code) {
  if (code) dynarec_tlsf_free(arena->pool, dynarec_code_arena_writable(arena, code));
}

uint8_t* dynarec_code_arena_writable(dynarec_code_arena* arena, const void* code) {
  return arena->writable + (static_cast<const uint8_t*>(code) - arena->executable);
}

bool dynarec_code_arena_owns(const dynarec_code_arena* arena, const void* code) {
  const auto* p = static_cast<const uint8_t*>(code);
  // A null arena owns nothing, so callers can ask before they know whether there is one.
  return arena && p >= arena->executable && p < arena->executable + arena->bytes;
}

// This is the page-rounded size of the mapping, not the space still free.
size_t dynarec_code_arena_capacity(const dynarec_code_arena* arena) { return arena->bytes; }

// The machine's small shared services that every other recompiler file calls: messages, memory-map
// lookups and raising exit flags. Kept apart from machine creation and running so that those lower
// files depend on this one only, never back on the top of the library.
#include "recompiler/state.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

void vprint(FILE* out, bool colour, const char* format, va_list args) {
  if (colour) std::fputs("\033[01;31m", out);
  std::vfprintf(out, format, args);
  if (colour) std::fputs("\033[0m", out);
  std::fflush(out);
}

}  // namespace

void dynarec_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(stderr, isatty(STDERR_FILENO) == 1, format, args);
  va_end(args);
}

void dynarec_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(stdout, false, format, args);
  va_end(args);
}

const dynarec_region* dynarec_map_root(const dynarec_region* r) {
  // A malformed map could chain in a circle; eighteen steps reach any root of a sane one.
  for (int i = 0; i < int(DYNAREC_MAP_ENTRIES) && r->mirror_of; ++i) r = r->mirror_of;
  return r;
}

uint32_t dynarec_map_lookup(const dynarec_state* s, uint32_t phys, void** host) {
  for (uint32_t i = 0; i < s->nb_maps; ++i) {
    const dynarec_region& m = s->maps[i];
    if (phys >= m.pc && phys - m.pc < m.length) {
      if (host) {
        const dynarec_region* root = dynarec_map_root(&m);
        *host = root->address ? static_cast<uint8_t*>(root->address) + (phys - m.pc) : nullptr;
      }
      return i;
    }
  }
  return DYNAREC_MAP_NONE;
}

void dynarec_set_exit_flags(dynarec_state* s, uint32_t flags) {
  if (!flags) return;
  s->exit_flags |= flags;
  s->target_cycle = s->current_cycle;
}

// The machine's small shared services that every other recompiler file calls: messages, memory-map
// lookups and raising exit flags. Kept apart from machine creation and running so that those lower
// files depend on this one only, never back on the top of the library.
#include "recompiler/state.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "recompiler/messages.h"

namespace {

// Prints messages, resolves physical addresses through the region table, and maintains the tables
// that inline memory accesses consult. Window filling looks up each 2 MiB step of guest space and
// keeps a host-minus-guest offset only where the result lands in main RAM. Marking interest
// updates page and line bits, and a change in host_interest rebuilds the load windows. That table
// derives from ram_windows and host_interest, so it has to be refilled after either one changes.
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

namespace {
std::atomic<dynarec_message_sink> g_infoSink{nullptr};
}  // namespace

void dynarec_set_info_sink(dynarec_message_sink sink) { g_infoSink.store(sink); }

void dynarec_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The pointer is read once, so the test and the call use the same sink even if another thread
  // replaces it in between.
  if (const dynarec_message_sink sink = g_infoSink.load()) {
    // Longer text is cut to 511 characters. The buffer ends with this call, so a sink that keeps
    // the text must copy it.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    const std::size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    sink(line);
  } else {
    vprint(stdout, false, format, args);
  }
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
    // Comparing the offset with the length avoids computing pc + length, which could wrap at the
    // top of the address space.
    if (phys >= m.pc && phys - m.pc < m.length) {
      if (host) {
        // The offset comes from the matched entry but the memory from its root: a mirror at
        // 0x200000 turns 0x200010 into root address + 0x10.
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
  // No cycles are left between current and target once a flag is raised; a zero mask leaves both
  // untouched.
  s->target_cycle = s->current_cycle;
}

namespace {

void fill_ram_windows(dynarec_state* s) {
  // Cleared first, so each early return below leaves no window inline.
  std::memset(s->ram_windows, 0, sizeof s->ram_windows);
  if (s->nb_maps <= DYNAREC_MAP_RAM) return;
  const dynarec_region* ram = &s->maps[DYNAREC_MAP_RAM];
  // Interest pages and code slots fold every RAM window onto 2 MiB at guest address 0.
  if (!ram->address || ram->pc != 0 || ram->length != (1u << DYNAREC_RAM_WINDOW_SHIFT)) return;
  if (ram->ops && !dynarec_guarded_entry(s, DYNAREC_MAP_RAM)) return;
  for (uint32_t w = 0; w < DYNAREC_RAM_WINDOWS; ++w) {
    const uint32_t guest = w << DYNAREC_RAM_WINDOW_SHIFT;
    // Guest 0x80000000 is window 1024 and folds to physical 0, so it shares host memory with
    // window 0 but stores a different offset.
    const uint32_t phys = dynarec_kunseg(guest);
    void* host = nullptr;
    const uint32_t entry = dynarec_map_lookup(s, phys, &host);
    if (entry == DYNAREC_MAP_NONE || !host || dynarec_map_root(&s->maps[entry]) != ram) continue;
    const dynarec_region& e = s->maps[entry];
    // A mirror with callbacks of its own must not be bypassed, even though its root is RAM.
    if (&e != ram && e.ops) continue;
    // The whole window has to fit in the entry. The length test comes first so that the
    // subtraction cannot wrap.
    if (e.length < ram->length || phys - e.pc > e.length - ram->length) continue;
    s->ram_windows[w] = intptr_t(uintptr_t(host) - uintptr_t(guest));
  }
}

void fill_ram_load_windows(dynarec_state* s) {
  if (s->host_interest)
    std::memset(s->ram_load_windows, 0, sizeof s->ram_load_windows);
  else
    std::memcpy(s->ram_load_windows, s->ram_windows, sizeof s->ram_load_windows);
}

}  // namespace

void dynarec_mark_interest(dynarec_state* s, uint32_t phys, uint32_t length, uint8_t bits, bool set) {
  if (length == 0) return;
  // Held in 64 bits: 0xFFFFFC00 + 0x400 would wrap to 0 and the loops would mark nothing.
  const uint64_t end = uint64_t(phys) + length;
  constexpr uint64_t kPage = uint64_t(1) << DYNAREC_INTEREST_SHIFT;
  constexpr uint32_t kLinesPerPage = 1u << (DYNAREC_INTEREST_SHIFT - DYNAREC_STORE_LINE_SHIFT);
  const auto mark = [set](uint8_t& at, uint8_t what) {
    if (set) at |= what;
    else at &= uint8_t(~what);
  };
  for (uint64_t a = phys & ~(kPage - 1); a < end; a += kPage) {
    const uint32_t page = dynarec_interest_page(uint32_t(a < phys ? phys : a));
    if (page >= DYNAREC_INTEREST_PAGES) continue;
    // No count of users is kept, so one clear drops the bit even where several earlier ranges had
    // set it.
    mark(s->interest[page], bits);
    if (page == DYNAREC_INTEREST_PAGES - 1) continue;  // the scratchpad has no store lines
    for (uint32_t k = 0; k < kLinesPerPage; ++k) {
      // The code bit is left out here because it is tracked per line below; the other bits go to
      // all 16 lines of the page.
      mark(s->store_interest[page * kLinesPerPage + k], uint8_t(bits & ~DYNAREC_INTEREST_CODE));
    }
  }
  if (bits & DYNAREC_INTEREST_CODE) {
    constexpr uint64_t kLine = uint64_t(1) << DYNAREC_STORE_LINE_SHIFT;
    // A range of 0x20 bytes at 0x1030 touches the lines at 0x1000 and 0x1040, so entries 0x40 and
    // 0x41 change.
    for (uint64_t a = phys & ~(kLine - 1); a < end; a += kLine) {
      const uint32_t at = uint32_t(a < phys ? phys : a);
      if (at >= 0x800000u) continue;  // RAM and its mirrors only
      mark(s->store_interest[(at & 0x1FFFFFu) >> DYNAREC_STORE_LINE_SHIFT], DYNAREC_INTEREST_CODE);
    }
  }
  if (bits & DYNAREC_INTEREST_HOST) {
    const uint8_t before = s->host_interest;
    // Clearing one page says nothing about the others, so the summary is recomputed from the whole
    // table.
    s->host_interest = 0;
    for (uint8_t page : s->interest) s->host_interest |= page & DYNAREC_INTEREST_HOST;
    if (s->host_interest != before) fill_ram_load_windows(s);
  }
}

void dynarec_fill_ram_windows(dynarec_state* s) {
  // This must run first, as the load windows are copied from its result.
  fill_ram_windows(s);
  fill_ram_load_windows(s);
}

bool dynarec_guarded_entry(const dynarec_state* s, uint32_t entry) {
  if (!s->direct_access || entry >= s->nb_maps) return false;
  const dynarec_region* root = dynarec_map_root(&s->maps[entry]);
  return root->ops && root->address &&
         (root == &s->maps[DYNAREC_MAP_RAM] || root == &s->maps[DYNAREC_MAP_SCRATCH]);
}

void dynarec_record_interpreted_instructions(dynarec_state* s, uint32_t count) {
  // A fallback reason takes precedence. With a translator present and no reason set, nothing is
  // counted.
  if (s->fallback_reason) {
    s->stats.fallback_instructions += count;
    s->stats.fallback_instructions_by_reason[s->fallback_reason] += count;
  } else if (!s->translator) {
    s->stats.interpreted_instructions += count;
  }
}

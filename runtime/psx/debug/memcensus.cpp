/*
 * Counts memory copies per call site in a fixed open-addressing hash table of atomics, then writes
 * the counts out as text. Arming sets a flag and registers the report for normal exit; while the
 * flag is set, each booked copy goes to the process totals and then to its site's slot, or to the
 * dropped counters when no slot is found. The report clears the flag before reading the table, so
 * it runs at most once until a reset. Slots are claimed without locks and released only by that
 * reset, which is what lets a lookup stop at the first free one.
 */
#include "runtime/psx/debug/memcensus.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/machine/platform/fs.h"

namespace psx::debug {
namespace memcensus {
namespace {

struct Slot {
  std::atomic<std::uint64_t> site{0};  // 0: free
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> bytes{0};
};

Slot gSlots[kSlots];
std::atomic<std::uint64_t> gCalls{0};
std::atomic<std::uint64_t> gBytes{0};
std::atomic<std::uint64_t> gDroppedCalls{0};
std::atomic<std::uint64_t> gDroppedBytes{0};
std::atomic<bool> gDumped{false};
constexpr const char* kDefaultFolder = "scratch/raw";

// Multiplies and keeps the top 12 bits, giving 0 to 4095, which matches kSlots = 4096; a different
// table size needs a different shift. Site 1 lands at 0x9E3, slot 2531.
std::size_t homeOf(std::uint64_t site) { return static_cast<std::size_t>((site * 0x9E3779B97F4A7C15ull) >> 52); }

Slot* slotFor(std::uint64_t site, bool claim) {
  const std::size_t home = homeOf(site);
  for (std::size_t i = 0; i < kProbes; ++i) {
    Slot& slot = gSlots[(home + i) % kSlots];
    std::uint64_t held = slot.site.load(std::memory_order_relaxed);
    if (held == 0 && claim) {
      // A failed exchange loads the winner's site into `held`. If another thread just claimed this
      // slot for the same site, the next test shares it; otherwise probing goes on.
      if (slot.site.compare_exchange_strong(held, site, std::memory_order_relaxed)) return &slot;
    }
    if (held == site) return &slot;
    // Reached with zero only on a lookup: claiming takes the first free slot on the probe path, so
    // a gap means the site was never booked.
    if (held == 0) return nullptr;
  }
  return nullptr;
}

// Splits a maps line into its fields; true for an executable mapping with a path.
bool executableMapping(char* line, std::uint64_t& start, std::uint64_t& end, const char*& path, int& pathLength) {
  // Address range, permissions, offset, device and inode; the rest of the line is the path, which
  // may contain spaces. "1000-3000 r-xp 0 08:01 42 /bin/a" gives start 0x1000, end 0x3000 and a
  // path length of 6.
  char* fields[5];
  char* at = line;
  for (char*& field : fields) {
    while (*at == ' ') ++at;
    if (*at == '\0' || *at == '\n') return false;
    field = at;
    while (*at != ' ' && *at != '\0' && *at != '\n') ++at;
    if (*at != ' ') return false;
    *at++ = '\0';
  }
  while (*at == ' ') ++at;
  std::size_t length = std::strlen(at);
  while (length > 0 && (at[length - 1] == ' ' || at[length - 1] == '\n')) --length;
  char* dash = std::strchr(fields[0], '-');
  if (dash == nullptr) return false;
  *dash = '\0';
  char* stop = nullptr;
  start = std::strtoull(fields[0], &stop, 16);
  if (stop == fields[0] || *stop != '\0') return false;
  end = std::strtoull(dash + 1, &stop, 16);
  if (stop == dash + 1 || *stop != '\0') return false;
  if (std::strlen(fields[1]) < 3 || fields[1][2] != 'x' || length == 0) return false;
  // Points into the caller's line buffer, so it holds only until the next line is read, and
  // trailing blanks are excluded by the length alone.
  path = at;
  pathLength = static_cast<int>(length);
  return true;
}

}  // namespace

std::atomic<bool> on{false};

void note(std::uintptr_t site, std::size_t bytes) {
  gCalls.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(bytes, std::memory_order_relaxed);
  if (Slot* slot = slotFor(site, true)) {
    slot->calls.fetch_add(1, std::memory_order_relaxed);
    slot->bytes.fetch_add(bytes, std::memory_order_relaxed);
  } else {
    // All kProbes slots on the path belong to other sites; the copy still counts in the totals.
    gDroppedCalls.fetch_add(1, std::memory_order_relaxed);
    gDroppedBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
}

Totals totals() {
  return {gCalls.load(), gBytes.load(), gDroppedCalls.load(), gDroppedBytes.load()};
}

Totals site(std::uintptr_t where) {
  const Slot* slot = slotFor(where, false);
  return slot != nullptr ? Totals{slot->calls.load(), slot->bytes.load(), 0, 0} : Totals{};
}

void report() {
  if (!on.load(std::memory_order_relaxed) || gDumped.load()) return;
  gDumped.store(true);
  // Cleared before any text is built, so the report's own copies are not booked. A call already
  // past the flag check may still add to the counters.
  on.store(false, std::memory_order_relaxed);
  std::string path = psx::config::memory_census_path();
  // The default place is used only when its folder is there; a path given is always tried, and a
  // failure to write it is said.
  if (path.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(kDefaultFolder, ec)) return;
    path = std::string(kDefaultFolder) + "/memcensus.txt";
  }
  int used = 0;
  for (const Slot& slot : gSlots) used += slot.site.load(std::memory_order_relaxed) != 0 ? 1 : 0;
  const Totals t = totals();
  std::string text = fmt::format("# memcensus calls={} bytes={} sites={}/{} dropped_calls={} dropped_bytes={}\n",
                                 t.calls, t.bytes, used, kSlots, t.droppedCalls, t.droppedBytes);
  text += "# BLIND TO: compiler-inlined copies (no call to wrap), copies made INSIDE a shared object\n"
          "# (--wrap only rewrites references from this link), and anything outside the armed window.\n";
  for (const Slot& slot : gSlots) {
    const std::uint64_t where = slot.site.load(std::memory_order_relaxed);
    if (where == 0) continue;
    text += fmt::format("{:016x} {} {}\n", where, slot.calls.load(std::memory_order_relaxed),
                        slot.bytes.load(std::memory_order_relaxed));
  }
  if (std::FILE* maps = std::fopen("/proc/self/maps", "re")) {
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
      std::uint64_t start = 0;
      std::uint64_t end = 0;
      const char* mapped = nullptr;
      int length = 0;
      if (executableMapping(line, start, end, mapped, length)) {
        text += fmt::format("# map {:x} {:x} {}\n", start, end, std::string_view(mapped, static_cast<std::size_t>(length)));
      }
    }
    std::fclose(maps);
  }
  // Written whole, never into a pipe or over a directory that happens to be at the path, nor
  // through a link in the run's own folder; the folder is not made.
  std::string error;
  const std::optional<Fs::Link> link =
      Fs::scratchLink(std::filesystem::path(path).parent_path().string());
  if (link) error = Fs::refusal(*link);
  // A link found skips the write and keeps the refusal as the logged reason.
  if (link || !brisel::platform::write_file_atomically(path, text, error)) {
    brisel::error("memcensus", "the census was not written: {}", error);
  }
}

void resetForTest() {
  // Counting stops first; copies still being booked by other threads could leave counts behind in
  // cleared slots.
  on.store(false);
  gDumped.store(false);
  for (Slot& slot : gSlots) {
    slot.site.store(0);
    slot.calls.store(0);
    slot.bytes.store(0);
  }
  gCalls.store(0);
  gBytes.store(0);
  gDroppedCalls.store(0);
  gDroppedBytes.store(0);
}

}  // namespace memcensus

void armMemoryCensus() {
  if (!psx::config::memory_census()) return;
  memcensus::on.store(true, std::memory_order_relaxed);
  std::atexit([] { memcensus::report(); });
}

}  // namespace psx::debug

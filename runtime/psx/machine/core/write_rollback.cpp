/*
 * Keeps a stack of nested runs over three shared arrays: the logged entries, the bytes they
 * overwrote and the kept ranges. Each run owns the tail that starts at the offsets arm() recorded
 * for it. note() must come before the store, because it copies the bytes that are about to be
 * lost. rollBack() writes them back for the innermost run, except where keeps() finds a listed
 * range, then hands the kept entries to the enclosing run and pops.
 */
#include "runtime/psx/machine/core/write_rollback.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "brisel/log.h"

namespace psx {

namespace {
const brisel::Channel kRedrawChannel{"redraw"};
}  // namespace

std::uint64_t WriteRollback::keptEnd(std::size_t run) const {
  return run + 1 < runs.size() ? runs[run + 1].firstKept : kept.size();
}

// Sorts and merges the run's ranges, touching ones included: [10,20) and [20,30) become [10,30).
// keeps() looks at a single range, so it relies on this. The sort runs to the end of `kept`, so
// the run must be the innermost; arm() settles it before pushing another.
void WriteRollback::settle(std::size_t run) {
  Run& r = runs[run];
  const auto first = kept.begin() + static_cast<std::ptrdiff_t>(r.firstKept);
  std::sort(first, kept.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::size_t out = r.firstKept;
  for (std::size_t i = r.firstKept; i < kept.size(); ++i) {
    if (out == r.firstKept || kept[i].begin > kept[out - 1].end) {
      kept[out++] = kept[i];
    } else {
      kept[out - 1].end = std::max(kept[out - 1].end, kept[i].end);
    }
  }
  kept.resize(out);
  r.settled = 1;
}

std::uint32_t WriteRollback::arm() {
  if (!runs.empty() && !runs.back().settled) settle(runs.size() - 1);
  runs.push_back(Run{entries.size(), saved.size(), kept.size(), epoch, 1, 1});
  runCount += 1;
  // Taken from a count that rollBack() does not lower, so a stamp left by a closed run does not
  // match a later one.
  epoch = runCount;
  return epoch;
}

void WriteRollback::keepRange(std::uint64_t begin, std::uint64_t end) {
  assert(!runs.empty());
  kept.push_back({begin, end});
  runs.back().settled = 0;
}

bool WriteRollback::note(const std::uint8_t* host, std::uint32_t length) {
  const std::size_t at = saved.size();
  entries.push_back({reinterpret_cast<std::uint64_t>(host), length, 0, at});
  saved.resize(at + length);
  std::memcpy(saved.data() + at, host, length);
  if (kept.empty()) return false;
  const auto begin = reinterpret_cast<std::uint64_t>(host);
  for (std::size_t run = runs.size(); run-- > 0;) {
    if (!keeps(run, begin, begin + length)) return false;
  }
  return true;
}

bool WriteRollback::keeps(std::size_t run, std::uint64_t begin, std::uint64_t end) {
  if (!runs[run].keepsListed) return false;
  if (!runs[run].settled) settle(run);
  const auto first = kept.begin() + static_cast<std::ptrdiff_t>(runs[run].firstKept);
  const auto last = kept.begin() + static_cast<std::ptrdiff_t>(keptEnd(run));
  if (first == last) return false;
  // The last range that begins at or before `begin`.
  auto it = std::upper_bound(first, last, begin, [](std::uint64_t b, const Range& r) { return b < r.begin; });
  if (it == first) return false;
  // A range covered only in part counts as not kept: with [0x100,0x120) listed, [0x110,0x128)
  // fails.
  return std::prev(it)->end >= end;
}

void WriteRollback::rollBack() {
  if (runs.empty()) {
    brisel::error(kRedrawChannel.name(), "rollback requested with no open rollback run");
    std::abort();
  }
  const std::size_t index = runs.size() - 1;
  const Run run = runs[index];

  // A run that lists nothing to keep undoes every store it logged.
  const bool keepsSome = run.keepsListed && keptEnd(index) > run.firstKept;
  // Newest first, so the oldest bytes land last: if 1 was overwritten by 2 and then 3, this writes
  // 2, then 1.
  for (std::size_t e = entries.size(); e-- > run.firstEntry;) {
    const Entry& entry = entries[e];
    const std::uint32_t piece = keepsSome && entry.granule != 0 ? entry.granule : entry.length;
    for (std::uint32_t at = 0; at < entry.length; at += piece) {
      if (keepsSome && keeps(index, entry.host + at, entry.host + at + piece)) continue;
      std::memcpy(reinterpret_cast<std::uint8_t*>(entry.host + at), &saved[entry.savedOffset + at],
                  piece);
    }
  }

  if (index == 0) {
    runs.clear();
    entries.clear();
    saved.clear();
    kept.clear();
    return;
  }

  // Kept stores stay logged for the enclosing run, which may still have to undo them; of a split
  // store, the kept parts each. They move down in `saved`, never up.
  std::vector<Entry> moved;
  std::uint64_t outSaved = run.savedOffset;
  const auto move = [&](const Entry& entry, std::uint32_t at, std::uint32_t length,
                        std::uint32_t granule) {
    // Source and destination may overlap, hence memmove.
    std::memmove(&saved[outSaved], &saved[entry.savedOffset + at], length);
    moved.push_back({entry.host + at, length, granule, outSaved});
    outSaved += length;
  };
  for (std::size_t e = run.firstEntry; e < entries.size(); ++e) {
    const Entry entry = entries[e];
    // An entry kept whole retains its granule, since the enclosing run may keep other parts of it.
    if (keeps(index, entry.host, entry.host + entry.length)) {
      move(entry, 0, entry.length, entry.granule);
      continue;
    }
    for (std::uint32_t at = 0; entry.granule != 0 && at < entry.length; at += entry.granule) {
      if (keeps(index, entry.host + at, entry.host + at + entry.granule))
        move(entry, at, entry.granule, 0);
    }
  }
  entries.resize(run.firstEntry);
  entries.insert(entries.end(), moved.begin(), moved.end());
  saved.resize(outSaved);
  kept.resize(run.firstKept);
  runs.pop_back();
  // Stamps made in the closed run now differ from the epoch, so callers log again for the
  // enclosing run.
  epoch = run.enclosingEpoch;
}

}  // namespace psx

#pragma once
// Undo log of guest stores made during speculative re-runs of guest code (a redraw). Runs nest;
// each run may list host byte ranges whose stores survive its rollback. Every store made while a
// run is open is logged, kept or not, so that an enclosing run can still undo it.

#include <cstdint>
#include <vector>

namespace psx {

class WriteRollback {
 public:
  struct Entry {
    std::uint64_t host = 0;  // host address of the first byte
    std::uint32_t length = 0;
    // Nonzero: the entry logs consecutive stores of this many bytes, each kept on its own.
    std::uint32_t granule = 0;
    std::uint64_t savedOffset = 0;  // where the overwritten bytes sit in `saved`
  };
  struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;  // exclusive
  };
  struct Run {
    std::uint64_t firstEntry = 0;
    std::uint64_t savedOffset = 0;
    std::uint64_t firstKept = 0;
    std::uint32_t enclosingEpoch = 0;
    std::uint8_t keepsListed = 1;
    std::uint8_t settled = 1;
  };

  // Opens a run and returns its epoch.
  std::uint32_t arm();
  // Logs a store about to overwrite [host, host + length); true when every open run keeps it.
  bool note(const std::uint8_t* host, std::uint32_t length);
  // The last logged store stands for consecutive stores of `granule` bytes each: they are kept or
  // undone one by one, as if each had been logged on its own.
  void splitLast(std::uint32_t granule) { entries.back().granule = granule; }
  // Whether run `run` keeps the host byte range [begin, end).
  bool keeps(std::size_t run, std::uint64_t begin, std::uint64_t end);
  // Closes the innermost run, undoing its stores that it does not keep.
  void rollBack();
  // Lists [begin, end) as kept by the innermost run.
  void keepRange(std::uint64_t begin, std::uint64_t end);

  bool open() const { return !runs.empty(); }

  std::vector<Entry> entries;
  std::vector<std::uint8_t> saved;
  std::vector<Range> kept;
  std::vector<Run> runs;
  std::uint32_t epoch = 0;
  std::uint32_t runCount = 0;

 private:
  void settle(std::size_t run);
  std::uint64_t keptEnd(std::size_t run) const;
};

}  // namespace psx

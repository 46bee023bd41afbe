#pragma once
// The glyph field worker: one thread that turns field requests of the outline text into glyph
// fields, so the milliseconds each takes never fall on the emulation thread. One mutex guards the
// job queue, the results, the stored failure and the stop flag; one condition variable wakes the
// worker for each queued job and at stop. The emulation thread queues, purges and collects; the
// worker only pops jobs and appends results. Fonts stay loaded in the generator, once per file and
// weight, for the worker's life.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/psx/msdf/field_generator.h"

namespace psx::present {

// What a glyph field is made for; a landed field is reused while its key stays the same.
struct FieldKey {
  std::uint32_t code = 0;
  std::uint8_t kind = 0;  // 0 regular file, 1 alternate file, 2 button prompt font
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool hasShadow = false;
  friend bool operator==(const FieldKey&, const FieldKey&) = default;
};

// A field request: where its result goes, the key it is kept under, and what the generator makes.
// The key gives the request its code point, ink box and shadow flag; glyph gives the rest (the
// font's file, weight and shadow offset, the cell), its copies of the key's fields left unset.
struct FieldJob {
  std::uint64_t layoutGeneration = 0;
  std::uint64_t font = 0;
  std::uint64_t cell = 0;
  FieldKey key;
  psx::render::msdf::GlyphFieldJob glyph;
};

struct FieldResult {
  std::uint64_t layoutGeneration = 0;
  std::uint64_t font = 0;
  std::uint64_t cell = 0;
  FieldKey key;
  std::vector<std::uint32_t> field;  // 4·width × 4·height RGBA8, rows top first; empty: no outline
};

class FieldWorker {
 public:
  // Starts the thread; a thread that cannot start throws std::system_error ("thread constructor
  // failed").
  explicit FieldWorker(std::unique_ptr<psx::render::msdf::FieldGenerator> generator);
  // Stops after the job in hand; queued jobs are dropped.
  ~FieldWorker();
  FieldWorker(const FieldWorker&) = delete;
  FieldWorker& operator=(const FieldWorker&) = delete;

  void queue(FieldJob job);
  // Moves every finished result into out. False when a job failed: failure then holds why, once;
  // the worker has ended and nothing more arrives.
  bool collect(std::vector<FieldResult>& out, std::string& failure);
  // Drops queued jobs of layouts older than layoutGeneration.
  void purgeBefore(std::uint64_t layoutGeneration);

 private:
  void run();

  std::unique_ptr<psx::render::msdf::FieldGenerator> generator_;
  std::mutex lock_;
  std::condition_variable signal_;
  std::deque<FieldJob> jobs_;
  std::vector<FieldResult> results_;
  std::string failure_;
  bool failed_ = false;
  bool failureTaken_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The generator the outline text uses: FreeType fonts found through the UI asset set.
std::unique_ptr<psx::render::msdf::FieldGenerator> assetFieldGenerator();

}  // namespace psx::present

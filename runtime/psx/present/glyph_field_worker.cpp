/*
 * Runs a glyph field generator on its own thread, fed in order from a queue. queue() adds a job
 * and wakes run(), which makes the field outside the lock and stores the result until collect()
 * takes it. An exception from the generator ends the thread for good, and jobs still queued are
 * then never made.
 */
#include "runtime/psx/present/glyph_field_worker.h"

#include <exception>
#include <system_error>
#include <utility>

#include "runtime/psx/machine/platform/asset_set.h"

namespace psx::present {

FieldWorker::FieldWorker(std::unique_ptr<psx::render::msdf::FieldGenerator> generator)
    : generator_(std::move(generator)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

FieldWorker::~FieldWorker() {
  {
    std::lock_guard guard(lock_);
    // Set under the lock, so the worker cannot miss it between testing its wait condition and
    // going to sleep.
    stop_ = true;
  }
  signal_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void FieldWorker::queue(FieldJob job) {
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
  }
  signal_.notify_one();
}

bool FieldWorker::collect(std::vector<FieldResult>& out, std::string& failure) {
  std::vector<FieldResult> taken;
  {
    std::lock_guard guard(lock_);
    if (failed_) {
      // Once the failure has been handed over, calls return true with nothing added. Results
      // finished before the failure are not delivered either.
      if (failureTaken_) return true;
      failureTaken_ = true;
      failure = failure_;
      return false;
    }
    taken.swap(results_);
  }
  for (FieldResult& r : taken) out.push_back(std::move(r));
  return true;
}

void FieldWorker::purgeBefore(std::uint64_t layoutGeneration) {
  std::lock_guard guard(lock_);
  // A job already taken by the worker is out of reach here, so collect() can still return a result
  // of an older layout.
  std::erase_if(jobs_, [&](const FieldJob& j) { return j.layoutGeneration < layoutGeneration; });
}

void FieldWorker::run() {
  for (;;) {
    FieldJob job;
    {
      std::unique_lock guard(lock_);
      signal_.wait(guard, [&] { return stop_ || !jobs_.empty(); });
      // Stop is tested before the queue, so waiting jobs do not delay the destructor's join.
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    FieldResult result{job.layoutGeneration, job.font, job.cell, job.key, {}};
    try {
      psx::render::msdf::GlyphFieldJob request = job.glyph;
      // The key's values overwrite the glyph's copies, so the field made always matches the key it
      // is returned under.
      request.code = job.key.code;
      request.inkX0 = job.key.x0;
      request.inkY0 = job.key.y0;
      request.inkX1 = job.key.x1;
      request.inkY1 = job.key.y1;
      request.hasShadow = job.key.hasShadow;
      result.field = generator_->glyphField(request);
    } catch (const std::exception& e) {
      std::lock_guard guard(lock_);
      failed_ = true;
      failure_ = e.what();
      return;
    } catch (...) {
      std::lock_guard guard(lock_);
      failed_ = true;
      failure_ = "an unknown exception";
      return;
    }
    std::lock_guard guard(lock_);
    results_.push_back(std::move(result));
  }
}

std::unique_ptr<psx::render::msdf::FieldGenerator> assetFieldGenerator() {
  return std::make_unique<psx::render::msdf::OutlineFieldGenerator>([](const std::string& name, std::string& path) {
    psx::platform::AssetSet assets;
    assets.open();
    return assets.require(name.c_str(), path);
  });
}

}  // namespace psx::present

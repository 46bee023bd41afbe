#include "runtime/psx/audio/starve_meter.h"

#include <algorithm>

namespace psx::audio {

namespace {

std::uint64_t framesNs(std::uint64_t frames, int rateHz, double stretch = 1.0) {
  return rateHz > 0 ? static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 * stretch /
                                                 static_cast<double>(rateHz))
                    : 0;
}

}  // namespace

void StarveMeter::start(int rateHz, int heldFrames, std::uint64_t openedNs) {
  rateHz_ = rateHz;
  heldNs_ = heldFrames > 0 ? framesNs(static_cast<std::uint64_t>(heldFrames), rateHz) : 0;
  fed_ = false;
  forgiven_.store(false, std::memory_order_relaxed);
  spans_.store(0, std::memory_order_relaxed);
  starvedNs_.store(0, std::memory_order_relaxed);
  for (Held& span : held_) {
    span.spans.store(0, std::memory_order_relaxed);
    span.ns.store(0, std::memory_order_relaxed);
  }
  lastDelivery_.store(openedNs, std::memory_order_release);
}

void StarveMeter::delivered(std::uint64_t nowNs, int frames, bool sounding) {
  const bool forgiven = forgiven_.exchange(false, std::memory_order_acq_rel);
  if (fed_ && !forgiven && lastSounding_ && heldNs_ > 0 && nowNs > endNs_) {
    Held& span = held_[look_.load(std::memory_order_acquire) % held_.size()];
    span.ns.fetch_add(nowNs - endNs_ + lastHalfBlockNs_, std::memory_order_relaxed);
    span.spans.fetch_add(1, std::memory_order_release);
  }
  // A first delivery, or one after a wait that was no starving, may find the device holding
  // anything up to all it holds: the latest the sound runs out is then a full device's.
  const std::uint64_t lasts =
      framesNs(static_cast<std::uint64_t>(std::max(frames, 0)), rateHz_, 1 + kClockTolerance);
  endNs_ = fed_ && !forgiven ? std::min(std::max(endNs_, nowNs) + lasts, nowNs + heldNs_)
                             : nowNs + heldNs_;
  fed_ = true;
  lastSounding_ = sounding;
  lastHalfBlockNs_ = framesNs(static_cast<std::uint64_t>(std::max(frames, 0)), rateHz_) / 2;
  lastDelivery_.store(nowNs, std::memory_order_release);
}

void StarveMeter::settle(bool keep) {
  // Spans that came after the look before last: a loss SDL found before them was told at the
  // events taken before the last look, and one it found after them comes after them too.
  const unsigned look = look_.load(std::memory_order_relaxed) + 1;
  look_.store(look, std::memory_order_release);
  Held& settled = held_[(look + 1) % held_.size()];
  const std::uint64_t spans = settled.spans.exchange(0, std::memory_order_acquire);
  const std::uint64_t ns = settled.ns.exchange(0, std::memory_order_relaxed);
  if (!keep) return;
  spans_.fetch_add(spans, std::memory_order_relaxed);
  starvedNs_.fetch_add(ns, std::memory_order_relaxed);
}

void StarveMeter::takeBack() {
  for (Held& span : held_) {
    span.spans.store(0, std::memory_order_relaxed);
    span.ns.store(0, std::memory_order_relaxed);
  }
  forgiven_.store(true, std::memory_order_release);
}

std::uint64_t StarveMeter::starved() const {
  std::uint64_t spans = spans_.load(std::memory_order_relaxed);
  for (const Held& span : held_) spans += span.spans.load(std::memory_order_relaxed);
  return spans;
}

double StarveMeter::starvedMs() const {
  std::uint64_t ns = starvedNs_.load(std::memory_order_relaxed);
  for (const Held& span : held_) ns += span.ns.load(std::memory_order_relaxed);
  return static_cast<double>(ns) / 1e6;
}

bool DeviceWait::look(std::uint64_t sinceNs, std::uint64_t heldNs, std::uint64_t nowNs) {
  since_ = sinceNs;
  if (sinceNs == 0 || nowNs <= sinceNs) return false;
  const std::uint64_t span = nowNs - sinceNs;
  return span - std::min(heldNs, span) >= std::uint64_t{kDeviceGoneMs} * 1'000'000;
}

}  // namespace psx::audio

#include "runtime/psx/audio/starve_meter.h"

namespace psx::audio {

void StarveMeter::start(int rateHz, int heldFrames, std::uint64_t openedNs) {
  rateHz_ = rateHz;
  heldNs_ = rateHz > 0 && heldFrames > 0
                ? static_cast<std::uint64_t>(heldFrames) * 1'000'000'000u / static_cast<std::uint64_t>(rateHz)
                : 0;
  fed_ = false;
  spans_.store(0, std::memory_order_relaxed);
  starvedNs_.store(0, std::memory_order_relaxed);
  takeBack();
  goneNs_.store(0, std::memory_order_relaxed);
  lastDelivery_.store(openedNs, std::memory_order_release);
}

void StarveMeter::delivered(std::uint64_t nowNs, int frames, bool sounding) {
  const std::uint64_t before = lastDelivery_.load(std::memory_order_relaxed);
  if (before != 0 && nowNs - before >= kGoneNs) {
    goneNs_.fetch_add(nowNs - before, std::memory_order_relaxed);
  } else if (fed_ && lastSounding_ && heldNs_ > 0 && nowNs - lastNs_ > heldNs_) {
    Held& span = held_[look_.load(std::memory_order_acquire) % held_.size()];
    span.ns.fetch_add(nowNs - lastNs_ - heldNs_ + lastHalfBlockNs_, std::memory_order_relaxed);
    span.spans.fetch_add(1, std::memory_order_release);
  }
  fed_ = true;
  lastSounding_ = sounding;
  lastNs_ = nowNs;
  lastHalfBlockNs_ = rateHz_ > 0 && frames > 0
                         ? static_cast<std::uint64_t>(frames) * 500'000'000u / static_cast<std::uint64_t>(rateHz_)
                         : 0;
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

bool StarveMeter::gone(std::uint64_t nowNs) const {
  const std::uint64_t last = lastDeliveryNs();
  return last != 0 && nowNs > last && nowNs - last >= kGoneNs;
}

double StarveMeter::goneMs(std::uint64_t nowNs) const {
  const std::uint64_t last = lastDeliveryNs();
  const std::uint64_t ongoing = gone(nowNs) ? nowNs - last : 0;
  return static_cast<double>(goneNs_.load(std::memory_order_relaxed) + ongoing) / 1e6;
}

}  // namespace psx::audio

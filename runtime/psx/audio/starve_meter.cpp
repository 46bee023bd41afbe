#include "runtime/psx/audio/starve_meter.h"

namespace psx::audio {

void StarveMeter::start(int rateHz, int heldFrames) {
  rateHz_ = rateHz;
  heldNs_ = rateHz > 0 && heldFrames > 0
                ? static_cast<std::uint64_t>(heldFrames) * 1'000'000'000u / static_cast<std::uint64_t>(rateHz)
                : 0;
  fed_ = false;
  spans_.store(0, std::memory_order_relaxed);
  starvedNs_.store(0, std::memory_order_relaxed);
}

void StarveMeter::delivered(std::uint64_t nowNs, int frames, bool sounding) {
  if (fed_ && lastSounding_ && heldNs_ > 0 && nowNs - lastNs_ > heldNs_) {
    spans_.fetch_add(1, std::memory_order_relaxed);
    starvedNs_.fetch_add(nowNs - lastNs_ - heldNs_ + lastHalfBlockNs_, std::memory_order_relaxed);
  }
  fed_ = true;
  lastSounding_ = sounding;
  lastNs_ = nowNs;
  lastHalfBlockNs_ = rateHz_ > 0 && frames > 0
                         ? static_cast<std::uint64_t>(frames) * 500'000'000u / static_cast<std::uint64_t>(rateHz_)
                         : 0;
}

}  // namespace psx::audio

// Lookups run on the emulation thread and decode a miss at once on its own handle; the workers
// only ever decode slots that read-ahead queued, each through a handle of its own, so no libchdr
// handle is shared between threads. All slot bookkeeping is under one mutex; decodes run outside
// it while the slot is marked filling, which keeps it from being chosen as a victim.
#include "runtime/psx/cd/hunk_reader.h"

#include <libchdr/chd.h>

#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/cd/chd_source.h"

namespace psx::cd {

HunkReader::HunkReader(chd_file* chd, std::string path) : chd_(chd), path_(std::move(path)) {
  if (const chd_header* header = chd_get_header(chd)) {
    hunkBytes_ = header->hunkbytes;
    hunkCount_ = header->totalhunks;
  }
  buffer_ = std::make_unique<uint8_t[]>(size_t(kSlots) * hunkBytes_);
  for (int k = 0; k < kSlots; ++k) slots_[k].data = buffer_.get() + size_t(k) * hunkBytes_;
  workers_.reserve(kWorkers);
  for (int n = 0; n < kWorkers; ++n) workers_.emplace_back([this, n] { worker(n); });
}

HunkReader::~HunkReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : workers_) t.join();
}

HunkReader::Slot* HunkReader::find(uint32_t index) {
  for (auto& slot : slots_)
    if (slot.state != kEmpty && slot.hunk == index) return &slot;
  return nullptr;
}

// The least recently wanted slot that is neither being decoded nor wanted by this very lookup;
// empty slots carry stamp 0 and so go first.
HunkReader::Slot* HunkReader::victim() {
  Slot* best = nullptr;
  for (auto& slot : slots_) {
    if (slot.state == kFilling || slot.stamp == clock_) continue;
    if (!best || slot.stamp < best->stamp) best = &slot;
  }
  return best;
}

void HunkReader::queueAhead(uint32_t index) {
  bool queued = false;
  for (uint32_t i = index + 1; i <= index + kReadAhead && i < hunkCount_ && i > index; ++i) {
    if (Slot* held = find(i)) {
      held->stamp = clock_;
      continue;
    }
    Slot* slot = victim();
    if (!slot) break;
    slot->hunk = i;
    slot->stamp = clock_;
    slot->state = kQueued;
    queued = true;
  }
  if (queued) work_.notify_all();
}

int HunkReader::decodeHere(std::unique_lock<std::mutex>& lock, Slot& slot, uint32_t index) {
  slot.hunk = index;
  slot.stamp = clock_;
  slot.state = kFilling;
  lock.unlock();
  const chd_error error = chd_read(chd_, index, slot.data);
  lock.lock();
  slot.state = error == CHDERR_NONE ? kReady : kEmpty;
  done_.notify_all();
  return error;
}

HunkReader::Lookup HunkReader::hunk(uint32_t index) {
  std::unique_lock lock(mutex_);
  ++clock_;
  Slot* slot = find(index);
  bool resident = false;
  if (slot && slot->state == kReady) {
    resident = true;
  } else if (slot && slot->state == kQueued) {
    if (const int error = decodeHere(lock, *slot, index))
      return {nullptr, false, chd_error_string(chd_error(error))};
  } else {
    if (slot) {  // a worker is decoding it: wait for that decode rather than start a second one
      done_.wait(lock, [&] { return slot->state != kFilling; });
      if (slot->state != kReady || slot->hunk != index) slot = nullptr;
    }
    if (!slot) {
      while (!(slot = victim())) done_.wait(lock);
      if (const int error = decodeHere(lock, *slot, index))
        return {nullptr, false, chd_error_string(chd_error(error))};
    }
  }
  slot->stamp = clock_;
  queueAhead(index);
  return {slot->data, resident};
}

bool HunkReader::ready(uint32_t index) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(index);
  return slot && slot->state == kReady;
}

void HunkReader::worker(int number) {
  chd_file* own = nullptr;
  // Opened as the disc was: a pipe or a device put at the path since is refused, never waited on.
  std::string reason;
  if (const chd_error opened = openChd(path_, &own, reason); opened != CHDERR_NONE) {
    brisel::warn("disc", "hunk worker {} cannot open {} ({}); it decodes nothing ahead", number, path_,
                 reason.empty() ? chd_error_string(opened) : reason);
    return;
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_) break;
    Slot* pick = nullptr;
    for (auto& slot : slots_) {
      if (slot.state != kQueued) continue;
      if (!pick || slot.stamp > pick->stamp || (slot.stamp == pick->stamp && slot.hunk < pick->hunk))
        pick = &slot;
    }
    if (!pick) {
      work_.wait(lock);
      continue;
    }
    pick->state = kFilling;
    uint32_t index = pick->hunk;
    lock.unlock();
    bool ok = chd_read(own, index, pick->data) == CHDERR_NONE;
    lock.lock();
    pick->state = ok ? kReady : kEmpty;
    done_.notify_all();
  }
  lock.unlock();
  chd_close(own);
}

}  // namespace psx::cd

// The decoded-hunk cache in front of a CHD image: 32 slots of decoded hunks, kept by recency, with
// four worker threads decoding the hunks a sequential reader will want next.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _chd_file;

namespace psx::cd {

class HunkReader final {
 public:
  static constexpr int kSlots = 32;
  static constexpr uint32_t kReadAhead = 12;
  static constexpr int kWorkers = 4;

  struct Lookup {
    const uint8_t* data = nullptr;  // valid until the next lookup on the calling thread
    bool resident = false;          // the hunk was already decoded when asked for
    const char* failure = nullptr;  // libchdr's reason when there is no data
  };

  // `chd` is the owner's handle, used only for decodes on the calling thread; every worker opens
  // its own handle on `path`.
  HunkReader(_chd_file* chd, std::string path);
  ~HunkReader();
  HunkReader(const HunkReader&) = delete;
  HunkReader& operator=(const HunkReader&) = delete;

  Lookup hunk(uint32_t index);

  // Whether the hunk sits decoded in a slot right now (diagnostics; changes no state).
  bool ready(uint32_t index);

  uint32_t hunkBytes() const { return hunkBytes_; }
  uint32_t hunkCount() const { return hunkCount_; }

 private:
  enum SlotState : uint8_t { kEmpty = 0, kQueued = 1, kFilling = 2, kReady = 3 };
  struct Slot {
    uint32_t hunk = 0;
    uint64_t stamp = 0;
    uint8_t state = kEmpty;
    uint8_t* data = nullptr;
  };

  // These three expect the mutex held.
  Slot* find(uint32_t index);
  Slot* victim();
  void queueAhead(uint32_t index);

  // libchdr's error code (0 when the hunk was decoded).
  int decodeHere(std::unique_lock<std::mutex>& lock, Slot& slot, uint32_t index);
  void worker(int number);

  _chd_file* chd_;
  std::string path_;
  uint32_t hunkBytes_ = 0;
  uint32_t hunkCount_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  Slot slots_[kSlots];
  uint64_t clock_ = 0;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
};

}  // namespace psx::cd

#pragma once
// Turns each title frame into presentations. After a frame's present routine the title's frame
// driver commits the frame: the GPU device's frame record is sealed into one of five slots, the
// record actually on screen is found, and one presentation is scheduled per display field (with
// in-between pictures on the record path when 60-frames-per-second in-betweens are on) or one
// presentation lasting all the frame's fields otherwise.
//
// The fence, the count of committed title frames, is what the frame-loop shell checks: every host
// step must advance it by exactly one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/psx/machine/clock/emulated_time.h"
#include "runtime/psx/gpu/record_rect.h"
#include "cores/psx/state/blob.h"
#include "runtime/psx/gpu/frame_record.h"
#include "runtime/psx/present/owner_journal.h"

class Core;

namespace psx::frame {

class FramePresenter {
 public:
  static constexpr int kRecordSlots = 5;
  static constexpr int kDumpCap = 600;

  struct SealedRecord {
    const psx::present::FrameRecord* record = nullptr;
    bool cut = false;
    bool continues = false;
    std::uint64_t screenKey = 0;
  };

  struct UndrawnWrite {
    psx::gpu::RecordRect rect;
    std::uint64_t sequence = 0;
  };

  struct IntervalShape {
    std::int64_t lag = 0;
    std::uint32_t fields = 0;
  };

  FramePresenter() = default;
  FramePresenter(const FramePresenter&) = delete;
  FramePresenter& operator=(const FramePresenter&) = delete;

  void commit(Core* core, std::uint32_t fields);
  void commitUnpresented() { fence += 1; }
  void reportStability() const;

  // The sealed drawing records, the current record and the sequence bookkeeping, as the GPU
  // save-state section carries them.
  void save(psx::platform::BlobWriter& out) const;
  // Reads a saved presenter into this one (a presenter of its own while a state is decoded);
  // false with one sentence when the bytes do not decode, leaving this presenter partly loaded.
  bool load(psx::platform::BlobReader& in, std::string& error);
  // Takes over the loaded records and bookkeeping of another presenter (the one a state was
  // decoded into); the fence, dump count, verdict and counters stay.
  void adoptLoaded(FramePresenter& loaded);
  std::vector<const psx::present::FrameRecord*> heldRecords() const;
  const SealedRecord* sealed(std::uint64_t sequence) const;
  bool continuesTo(std::uint64_t a, std::uint64_t b) const;
  std::optional<std::uint64_t> cutBetween(std::uint64_t a, std::uint64_t b) const;
  const SealedRecord* latestDrawing(const psx::gpu::RecordRect& rect) const;
  const SealedRecord* shownRecord(const psx::gpu::RecordRect& rect) const;
  static std::int64_t fieldsSinceDrawEntry(const psx::present::FrameRecord& record, std::uint64_t field);
  static std::uint32_t intervalFields(const psx::present::FrameRecord& a, const psx::present::FrameRecord& b,
                                      std::uint32_t fallback);
  // The latency of a replayable or plain interval at the current display field.
  std::int32_t intervalLatency(std::uint64_t field, IntervalShape shape, std::uint32_t interval) const;

  // --- fields, in order ---
  std::uint64_t fence = 0;
  std::int32_t dumpCount = 0;
  std::int32_t latency = 1;
  std::optional<std::int64_t> lastPosition;
  std::array<psx::present::FrameRecord, kRecordSlots> slots;
  const psx::present::FrameRecord* current = nullptr;
  std::array<SealedRecord, 3> sealedSlots;  // A, B, C: oldest first
  std::vector<UndrawnWrite> heldWrites;
  std::optional<std::uint64_t> lastSealed;
  bool cutPending = false;
  bool breakPending = false;
  std::optional<std::uint64_t> lastShown;
  psx::present::OwnershipVerdict verdict;
  const psx::present::FrameRecord* inBetweenRecord = nullptr;
  bool inBetweenIsCurrent = false;
  std::uint64_t presents = 0;
  std::uint64_t inBetweens = 0;
  std::uint64_t withoutInBetween = 0;
  std::uint64_t repeats = 0;
  // Pictures whose point in the game's time lies before the one shown just before them.
  std::uint64_t backwards = 0;
  std::uint64_t stalled = 0;
  // The game time of the picture presented last, in record sequences (an in-between lies between
  // its two records); it is what `backwards` compares.
  std::optional<double> lastContent;

 private:
  void commitSealed(Core& core, const psx::present::FrameRecord& record, std::uint32_t fields);
  void holdUndrawnWrites(const psx::present::FrameRecord& record);
  void presentRecords(Core& core, std::uint32_t fields);
  void presentCurrent(Core& core, FieldCadence cadence, const SealedRecord* shown,
                      const psx::present::FrameRecord* inBetween, const psx::present::FrameRecord* blendWith,
                      float fraction, std::uint32_t interval);
  void dumpPresent(Core& core, bool inBetween);
  static double blendedContent(const psx::present::FrameRecord& from, const psx::present::FrameRecord& to,
                               double fraction);
  void observeContent(double content);
};

}  // namespace psx::frame

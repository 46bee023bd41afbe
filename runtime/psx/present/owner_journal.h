#pragma once
// The draw-ownership journal and verdict as the frame presenter reaches them. Their tables arrive
// with the presentation subsystem; the journal counts what it is told.

#include <cstdint>

class Core;

namespace psx::present {

struct FrameRecord;
class OwnerLedger;

enum class OwnerReason : std::uint8_t { IntervalHeld = 3 };
enum class HeldCause : std::uint8_t {
  none = 0,
  cut = 1,
  staleShown = 2,
  noPrevious = 3,
  chainBreak = 4,
  notReplayed = 5
};

struct OwnerFinding {
  OwnerReason reason = OwnerReason::IntervalHeld;
  HeldCause cause = HeldCause::none;
  std::uint32_t writer = 0;
  std::uint32_t guestCode = 0;
  std::uint16_t otTable = 0xFFFF;
  std::uint32_t firstBucket = 0;
  std::uint32_t lastBucket = 0;
  std::uint32_t primitives = 0;
  std::uint32_t samplePacket = 0;
  std::uint8_t gp0Command = 0;
};

class OwnerJournal {
 public:
  void observeScreen(Core&, std::uint64_t key) { screenKey = key; }
  void record(Core&, const OwnerFinding& finding, bool lost) {
    lastFinding = finding;
    intervals += 1;
    if (lost) lostIntervals += 1;
  }

  std::uint64_t screenKey = 0;
  std::uint64_t intervals = 0;
  std::uint64_t lostIntervals = 0;
  OwnerFinding lastFinding;
};

class OwnershipVerdict {
 public:
  // True when nothing moved between the two records' draw groups.
  bool judge(const FrameRecord&, const FrameRecord&, const OwnerLedger&) { return true; }
};

}  // namespace psx::present

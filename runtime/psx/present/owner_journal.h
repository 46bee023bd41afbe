#pragma once
// The draw-ownership audit. OwnershipVerdict compares two consecutive sealed frame records group
// by group (a group: the primitives of one writer in one ordering table) and reports every group
// that appeared, changed or vanished. OwnerJournal folds these findings, and those of held
// intervals and refused redraws, into rows (one per screen, reason and code place), counts how
// often each was seen and how many intervals it cost, reports them as text and writes them as
// JSON lines, the whole file rewritten atomically at every change of screen and at the run end.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/machine/exec/image_catalog.h"

class Core;

namespace psx::present {

struct FrameRecord;
struct DrawPrimitive;
class OwnerLedger;

enum class OwnerReason : std::uint8_t { Moving = 0, Port = 1, ReplayRefused = 2, IntervalHeld = 3 };
enum class HeldCause : std::uint8_t {
  none = 0,
  cut = 1,
  staleShown = 2,
  noPrevious = 3,
  chainBreak = 4,
  notReplayed = 5
};

// "Moving", "Port", "ReplayRefused", "IntervalHeld"; "?" otherwise.
std::string_view ownerReasonName(OwnerReason reason);
// "" for none, "cut", "stale-shown", "no-previous", "chain-break", "not-replayed"; "?" otherwise.
std::string_view heldCauseName(HeldCause cause);

struct OwnerFinding {
  OwnerReason reason = OwnerReason::IntervalHeld;
  HeldCause cause = HeldCause::none;
  std::uint32_t writer = 0;    // 0 when the finding names code directly
  std::uint32_t code = 0;      // guest code address; 0 from the verdict
  std::uint16_t table = 0xFFFF;
  std::uint32_t firstBucket = 0;
  std::uint32_t lastBucket = 0;
  std::uint32_t count = 0;     // primitives in the group now
  std::uint32_t sample = 0;    // a command word's address, or where a refused redraw stopped
  std::uint8_t command = 0;
};

class OwnershipVerdict {
 public:
  struct Group {
    std::uint8_t kind = 0;
    std::uint32_t address = 0;
    std::uint32_t dispatch = 0;
    std::uint16_t table = 0xFFFF;
    std::uint64_t hash = 0;
    std::uint32_t count = 0;
    std::uint32_t minimumBucket = 0xFFFFFFFF;
    std::uint32_t maximumBucket = 0;
    std::uint32_t writer = 0;
    std::uint32_t sample = 0;
    std::uint8_t command = 0;

    bool same(const Group& other) const {
      return kind == other.kind && address == other.address && dispatch == other.dispatch && table == other.table;
    }
  };

  static void collect(const FrameRecord& record, const OwnerLedger& ledger, std::vector<Group>& groups);
  // True when no group appeared, changed or vanished; the findings stay in `findings`.
  bool judge(const FrameRecord& previous, const FrameRecord& current, const OwnerLedger& ledger);

  std::vector<Group> previousGroups;
  std::vector<Group> currentGroups;
  std::uint64_t judgedSequence = 0;
  bool judged = false;
  std::vector<OwnerFinding> findings;

 private:
  static void add(Group& group, const FrameRecord& record, const DrawPrimitive& primitive);
};

struct OwnerRow {
  OwnerFinding finding;
  std::uint8_t kind = 0;
  std::uint32_t block = 0;
  std::uint32_t function = 0;
  std::uint32_t dispatch = 0;
  psx::cpu::ImageIdentity image;
  std::uint64_t revision = 0;
  std::uint64_t screen = 0;
  std::uint64_t intervals = 0;
  std::uint64_t intervalsLost = 0;
  std::uint64_t primitivesTotal = 0;
  std::uint32_t primitivesMaxPerInterval = 0;
  std::uint32_t fields[2] = {0, 0};
  std::uint64_t presents[2] = {0, 0};
};

class OwnerJournal {
 public:
  static constexpr std::size_t kMaxRows = 4'096;
  static constexpr std::size_t kMaxScreens = 256;

  struct Screen {
    std::uint64_t key = 0;
    std::string name;
  };

  OwnerJournal();

  void observeScreen(Core& core, std::uint64_t key);
  void record(Core& core, const OwnerFinding& finding, bool lost);
  void flush(Core& core);
  // "{owners dir}/{slug}-{stamp}.jsonl"; empty when the directory setting is empty.
  std::string path(Core& core) const;
  // The rows as JSON lines, through the safe write; false with the reason in `why` when given.
  bool writeJsonl(Core& core, const std::string& target, std::string* why = nullptr) const;
  std::string rowJson(Core& core, const OwnerRow& row) const;
  std::string describe(std::uint64_t limit) const;
  std::string decompCommand(Core& core, const OwnerRow& row) const;
  // The text as a JSON string: backslash, double quote and every character below 0x20 escaped.
  static std::string jsonString(std::string_view text);

  std::vector<OwnerRow> rows;
  std::vector<Screen> screens;
  std::uint64_t currentScreen = 0;
  bool screenKnown = false;
  bool rowsFullWarned = false;
  std::string stamp;

 private:
  std::string_view screenName(std::uint64_t index) const;
};

}  // namespace psx::present

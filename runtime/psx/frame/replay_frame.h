#pragma once
// In-between frames by replay. A game frame that lasts two, three or four display fields is turned
// into one picture per field: before the title's draw code runs for a logic frame the moving
// values are sampled, and when the last frame lasted n fields the draw code is re-run n - 1 times
// inside a GuestRedraw with the values blended to t = i / n; the packets each re-run built are
// captured and everything is rolled back. When the frame presenter seals the record of that logic
// frame the captures are bound to it; when it shows the interval that ends there it asks for the
// in-between record of each field position, assembled once, lazily, by splicing the re-drawn
// packet chains into a copy of the sealed record.
//
// A title opts in by handing out a ReplayFrame over its ReplaySection (a description of its draw
// code), its motion tracks and sources and, optionally, its palette cycles.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/machine/cpu/gte.h"
#include "runtime/psx/gpu/gp0_decode.h"
#include "runtime/psx/gpu/frame_record.h"
#include "runtime/psx/present/motion.h"
#include "runtime/psx/present/record_cluts.h"

class Core;

namespace psx::present {

class GuestRedraw;

class ReplaySection {
 public:
  virtual ~ReplaySection() = default;
  // Re-runs the title's draw code inside the redraw; the head of the packet chain it built, or
  // none when the draw did not run to its end.
  virtual std::optional<std::uint32_t> draw(Core& core, GuestRedraw& redraw) const = 0;
  // Whether a chain a frame record names by this head is the chain this section draws.
  virtual bool linked(std::uint32_t head) const = 0;
  // True when the work drawn in one logic frame reaches the GPU only during the next one.
  virtual bool submitsAfterWait() const { return false; }
};

class ReplayFrame {
 public:
  struct Relinked {
    std::uint32_t head = 0;
    std::uint64_t firstPacket = 0;
    std::uint64_t endPacket = 0;
  };
  struct OutlineMark {
    std::uint32_t address = 0;
    std::uint8_t font = 0;
    friend auto operator<=>(const OutlineMark&, const OutlineMark&) = default;
  };
  struct Capture {
    std::vector<psx::gpu::CapturedPacket> packets;
    std::vector<std::uint32_t> words;
    std::vector<std::optional<psx::cpu::GtePlace>> places;
    RecordWindows windows;
    std::vector<std::uint32_t> uiPackets;
    std::vector<OutlineMark> outlineMarks;
    std::uint64_t sectionPackets = 0;
    std::vector<Relinked> relinked;
  };
  struct Set {
    std::optional<std::uint64_t> sequence;
    std::optional<std::uint64_t> previous;
    std::uint32_t fields = 0;
    bool replays = false;
    std::vector<Capture> captures;
    CycledRows rows;
  };
  struct Run {
    Set set;
    bool complete = false;
    std::optional<std::uint32_t> drawField;
  };
  struct Interval {
    std::uint64_t shown = 0;
    std::uint64_t previous = 0;
    std::uint32_t fields = 0;
  };

  ReplayFrame(const ReplaySection& section, std::span<const MotionTrack> tracks, std::span<MotionSource*> sources,
              const PaletteCycles* cycles);
  virtual ~ReplayFrame() = default;
  ReplayFrame(const ReplayFrame&) = delete;
  ReplayFrame& operator=(const ReplayFrame&) = delete;

  void beforeDraw(Core& core);
  virtual void forget();
  bool replay(Core& core, float t, Capture& capture);
  // Called by title code while the section draws: the chain with that head was re-linked too.
  void relink(std::uint32_t head);
  virtual void sealed(Core& core, std::uint64_t sequence, bool drawsSomething);
  const Set* setFor(std::uint64_t sequence) const;
  virtual bool replays(std::uint64_t sequence) const;
  virtual bool covers(const Interval& interval) const;
  // The in-between record at field position 1..n-1 of the interval ending at shown; null when
  // there is none or its assembly failed.
  virtual const FrameRecord* at(const FrameRecord& shown, const FrameRecord& previous, std::uint32_t position,
                                std::span<const std::uint16_t> vram);
  FrameRecord* assemble(const FrameRecord& shown, const RecordCluts::Between& between, const Capture& capture,
                        int position, std::span<const std::uint16_t> vram);
  void report() const;

  const ReplaySection& section;
  MotionSet motion;
  const PaletteCycles* cycles = nullptr;
  std::optional<std::uint32_t> sampledField;
  std::optional<float> replayingAt;
  std::vector<std::uint32_t> relinkedHeads;
  Run pending;
  Run waiting;
  std::optional<std::uint64_t> lastSealed;
  std::array<Set, 3> sets;
  std::uint64_t nextSet = 0;
  std::array<FrameRecord, 3> inBetweens;
  std::array<std::optional<std::uint64_t>, 3> assembledFor;
  std::array<bool, 3> held{};
  RecordCluts cluts;
  std::vector<RecordEntry> decoded;
  std::vector<ChainSplice> splices;
  std::vector<std::uint64_t> decodedStarts;
  std::uint64_t intervalsReplayed = 0;
  std::uint64_t refusedBySection = 0;
  std::uint64_t inBetweensCaptured = 0;
  std::uint64_t inBetweensShown = 0;
  std::uint64_t heldAtAssembly = 0;

 private:
  bool decodeChain(const FrameRecord& shown, const ChainRun& run, const Capture& capture, std::uint64_t first,
                   std::uint64_t end, int position);
};

}  // namespace psx::present

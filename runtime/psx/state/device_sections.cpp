// The time base and the bus-side devices: "timing", "dma", "hle", "sio" and "card".

#include <algorithm>
#include <cstring>

#include "runtime/psx/game/game.h"
#include "runtime/psx/state/field_io.h"
#include "runtime/psx/state/sections.h"
#include "runtime/psx/state/staged_machine.h"

namespace psx::state {
namespace {

// Saves and restores the clock, DMA, BIOS-level, serial port and memory card state. Except for the
// card, a section's fields are listed once in a walk: the writer runs it over the live object, the
// reader over the staged one, and the apply step over both to assign. The order of the calls in a
// walk is therefore the byte order of the section. Readers also refuse values that later code
// could not use as an index, a divisor or a position, and have to succeed before the matching
// apply step runs. The card is coded by hand because its image, descriptors and search pattern
// need checks between fields.
constexpr std::uint8_t kTimingLayout = 9;
constexpr std::uint8_t kDeviceLayout = 8;
constexpr std::uint32_t kChainBlock = 32;
// The saved table has a fixed 11 entries, including the descriptors below
// Memcard::kFirstDescriptor that have no live slot.
constexpr std::uint32_t kCardDescriptors = 11;
// Longest accepted pattern in bytes, counting the terminating zero that the writer appends.
constexpr std::uint32_t kScanPatternSlot = 64;
// The digital-pad exchange's last step.
constexpr std::int32_t kPadExchangeSteps = 4;

// Takes two objects so that one list serves all three uses. PutField and GetField look at the
// first argument only, which is why writers and readers pass the same object twice.
template <class F>
void walkTiming(psx::frame::Timing& a, psx::frame::Timing& b, F f) {
  f(a.titleFrames, b.titleFrames);
  f(a.logicFrame, b.logicFrame);
  f(a.instructionTicks, b.instructionTicks);
  f(a.rootCounter2Mode, b.rootCounter2Mode);
  f(a.rootCounter2Target, b.rootCounter2Target);
  f(a.rootCounter2Value, b.rootCounter2Value);
  f(a.rootCounter2WriteTime, b.rootCounter2WriteTime);
  f(a.hSyncLatch, b.hSyncLatch);
}

// The clock has its own walk because it is reached through a snapshot that Timing hands out and
// takes back, not through its fields.
template <class F>
void walkClock(psx::frame::Timing::ClockSnapshot& a, psx::frame::Timing::ClockSnapshot& b, F f) {
  f(a.time, b.time);
  f(a.boundary, b.boundary);
  f(a.phaseNumerator, b.phaseNumerator);
  f(a.phaseDenominator, b.phaseDenominator);
  f(a.stepFields, b.stepFields);
  f(a.countedFields, b.countedFields);
}

// Channels go out register by register, so the section does not depend on the padding or member
// order of the channel struct.
template <class F>
void walkDma(psx::dma::DmaRegisters& a, psx::dma::DmaRegisters& b, F f) {
  for (std::size_t i = 0; i < a.channels.size(); ++i) {
    f(a.channels[i].madr, b.channels[i].madr);
    f(a.channels[i].bcr, b.channels[i].bcr);
    f(a.channels[i].chcr, b.channels[i].chcr);
  }
  f(a.mdecInAddress, b.mdecInAddress);
  f(a.mdecInWords, b.mdecInWords);
  f(a.mdecOutAddress, b.mdecOutAddress);
  f(a.mdecOutWords, b.mdecOutWords);
  f(a.spuTransferAddress, b.spuTransferAddress);
  f(a.dpcr, b.dpcr);
  f(a.dicr, b.dicr);
  f(a.owedCallbacks, b.owedCallbacks);
}

// The interrupt chain and the heap table are written as the walk reaches them; the chain's two
// blocks are byte runs of exactly 32 bytes.
template <class F>
void walkHle(Hle& a, Hle& b, F f) {
  // All slots are walked, open or not, and the heap table below is treated the same way. The
  // section's length thus does not vary with how much is in use, and stale entries are overwritten
  // on load.
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    Hle::EventSlot& x = a.events[i];
    Hle::EventSlot& y = b.events[i];
    f(x.open, y.open);
    f(x.enabled, y.enabled);
    f(x.ready, y.ready);
    f(x.eventClass, y.eventClass);
    f(x.spec, y.spec);
    f(x.mode, y.mode);
    f(x.handler, y.handler);
  }
  f(a.iStat, b.iStat);
  f(a.iMask, b.iMask);
  f(a.chainCount, b.chainCount);
  f(a.chainElements, b.chainElements);
  f(a.chainPriorities, b.chainPriorities);
  f(a.inInterrupt, b.inInterrupt);
  f(a.deliveringEvent, b.deliveringEvent);
  // Enter/ExitCriticalSection keep their state in the delivery-enabled word; this slot holds
  // whether a custom exit is running.
  f(a.customExitActive, b.customExitActive);
  f(a.irqEnabled, b.irqEnabled);
  f(a.heapBase, b.heapBase);
  f(a.heapSize, b.heapSize);
  f(a.heapReady, b.heapReady);
  f(a.heapBlockCount, b.heapBlockCount);
  for (std::size_t i = 0; i < a.heapBlocks.size(); ++i) {
    f(a.heapBlocks[i].address, b.heapBlocks[i].address);
    f(a.heapBlocks[i].size, b.heapBlocks[i].size);
    f(a.heapBlocks[i].used, b.heapBlocks[i].used);
  }
  f(a.workAreaReady, b.workAreaReady);
  f(a.padInitialised, b.padInitialised);
  f(a.padStarted, b.padStarted);
  f(a.deviceCount, b.deviceCount);
}

// The pad word is not part of this walk because it belongs to another object. The sio writer and
// reader handle it right after the walk.
template <class F>
void walkSio(Sio0& a, Sio0& b, F f) {
  f(a.mode, b.mode);
  f(a.ctrl, b.ctrl);
  f(a.baud, b.baud);
  f(a.reply, b.reply);
  f(a.position, b.position);
  f(a.interrupt, b.interrupt);
  f(a.replyReadyAt, b.replyReadyAt);
  f(a.ackAt, b.ackAt);
  f(a.ackEnd, b.ackEnd);
}

std::string cardNotOpen(const Memcard& card, const char* what) {
  return "the memory card is not open (" + card.path + "), so " + what;
}

// The directory frame's first byte.
std::uint8_t directoryState(std::span<const std::uint8_t> image, std::uint32_t frame) {
  return image[std::size_t{frame} * Memcard::kFrameBytes];
}

}  // namespace

bool writeTimingSection(Game& game, BlobWriter& out, std::string&) {
  out.u8(kTimingLayout);
  walkTiming(game.timing, game.timing, PutField{out});
  // The walk takes its arguments by non-const reference, so the snapshot needs a named local and
  // cannot be passed as a temporary.
  psx::frame::Timing::ClockSnapshot clock = game.timing.clockSnapshot();
  walkClock(clock, clock, PutField{out});
  return true;
}

bool readTimingSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("timing", kTimingLayout, error)) return false;
  walkTiming(staged.timing, staged.timing, GetField{in});
  walkClock(staged.clock, staged.clock, GetField{in});
  if (!in.decoded("timing", error)) return false;
  // The fraction test further down would also refuse a zero denominator, since no unsigned
  // numerator is below zero. Testing it first gives the more exact message.
  if (staged.clock.phaseDenominator == 0) {
    error = "the timing section carries a zero display-phase denominator, which would divide by zero on the next "
            "pacing call";
    return false;
  }
  // The clock counts whole ticks in 64 bits; the field phase is a fraction below one field whose
  // denominator pacing multiplies by a frame's parts in 128 bits.
  const psx::frame::u128 kTicksLimit = psx::frame::u128{1} << 96;
  const psx::frame::u128 kDenominatorLimit = psx::frame::u128{1} << 64;
  if (staged.clock.time >= kTicksLimit) {
    error = "the timing section carries a clock past 2^64 ticks";
    return false;
  }
  // Equality passes: the clock may stand exactly on a field boundary.
  if (staged.clock.boundary > staged.clock.time) {
    error = "the timing section puts the last display-field boundary after the clock";
    return false;
  }
  // The numerator has to be strictly smaller: with a denominator of 4, the values 0 to 3 pass and
  // 4, a whole field, is refused.
  if (staged.clock.phaseDenominator >= kDenominatorLimit || staged.clock.phaseNumerator >= staged.clock.phaseDenominator) {
    error = "the timing section carries a display phase that is not a fraction below one field";
    return false;
  }
  return true;
}

bool applyTimingSection(Game& game, StagedMachine& staged, std::string&) {
  game.timing.restoreClockSnapshot(staged.clock);
  // Assigned after the clock is restored, so these fields end with their saved values whatever the
  // restore does to them.
  walkTiming(game.timing, staged.timing, AssignField{});
  return true;
}

bool writeDmaSection(Game& game, BlobWriter& out, std::string&) {
  out.u8(kDeviceLayout);
  walkDma(game.core.dma, game.core.dma, PutField{out});
  return true;
}

bool readDmaSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("dma", kDeviceLayout, error)) return false;
  walkDma(staged.dma, staged.dma, GetField{in});
  return in.decoded("dma", error);
}

// The two pump fields are not in the section. They are reset here because what they held describes
// the machine being replaced.
bool applyDmaSection(Game& game, StagedMachine& staged, std::string&) {
  walkDma(game.core.dma, staged.dma, AssignField{});
  // A stalled pump is reported afresh.
  game.core.mdecPumpReported = false;
  game.core.mdecPumpDeferral = 0;
  return true;
}

bool writeHleSection(Game& game, BlobWriter& out, std::string&) {
  out.u8(kDeviceLayout);
  walkHle(game.hle, game.hle, PutField{out});
  return true;
}

bool readHleSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("hle", kDeviceLayout, error)) return false;
  Hle& hle = staged.hle;
  walkHle(hle, hle, GetField{in});
  if (!in.decoded("hle", error)) return false;
  // The cast folds both bounds into one test: a count of -1 becomes 4294967295 and fails like any
  // count above the capacity. A full chain, equal to the capacity, passes.
  if (static_cast<std::uint32_t>(hle.chainCount) > Hle::kChainCapacity) {
    error = "the hle section carries " + std::to_string(hle.chainCount) + " registered interrupt elements, outside 0.." +
            std::to_string(Hle::kChainCapacity);
    return false;
  }
  // A count equal to the table size is valid, as it means that all blocks are used. The constant
  // is cast to signed so that the comparison is not made in unsigned arithmetic.
  if (hle.heapBlockCount < 0 || hle.heapBlockCount > static_cast<std::int32_t>(Hle::kHeapBlocks)) {
    error = "the hle section carries " + std::to_string(hle.heapBlockCount) + " heap blocks, outside 0.." +
            std::to_string(Hle::kHeapBlocks);
    return false;
  }
  if (hle.deviceCount < 0 || hle.deviceCount > static_cast<std::int32_t>(Hle::kMaxDevices)) {
    error = "the hle section carries " + std::to_string(hle.deviceCount) + " BIOS devices, outside 0.." +
            std::to_string(Hle::kMaxDevices);
    return false;
  }
  return true;
}

bool applyHleSection(Game& game, StagedMachine& staged, std::string&) {
  walkHle(game.hle, staged.hle, AssignField{});
  return true;
}

bool writeSioSection(Game& game, BlobWriter& out, std::string&) {
  out.u8(kDeviceLayout);
  walkSio(game.sio0, game.sio0, PutField{out});
  // The pad word follows the port's fields, and the reader has to take it from the same place.
  out.u16(game.pad.word);
  return true;
}

bool readSioSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("sio", kDeviceLayout, error)) return false;
  Sio0& sio = staged.sio;
  walkSio(sio, sio, GetField{in});
  staged.padWord = in.u16();
  if (!in.decoded("sio", error)) return false;
  // The field is wider than a byte so that -1 can stand beside the byte values 0 to 255. Anything
  // else would not fit the one-byte reply.
  if (sio.reply < -1 || sio.reply > 255) {
    error = "the sio section carries a reply byte of " + std::to_string(sio.reply) + ", outside -1..255";
    return false;
  }
  // The upper bound is inclusive, so positions -1 to 4 are accepted.
  if (sio.position < -1 || sio.position > kPadExchangeSteps) {
    error = "the sio section carries exchange position " + std::to_string(sio.position) + ", outside -1.." +
            std::to_string(kPadExchangeSteps);
    return false;
  }
  return true;
}

bool applySioSection(Game& game, StagedMachine& staged, std::string&) {
  walkSio(game.sio0, staged.sio, AssignField{});
  game.pad.restoreWord(staged.padWord);
  return true;
}

bool writeCardSection(Game& game, BlobWriter& out, std::string& error) {
  Memcard& card = game.memcard;
  out.u8(kDeviceLayout);
  // Initialised before the open test, so that a card not yet touched in this run gets its chance
  // to open before the save is refused.
  card.init();
  if (!card.isOpen()) {
    error = cardNotOpen(card, "this run has no card state to save");
    return false;
  }
  out.u32(Memcard::kImageBytes);
  Memcard::Frame frame;
  // Frames go out back to back with nothing between them, which lets the reader take the whole
  // image as one view. A frame that cannot be read fails the save instead of leaving a gap that
  // would shift all later bytes.
  for (std::uint32_t i = 0; i < Memcard::kFrames; ++i) {
    if (!card.readFrame(i, frame)) {
      error = "memory card frame " + std::to_string(i) + " of " + std::to_string(Memcard::kFrames) +
              " could not be read from " + card.path;
      return false;
    }
    out.raw(frame);
  }
  out.u32(kCardDescriptors);
  for (std::uint32_t d = 0; d < kCardDescriptors; ++d) {
    // Descriptors below the first live one have no slot and are written as closed with zero
    // fields. Each entry takes 1 + 4 + 4 + 4 = 13 bytes either way, so the table is 143 bytes
    // long.
    const CardFileSlot* slot = d >= Memcard::kFirstDescriptor ? &card.fileSlots[d - Memcard::kFirstDescriptor] : nullptr;
    out.u8(slot != nullptr && slot->open != 0 ? 1 : 0);
    out.u32(slot != nullptr ? slot->block : 0);
    out.u32(slot != nullptr ? slot->position : 0);
    out.u32(slot != nullptr ? slot->size : 0);
  }
  // The search stops one short of the array's size, leaving room for the zero that is written
  // separately. A five-character pattern is saved as the count 6, its five bytes and a zero.
  const std::size_t patternLength = strnlen(card.scanPattern.data(), card.scanPattern.size() - 1);
  out.u32(static_cast<std::uint32_t>(patternLength + 1));
  out.raw({reinterpret_cast<const std::uint8_t*>(card.scanPattern.data()), patternLength});
  out.u8(0);
  out.u32(card.scanCursor);
  return true;
}

// Unlike the other readers here, this one needs the live Game: it initialises the card and refuses
// the state while nothing has been applied if there is no open card to receive it.
bool readCardSection(Game& game, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("card", kDeviceLayout, error)) return false;
  Memcard& card = game.memcard;
  card.init();
  if (!card.isOpen()) {
    error = cardNotOpen(card, "a state carrying card contents cannot be loaded");
    return false;
  }
  StagedCard& staging = staged.card;
  const std::uint32_t imageBytes = in.u32();
  // A length larger than the remaining payload yields an empty view, so the size test below
  // refuses it and reports 0 bytes. The image is not copied, so the payload has to outlive the
  // apply step.
  staging.image = in.left() >= imageBytes ? in.view(imageBytes) : std::span<const std::uint8_t>{};
  if (!in.ok || staging.image.size() != Memcard::kImageBytes) {
    error = "the card section carries " + std::to_string(staging.image.size()) + " bytes of card image; " +
            std::to_string(Memcard::kImageBytes) + " were needed";
    return false;
  }
  const std::uint32_t descriptors = in.u32();
  if (!in.ok || descriptors != kCardDescriptors) {
    error = "the card section declares " + std::to_string(descriptors) + " descriptors; this build has " +
            std::to_string(kCardDescriptors);
    return false;
  }
  // Runs after the image size was confirmed, because the directory lookups in this loop index into
  // the staged image.
  for (std::uint32_t d = 0; d < kCardDescriptors; ++d) {
    const std::uint8_t open = in.u8();
    CardFileSlot slot;
    slot.open = open;
    slot.block = in.u32();
    slot.position = in.u32();
    slot.size = in.u32();
    if (!in.ok || open > 1) {
      error = "the card section's descriptor table did not decode";
      return false;
    }
    // Entries without a live slot are still decoded, to move past their 13 bytes, and are then
    // dropped.
    if (d < Memcard::kFirstDescriptor) continue;
    // An open file is rebuilt from the restored directory, so it must name a file's first frame.
    if (open != 0 && (slot.block < 1 || slot.block > Memcard::kDirectoryFrames ||
                      directoryState(staging.image, slot.block) != Memcard::kStateInUse)) {
      error = "the card section's descriptor " + std::to_string(d) + " names directory frame " +
              std::to_string(slot.block) + ", which holds no file";
      return false;
    }
    staging.slots[d - Memcard::kFirstDescriptor] = slot;
  }
  const std::uint32_t patternLength = in.u32();
  if (!in.ok || patternLength < 1 || patternLength > kScanPatternSlot) {
    error = "the card section's enumeration cursor names a " + std::to_string(patternLength) +
            "-byte pattern; this build's slot is " + std::to_string(kScanPatternSlot);
    return false;
  }
  const std::span<const std::uint8_t> pattern = in.view(patternLength);
  if (!in.ok) {
    error = "the card section's enumeration pattern did not decode";
    return false;
  }
  // Copies up to the first zero, or the whole run if it holds none, so the terminator does not
  // become part of the pattern.
  staging.pattern.assign(pattern.begin(), std::find(pattern.begin(), pattern.end(), std::uint8_t{0}));
  staging.cursor = in.u32();
  if (!in.ok) {
    error = "the card section did not decode to its end";
    return false;
  }
  return true;
}

bool applyCardSection(Game& game, StagedMachine& staged, std::string&) {
  // Image and descriptors are handed over together, since open files are rebuilt from the
  // directory inside that image. The enumeration cursor follows once the restored card is in
  // place.
  game.memcard.adoptState(staged.card.image, staged.card.slots);
  game.memcard.restoreScanCursor(staged.card.pattern, staged.card.cursor);
  return true;
}

}  // namespace psx::state

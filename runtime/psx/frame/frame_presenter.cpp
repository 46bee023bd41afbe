/*
 * Takes the frame the guest has just drawn, keeps the latest drawing records and decides which
 * pictures are shown for it. A commit seals the drawing into a free slot and hands it to
 * commitSealed, which updates the history and then either shows the frame whole or enters
 * presentRecords. There the record behind the displayed rectangle is paired with the one shown
 * before it, and the fields between them get replayed in-betweens or whole pictures, ending in
 * presentCurrent. The slots own the records while other members point into them, which shapes slot
 * reuse, saving and loading.
 */
#include "runtime/psx/frame/frame_presenter.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "brisel/log.h"
#include "runtime/psx/config/diagnostics.h"
#include "runtime/psx/frame/frame_session.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/present/owner_journal.h"
#include "runtime/psx/present/present_session.h"
#include "runtime/psx/render/display_presenter.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/render/aspect.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/frame/replay_frame.h"

namespace psx::frame {
namespace {

using psx::present::FrameRecord;
using psx::present::HeldCause;
using psx::present::OwnerFinding;
using psx::present::OwnerReason;

const brisel::Channel kPlaycheck{"playcheck"};
const brisel::Channel kDumpChannel{"fps60dump"};
const brisel::Channel kPresentation{"presentation"};
constexpr std::int64_t kMaxLagFields = 9;

[[noreturn]] void brokenContract(const char* message) {
  brisel::error(kPresentation.name(), "{}", message);
  std::abort();
}

// The session of a machine whose frames are presented; a machine without one is a broken contract.
FrameSession& frameSessionOf(Core& core) {
  FrameSession* session = psx::sessionOf<FrameSession>(core.parts);
  if (session == nullptr) brokenContract("FramePresenter::commit requires a bound Core/Game");
  return *session;
}

// The ownership journal and the screen the title's debug menu says the game shows (0 without
// screen functions), from the presentation services' session.
psx::present::PresentSession& presentSessionOf(Core& core) {
  psx::present::PresentSession* session = psx::sessionOf<psx::present::PresentSession>(core.parts);
  if (session == nullptr) brokenContract("FramePresenter::commit requires a bound Core/Game");
  return *session;
}

}  // namespace

// Windows, crop layers and glyph marks are filled in before commitSealed, since that call builds
// and shows the pictures. A null core, a missing session or a lack of free slots ends the process.
void FramePresenter::commit(Core* core, std::uint32_t fields) {
  if (core == nullptr) brokenContract("FramePresenter::commit requires a bound Core/Game");
  FrameSession& session = frameSessionOf(*core);
  session.presenter().finishShow();
  FrameRecord* slot = nullptr;
  for (FrameRecord& candidate : slots) {
    // A slot is free when neither current nor a sealed slot points at it. At most four records can
    // be held, three sealed and one current that drew nothing, so five slots always suffice.
    const bool held =
        &candidate == current || std::any_of(sealedSlots.begin(), sealedSlots.end(),
                                             [&](const SealedRecord& s) { return s.record == &candidate; });
    if (!held) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) brokenContract("every record slot is held");
  core->gpuDevice->sealRecord(*slot);
  slot->windows = psx::present::frameWindows(*core);
  psx::present::classifyCropLayers(*core, slot->entries);
  const std::span<const psx::present::OutlineFont> fonts = session.outlineFonts(*core);
  if (!fonts.empty())
    psx::present::markGlyphs(fonts, session.outlineGlyphs(*core), slot->entries, session.outlines(),
                             core->gpuDevice->vram(), session.hostInput().glyphs);
  session.frameSealed(*core, slot->sequence);
  commitSealed(*core, *slot, fields);
  // The pictures of the sealed record are built (or dropped) and the guest has drawn nothing since
  // the seal: the VRAM is the one the next record begins on.
  session.renderer().recordBegins(core->gpuDevice->tap.record().sequence);
}

void FramePresenter::commitSealed(Core& core, const FrameRecord& record, std::uint32_t fields) {
  FrameSession& session = frameSessionOf(core);
  const bool active = core.renderPath == psx::present::RenderPath::record && session.inBetweenFrames();
  const bool cut = active && session.sealedFrameIsCut(core);
  // Sequence numbers must run without a gap: after 7 an 8 continues, while a 9, an incomplete
  // record or the very first one breaks the chain.
  const bool broken = breakPending || !record.complete || !lastSealed || record.sequence != *lastSealed + 1;
  lastSealed = record.sequence;
  current = &record;
  // Cut and break stay pending through records that draw nothing, so the next drawing record
  // inherits them. If 8 breaks the chain without drawing and 9 draws, 9 is stored as not
  // continuing.
  cutPending = cutPending || cut;
  breakPending = broken;
  const bool drawing = record.holdsDrawPrimitive();
  if (drawing) {
    // Slot 2 is the newest and slot 0 the oldest; the searches below rely on that order. Records
    // without a draw primitive do not enter, so they cannot push a drawn picture out.
    sealedSlots[0] = sealedSlots[1];
    sealedSlots[1] = sealedSlots[2];
    sealedSlots[2] = {&record, cutPending, !breakPending, presentSessionOf(core).screenKey(core)};
    cutPending = false;
    breakPending = false;
  }
  if (psx::present::ReplayFrame* replay = session.replayFrame(core))
    replay->sealed(core, record.sequence, drawing);
  // Runs after the shift above because it prunes against the oldest record still in the sealed
  // slots.
  holdUndrawnWrites(record);
  fence += 1;
  if (active) {
    presentRecords(core, fields);
    return;
  }
  // Forgetting what was shown leaves the first multi-field interval after in-betweens return
  // without a previous record, so it is held instead of bridging the time spent here.
  lastShown.reset();
  lastPosition.reset();
  lastContent.reset();
  session.presenter().build(psx::present::PresentCompletion::mainPresent);
  dumpPresent(core, false);
  psx::present::PresentNote note;
  note.presentSequence = fence;
  note.shownSequence = record.sequence;  // the picture is this frame, whole
  note.cadenceFields = fields;
  note.cadenceParts = 1;
  note.logicFrame = core.parts->timing.logicFrame;
  session.presenter().showAt(session.presentDeadline(core, {fields, 1}), note);
}

void FramePresenter::holdUndrawnWrites(const FrameRecord& record) {
  const SealedRecord* oldest = nullptr;
  for (const SealedRecord& slot : sealedSlots) {
    if (slot.record != nullptr) {
      oldest = &slot;
      break;
    }
  }
  // Records that draw nothing get no sealed slot, so their writes are remembered here for
  // shownRecord. It counts writes newer than a sealed record, hence one older than the oldest
  // sealed record can no longer matter. With no sealed record the list is emptied.
  std::erase_if(heldWrites, [&](const UndrawnWrite& write) {
    return oldest == nullptr || write.sequence < oldest->record->sequence;
  });
  if (record.holdsDrawPrimitive()) return;
  for (const psx::present::RecordEntry& entry : record.entries) {
    const std::optional<psx::gpu::RecordRect> rect = psx::gpu::entryWrittenRect(entry);
    if (!rect) continue;
    auto same =
        std::find_if(heldWrites.begin(), heldWrites.end(), [&](const UndrawnWrite& w) { return w.rect == *rect; });
    if (same != heldWrites.end()) {
      same->sequence = record.sequence;
    } else {
      heldWrites.push_back({*rect, record.sequence});
    }
  }
}

// Null means the record has left the three slots. The pointer is into the slot array, so the next
// drawing commit changes what it refers to.
const FramePresenter::SealedRecord* FramePresenter::sealed(std::uint64_t sequence) const {
  for (const SealedRecord& slot : sealedSlots) {
    if (slot.record != nullptr && slot.record->sequence == sequence) return &slot;
  }
  return nullptr;
}

// Tests the records after a, up to and including b; the flag of a itself describes its link to
// something earlier. With 4, 6 and 9 held, going from 4 to 9 needs 6 and 9 to continue.
bool FramePresenter::continuesTo(std::uint64_t a, std::uint64_t b) const {
  if (a >= b) return false;
  return std::none_of(sealedSlots.begin(), sealedSlots.end(), [&](const SealedRecord& slot) {
    return slot.record != nullptr && slot.record->sequence > a && slot.record->sequence <= b && !slot.continues;
  });
}

std::optional<std::uint64_t> FramePresenter::cutBetween(std::uint64_t a, std::uint64_t b) const {
  for (const SealedRecord& slot : sealedSlots) {
    if (slot.record != nullptr && slot.record->sequence > a && slot.record->sequence <= b && slot.cut) {
      return slot.record->sequence;
    }
  }
  return std::nullopt;
}

// Searches from the newest record backwards for a draw whose drawing area spans the rectangle. A
// newer record that drew into a different buffer is passed over, as happens with double buffering.
const FramePresenter::SealedRecord* FramePresenter::latestDrawing(const psx::gpu::RecordRect& rect) const {
  for (auto slot = sealedSlots.rbegin(); slot != sealedSlots.rend(); ++slot) {
    if (slot->record == nullptr) continue;
    for (const psx::present::RecordEntry& entry : slot->record->entries) {
      const auto* draw = std::get_if<psx::present::DrawPrimitive>(&entry);
      if (draw != nullptr && psx::gpu::drawAreaSpansBuffer(draw->state, rect)) return &*slot;
    }
  }
  return nullptr;
}

// The latest drawing into the rectangle counts as shown only while nothing newer wrote there. If
// record 6 drew it and 7 uploaded into it, the result is null and no in-between is tried.
const FramePresenter::SealedRecord* FramePresenter::shownRecord(const psx::gpu::RecordRect& rect) const {
  const SealedRecord* candidate = latestDrawing(rect);
  if (candidate == nullptr) return nullptr;
  const std::uint64_t since = candidate->record->sequence;
  const auto writesInto = [&](const FrameRecord& record) {
    return std::any_of(record.entries.begin(), record.entries.end(),
                       [&](const psx::present::RecordEntry& entry) { return psx::gpu::entryWritesRect(entry, rect); });
  };
  for (const SealedRecord& slot : sealedSlots) {
    if (slot.record != nullptr && slot.record->sequence > since && writesInto(*slot.record)) return nullptr;
  }
  if (current != nullptr && current->sequence > since && writesInto(*current)) return nullptr;
  for (const UndrawnWrite& write : heldWrites) {
    if (write.sequence > since && psx::gpu::rectsOverlap(write.rect, rect)) return nullptr;
  }
  return candidate;
}

// Distance from the record's draw entry field to the given one: entry 103 seen at field 105 gives
// 2. A missing entry, one in the future or a distance of 9 or more gives 0.
std::int64_t FramePresenter::fieldsSinceDrawEntry(const FrameRecord& record, std::uint64_t field) {
  if (!record.drawEntryField) return 0;
  const std::int64_t lag = static_cast<std::int64_t>(field) - static_cast<std::int64_t>(*record.drawEntryField);
  return lag >= 0 && lag < kMaxLagFields ? lag : 0;
}

// Length of the interval in display fields: entries at 100 and 102 give 2. Missing, equal,
// reversed or too distant entries use the fallback, so with a non-zero fallback the result can
// serve as a divisor.
std::uint32_t FramePresenter::intervalFields(const FrameRecord& a, const FrameRecord& b, std::uint32_t fallback) {
  if (!a.drawEntryField || !b.drawEntryField || *a.drawEntryField >= *b.drawEntryField) return fallback;
  const std::uint64_t difference = *b.drawEntryField - *a.drawEntryField;
  return difference < static_cast<std::uint64_t>(kMaxLagFields) ? static_cast<std::uint32_t>(difference) : fallback;
}

// Picks how many fields the content trails the display. The inner maximum keeps an earlier, larger
// latency and stops the last presentation from passing the newer record; the outer minimum stops
// the first from falling before the older one. With lag 0, two fields, interval 2 and latency 0 so
// far, max(1, 0) and then min(2, 1) give 1.
std::int32_t FramePresenter::intervalLatency(std::uint64_t field, IntervalShape shape, std::uint32_t interval) const {
  std::int64_t result =
      std::min<std::int64_t>(shape.lag + interval, std::max<std::int64_t>(shape.lag + shape.fields - 1, latency));
  // The first presentation shows the content of field minus latency, which must lie at least one
  // field past the last position shown. At field 102 after position 100 the latency may be at most
  // 1.
  if (lastPosition) result = std::min<std::int64_t>(result, static_cast<std::int64_t>(field) - *lastPosition - 1);
  return static_cast<std::int32_t>(result);
}

// A cadence of one field, or an interval that cannot be bridged, gives a single presentation.
// Otherwise the loop makes all but the last and presentCurrent makes the last, one field apart.
void FramePresenter::presentRecords(Core& core, std::uint32_t fields) {
  FrameSession& session = frameSessionOf(core);
  psx::present::PresentSession& presentation = presentSessionOf(core);
  psx::present::OwnerJournal& owners = presentation.owners();
  const psx::gpu::RecordRect rect = psx::gpu::clampedVramRect(psx::present::DisplayPresenter::presentedRect(core));
  const SealedRecord* shown = shownRecord(rect);
  const std::optional<std::uint64_t> remembered = lastShown;
  const SealedRecord* prev = remembered ? sealed(*remembered) : nullptr;
  // Set again below only if a shown record is found, so a commit without one leaves the next
  // commit no previous record.
  lastShown.reset();

  presents += 1;
  if (presents % 600 == 0) {
    brisel::debug(kPlaycheck,
                  "records so far: presents={} in_betweens={} without_in_between={} repeats={} backwards={} stalled={}",
                  presents, inBetweens, withoutInBetween, repeats, backwards, stalled);
  }
  const std::uint64_t field = core.parts->timing.displayField().field;
  std::int64_t lag = 0;
  if (shown != nullptr) {
    const std::uint64_t sequence = shown->record->sequence;
    lastShown = sequence;
    if (remembered && *remembered == sequence) repeats += 1;
    owners.observeScreen(core, shown->screenKey);
    lag = fieldsSinceDrawEntry(*shown->record, field);
  } else {
    owners.observeScreen(core, presentation.screenKey(core));
  }
  // The field the shown record's content belongs to: its draw entry when the lag is usable.
  // lastPosition uses this same field scale.
  const std::int64_t firstPosition = static_cast<std::int64_t>(field) - lag;
  const std::int64_t t = fields;

  if (fields <= 1) {
    presentCurrent(core, {fields, 1}, shown, nullptr, nullptr, 1.0f, 0);
    lastPosition = firstPosition;
    return;
  }

  HeldCause refused = HeldCause::none;
  if (shown == nullptr) {
    refused = HeldCause::staleShown;
  } else if (prev == nullptr) {
    refused = HeldCause::noPrevious;
  } else if (prev->record->sequence >= shown->record->sequence ||
             !continuesTo(prev->record->sequence, shown->record->sequence)) {
    refused = HeldCause::chainBreak;
  }
  if (refused != HeldCause::none) {
    withoutInBetween += 1;
    OwnerFinding finding;
    finding.reason = OwnerReason::IntervalHeld;
    finding.cause = refused;
    owners.record(core, finding, true);
    presentCurrent(core, {fields, 1}, shown, nullptr, nullptr, 1.0f, 0);
    lastPosition = firstPosition;
    return;
  }

  inBetweens += 1;
  const FrameRecord& shownRecordRef = *shown->record;
  const FrameRecord& prevRecord = *prev->record;
  const std::optional<std::uint64_t> cut = cutBetween(prevRecord.sequence, shownRecordRef.sequence);
  const std::uint32_t n = intervalFields(prevRecord, shownRecordRef, fields);
  psx::present::ReplayFrame* replay = session.replayFrame(core);
  const bool replaysShown = replay != nullptr && replay->replays(shownRecordRef.sequence);

  enum class Kind { replayable, plain, notReplayed, moved, cutHeld };
  Kind kind = Kind::plain;
  bool held = false;
  const auto holdFinding = [&](HeldCause cause, bool lost) {
    OwnerFinding finding;
    finding.reason = OwnerReason::IntervalHeld;
    finding.cause = cause;
    owners.record(core, finding, lost);
  };
  // A cut outranks the replay: no in-between is made across one even where the replay covers the
  // interval. The ownership verdict is asked only when there is no cut and the replay does not
  // handle the shown record.
  if (cut) {
    kind = Kind::cutHeld;
  } else if (replaysShown) {
    if (replay->covers({shownRecordRef.sequence, prevRecord.sequence, n})) {
      kind = Kind::replayable;
    } else {
      holdFinding(HeldCause::notReplayed, true);
      kind = Kind::notReplayed;
      held = true;
    }
  } else if (!verdict.judge(prevRecord, shownRecordRef, core.ownerLedger)) {
    kind = Kind::moved;
    held = true;
  }
  if (kind == Kind::cutHeld) {
    holdFinding(HeldCause::cut, false);
    held = replaysShown;
  }
  const bool useReplay = kind == Kind::replayable;

  // Replayable and plain intervals can carry an earlier latency over. The others set it so that
  // the last presentation falls exactly on the shown record: lag + n + (t - 1) - (lag + t - 1) =
  // n.
  if (kind == Kind::replayable || kind == Kind::plain) {
    latency = intervalLatency(field, {lag, fields}, n);
  } else {
    latency = static_cast<std::int32_t>(lag + t - 1);
  }

  const std::span<const std::uint16_t> vram = core.gpuDevice->vram();
  const auto inInterval = [&](std::int64_t position) {
    return position > 0 && position < static_cast<std::int64_t>(n);
  };
  const FrameRecord* finalInBetween = nullptr;
  if (useReplay) {
    // Assembling from the last position backwards caches every picture before any is shown.
    const std::int64_t last = lag + n + t - 1 - latency;
    // Positions count fields from the start of the interval. With lag 0, n 2, t 2 and latency 1
    // the last is 0 + 2 + 2 - 1 - 1 = 2, equal to n, so the shown record serves as it is; the loop
    // below then has the single position 1, fraction 0.5.
    if (inInterval(last)) {
      finalInBetween = replay->at(shownRecordRef, prevRecord, static_cast<std::uint32_t>(last), vram);
      held = finalInBetween == nullptr;
    }
    if (t != 2 && !held) {
      // Position k = 0 is left to the loop below, where it comes first: if it fails there, no
      // picture of this commit has been shown yet and the rest go without replay.
      for (std::int64_t k = t - 2; k >= 1; --k) {
        const std::int64_t position = lag + n + k - latency;
        if (!inInterval(position)) continue;
        if (replay->at(shownRecordRef, prevRecord, static_cast<std::uint32_t>(position), vram) == nullptr) {
          held = true;
          break;
        }
      }
    }
  }

  double previousFraction = -1.0;
  for (std::int64_t k = 0; k <= t - 2; ++k) {
    const std::int64_t position = lag + n + k - latency;
    const FrameRecord* record = nullptr;
    if (useReplay && !held && inInterval(position)) {
      record = replay->at(shownRecordRef, prevRecord, static_cast<std::uint32_t>(position), vram);
      held = record == nullptr;
    }
    const double fraction = std::clamp(static_cast<double>(position) / n, 0.0, 1.0);
    if (record != nullptr && previousFraction >= fraction) stalled += 1;
    previousFraction = fraction;
    // A position at or before the interval's start is the earlier picture itself: the presenter
    // runs that far behind, and the shown record there would be a field ahead of its time.
    const bool earlier = position <= 0;
    inBetweenRecord = record != nullptr ? record : earlier ? &prevRecord : nullptr;
    session.presenter().buildInBetween();
    inBetweenRecord = nullptr;
    observeContent(record != nullptr ? blendedContent(prevRecord, shownRecordRef, fraction)
                   : earlier         ? static_cast<double>(prevRecord.sequence)
                                     : static_cast<double>(shownRecordRef.sequence));
    dumpPresent(core, true);
    psx::present::PresentNote note;
    note.presentSequence = fence;
    note.shownSequence = shownRecordRef.sequence;
    note.blendSequence = prevRecord.sequence;
    note.blendFraction = static_cast<float>(fraction);
    note.intervalFields = n;
    note.cadenceFields = fields;
    // As many parts as fields makes one display field per presentation; t = 3 gives two here and
    // the third in presentCurrent.
    note.cadenceParts = fields;
    note.inBetween = record != nullptr;
    note.cut = cut.has_value();
    note.logicFrame = core.parts->timing.logicFrame;
    session.presenter().showAt(session.presentDeadline(core, {fields, fields}), note);
  }

  // A latency cut short by lastPosition can place this past n; the clamp then gives the whole
  // shown record.
  const double finalFraction = std::clamp(static_cast<double>(lag + n + t - 1 - latency) / n, 0.0, 1.0);
  if (!held && previousFraction >= finalFraction) stalled += 1;
  presentCurrent(core, {fields, fields}, shown, held ? nullptr : finalInBetween, cut ? nullptr : &prevRecord,
                 static_cast<float>(finalFraction), n);
  // Remembers the content position of the last picture: at field 100 with t 2, latency 1 and lag 0
  // that is 100 + 2 - 1 - 1 = 100. After a cut or a hold the shown record's own field is used.
  lastPosition =
      !cut && !held ? std::min(firstPosition, static_cast<std::int64_t>(field) + t - 1 - latency) : firstPosition;
}

// Builds and shows the last or sole presentation of a commit. inBetween is offered to the
// presenter for this build alone. The note speaks of a blend only when an in-between, a partner
// and a fraction below 1 come together.
void FramePresenter::presentCurrent(Core& core, FieldCadence cadence, const SealedRecord* shown,
                                    const FrameRecord* inBetween, const FrameRecord* blendWith, float fraction,
                                    std::uint32_t interval) {
  FrameSession& session = frameSessionOf(core);
  inBetweenRecord = inBetween;
  inBetweenIsCurrent = inBetween != nullptr;
  session.presenter().build(psx::present::PresentCompletion::mainPresent);
  inBetweenRecord = nullptr;
  inBetweenIsCurrent = false;
  dumpPresent(core, false);
  psx::present::PresentNote note;
  note.presentSequence = fence;
  if (shown != nullptr) note.shownSequence = shown->record->sequence;
  const bool blends = inBetween != nullptr && blendWith != nullptr && fraction < 1.0f;
  if (shown != nullptr) {
    observeContent(blends ? blendedContent(*blendWith, *shown->record, fraction)
                          : static_cast<double>(shown->record->sequence));
  }
  if (blends) note.blendSequence = blendWith->sequence;
  note.blendFraction = blends ? fraction : 1.0f;
  note.intervalFields = interval;
  note.cadenceFields = cadence.fields;
  note.cadenceParts = cadence.parts;
  note.inBetween = inBetween != nullptr;
  note.logicFrame = core.parts->timing.logicFrame;
  session.presenter().showAt(session.presentDeadline(core, cadence), note);
}

// Places a picture on the scale of record sequences: halfway from 4 to 6 is 5.0.
double FramePresenter::blendedContent(const FrameRecord& from, const FrameRecord& to, double fraction) {
  const auto a = static_cast<double>(from.sequence);
  return a + (static_cast<double>(to.sequence) - a) * fraction;
}

// Equal content passes; a smaller value is a step back in time, so 5.0 after 6.0 counts once.
void FramePresenter::observeContent(double content) {
  if (lastContent && content < *lastContent) backwards += 1;
  lastContent = content;
}

// dumpCount is also the state: 0 upward counts files, -1 means the cap was reached and logged.
// Turning the channel off sets it to 0 at the next presentation, so turning it on again starts a
// fresh capture.
void FramePresenter::dumpPresent(Core& core, bool inBetween) {
  if (!kDumpChannel.enabled()) {
    dumpCount = 0;
    return;
  }
  const long firstFence = psx::config::present_dump_first_fence();
  if (firstFence > 0 && fence < static_cast<std::uint64_t>(firstFence)) return;
  if (dumpCount < 0) return;
  if (dumpCount >= kDumpCap) {
    brisel::info(kDumpChannel.name(), "cap ({} files) reached, capture stopped", kDumpCap);
    dumpCount = -1;
    return;
  }
  const std::string path =
      fmt::format("scratch/framedump/f{:06}_{:04}_{}.png", fence, dumpCount, inBetween ? "interp" : "real");
  frameSessionOf(core).presenter().shot(path);
  dumpCount += 1;
}

void FramePresenter::reportStability() const {
  brisel::info(kPlaycheck.name(),
               "records: presents={} in_betweens={} without_in_between={} repeats={} backwards={} stalled={}", presents,
               inBetweens, withoutInBetween, repeats, backwards, stalled);
}

// current is often also the newest sealed record, so it is added only when missing; the result
// runs by rising sequence.
std::vector<const FrameRecord*> FramePresenter::heldRecords() const {
  std::vector<const FrameRecord*> records;
  for (const SealedRecord& slot : sealedSlots) {
    if (slot.record != nullptr) records.push_back(slot.record);
  }
  if (current != nullptr && std::find(records.begin(), records.end(), current) == records.end())
    records.push_back(current);
  std::sort(records.begin(), records.end(),
            [](const FrameRecord* a, const FrameRecord* b) { return a->sequence < b->sequence; });
  return records;
}

namespace {

void putOptional(psx::platform::BlobWriter& out, std::optional<std::uint64_t> value) {
  out.u8(value ? 1 : 0);
  out.u64(value.value_or(0));
}

std::optional<std::uint64_t> getOptional(psx::platform::BlobReader& in) {
  const bool present = in.u8() != 0;
  const std::uint64_t value = in.u64();
  return present ? std::optional<std::uint64_t>(value) : std::nullopt;
}

bool refuse(std::string& error, const char* text) {
  error = text;
  return false;
}

}  // namespace

// Saved form: u8 drawing-record count (0..2, the newest filled sealed slots), each as u8 cut, u8
// continues, u64 screen key and the record; u8 current record present; when present u8
// current-is-newest and, when that is 0, the current record; last sealed and last shown, last
// position (u8 flag, u64 each); u32 latency; u8 cut pending; u8 break pending; u32 held-write
// count, each as four i32 and a u64 sequence.
void FramePresenter::save(psx::platform::BlobWriter& out) const {
  // Slots fill from index 2 down, so a filled b implies a filled c. The record in slot 0 is left
  // out, so a restored history has at most two drawing records.
  const SealedRecord& b = sealedSlots[1];
  const SealedRecord& c = sealedSlots[2];
  const std::uint8_t drawing = c.record == nullptr ? 0 : b.record == nullptr ? 1 : 2;
  out.u8(drawing);
  for (int i = 3 - drawing; i < 3; ++i) {
    const SealedRecord& slot = sealedSlots[static_cast<std::size_t>(i)];
    out.u8(slot.cut ? 1 : 0);
    out.u8(slot.continues ? 1 : 0);
    out.u64(slot.screenKey);
    slot.record->save(out);
  }
  out.u8(current != nullptr ? 1 : 0);
  if (current != nullptr) {
    // When current is the newest drawing record, a flag replaces a second copy; load then restores
    // the shared pointer.
    const bool newest = drawing > 0 && current == c.record;
    out.u8(newest ? 1 : 0);
    if (!newest) current->save(out);
  }
  putOptional(out, lastSealed);
  putOptional(out, lastShown);
  putOptional(out, lastPosition ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*lastPosition)) : std::nullopt);
  out.u32(static_cast<std::uint32_t>(latency));
  out.u8(cutPending ? 1 : 0);
  out.u8(breakPending ? 1 : 0);
  out.u32(static_cast<std::uint32_t>(heldWrites.size()));
  for (const UndrawnWrite& write : heldWrites) {
    out.u32(static_cast<std::uint32_t>(write.rect.x0));
    out.u32(static_cast<std::uint32_t>(write.rect.y0));
    out.u32(static_cast<std::uint32_t>(write.rect.x1));
    out.u32(static_cast<std::uint32_t>(write.rect.y1));
    out.u64(write.sequence);
  }
}

// Clears the history first and fills this object in place, so after a false return it may hold
// neither the old state nor a complete new one. adoptLoaded takes over the state of a separately
// loaded presenter.
bool FramePresenter::load(psx::platform::BlobReader& in, std::string& error) {
  const std::uint8_t drawing = in.u8();
  if (!in.ok || drawing >= 3) return refuse(error, "presenter: its drawing record count does not decode");
  sealedSlots = {};
  current = nullptr;
  std::size_t used = 0;
  for (int i = 3 - drawing; i < 3; ++i) {
    SealedRecord& slot = sealedSlots[static_cast<std::size_t>(i)];
    slot.cut = in.u8() != 0;
    slot.continues = in.u8() != 0;
    slot.screenKey = in.u64();
    if (!slots[used].load(in, error)) return false;
    slot.record = &slots[used++];
  }
  const bool hasCurrent = in.u8() != 0;
  if (hasCurrent) {
    const bool newest = in.u8() != 0;
    if (newest) {
      if (drawing == 0) return refuse(error, "presenter: the current record is held with no drawing record");
      current = sealedSlots[2].record;
    } else {
      if (!slots[used].load(in, error)) return false;
      current = &slots[used++];
    }
  }
  lastSealed = getOptional(in);
  lastShown = getOptional(in);
  const std::optional<std::uint64_t> position = getOptional(in);
  lastPosition = position ? std::optional<std::int64_t>(static_cast<std::int64_t>(*position)) : std::nullopt;
  latency = static_cast<std::int32_t>(in.u32());
  cutPending = in.u8() != 0;
  breakPending = in.u8() != 0;
  const std::uint32_t held = in.u32();
  // A held write takes 24 bytes, four values of 4 and one of 8. Checking the count before
  // reserving keeps a damaged one from asking for a huge allocation: 48 bytes left admit 2.
  if (!in.ok || held > in.left() / 24) return refuse(error, "presenter: its undrawn writes do not decode");
  heldWrites.clear();
  heldWrites.reserve(held);
  for (std::uint32_t i = 0; i < held; ++i) {
    UndrawnWrite write;
    write.rect.x0 = static_cast<std::int32_t>(in.u32());
    write.rect.y0 = static_cast<std::int32_t>(in.u32());
    write.rect.x1 = static_cast<std::int32_t>(in.u32());
    write.rect.y1 = static_cast<std::int32_t>(in.u32());
    write.sequence = in.u64();
    heldWrites.push_back(write);
  }
  if (!in.ok) return refuse(error, "presenter: its state is truncated");
  inBetweenRecord = nullptr;
  inBetweenIsCurrent = false;
  return true;
}

// Pointers become slot indexes before the swap, with -1 for null, and are then rebuilt into this
// object's own slots. loaded ends up with the old records, while the fence, the counters and the
// dump state here stay as they were.
void FramePresenter::adoptLoaded(FramePresenter& loaded) {
  const auto index = [&](const psx::present::FrameRecord* record) {
    return record == nullptr ? -1 : static_cast<int>(record - loaded.slots.data());
  };
  const auto slot = [&](int i) { return i < 0 ? nullptr : &slots[static_cast<std::size_t>(i)]; };
  std::array<int, 3> sealedIndex{};
  for (std::size_t i = 0; i < sealedSlots.size(); ++i) sealedIndex[i] = index(loaded.sealedSlots[i].record);
  const int currentIndex = index(loaded.current);
  std::swap(slots, loaded.slots);
  sealedSlots = loaded.sealedSlots;
  for (std::size_t i = 0; i < sealedSlots.size(); ++i) sealedSlots[i].record = slot(sealedIndex[i]);
  current = slot(currentIndex);
  lastSealed = loaded.lastSealed;
  lastShown = loaded.lastShown;
  lastPosition = loaded.lastPosition;
  latency = loaded.latency;
  cutPending = loaded.cutPending;
  breakPending = loaded.breakPending;
  heldWrites = loaded.heldWrites;
  // The loaded state may lie earlier in time, which must not count as a step backwards.
  lastContent.reset();
  inBetweenRecord = nullptr;
  inBetweenIsCurrent = false;
}

}  // namespace psx::frame

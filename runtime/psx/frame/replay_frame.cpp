// The in-between replay. Built with the frame loop: it meters itself as the "replay" phase and
// takes the frame windows of the presentation aspect.

#include "runtime/psx/frame/replay_frame.h"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/frame/frame_session.h"
#include "runtime/psx/render/gpu_perf.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/render/aspect.h"
#include "runtime/psx/present/guest_redraw.h"
#include "runtime/psx/present/owner_journal.h"
#include "runtime/psx/present/packet_chains.h"
#include "runtime/psx/present/present_session.h"

namespace psx::present {
namespace {

constexpr const char* kChannel = "replay";

// Clears the replay's "under way" mark however the section's draw ends.
class ReplayUnderWay {
 public:
  // The mark holds the replay's position for as long as this object lives, and relink accepts
  // heads only while it is set.
  ReplayUnderWay(std::optional<float>& at, float t) : at(at) { at = t; }
  ~ReplayUnderWay() { at.reset(); }
  ReplayUnderWay(const ReplayUnderWay&) = delete;
  ReplayUnderWay& operator=(const ReplayUnderWay&) = delete;

 private:
  std::optional<float>& at;
};

}  // namespace

ReplayFrame::ReplayFrame(const ReplaySection& section, std::span<const MotionTrack> tracks,
                         std::span<MotionSource*> sources, const PaletteCycles* cycles)
    : section(section), motion(tracks, sources), cycles(cycles) {}

// Marks the pending run incomplete, so the record sealed from it gets no interval. Sets already
// sealed, and a run held in `waiting`, are left as they are.
void ReplayFrame::forget() {
  motion.forget();
  pending.complete = false;
}

// Samples the motion for this draw and, when the interval allows it, redraws the section once for
// each field in between, capturing the packets into `pending`. It has to run before `sealed`,
// which moves a run into the set of its record.
void ReplayFrame::beforeDraw(Core& core) {
  psx::frame::FrameSession* session = psx::sessionOf<psx::frame::FrameSession>(core.parts);
  if (session == nullptr || !session->inBetweenFrames()) {
    forget();
    return;
  }
  const GpuPerf::PhaseScope metered(&session->perf(), GpuPerf::Phase::replay);
  // Set ahead of the interval tests, so `replays` answers true for the record even when this
  // interval turns out not to be replayable.
  pending.set.replays = true;
  const auto f = static_cast<std::uint32_t>(core.parts->timing.displayField().field);
  // The field at which drawing began belongs to the record that will hold the draw. A section that
  // submits after the wait lands in a later record, so its field travels with the run until
  // `sealed` hands it over.
  if (section.submitsAfterWait()) {
    pending.drawField = f;
  } else {
    core.gpuDevice->tap.record().drawEntryField = f;
  }
  const std::optional<std::uint32_t> prev = sampledField;
  sampledField = f;
  motion.sample(core);
  pending.complete = false;
  // The first sample and a field number that went backwards both give 0, which ends the attempt
  // below. Sampled at field 100 and then 103, n is 3: the section is replayed at t = 1/3 and 2/3,
  // into captures 0 and 1.
  const std::uint32_t n = prev && f >= *prev ? f - *prev : 0;
  if (motion.samples != 2 || n < 2 || n > 4) return;
  pending.set.fields = n;
  pending.set.rows.sample(core, cycles);
  pending.set.captures.resize(n - 1);
  for (std::uint32_t i = 1; i < n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    // One refused position drops the whole interval: `complete` stays false, so `sealed` stores
    // zero fields and captures already filled are not used.
    if (!replay(core, t, pending.set.captures[i - 1])) {
      refusedBySection += 1;
      motion.settle(false);
      brisel::warn(kChannel, "the draw section's replay at {}/{} refused; the interval is shown as drawn", i, n);
      return;
    }
  }
  intervalsReplayed += 1;
  inBetweensCaptured += n - 1;
  motion.settle(true);
  pending.complete = true;
}

// Writes the motion at t, lets the section draw, then walks the chain it returns and the relinked
// ones into `capture`. On false the capture may be partly filled and must not be used.
bool ReplayFrame::replay(Core& core, float t, Capture& capture) {
  GuestRedraw redraw(core);
  motion.write(redraw, t);
  relinkedHeads.clear();
  std::optional<std::uint32_t> head;
  {
    // The inner scope takes the mark down as soon as the draw returns, before any chain is walked.
    const ReplayUnderWay underWay(replayingAt, t);
    head = section.draw(core, redraw);
  }
  core.otTables.endWalk();
  if (!head) return false;

  capture.packets.clear();
  capture.words.clear();
  capture.places.clear();
  capture.relinked.clear();
  PacketChainWalker walker(EmitMemory{core, nullptr}, 0xFFFFFFFF, 0, 0);
  bool whole = walker.capture(*head, capture.packets, capture.words, capture.places);
  // The section's own packets come first and this count ends them. With 40 of them and a relinked
  // chain of 5, the relinked range is 40 up to but excluding 45, which `assemble` passes on to
  // `decodeChain`.
  capture.sectionPackets = capture.packets.size();
  for (std::size_t i = 0; whole && i < relinkedHeads.size(); ++i) {
    const std::uint64_t before = capture.packets.size();
    whole = walker.capture(relinkedHeads[i], capture.packets, capture.words, capture.places);
    capture.relinked.push_back({relinkedHeads[i], before, capture.packets.size()});
  }
  if (!whole) {
    if (PresentSession* session = psx::sessionOf<PresentSession>(core.parts)) {
      OwnerFinding finding;
      finding.reason = OwnerReason::IntervalHeld;
      finding.cause = HeldCause::chainBreak;
      finding.sample = *head;
      session->owners().record(core, finding, true);
    }
    return false;
  }
  capture.windows = frameWindows(core);

  capture.uiPackets.clear();
  capture.outlineMarks.clear();
  for (const psx::gpu::CapturedPacket& packet : capture.packets) {
    if (cropShowsUi(core, packet.node)) capture.uiPackets.push_back(packet.node);
  }
  // `assemble` searches both lists by packet address, so they must be in order.
  std::sort(capture.uiPackets.begin(), capture.uiPackets.end());
  std::sort(capture.outlineMarks.begin(), capture.outlineMarks.end());
  return true;
}

// Adds a chain the section rebuilt besides its own, to be captured after the draw. A head added
// outside a replay would be cleared by the next one without being walked, hence the abort.
void ReplayFrame::relink(std::uint32_t head) {
  if (!replayingAt) {
    brisel::error(kChannel, "chain 0x{:08X} relinked outside a replay", head);
    std::abort();
  }
  relinkedHeads.push_back(head);
}

// Files a finished run under the record just sealed. A record that draws nothing returns early, so
// it neither uses up a run nor becomes the `previous` of the next interval.
void ReplayFrame::sealed(Core& core, std::uint64_t sequence, bool drawsSomething) {
  if (!drawsSomething) return;
  const bool afterWait = section.submitsAfterWait();
  Run& r = afterWait ? waiting : pending;
  Set& s = sets[nextSet];
  // The sets form a ring, so the oldest one is overwritten and its record can no longer be found
  // by `setFor`.
  nextSet = (nextSet + 1) % sets.size();
  s.sequence = sequence;
  if (r.complete) {
    // `lastSealed` still names the drawing record before this one, as it is updated only further
    // down. If that was 41 and a complete run of 3 fields is sealed as 42, `covers` accepts
    // exactly shown 42, previous 41, fields 3.
    s.previous = lastSealed;
    s.fields = r.set.fields;
  } else {
    s.previous.reset();
    s.fields = 0;
  }
  s.replays = r.set.replays;
  // Swapping gives the set the captured data and leaves the run its old buffers to refill.
  std::swap(s.captures, r.set.captures);
  std::swap(s.rows, r.set.rows);
  r.complete = false;
  r.set.replays = false;
  r.drawField.reset();
  if (afterWait) {
    // The run drawn this frame now waits for the next drawing record, and the emptied one becomes
    // `pending`. The draw field is set after the swap so that it comes from the run now waiting.
    std::swap(waiting, pending);
    if (waiting.drawField) core.gpuDevice->tap.record().drawEntryField = *waiting.drawField;
  }
  lastSealed = sequence;
  assembledFor = {};
}

const ReplayFrame::Set* ReplayFrame::setFor(std::uint64_t sequence) const {
  for (const Set& s : sets) {
    if (s.sequence && *s.sequence == sequence) return &s;
  }
  return nullptr;
}

bool ReplayFrame::replays(std::uint64_t sequence) const {
  const Set* s = setFor(sequence);
  return s != nullptr && s->replays;
}

bool ReplayFrame::covers(const Interval& interval) const {
  const Set* s = setFor(interval.shown);
  return s != nullptr && s->previous && *s->previous == interval.previous && s->fields == interval.fields;
}

// Gives the in-between at `position` fields into the interval, or null when there is none. Valid
// positions run from 1 to fields - 1, so a set with zero fields yields nothing.
const FrameRecord* ReplayFrame::at(const FrameRecord& shown, const FrameRecord& previous, std::uint32_t position,
                                   std::span<const std::uint16_t> vram) {
  const Set* s = setFor(shown.sequence);
  if (s == nullptr || position == 0 || position >= s->fields) return nullptr;
  const std::size_t k = position - 1;
  // The outcome is remembered per position, including a failure, so asking again neither assembles
  // nor counts twice. `sealed` clears this memory.
  if (assembledFor[k] == shown.sequence) return held[k] ? nullptr : &inBetweens[k];
  const RecordCluts::Between between{&previous, static_cast<float>(position) / static_cast<float>(s->fields), &s->rows};
  const FrameRecord* result = assemble(shown, between, s->captures[k], static_cast<int>(position), vram);
  assembledFor[k] = shown.sequence;
  held[k] = result == nullptr;
  if (result == nullptr) {
    heldAtAssembly += 1;
  } else {
    inBetweensShown += 1;
  }
  return result;
}

// Decodes one captured chain as the replacement for `run`, adding one splice and one start offset,
// which must stay paired by index. An upload among the run's entries refuses it, since the
// replacement holds only redrawn packets.
bool ReplayFrame::decodeChain(const FrameRecord& shown, const ChainRun& run, const Capture& capture,
                              std::uint64_t first, std::uint64_t end, int position) {
  for (std::uint64_t e = run.firstEntry; e < run.endEntry && e < shown.entries.size(); ++e) {
    if (std::holds_alternative<VramUpload>(shown.entries[e])) {
      brisel::warn(kChannel, "record {}'s chain 0x{:08X} bakes an upload the replay cannot redraw", shown.sequence,
                   run.head);
      return false;
    }
  }
  splices.push_back({run, {}, 0});
  decodedStarts.push_back(decoded.size());
  const std::span<const psx::gpu::CapturedPacket> packets{capture.packets.data() + first, end - first};
  if (!psx::gpu::decodePackets(capture.words, capture.places, packets, run.state, decoded)) {
    brisel::warn(kChannel, "record {}'s in-between {} links a packet that does not draw", shown.sequence, position);
    return false;
  }
  return true;
}

// Builds the in-between from the shown record by replacing the section's chain and each relinked
// chain with their replayed packets. It returns null as soon as a chain cannot be matched or
// decoded, before the stored in-between is touched.
FrameRecord* ReplayFrame::assemble(const FrameRecord& shown, const RecordCluts::Between& between,
                                   const Capture& capture, int position, std::span<const std::uint16_t> vram) {
  const ChainRun* own = nullptr;
  std::size_t sectionRuns = 0;
  for (const ChainRun& run : shown.chainRuns) {
    if (section.linked(run.head)) {
      own = &run;
      sectionRuns += 1;
    }
  }
  if (sectionRuns != 1) {
    brisel::warn(kChannel, "record {} walked {} chains, not exactly one of them the section's", shown.sequence,
                 shown.chainRuns.size());
    return nullptr;
  }
  decoded.clear();
  splices.clear();
  decodedStarts.clear();
  if (!decodeChain(shown, *own, capture, 0, capture.sectionPackets, position)) return nullptr;
  for (const Relinked& relinked : capture.relinked) {
    const ChainRun* match = nullptr;
    std::size_t matches = 0;
    for (const ChainRun& run : shown.chainRuns) {
      if (run.head == relinked.head) {
        match = &run;
        matches += 1;
      }
    }
    // The head must match exactly one walked chain, and not the section's own, which already has
    // its splice.
    if (matches != 1 || section.linked(match->head)) {
      brisel::warn(kChannel, "record {} walked no single chain from the relinked head 0x{:08X}", shown.sequence,
                   relinked.head);
      return nullptr;
    }
    if (!decodeChain(shown, *match, capture, relinked.firstPacket, relinked.endPacket, position)) return nullptr;
  }
  // The spans are taken only once all chains are decoded, because `decoded` may move its storage
  // while it grows. This must also come before the sort, which breaks the pairing with
  // `decodedStarts`.
  for (std::size_t j = 0; j < splices.size(); ++j) {
    const std::uint64_t begin = decodedStarts[j];
    const std::uint64_t end = j + 1 < splices.size() ? decodedStarts[j + 1] : decoded.size();
    splices[j].replacement = {decoded.data() + begin, end - begin};
  }
  std::sort(splices.begin(), splices.end(),
            [](const ChainSplice& a, const ChainSplice& b) { return a.run.firstEntry < b.run.firstEntry; });
  FrameRecord& record = inBetweens[static_cast<std::size_t>(position - 1)];
  record.splice(shown, splices);
  record.windows = capture.windows;

  cluts.index(shown, between);
  // Visits the draw primitives among the spliced entries only, and stops with false at the first
  // one the visitor rejects.
  const auto eachSplicedPrimitive = [&](auto&& visit) {
    for (const ChainSplice& splice : splices) {
      for (std::uint64_t e = splice.landed; e < splice.landed + splice.replacement.size(); ++e) {
        if (auto* p = std::get_if<DrawPrimitive>(&record.entries[e]); p != nullptr && !visit(*p)) return false;
      }
    }
    return true;
  };
  if (!eachSplicedPrimitive([&](DrawPrimitive& p) { return cluts.resolve(record, p, vram); })) {
    brisel::warn(kChannel, "record {}'s in-between {} filled the CLUT pool", shown.sequence, position);
    return nullptr;
  }
  eachSplicedPrimitive([&](DrawPrimitive& p) {
    p.uiLayer = std::binary_search(capture.uiPackets.begin(), capture.uiPackets.end(), p.packetAddress);
    p.outlineFont.reset();
    // The search may land on a mark of a later address, so the address is compared again before
    // its font is taken.
    const auto mark = std::lower_bound(capture.outlineMarks.begin(), capture.outlineMarks.end(),
                                       OutlineMark{p.packetAddress, 0});
    if (p.textured && mark != capture.outlineMarks.end() && mark->address == p.packetAddress) p.outlineFont = mark->font;
    return true;
  });
  return &record;
}

void ReplayFrame::report() const {
  brisel::info(kChannel,
               "run-end: {} interval(s) replayed ({} in-between(s)), {} refused by the section; {} in-between(s) "
               "shown, {} held at assembly",
               intervalsReplayed, inBetweensCaptured, refusedBySection, inBetweensShown, heldAtAssembly);
  motion.report();
}

}  // namespace psx::present

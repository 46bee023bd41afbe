/*
 * Samples the words that motion tracks name in guest memory, keeps the last three samples, and
 * writes values blended between the newest two through a GuestRedraw. A record stores its identity
 * words first and its motion words after them, and records of two samples belong together when
 * address and identity agree. The oldest sample serves to tell a jump from motion. The counts made
 * by write() stay provisional until settle() adds them to the totals or drops them, and report()
 * prints those totals.
 */
#include "runtime/psx/present/motion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/present/gte_blend.h"
#include "runtime/psx/present/guest_redraw.h"

namespace psx::present {
namespace {

constexpr const char* kMotionChannel = "motion";
const brisel::Channel kMotionDebug{"motion"};

// Rounds to the nearest integer, ties to even, as nearbyint does under the default rounding mode:
// below 2^51 in magnitude, adding 1.5 x 2^52 leaves no fraction bits, so the addition itself
// rounds and the subtraction is exact.
double nearest(double x) {
  constexpr double kShift = 6755399441055744.0;  // 1.5 x 2^52
  // The comparison is negated so that NaN, for which every comparison is false, also takes the
  // nearbyint path. Ties go to even on both paths: 2.5 gives 2 and 3.5 gives 4.
  if (!(std::fabs(x) < 2251799813685248.0)) return std::nearbyint(x);
  return (x + kShift) - kShift;
}

// How the lanes of one Motion blend: the shorter way round a turn of `period` steps, or straight.
enum class LaneBlend : std::uint8_t { straight, straightUnlessRising, turn };

struct MotionKind {
  std::uint8_t lanes;  // lanes of `width` bits from bit 0 up; bits above them come from the target
  std::uint8_t width;
  LaneBlend blend;
  std::uint32_t period;  // steps of a whole turn (for `turn`)
};

// blendedWord and wordJumps index this table, or the one built from it, with the numeric value of
// Motion, so the rows must stay in the order of that enumeration.
constexpr std::array<MotionKind, 7> kKinds{{
    {1, 32, LaneBlend::straight, 0},              // word
    {2, 16, LaneBlend::straight, 0},              // halves
    {1, 16, LaneBlend::straight, 0},              // lowHalf
    {1, 32, LaneBlend::straightUnlessRising, 0},  // wordUnlessRising
    {2, 16, LaneBlend::turn, 4096},               // angles
    {1, 16, LaneBlend::turn, 4096},               // lowAngle
    {3, 8, LaneBlend::turn, 256},                 // bytes
}};

std::int64_t signedLane(std::uint32_t word, unsigned shift, unsigned width) {
  const std::uint64_t raw = (std::uint64_t{word} >> shift) & ((std::uint64_t{1} << width) - 1);
  const std::uint64_t sign = std::uint64_t{1} << (width - 1);
  // Flipping the sign bit and subtracting its weight extends the sign: a 16-bit 0xFFFE becomes
  // 0x7FFE, and 32766 - 32768 is -2. The 64-bit arithmetic lets a 32-bit lane take the same path.
  return static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
}

std::uint64_t unsignedLane(std::uint32_t word, unsigned shift, unsigned width) {
  return (std::uint64_t{word} >> shift) & ((std::uint64_t{1} << width) - 1);
}

[[gnu::always_inline]] inline std::int64_t laneBetween(const MotionKind& kind, std::uint32_t a,
                                                       std::uint32_t b, unsigned shift, double t) {
  switch (kind.blend) {
    case LaneBlend::straightUnlessRising:
    case LaneBlend::straight: {
      const std::int64_t x = signedLane(a, shift, kind.width);
      const std::int64_t y = signedLane(b, shift, kind.width);
      // A rising value takes the target at once and is not blended: 10 to 50 gives 50 for any t,
      // while 50 to 10 at t = 0.5 gives 30.
      if (kind.blend == LaneBlend::straightUnlessRising && y > x) return y;
      return static_cast<std::int64_t>(nearest(static_cast<double>(x) + static_cast<double>(y - x) * t));
    }
    case LaneBlend::turn: {
      const std::int64_t p = kind.period;
      const std::int64_t x = static_cast<std::int64_t>(unsignedLane(a, shift, kind.width));
      const std::int64_t y = static_cast<std::int64_t>(unsignedLane(b, shift, kind.width));
      // Brings the difference into 0..p-1, and the next line turns anything over half a turn into
      // a step backwards. From 4000 to 100 with p = 4096 the difference is 196, so t = 0.5 gives
      // 4098 and not 2050. The mask p - 1 works because the periods in the table are powers of
      // two.
      std::int64_t d = (((y & (p - 1)) - (x & (p - 1))) % p + p) % p;
      if (d > p / 2) d -= p;
      // The step is added to the unreduced start value, so whole turns held in the upper bits of a
      // 16-bit lane survive. A byte lane wraps when the caller masks it: 250 to 10 at t = 0.5
      // gives 258, stored as 2.
      return static_cast<std::int64_t>(nearest(static_cast<double>(x) + static_cast<double>(d) * t));
    }
  }
  return signedLane(b, shift, kind.width);
}

// A step longer than the jump distance and more than this many times the one before it is a jump
// (a wrap, a teleport), not motion; from rest, or from a step of less than a quarter of the jump
// distance, any step past the distance is one. A shorter step is always motion: a start from rest
// or a change of pace among small steps blends.
constexpr std::int64_t kJumpFactor = 4;
constexpr std::int64_t kJumpDistance = 64;

// After a jump the thing stood where it landed: a step out of the jump is judged as from rest,
// unless it goes on the way the jump went.
bool stepJumps(std::int64_t before, std::int64_t from, std::int64_t to, bool jumpedIn) {
  const std::int64_t out = to - from;
  std::int64_t into = from - before;
  // Suppose a value jumped from 0 to 1000. Going on to 1100 is compared with the step of 1000 and
  // is motion; going back to 900 is compared with 0, and its 100 units exceed the distance of 64,
  // so it is a jump again.
  if (jumpedIn && (into < 0) != (out < 0)) into = 0;
  // Both tests must hold. After a step of 10, a step of 100 jumps, since 100 > 64 and 100 > 40;
  // after a step of 30 it does not, since 4 times 30 is 120. A step of exactly 64 is motion.
  return std::abs(out) > kJumpDistance && std::abs(out) > kJumpFactor * std::abs(into);
}

// One position on a ring of period p, blended the shorter way; a tie goes upwards.
double ringPosition(std::int64_t x, std::int64_t y, std::int64_t p, double t) {
  // The period must not be 0; the callers test for that first. With p = 100, going from 10 to 90
  // has d = 80, which becomes -20, so t = 0.75 gives -5 and then 95 after the correction below.
  const std::int64_t fa = x % p;
  const std::int64_t fb = y % p;
  std::int64_t d = ((fb - fa) % p + p) % p;
  if (d > p / 2) d -= p;
  double v = std::fmod(static_cast<double>(fa) + static_cast<double>(d) * t, static_cast<double>(p));
  if (v < 0) v += static_cast<double>(p);
  return v;
}

std::uint32_t ringHalf(std::uint32_t a, std::uint32_t b, std::uint32_t p, double t) {
  const double v = ringPosition(a, b, p, t);
  // Rounding can reach the period itself, as 99.7 does with a period of 100, so the remainder is
  // taken once more to bring the result back to 0.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(nearest(v)) % p);
}

// The word blend of one kind, the kind fixed when compiled so its lane loop unrolls.
template <MotionKind kind>
std::uint32_t blendedLanes(std::uint32_t from, std::uint32_t to, double t) {
  constexpr unsigned covered = kind.lanes * kind.width;
  // Bits above the lanes come from the target, such as the top byte for three 8-bit lanes. The %
  // 32 keeps the shift count legal when the lanes fill the word, although that branch is not
  // chosen then.
  std::uint32_t out = covered >= 32 ? 0 : to & ~((std::uint32_t{1} << (covered % 32)) - 1);
  constexpr std::uint64_t laneMask = (std::uint64_t{1} << kind.width) - 1;
  for (unsigned lane = 0; lane < kind.lanes; ++lane) {
    const unsigned shift = lane * kind.width;
    const std::int64_t value = laneBetween(kind, from, to, shift, t);
    // The mask cuts off the sign extension, which would otherwise overwrite the lanes above: -1 in
    // the low half of a word contributes just 0x0000FFFF.
    out |= static_cast<std::uint32_t>((static_cast<std::uint64_t>(value) & laneMask) << shift);
  }
  return out;
}

// The word blend of each kind, by the kind's index.
constexpr auto kBlends = []<std::size_t... kind>(std::index_sequence<kind...>) {
  return std::array<std::uint32_t (*)(std::uint32_t, std::uint32_t, double), sizeof...(kind)>{
      &blendedLanes<kKinds[kind]>...};
}(std::make_index_sequence<kKinds.size()>());

}  // namespace

std::uint32_t blendedWord(Motion motion, std::uint32_t from, std::uint32_t to, float t) {
  // A word that did not change blends to itself in every lane.
  if (from == to) return to;
  const auto kind = static_cast<std::size_t>(motion);
  // A motion value with no row in the table is not blended and takes the target word.
  return kind < kBlends.size() ? kBlends[kind](from, to, t) : to;
}

void TransformRule::blend(const Samples& samples, float t, std::span<std::uint32_t> out) const {
  // The rule needs eight words: 0-4 hold the rotation and 5-7 the translation. With fewer in any
  // of the spans, the target is copied as far as it fits.
  if (samples.from.size() < 8 || samples.to.size() < 8 || out.size() < 8) {
    std::copy_n(samples.to.begin(), std::min(samples.to.size(), out.size()), out.begin());
    return;
  }
  ViewTransform from, to;
  std::copy_n(samples.from.begin(), 5, from.rotation.begin());
  std::copy_n(samples.to.begin(), 5, to.rotation.begin());
  for (std::size_t i = 0; i < 3; ++i) {
    from.translation[i] = static_cast<std::int32_t>(samples.from[5 + i]);
    to.translation[i] = static_cast<std::int32_t>(samples.to[5 + i]);
  }
  const RotationWords r = scaledRows ? scaledRowsBetween(from.rotation, to.rotation, t)
                                     : rotationBetween(from.rotation, to.rotation, t);
  std::copy(r.begin(), r.end(), out.begin());
  if (viewTranslation) {
    // The blended matrix r is passed on, not t alone, because the camera position is turned into a
    // translation by the matrix actually used at t; the rotation must therefore be computed first.
    const std::array<std::int32_t, 3> translation = viewTranslationBetween(from, to, r, t);
    for (std::size_t i = 0; i < 3; ++i) out[5 + i] = static_cast<std::uint32_t>(translation[i]);
  } else {
    for (std::size_t i = 0; i < 3; ++i) out[5 + i] = blendedWord(Motion::word, samples.from[5 + i], samples.to[5 + i], t);
  }
}

// Without fixed periods each value word is followed by its own period word, read from the target
// sample. A missing period word gives 0, which means no ring for either half.
std::uint32_t RingRule::periodsOf(const Samples& samples, std::size_t index) const {
  if (fixed) return periods;
  return index + 1 < samples.to.size() ? samples.to[index + 1] : 0;
}

void RingRule::blend(const Samples& samples, float t, std::span<std::uint32_t> out) const {
  const std::size_t stride = fixed ? 1 : 2;
  const std::size_t n = std::min({out.size(), samples.from.size(), samples.to.size()});
  for (std::size_t j = 0; j + stride <= n; j += stride) {
    const std::uint32_t a = samples.from[j];
    const std::uint32_t b = samples.to[j];
    const std::uint32_t ring = periodsOf(samples, j);
    const std::uint32_t p = ring & 0xFFFF;
    // Each half of the period word governs the same half of the value, and a zero half means that
    // the value's half takes the target. With a period word of 0x00000064, a low half going from
    // 90 to 10 at t = 0.5 becomes 0, and the high half is copied.
    const std::uint32_t lowHalf = p == 0 ? b & 0xFFFF : ringHalf(a & 0xFFFF, b & 0xFFFF, p, t);
    const std::uint32_t highHalf = ring < 0x10000 ? b >> 16 : ringHalf(a >> 16, b >> 16, ring >> 16, t);
    out[j] = highHalf << 16 | lowHalf;
    if (!fixed) out[j + 1] = samples.to[j + 1];
  }
}

bool wordJumps(Motion motion, std::uint32_t before, std::uint32_t from, std::uint32_t to,
               bool jumpedIn) {
  const auto kind = static_cast<std::size_t>(motion);
  // Turning lanes take the shorter way round, and wordUnlessRising has its own answer to a rise,
  // so neither is judged here. For the rest, a single jumping lane makes the whole word jump.
  if (kind >= kKinds.size() || kKinds[kind].blend != LaneBlend::straight) return false;
  const unsigned width = kKinds[kind].width;
  for (unsigned lane = 0; lane < kKinds[kind].lanes; ++lane) {
    const unsigned shift = lane * width;
    if (stepJumps(signedLane(before, shift, width), signedLane(from, shift, width),
                  signedLane(to, shift, width), jumpedIn))
      return true;
  }
  return false;
}

// Gives the ring position before rounding, for callers that can use the fraction; the numeric
// value of half is used directly as a bit shift. No value is returned when the half has no ring,
// so callers must handle that case.
std::optional<double> RingRule::exactHalf(const Samples& samples, std::size_t index, Halfword half, float t) const {
  const unsigned shift = static_cast<unsigned>(half);
  const std::uint32_t p = (periodsOf(samples, index) >> shift) & 0xFFFF;
  if (p == 0 || index >= samples.from.size() || index >= samples.to.size()) return std::nullopt;
  return ringPosition((samples.from[index] >> shift) & 0xFFFF, (samples.to[index] >> shift) & 0xFFFF, p, t);
}

namespace {

// Whether a record's straight-blended values leave the pace they came in at by a jump: the
// earlier, from and to words of its motion words, and whether it jumped into `from`. Turning
// values (angles, rings, rotations) blend the shorter way by their own rule and are not judged.
bool recordJumps(const MotionTrack& track, std::span<const std::uint32_t> earlier,
                 std::span<const std::uint32_t> from, std::span<const std::uint32_t> to,
                 bool jumpedIn) {
  if (track.rule != nullptr) {
    const auto* transform = dynamic_cast<const TransformRule*>(track.rule);
    // The three translation words are judged just when they are blended straight. A camera's
    // translation changes with its rotation as well, so a large step in it does not show a jump.
    if (transform == nullptr || transform->viewTranslation || from.size() < 8) return false;
    for (std::size_t n = 5; n < 8; ++n) {
      if (wordJumps(Motion::word, earlier[n], from[n], to[n], jumpedIn)) return true;
    }
    return false;
  }
  for (std::size_t n = 0; n < track.words.size(); ++n) {
    if (wordJumps(track.words[n].motion, earlier[n], from[n], to[n], jumpedIn)) return true;
  }
  return false;
}

// The records of track k in a sample: [first, last).
std::pair<std::size_t, std::size_t> trackRange(const MotionSet::Sample& s, std::size_t k) {
  if (k >= s.trackEnd.size()) return {s.addresses.size(), s.addresses.size()};
  // trackEnd is cumulative: with ends {3, 3, 5} track 0 has records 0 to 2, track 1 has none and
  // track 2 has records 3 and 4. A sample that was not filled yet gives an empty range.
  return {k == 0 ? 0 : s.trackEnd[k - 1], s.trackEnd[k]};
}

// Where in a sample track k's record at `address` is, if it has one.
std::optional<std::size_t> findRecord(const MotionSet::Sample& s, std::size_t k,
                                      std::uint32_t address) {
  const auto [begin, end] = trackRange(s, k);
  const auto first = s.addresses.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = s.addresses.begin() + static_cast<std::ptrdiff_t>(end);
  // The binary search relies on ascending addresses within a track, which sampleTrack produces by
  // walking the table upwards.
  const auto at = std::lower_bound(first, last, address);
  if (at == last || *at != address) return std::nullopt;
  return static_cast<std::size_t>(at - s.addresses.begin());
}

// What makes a track's declaration unusable, or empty when it is sound: a table of several records
// needs a stride, and every word it names must lie inside one record.
std::string trackFault(const MotionTrack& track) {
  if (track.words.empty()) return "it blends no word";
  // A single record is not stepped over, so its stride and offsets are not checked against each
  // other.
  if (track.count <= 1) return {};
  if (track.stride < 4) return fmt::format("{} records {} bytes apart", track.count, track.stride);
  const auto outside = [&](std::uint32_t offset, std::uint32_t width) {
    // The sum is 64-bit so that a huge offset cannot wrap. In a 16-byte record a word at +12 is
    // accepted, as 12 + 4 equals the stride, and one at +13 is not.
    return std::uint64_t{offset} + width > track.stride;
  };
  for (const MotionWord& w : track.words) {
    if (outside(w.offset, 4)) return fmt::format("a word at +{} of a {}-byte record", w.offset, track.stride);
  }
  for (const IdentityWord& w : track.identity) {
    if (outside(w.offset, 4)) return fmt::format("an identity word at +{} of a {}-byte record", w.offset, track.stride);
  }
  for (const std::optional<ByteRange>* range : {&track.end, &track.filter}) {
    if (*range && outside((*range)->offset, 1))
      return fmt::format("a marker byte at +{} of a {}-byte record", (*range)->offset, track.stride);
  }
  return {};
}

}  // namespace

// Counters are laid out with the tracks first and the sources after them, so source q is found at
// tracks.size() + q. An inconsistent track aborts here, before any sampling.
MotionSet::MotionSet(std::span<const MotionTrack> tracks, std::span<MotionSource*> sources)
    : tracks(tracks), sources(sources), totals(tracks.size() + sources.size()), interval(totals.size()) {
  for (const MotionTrack& track : tracks) {
    if (const std::string fault = trackFault(track); !fault.empty()) {
      brisel::error(kMotionChannel, "motion track {} is inconsistent: {}", track.name, fault);
      std::abort();
    }
  }
}

void MotionSet::sampleTrack(Core& core, const MotionTrack& track) {
  const std::uint32_t table = track.indirect ? core.mem_r32(track.base) : track.base;
  if (track.gate != nullptr) track.gate->prepare(core);
  // At least one word is tested for being plain memory, even where a single record declares a
  // stride of 0.
  const std::uint32_t span = track.stride < 5 ? 4 : track.stride;
  for (std::uint32_t c = 0; c < track.count; ++c) {
    const std::uint32_t address = table + c * track.stride;
    // Memory that is not directly reachable and an end marker both finish the table, whereas a
    // record refused by the filter or the gate is passed over and the walk goes on.
    if (core.host_ptr({address, span}) == nullptr) return;
    if (track.end && track.end->holds(core.mem_r8(address + track.end->offset))) return;
    if (track.filter && !track.filter->holds(core.mem_r8(address + track.filter->offset))) continue;
    if (track.gate != nullptr && !track.gate->accepts(address)) continue;
    current.addresses.push_back(address);
    current.wordStart.push_back(current.words.size());
    // Identity words, then the hook's word, then the motion words: the readers of a sample skip
    // identityWords(track) entries to reach the motion words, so this order and that count must
    // agree.
    for (const IdentityWord& id : track.identity) current.words.push_back(core.mem_r32(address + id.offset) & id.mask);
    if (track.identityHook != nullptr) current.words.push_back(track.identityHook->word(core, address));
    for (const MotionWord& w : track.words) current.words.push_back(core.mem_r32(address + w.offset));
  }
}

void MotionSet::sample(Core& core) {
  // Both flags are taken before the count rises. On the second call there is a previous sample but
  // no earlier one, so jumps are first judged on the third.
  const bool previousHeld = samples >= 1;
  earlierHeld = samples >= 2;
  // The two swaps rotate the samples: from (A, B, C) as earlier, previous and current to (B, C,
  // A). The oldest one, A, is then cleared and refilled, which reuses its memory.
  std::swap(earlier, previous);
  std::swap(previous, current);
  current.addresses.clear();
  current.wordStart.clear();
  current.words.clear();
  current.trackEnd.clear();
  for (const MotionTrack& track : tracks) {
    sampleTrack(core, track);
    current.trackEnd.push_back(current.addresses.size());
  }
  current.jumped.assign(current.addresses.size(), 0);
  if (previousHeld) judgeJumps();
  for (MotionSource* source : sources) source->sample(core);
  // The count stops at 2, which is all that the tests for a previous and an earlier sample need.
  samples = std::min(samples + 1, 2);
}

template <class Visit>
std::size_t MotionSet::pairTrack(std::size_t k, Visit&& visit) const {
  const std::size_t m = identityWords(tracks[k]);
  auto [i, previousEnd] = trackRange(previous, k);
  auto [j, currentEnd] = trackRange(current, k);
  // Taken before the walk moves j, so the result counts all records of the current sample, paired
  // or not. With addresses {0x100, 0x120} before and {0x120, 0x140} now, visit runs at most once
  // and 2 is returned.
  const std::size_t records = currentEnd - j;
  while (i < previousEnd && j < currentEnd) {
    const std::uint32_t a = previous.addresses[i];
    const std::uint32_t b = current.addresses[j];
    if (a < b) {
      ++i;
      continue;
    }
    if (a > b) {
      ++j;
      continue;
    }
    const std::uint32_t* from = previous.words.data() + previous.wordStart[i];
    const std::uint32_t* to = current.words.data() + current.wordStart[j];
    // A slot at the same address whose identity words differ holds another thing, and blending the
    // two would slide one into the other.
    if (std::equal(from, from + m, to)) visit(i, j);
    ++i;
    ++j;
  }
  return records;
}

void MotionSet::judgeJumps() {
  if (!earlierHeld) return;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const MotionTrack& track = tracks[k];
    const std::size_t m = identityWords(track);
    const std::size_t n = track.words.size();
    pairTrack(k, [&](std::size_t i, std::size_t j) {
      const std::uint32_t* from = previous.words.data() + previous.wordStart[i];
      const std::uint32_t* to = current.words.data() + current.wordStart[j];
      // The earlier record must match in address and identity too. Without one there is no pace to
      // compare with, and the record counts as moving normally.
      const std::uint32_t* before = earlierWords(k, current.addresses[j], {to, m});
      // The previous sample's verdict is handed on, so a step that follows a jump is judged by the
      // rule for leaving one.
      current.jumped[j] = before != nullptr && recordJumps(track, {before + m, n}, {from + m, n},
                                                           {to + m, n}, previous.jumped[i] != 0);
    });
  }
}

void MotionSet::write(GuestRedraw& redraw, float t) const {
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const MotionTrack& track = tracks[k];
    const std::size_t m = identityWords(track);
    std::uint64_t paired = 0;
    std::uint64_t jumped = 0;
    const std::uint64_t records = pairTrack(k, [&](std::size_t i, std::size_t j) {
      const std::uint32_t b = current.addresses[j];
      const std::span<const std::uint32_t> fromWords{
          previous.words.data() + previous.wordStart[i] + m, track.words.size()};
      const std::span<const std::uint32_t> toWords{current.words.data() + current.wordStart[j] + m,
                                                   track.words.size()};
      // This test comes before the rule, so a jumped record is not blended by its rule either.
      // Unpaired records are not visited at all, and their words in guest memory stay untouched.
      if (current.jumped[j] != 0) {
        // Nothing lies between the two ends of a jump: the record keeps its earlier place.
        brisel::debug(kMotionDebug,
                      "{}: record 0x{:08X} jumped; it keeps its earlier place at t={:.2f}",
                      track.name, b, t);
        for (std::size_t n = 0; n < track.words.size(); ++n)
          redraw.writeWord(b + track.words[n].offset, fromWords[n]);
        ++jumped;
      } else if (track.rule != nullptr) {
        // The buffer is kept between records, so its storage can be reused.
        ruleWords.resize(track.words.size());
        track.rule->blend({b, fromWords, toWords}, t, ruleWords);
        for (std::size_t n = 0; n < track.words.size(); ++n)
          redraw.writeWord(b + track.words[n].offset, ruleWords[n]);
      } else {
        for (std::size_t n = 0; n < track.words.size(); ++n) {
          redraw.writeWord(b + track.words[n].offset,
                           blendedWord(track.words[n].motion, fromWords[n], toWords[n], t));
        }
      }
      ++paired;
    });
    brisel::debug(kMotionDebug, "{}: {} of {} records paired at t={:.2f}", track.name, paired, records, t);
    interval[k].draws += records;
    // Records of the current sample that found no partner.
    interval[k].unpaired += records - paired;
    interval[k].jumped += jumped;
  }
  for (std::size_t q = 0; q < sources.size(); ++q) {
    const MotionCount count = sources[q]->write(redraw, t);
    interval[tracks.size() + q].draws += count.draws;
    interval[tracks.size() + q].unpaired += count.unpaired;
    interval[tracks.size() + q].jumped += count.jumped;
  }
}

const std::uint32_t* MotionSet::earlierWords(std::size_t track, std::uint32_t address,
                                             std::span<const std::uint32_t> identity) const {
  const std::optional<std::size_t> at = findRecord(earlier, track, address);
  if (!at) return nullptr;
  const std::uint32_t* words = earlier.words.data() + earlier.wordStart[*at];
  // The pointer is to the start of the record, identity words included, so the caller adds their
  // number to reach the motion words.
  return std::equal(identity.begin(), identity.end(), words) ? words : nullptr;
}

// Clears the interval in either case; the flag decides whether it is added to the totals first, so
// a redraw that was thrown away leaves no trace in the report.
void MotionSet::settle(bool kept) {
  for (std::size_t i = 0; i < interval.size(); ++i) {
    if (kept) {
      totals[i].draws += interval[i].draws;
      totals[i].unpaired += interval[i].unpaired;
      totals[i].jumped += interval[i].jumped;
    }
    interval[i] = {};
  }
}

void MotionSet::report() const {
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    brisel::info(kMotionChannel, "run-end: {}: {} of {} record draw(s) unpaired, {} jumped",
                 tracks[k].name, totals[k].unpaired, totals[k].draws, totals[k].jumped);
  }
  for (std::size_t q = 0; q < sources.size(); ++q) {
    const MotionCount& count = totals[tracks.size() + q];
    brisel::info(kMotionChannel, "run-end: {}: {} of {} item draw(s) unpaired, {} jumped",
                 sources[q]->name(), count.unpaired, count.draws, count.jumped);
  }
}

std::optional<MotionRule::Samples> MotionSet::pairedRecord(const MotionTrack& track, std::uint32_t address) const {
  // The track is recognised by its address, so it must be an element of this set's own tracks; an
  // equal copy gives no value. Two samples are needed before a pair can exist.
  if (samples < 2 || tracks.empty() || &track < tracks.data() || &track >= tracks.data() + tracks.size())
    return std::nullopt;
  const auto k = static_cast<std::size_t>(&track - tracks.data());
  const std::size_t m = identityWords(track);
  const std::optional<std::size_t> i = findRecord(previous, k, address);
  const std::optional<std::size_t> j = findRecord(current, k, address);
  if (!i || !j) return std::nullopt;
  const std::uint32_t* from = previous.words.data() + previous.wordStart[*i];
  const std::uint32_t* to = current.words.data() + current.wordStart[*j];
  if (!std::equal(from, from + m, to)) return std::nullopt;
  // The spans point into the stored samples and must be used before the next call to sample(). The
  // jump verdict is not consulted here, so a jumped record is returned like the others.
  return MotionRule::Samples{address, {from + m, track.words.size()}, {to + m, track.words.size()}};
}

}  // namespace psx::present

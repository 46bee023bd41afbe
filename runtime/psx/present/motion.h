#pragma once
// The moving values of a logic frame as they would be at a fraction t of the interval to the next
// one. Once per logic frame a MotionSet samples the records of the tables a title declares
// (MotionTrack) and lets the title's own samplers (MotionSource) sample; before each re-run of
// the draw code it pairs every record of the previous sample with the same record (same address,
// same identity words) of the current one and writes the value blended at t into guest memory
// through the re-run's GuestRedraw, which rolls it back afterwards.
//
// How one word blends is its Motion; a group of words that only makes sense together (a GTE
// rotation and translation, ring positions) is blended by a MotionRule.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class Core;

namespace psx::present {

class GuestRedraw;

enum class Motion : std::uint8_t {
  word = 0,
  halves = 1,
  lowHalf = 2,
  wordUnlessRising = 3,
  angles = 4,
  lowAngle = 5,
  bytes = 6,
};

// The word blended from `from` to `to` at t; a Motion outside the table gives `to`.
std::uint32_t blendedWord(Motion motion, std::uint32_t from, std::uint32_t to, float t);

// Whether a word that stepped from `before` to `from` and then on to `to` jumped there (a wrap, a
// teleport) rather than moved: one of its straight-blended lanes steps further than the jump
// distance and more than four times as far as the step before, from rest too. Nothing lies
// between the two ends of a jump, so an in-between shows such a value where it was. Turning lanes
// (angles) and a word that takes a rising target whole are never judged.
//
// `jumpedIn`: the record was judged to have jumped from `before` to `from`. A jump is not motion,
// so a step out of it is judged as from rest (a step straight back is a jump too), unless it goes
// on the way the jump went: then the jump was the start of a fast motion, and the step is judged
// against it as against any step, so a fast pace never counts as jumping for good.
bool wordJumps(Motion motion, std::uint32_t before, std::uint32_t from, std::uint32_t to,
               bool jumpedIn);

struct MotionWord {
  std::uint32_t offset = 0;
  Motion motion = Motion::word;
};

struct IdentityWord {
  std::uint32_t offset = 0;
  std::uint32_t mask = 0xFFFFFFFF;
};

struct ByteRange {
  std::uint32_t offset = 0;
  std::uint8_t min = 0;
  std::uint8_t max = 0;
  bool holds(std::uint8_t value) const { return value >= min && value <= max; }
};

class MotionGate {
 public:
  virtual ~MotionGate() = default;
  virtual void prepare(Core& core) const = 0;
  virtual bool accepts(std::uint32_t record) const = 0;
};

class MotionIdentity {
 public:
  virtual ~MotionIdentity() = default;
  virtual std::uint32_t word(Core& core, std::uint32_t record) const = 0;
};

class MotionRule {
 public:
  struct Samples {
    std::uint32_t address = 0;
    std::span<const std::uint32_t> from;
    std::span<const std::uint32_t> to;
  };
  virtual ~MotionRule() = default;
  // One blended value per motion word of the record into out.
  virtual void blend(const Samples& samples, float t, std::span<std::uint32_t> out) const = 0;
};

// A GTE rotation (5 words, 4.12) followed by a translation (3 words).
class TransformRule final : public MotionRule {
 public:
  TransformRule(bool scaledRows, bool viewTranslation) : scaledRows(scaledRows), viewTranslation(viewTranslation) {}
  void blend(const Samples& samples, float t, std::span<std::uint32_t> out) const override;

  bool scaledRows = false;
  bool viewTranslation = false;
};

enum class Halfword : std::uint8_t { low = 0, high = 16 };

// Positions on rings: each half is reduced into 0..period-1 and blended the shorter way round.
class RingRule final : public MotionRule {
 public:
  RingRule(std::uint32_t periods, bool fixed) : periods(periods), fixed(fixed) {}
  void blend(const Samples& samples, float t, std::span<std::uint32_t> out) const override;
  std::uint32_t periodsOf(const Samples& samples, std::size_t index) const;
  // The unrounded ring position of one half at t; none when that half is no ring.
  std::optional<double> exactHalf(const Samples& samples, std::size_t index, Halfword half, float t) const;

  std::uint32_t periods = 0;  // low half: the low halfword's period, high half: the high one's; 0: no ring
  bool fixed = false;         // false: each ring word is followed by a word of its own periods
};

struct MotionTrack {
  const char* name = "";
  std::uint32_t base = 0;
  std::span<const MotionWord> words;
  const MotionRule* rule = nullptr;
  std::span<const IdentityWord> identity;
  bool indirect = false;
  std::uint32_t stride = 0;
  std::uint32_t count = 0;
  std::optional<ByteRange> end;
  std::optional<ByteRange> filter;
  const MotionGate* gate = nullptr;
  const MotionIdentity* identityHook = nullptr;
};

struct MotionCount {
  std::uint64_t draws = 0;
  std::uint64_t unpaired = 0;
  std::uint64_t jumped = 0;  // paired draws shown where they were, as they jumped
};

class MotionSource {
 public:
  virtual ~MotionSource() = default;
  virtual const char* name() const = 0;
  virtual void sample(Core& core) = 0;
  virtual MotionCount write(GuestRedraw& redraw, float t) const = 0;
  // The set forgot its samples: the source's next sample starts a new run of consecutive ones, so
  // nothing sampled before may pair with or judge what comes after.
  virtual void forgetSamples() {}
};

class MotionSet {
 public:
  struct Sample {
    std::vector<std::uint32_t> addresses;
    std::vector<std::uint64_t> wordStart;
    std::vector<std::uint32_t> words;
    std::vector<std::uint64_t> trackEnd;
    // Per record, whether it jumped from its partner in the sample before: judged once, as it is
    // sampled, for the in-betweens of the interval and for the verdict on the next one.
    std::vector<std::uint8_t> jumped;
  };

  MotionSet(std::span<const MotionTrack> tracks, std::span<MotionSource*> sources);

  void sample(Core& core);
  void forget() {
    samples = 0;
    earlierHeld = false;
    for (MotionSource* source : sources) source->forgetSamples();
  }
  void write(GuestRedraw& redraw, float t) const;
  void settle(bool kept);
  void report() const;
  std::optional<MotionRule::Samples> pairedRecord(const MotionTrack& track, std::uint32_t address) const;

  std::span<const MotionTrack> tracks;
  std::span<MotionSource*> sources;
  Sample previous;
  Sample current;
  // The sample before `previous`, held when three consecutive samples are: it tells a record's
  // step into the interval, against which a jump out of it shows.
  Sample earlier;
  bool earlierHeld = false;
  mutable std::vector<std::uint32_t> ruleWords;
  std::vector<MotionCount> totals;
  mutable std::vector<MotionCount> interval;
  int samples = 0;

 private:
  void sampleTrack(Core& core, const MotionTrack& track);
  void judgeJumps();
  template <class Visit>
  std::size_t pairTrack(std::size_t track, Visit&& visit) const;
  const std::uint32_t* earlierWords(std::size_t track, std::uint32_t address, std::span<const std::uint32_t> identity) const;
  static std::size_t identityWords(const MotionTrack& track) {
    return track.identity.size() + (track.identityHook != nullptr ? 1 : 0);
  }
};

}  // namespace psx::present

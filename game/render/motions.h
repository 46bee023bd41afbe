#pragma once
// What the game drew in a logic frame and which words of it move: draw contexts, components and
// texture scrolls. Each motion gathers notes while the game's present routine runs, turns them
// into records once per logic frame (the records of the two frames before are kept beside them)
// and pairs each current record with its predecessor, so that a replay can write values between
// the two; a record that jumped, judged as it is sampled, is written as it was.

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/psx/present/motion.h"

class Core;

namespace jostleton::render {

class ComponentIncarnations;

// Records written, records without a partner and paired records that jumped, in one write.
struct PairCount {
  std::uint64_t records = 0;
  std::uint64_t unpaired = 0;
  std::uint64_t jumped = 0;
};

// The shape all three motions share: notes, and the earlier, previous and current record sets.
template <class Note, class Record>
class NotedMotion : public psx::present::MotionSource {
 public:
  // Drops every note and record: the next sample has nothing to pair with.
  void forget() {
    notes.clear();
    forgetSamples();
  }
  // A new draw starts noting afresh.
  void openDraw() { notes.clear(); }
  // The motion set lost its run of samples: the records go, the notes of the draw under way stay.
  void forgetSamples() override {
    earlier.clear();
    previous.clear();
    current.clear();
  }

  std::vector<Note> notes;
  // The sample before `previous`, when the last three were consecutive: a record's step into the
  // interval, against which a jump out of it shows.
  std::vector<Record> earlier;
  std::vector<Record> previous;
  std::vector<Record> current;

 protected:
  // Calls visit(previous, current) for every current record whose predecessor(current) is not
  // null, and counts the others as unpaired.
  template <class Predecessor, class Visit>
  PairCount pairEach(Predecessor&& predecessor, Visit&& visit) const {
    PairCount count;
    for (const Record& c : current) {
      ++count.records;
      if (const Record* p = predecessor(c)) {
        visit(*p, c);
      } else {
        ++count.unpaired;
      }
    }
    return count;
  }

  // The samples move back by one; the current set starts empty.
  void beginSample() {
    earlier.swap(previous);
    previous.swap(current);
    current.clear();
  }
};

// Draw contexts the game selected while presenting: their view words.
struct ContextRecord {
  static constexpr std::array<std::uint32_t, 9> kFields = {0, 4, 8, 12, 16, 20, 24, 84, 88};
  static constexpr std::array<std::uint8_t, 9> kKinds = {0, 0, 0, 0, 0, 0, 0, 4, 5};
  std::uint32_t address = 0;
  std::array<std::uint32_t, 9> words{};
  bool jumped = false;  // it jumped from its predecessor: see wordJumps
};

class ContextMotion final : public NotedMotion<std::uint32_t, ContextRecord> {
 public:
  using Record = ContextRecord;

  const char* name() const override { return "draw contexts"; }
  // Each context is noted once per frame.
  void noteSelected(std::uint32_t address);
  void sample(Core& core) override;
  psx::present::MotionCount write(psx::present::GuestRedraw& redraw, float t) const override;
  // Calls visit(previous, current, earlier) for every current record with a predecessor; earlier
  // is the record of the sample before, null when there is none.
  template <class Visit>
  PairCount pair(Visit&& visit) const;
};

// Components the game drew: models, root transforms, panels, quads and texts.
struct ComponentRecord {
  // 0 model or root transform, 1 panel or quad, 2 panel with bit 28 of word +0, 3 quad with it,
  // 4 text.
  enum Kind : std::uint8_t { model = 0, plain = 1, screenPanel = 2, screenQuad = 3, text = 4 };
  static constexpr std::array<std::uint32_t, 23> kWordOffsets = {4,  8,  12, 16, 20, 32, 36,  40,
                                                                 48, 52, 56, 60, 64, 68, 72,  76,
                                                                 80, 112, 0, 116, 120, 124, 132};
  std::uint32_t address = 0;
  std::uint32_t generation = 0;
  Kind kind = model;
  std::uint32_t word108 = 0;
  std::array<std::uint32_t, 23> words{};
  bool jumped = false;  // what places it jumped from its predecessor: see wordJumps

  // The sampled value of the component's word at `offset`, one of kWordOffsets.
  std::uint32_t word(std::uint32_t offset) const { return words[kWordIndex[offset / 4]]; }

 private:
  // Where each sampled offset sits in `words`, by offset / 4: a record's word is read for every
  // blended value, so this is a table rather than a search.
  static constexpr auto kWordIndex = [] {
    std::array<std::uint8_t, kWordOffsets.back() / 4 + 1> index{};
    for (std::size_t i = 0; i < kWordOffsets.size(); ++i)
      index[kWordOffsets[i] / 4] = static_cast<std::uint8_t>(i);
    return index;
  }();
};

struct ComponentNote {
  std::uint32_t address = 0;
  ComponentRecord::Kind kind = ComponentRecord::model;
};

class ComponentMotion final : public NotedMotion<ComponentNote, ComponentRecord> {
 public:
  using Kind = ComponentRecord::Kind;
  using Record = ComponentRecord;
  // A component the game draws every frame in a way no blend helps.
  static constexpr std::uint32_t kNeverNoted = 0x800A0C74;

  explicit ComponentMotion(const ComponentIncarnations& owners) : incarnations(owners) {}

  const char* name() const override { return "components"; }
  void noteDrawn(std::uint32_t address, Kind kind);
  // One record per noted address, sorted by address; of several notes of one address the last
  // one's kind is kept, so the record follows the game's latest draw of it.
  void sample(Core& core) override;
  psx::present::MotionCount write(psx::present::GuestRedraw& redraw, float t) const override;
  // As for the draw contexts; a record pairs only with one of the same incarnation and kind.
  template <class Visit>
  PairCount pair(Visit&& visit) const;

 private:
  // The bytes a record's words cover.
  static constexpr std::uint32_t kSpan = ComponentRecord::kWordOffsets.back() + 4;

  const ComponentIncarnations& incarnations;
  std::vector<std::uint64_t> order;  // address << 32 | note index, reused from frame to frame
};

// The two VRAM-copy packets the game's texture scroll builds each frame.
struct ScrollNote {
  std::uint32_t scroll = 0;  // the scroll record
  std::uint32_t table = 0;   // the scroll table record
  std::uint32_t packet = 0;  // where the game wrote its two packets
};

struct ScrollRecord {
  // 0 scroll record, 1 packet address, 2 and 3 the two packets' links, 4 scroll position (8
  // fraction bits), 5 and 6 width and height, 7 and 8 source x and y, 9 and 10 destination x and y.
  std::array<std::uint32_t, 11> words{};
};

class TextureScrollMotion final : public NotedMotion<ScrollNote, ScrollRecord> {
 public:
  using Note = ScrollNote;
  using Record = ScrollRecord;

  const char* name() const override { return "texture scrolls"; }
  void noteScrolled(std::uint32_t scroll, std::uint32_t table, std::uint32_t packet) {
    notes.push_back({scroll, table, packet});
  }
  // Reads one record per note and empties the notes.
  void sample(Core& core) override;
  psx::present::MotionCount write(psx::present::GuestRedraw& redraw, float t) const override;
  template <class Visit>
  PairCount pair(Visit&& visit) const;
};

template <class Visit>
PairCount ContextMotion::pair(Visit&& visit) const {
  const auto first = [](const std::vector<Record>& set, std::uint32_t address) -> const Record* {
    for (const Record& candidate : set) {
      if (candidate.address == address) return &candidate;
    }
    return nullptr;
  };
  return pairEach(
      [&](const Record& c) { return first(previous, c.address); },
      [&](const Record& p, const Record& c) { visit(p, c, first(earlier, c.address)); });
}

template <class Visit>
PairCount ComponentMotion::pair(Visit&& visit) const {
  // Each set is sorted by address, each address once: one walk of each finds every partner.
  const auto partnerIn = [](const std::vector<Record>& set) {
    return [&set, next = std::size_t{0}](const Record& c) mutable -> const Record* {
      while (next < set.size() && set[next].address < c.address) ++next;
      if (next == set.size() || set[next].address != c.address) return nullptr;
      const Record& p = set[next];
      const bool screen = c.kind == Kind::screenPanel || c.kind == Kind::screenQuad;
      if (p.generation != c.generation || p.kind != c.kind || (!screen && p.word108 != c.word108))
        return nullptr;
      return &p;
    };
  };
  auto inPrevious = partnerIn(previous);
  auto inEarlier = partnerIn(earlier);
  return pairEach(inPrevious, [&](const Record& p, const Record& c) { visit(p, c, inEarlier(p)); });
}

template <class Visit>
PairCount TextureScrollMotion::pair(Visit&& visit) const {
  return pairEach(
      [&](const Record& q) -> const Record* {
        if (static_cast<std::int32_t>(q.words[6]) <= 0) return nullptr;
        const Record* p = nullptr;
        for (const Record& candidate : previous) {
          bool same = candidate.words[0] == q.words[0];
          for (std::size_t i = 5; same && i <= 10; ++i) same = candidate.words[i] == q.words[i];
          if (same) p = &candidate;
        }
        return p;
      },
      visit);
}

}  // namespace jostleton::render

// Vertex places. The word shadow is three flat tables indexed by word (a bitmap, the records
// and, per bitmap word, the rollback epoch at which its old value was last logged), allocated
// on the first note and freed when tracking stops. Rollback logging is kept to the first change
// of a bitmap word or of the register carries per run; records are logged on every overwrite.

#include "runtime/psx/machine/cpu/vertex_places.h"

#include <algorithm>

#include "recompiler/mips_fields.h"
#include "runtime/psx/machine/core/guest_address.h"
#include "runtime/psx/machine/core/write_rollback.h"
#include "runtime/psx/machine/cpu/gte.h"

namespace psx::cpu {
namespace {

// Scratchpad words are numbered after the RAM words.
constexpr uint32_t kFirstScratchpadWord = psx::kRamOffsetMask / 4 + 1;

// Primary codes from LB up to LWR are the loads.
constexpr uint32_t kFirstNonLoad = OP_LWR + 1;

// The GTE's place for screen register rd (12..15; SXYP reads as SXY2).
GtePlace screenPlace(Gte& gte, uint32_t rd) {
  return gte.projected(static_cast<int>(std::min<uint32_t>(rd, 14) - 12));
}

// Leaves the place's override fields at their defaults, as a GtePlace carries none.
NotedPlace fromGte(const GtePlace& p, uint32_t writer) {
  NotedPlace place;
  place.x = p.x;
  place.y = p.y;
  place.depth = p.depth;
  place.w = p.w;
  place.tag = p.tag;
  place.function = writer;
  return place;
}

} // namespace

// Gives RAM and scratchpad one numbering, so the same tables serve both; other addresses have no
// index and cannot hold a place.
std::optional<uint32_t> VertexPlaces::wordIndex(uint32_t address) {
  const uint32_t physical = physicalAddress(address);
  if (inMainRam(physical)) return ramWordIndex(address);
  if (inScratchpad(physical)) return kFirstScratchpadWord + ((physical - kScratchpadPhysical) >> 2);
  return std::nullopt;
}

void VertexPlaces::allocate() {
  if (!wordBits.empty()) return;
  wordBits.assign(kBitmapWords, 0);
  records.assign(kWordIndexes, Stored{});
  bitEpochs.assign(kBitmapWords, 0);
}

bool VertexPlaces::runOpen() const { return rollback != nullptr && rollback->open(); }

void VertexPlaces::logBytes(const void* host, uint32_t length) {
  rollback->note(static_cast<const uint8_t*>(host), length);
}

// One bitmap word covers 64 memory words, and its value before the run's first change is enough to
// undo all later ones. The stamp in bitEpochs skips the repeats.
void VertexPlaces::logBitmapWord(uint32_t word) {
  if (!runOpen() || bitEpochs[word] == rollback->epoch) return;
  logBytes(&wordBits[word], sizeof wordBits[word]);
  bitEpochs[word] = rollback->epoch;
}

// The register places and both masks are logged together under one stamp, so a rollback cannot
// leave a mask bit set for a record from another moment.
void VertexPlaces::logCarried() {
  if (!runOpen() || carriedEpoch == rollback->epoch) return;
  logBytes(carried, sizeof carried);
  logBytes(&carriedMask, sizeof carriedMask);
  logBytes(&loadedMask, sizeof loadedMask);
  carriedEpoch = rollback->epoch;
}

void VertexPlaces::logFace() {
  if (!runOpen() || faceEpoch == rollback->epoch) return;
  logBytes(&faceKey, sizeof faceKey);
  logBytes(&faceScale, sizeof faceScale);
  logBytes(&faceBias, sizeof faceBias);
  faceEpoch = rollback->epoch;
}

void VertexPlaces::track(bool on) {
  if (on == tracking) return;
  tracking = on;
  if (on) return;
  // Swapping with a temporary releases the storage, which clear() would not, and the empty bitmap
  // is what makes allocate() build the tables again.
  std::vector<uint64_t>().swap(wordBits);
  std::vector<Stored>().swap(records);
  std::vector<uint32_t>().swap(bitEpochs);
  carriedMask = 0;
}

// The tables must exist before the old record can be logged, and the logging must precede the
// overwrite. Index 130 sets bit 2 of bitmap word 2.
void VertexPlaces::note(uint32_t address, uint32_t value, const NotedPlace& place) {
  const auto index = wordIndex(address);
  if (!index || !tracking) return;
  allocate();
  if (runOpen()) logBytes(&records[*index], sizeof(Stored));
  records[*index] = Stored{value, place};
  logBitmapWord(*index >> 6);
  wordBits[*index >> 6] |= uint64_t{1} << (*index & 63);
}

std::optional<NotedPlace> VertexPlaces::at(uint32_t address, uint32_t value) const {
  const auto index = wordIndex(address);
  // The value check rejects a place whose word has since been overwritten with something else, so
  // a store that bypasses note() does not leave a false match.
  if (!index || !placed(*index) || records[*index].value != value) return std::nullopt;
  return records[*index].place;
}

void VertexPlaces::unplace(uint32_t index) {
  if (wordBits.empty()) return;
  logBitmapWord(index >> 6);
  wordBits[index >> 6] &= ~(uint64_t{1} << (index & 63));
}

void VertexPlaces::forgetSpan(uint32_t address, uint32_t length) {
  if (wordBits.empty()) return;
  const uint64_t end = uint64_t{address} + length;
  // Starts at the word holding the first byte: address 0x80010002 with length 4 visits 0x80010000
  // and 0x80010004. The 64-bit end keeps the sum from wrapping.
  for (uint64_t a = address & ~3u; a < end; a += 4) {
    const auto index = wordIndex(static_cast<uint32_t>(a));
    if (index && placed(*index)) unplace(*index);
  }
}

void VertexPlaces::carry(unsigned reg, uint32_t value, const NotedPlace& place) {
  if (reg == 0 || reg > 31 || !tracking) return;
  logCarried();
  carried[reg] = Carried{value, place};
  carriedMask |= 1u << reg;
  // A carried place counts as not loaded by default; loadedPlaced() sets the bit again afterwards.
  loadedMask &= ~(1u << reg);
}

void VertexPlaces::drop(unsigned reg) {
  if (reg > 31 || !(carriedMask & (1u << reg))) return;
  logCarried();
  carriedMask &= ~(1u << reg);
}

void VertexPlaces::loadedPlaced(unsigned reg, const std::optional<NotedPlace>& place,
                                uint32_t value) {
  if (!place) {
    drop(reg);
    return;
  }
  carry(reg, value, *place);
  if (carriedMask & (1u << reg)) loadedMask |= 1u << reg;
}

// Makes the notes for this span survive the innermost run's rollback. Tables are allocated first
// because the kept ranges are host addresses inside them. The bitmap range is rounded out to whole
// 64-bit words.
void VertexPlaces::keepPlaces(uint32_t address, uint32_t length) {
  if (!tracking || length == 0) return;
  const auto first = wordIndex(address);
  const auto last = wordIndex(address + length - 1);
  if (!first || !last || *last < *first) return;
  allocate();
  if (!runOpen()) return;
  const auto host = [](const void* p) { return reinterpret_cast<uint64_t>(p); };
  rollback->keepRange(host(&records[*first]), host(records.data() + *last + 1));
  rollback->keepRange(host(&wordBits[*first / 64]), host(wordBits.data() + *last / 64 + 1));
}

void VertexPlaces::faceLoaded(const LoadedWord& word) {
  // The first entry matching both function and instruction wins. Without a scale callback the
  // scale is 0, which makes inFace() leave the place as it is.
  for (const FaceSort& sort : faceSorts) {
    if (sort.function != word.function || sort.loadInstruction != word.instruction) continue;
    logFace();
    faceKey = word.function;
    faceScale = sort.scale ? sort.scale(word.value) : 0.0f;
    faceBias = sort.bias;
    return;
  }
}

// Moves a place nearer by e and adds the same amount to w. With bias 12, w 8 and scale 0.5, e is
// 10, so depth 100 becomes 90 and w becomes 18. A depth of 0 or less is left alone.
NotedPlace VertexPlaces::inFace(NotedPlace place) const {
  if (place.depth > 0) {
    const float e = (faceBias + place.w) * faceScale;
    place.depth = std::max(0.0f, place.depth - e);
    place.w += e;
  }
  return place;
}

void VertexPlaces::endFace() {
  if (faceKey == 0) return;
  logFace();
  faceKey = 0;
  faceScale = 0;
  faceBias = 0;
}

// Notes a place only if the stored value still equals the word that the place describes. Narrower
// stores note nothing, and at() later rejects a word they altered.
void storedPlace(VertexPlaces& places, Gte& gte, uint32_t writer, uint32_t instruction,
                 uint32_t address, uint32_t value) {
  if (!places.tracking) return;
  const uint32_t op = op_major(instruction);
  const uint32_t rt = op_rt(instruction);
  if (op == OP_SWC2) {
    if (rt < 12 || rt > 15) return;
    const GtePlace p = screenPlace(gte, rt);
    if (p.sxy == value) places.note(address, value, fromGte(p, writer));
  } else if (op == OP_SW) {
    if (!(places.carriedMask & (1u << rt)) || places.carried[rt].value != value) return;
    NotedPlace place = places.carried[rt].place;
    // The face adjustment applies only to a place that came from memory by LW and was written by
    // the same function that loaded the face's sort word; one fresh from the GTE is stored
    // unchanged.
    if ((places.loadedMask & (1u << rt)) && places.faceKey != 0 &&
        places.faceKey == place.function) {
      place = places.inFace(place);
    }
    places.note(address, value, place);
  }
}

void loadedPlace(VertexPlaces& places, uint32_t writer, uint32_t instruction, uint32_t address,
                 uint32_t value) {
  if (!places.tracking) return;
  const uint32_t op = op_major(instruction);
  if (op >= kFirstNonLoad) return;
  const uint32_t rt = op_rt(instruction);
  // A partial load leaves a value in rt that is no longer a whole screen word, so its place goes.
  if (op != OP_LW) {
    places.drop(rt);
    return;
  }
  // A cheap filter before the search of faceSorts: five bits folded from both halves of the
  // instruction pick a mask bit. 0x8C820010 gives 0x10 ^ 0x02 = 18. A hit may be a collision, so
  // faceLoaded() compares in full.
  if (places.faceLoadMask & (1u << ((instruction ^ (instruction >> 16)) & 31))) {
    places.faceLoaded(LoadedWord{writer, instruction, value});
  }
  if (rt == 0) return;
  // With no place in the register and none on the word, there is nothing to drop or carry.
  if (!(places.carriedMask & (1u << rt))) {
    const auto index = VertexPlaces::wordIndex(address);
    if (!index || !places.placed(*index)) return;
  }
  places.loadedPlaced(rt, places.at(address, value), value);
}

void transferredPlace(VertexPlaces& places, Gte& gte, uint32_t writer, uint32_t instruction,
                      uint32_t value) {
  if (op_major(instruction) != OP_CP2) return;
  const uint32_t rs = op_rs(instruction);
  const uint32_t rt = op_rt(instruction);
  const uint32_t rd = op_rd(instruction);
  // Handled before the tracking test, so a TRZ write drops a stale override even with tracking
  // off. Gte::writeControl() clears the override on TRZ, so an override installed here lasts only
  // if that write came first.
  if (rs == OP_CP_CTC && rd == GTE_TRZ) {
    if (places.tracking && (places.carriedMask & (1u << rt)) && places.carried[rt].value == value) {
      const NotedPlace& p = places.carried[rt].place;
      gte.overrideScale = p.overrideScale;
      gte.overrideOffset = p.overrideOffset;
      gte.overrideW = p.overrideW;
      gte.overrideTag = p.overrideTag;
      gte.overrideActive = p.overrideActive;
    } else {
      gte.clearOverride();
    }
    // A new TRZ ends the current face, so later stores are no longer adjusted by its scale and
    // bias.
    places.endFace();
    return;
  }
  if (!places.tracking) return;
  if (rs == OP_CP_MFC && rd >= 12 && rd <= 15) {
    const GtePlace p = screenPlace(gte, rd);
    if (p.sxy == value) {
      places.carry(rt, value, fromGte(p, writer));
      return;
    }
  }
  // rt now holds a value without a matching screen place, so the old place must not follow it into
  // a later store.
  if (rs == OP_CP_MFC || rs == OP_CP_CFC) places.drop(rt);
}

} // namespace psx::cpu

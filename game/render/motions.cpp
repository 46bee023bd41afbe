#include "game/render/motions.h"

#include <algorithm>
#include <cstring>

#include "game/render/component_incarnations.h"
#include "game/render/motion_writes.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/present/guest_redraw.h"

namespace jostleton::render {
namespace {

// The presentation's word blends and its GTE transform rule, both options off.
struct PresentBlend {
  std::uint32_t word(std::uint8_t kind, std::uint32_t from, std::uint32_t to, float t) const {
    return psx::present::blendedWord(static_cast<psx::present::Motion>(kind), from, to, t);
  }
  void transform(std::span<const std::uint32_t, 8> from, std::span<const std::uint32_t, 8> to, float t,
                 std::span<std::uint32_t, 8> out) const {
    static const psx::present::TransformRule rule(false, false);
    rule.blend({0, from, to}, t, out);
  }
};

psx::present::MotionCount counted(PairCount count) {
  return {count.records, count.unpaired, count.jumped};
}

// Marks each current record that jumped from its predecessor, judged once as it is sampled: the
// verdict holds for every in-between of the interval and tells how the next interval is judged.
template <class Noted, class Jumps>
void markJumps(Noted& motion, Jumps&& jumps) {
  motion.pair([&](const auto& p, const auto& c, const auto* e) {
    if (e != nullptr && jumps(*e, p, c))
      motion.current[static_cast<std::size_t>(&c - motion.current.data())].jumped = true;
  });
}

// Calls use(read) with read(offset) giving the word at address + offset: straight from RAM when
// the whole span lies there, else through the guest's loads.
template <class Use>
void readWords(Core& core, std::uint32_t address, std::uint32_t span, Use&& use) {
  if (const std::uint8_t* host = core.host_ptr({address, span})) {
    use([host](std::uint32_t offset) {
      std::uint32_t value;
      std::memcpy(&value, host + offset, 4);  // the host is little-endian, as the guest
      return value;
    });
  } else {
    use([&core, address](std::uint32_t offset) { return core.mem_r32(address + offset); });
  }
}

std::uint32_t signedHalf(Core& core, std::uint32_t address) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(core.mem_r16(address))));
}

}  // namespace

void ContextMotion::noteSelected(std::uint32_t address) {
  if (std::find(notes.begin(), notes.end(), address) == notes.end()) notes.push_back(address);
}

void ContextMotion::sample(Core& core) {
  beginSample();
  for (const std::uint32_t address : notes) {
    Record& record = current.emplace_back();
    record.address = address;
    readWords(core, address, Record::kFields.back() + 4, [&](const auto& read) {
      for (std::size_t i = 0; i < Record::kFields.size(); ++i)
        record.words[i] = read(Record::kFields[i]);
    });
  }
  markJumps(*this, contextJumps);
}

void ComponentMotion::noteDrawn(std::uint32_t address, Kind kind) {
  if (address != kNeverNoted) notes.push_back({address, kind});
}

void ComponentMotion::sample(Core& core) {
  beginSample();
  // Ordered by address, then by note: of equal addresses the last note is the one kept.
  order.clear();
  for (std::size_t i = 0; i < notes.size(); ++i)
    order.push_back(std::uint64_t{notes[i].address} << 32 | i);
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1] >> 32 == order[i] >> 32) continue;
    const ComponentNote& note = notes[order[i] & 0xFFFFFFFF];
    Record& record = current.emplace_back();
    record.address = note.address;
    record.generation = incarnations.generation(note.address);
    record.kind = note.kind;
    readWords(core, record.address, kSpan, [&](const auto& read) {
      record.word108 = read(108);
      for (std::size_t w = 0; w < Record::kWordOffsets.size(); ++w)
        record.words[w] = read(Record::kWordOffsets[w]);
    });
  }
  markJumps(*this, componentJumps);
}

void TextureScrollMotion::sample(Core& core) {
  beginSample();
  for (const Note& note : notes) {
    Record& record = current.emplace_back();
    auto& w = record.words;
    const std::uint32_t entry = core.mem_r32(note.table + 8) + 56 * core.mem_r32(note.scroll);
    const std::uint32_t source = core.mem_r32(note.scroll + 12);
    const std::uint32_t destination = core.mem_r32(entry + 32);
    w[0] = note.scroll;
    w[1] = note.packet;
    w[2] = core.mem_r32(note.packet) & 0xFFFFFF;
    w[3] = core.mem_r32(note.packet + 24) & 0xFFFFFF;
    w[4] = core.mem_r32(note.scroll + 8);
    w[5] = signedHalf(core, entry + 28);
    w[6] = signedHalf(core, entry + 30);
    w[7] = signedHalf(core, source);
    w[8] = signedHalf(core, source + 2);
    w[9] = signedHalf(core, destination);
    w[10] = signedHalf(core, destination + 2);
  }
  notes.clear();
}

psx::present::MotionCount ContextMotion::write(psx::present::GuestRedraw& redraw, float t) const {
  return counted(writeContexts(*this, redraw, t, PresentBlend{}));
}

psx::present::MotionCount ComponentMotion::write(psx::present::GuestRedraw& redraw, float t) const {
  return counted(writeComponents(*this, redraw, t, PresentBlend{}));
}

psx::present::MotionCount TextureScrollMotion::write(psx::present::GuestRedraw& redraw, float t) const {
  return counted(writeTextureScrolls(*this, redraw, t));
}

}  // namespace jostleton::render

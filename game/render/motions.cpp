#include "game/render/motions.h"

#include <algorithm>

#include "game/render/component_incarnations.h"
#include "game/render/motion_writes.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/present/guest_redraw.h"

namespace jostleton::render {
namespace {

// Where each sampled component offset sits in a record's words, by offset / 4; a record's word is
// read for every blended value, so this is a table rather than a search.
constexpr auto kWordIndex = [] {
  std::array<std::uint8_t, ComponentRecord::kWordOffsets.back() / 4 + 1> index{};
  for (std::size_t i = 0; i < ComponentRecord::kWordOffsets.size(); ++i) {
    index[ComponentRecord::kWordOffsets[i] / 4] = static_cast<std::uint8_t>(i);
  }
  return index;
}();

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

psx::present::MotionCount counted(PairCount count) { return {count.records, count.unpaired}; }

std::uint32_t signedHalf(Core& core, std::uint32_t address) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(core.mem_r16(address))));
}

}  // namespace

std::uint32_t ComponentRecord::word(std::uint32_t offset) const { return words[kWordIndex[offset / 4]]; }

void ContextMotion::noteSelected(std::uint32_t address) {
  if (std::find(notes.begin(), notes.end(), address) == notes.end()) notes.push_back(address);
}

void ContextMotion::sample(Core& core) {
  beginSample();
  for (const std::uint32_t address : notes) {
    Record& record = current.emplace_back();
    record.address = address;
    for (std::size_t i = 0; i < Record::kFields.size(); ++i) record.words[i] = core.mem_r32(address + Record::kFields[i]);
  }
}

void ComponentMotion::noteDrawn(std::uint32_t address, Kind kind) {
  if (address != kNeverNoted) notes.push_back({address, kind});
}

void ComponentMotion::sample(Core& core) {
  beginSample();
  std::vector<ComponentNote> sorted = notes;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ComponentNote& a, const ComponentNote& b) { return a.address < b.address; });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1].address == sorted[i].address) continue;  // keep the last
    Record& record = current.emplace_back();
    record.address = sorted[i].address;
    record.generation = incarnations.generation(sorted[i].address);
    record.kind = sorted[i].kind;
    record.word108 = core.mem_r32(record.address + 108);
    for (std::size_t w = 0; w < Record::kWordOffsets.size(); ++w) {
      record.words[w] = core.mem_r32(record.address + Record::kWordOffsets[w]);
    }
  }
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

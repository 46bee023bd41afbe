#pragma once
// GP0 command words, with the GTE places of their vertex words, turned into frame-record entries.
// The record tap uses the single-command decoders on the live stream; decodePackets decodes whole
// captured packets with a draw-state tracker of its own and no software core.
//
// Positions decode as x = bits 0-10 and y = bits 16-26, each sign-extended from 11 bits, and are
// returned without the drawing offset (Gp0DrawState::apply adds it). Command lengths come from
// the software core's command table, never from a table of our own.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/gpu/vertex_place.h"
#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::gpu {

using psx::cpu::GtePlace;

// The words of a command or packet and their places (one per word, shorter, or empty).
struct PacketView {
  std::span<const std::uint32_t> words;
  std::span<const std::optional<GtePlace>> places;

  PacketView from(std::size_t index) const {
    return {words.subspan(std::min(index, words.size())), places.subspan(std::min(index, places.size()))};
  }
  // The place of word i when the view holds one.
  const GtePlace* place(std::size_t i) const {
    return i < places.size() && places[i] ? &*places[i] : nullptr;
  }
};

// The mode bits of a primitive command.
struct Gp0PrimitiveFlags {
  bool raw = false;              // bit 24
  bool semiTransparent = false;  // bit 25
  bool textured = false;         // bit 26
  bool quad = false;             // bit 27
  bool gouraud = false;          // bit 28

  static Gp0PrimitiveFlags of(std::uint32_t word) {
    return {(word & (1u << 24)) != 0, (word & (1u << 25)) != 0, (word & (1u << 26)) != 0,
            (word & (1u << 27)) != 0, (word & (1u << 28)) != 0};
  }
};

// An assembled GP0 command; the decoders read only its first word.
struct Gp0Command {
  std::span<const std::uint32_t> words;

  std::uint32_t first() const { return words[0]; }
  // The region of a CPU-to-VRAM or VRAM-to-CPU transfer: position from word 1, size from word 2
  // (0 meaning 1024 wide or 512 high).
  VramRect transferRegion() const;
};

// One packet captured from a replay of the title's draw code.
struct CapturedPacket {
  std::uint32_t node = 0;         // guest address of the packet's ordering-table node
  std::uint32_t first = 0;        // index of its first word in the captured words (and places)
  std::uint32_t count = 0;        // its word count
  std::uint32_t placingSite = 0;  // the guest routine that stored its placed words, or 0
};

// Words of the command that starts with this word as the software core takes it: a quadrilateral
// without its fourth vertex, a poly-line up to its first segment, a transfer without its pixels.
std::uint32_t gp0CommandWords(std::uint32_t firstWord);
// Words of a whole command: gp0CommandWords with a quadrilateral's fourth vertex added.
std::uint32_t packetCommandWords(std::uint32_t firstWord);

inline bool isPolyLine(std::uint32_t word) { return (word & 0xE8000000) == 0x48000000; }
inline bool isPolyLineEnd(std::uint32_t word) { return (word & 0xF000F000) == 0x50005000; }

// The field decoders; inline, so a decoded vertex is built where it is stored.
constexpr std::int32_t signExtend11(std::uint32_t value) {
  return static_cast<std::int32_t>((value & 0x7FF) ^ 0x400) - 0x400;
}
inline void setColour(psx::present::RecordVertex& v, std::uint32_t word) {
  v.r = static_cast<std::uint8_t>(word);
  v.g = static_cast<std::uint8_t>(word >> 8);
  v.b = static_cast<std::uint8_t>(word >> 16);
}
inline void setPosition(psx::present::RecordVertex& v, std::uint32_t word) {
  v.x = signExtend11(word);
  v.y = signExtend11(word >> 16);
}
inline void setTexel(psx::present::RecordVertex& v, std::uint32_t word) {
  v.u = static_cast<std::uint8_t>(word);
  v.v = static_cast<std::uint8_t>(word >> 8);
}

psx::present::RecordVertex colourVertex(std::uint32_t word);
// Index of a polygon vertex's position word: a colour word precedes it for the first vertex and
// for every vertex of a gouraud polygon.
inline std::size_t polygonPositionWord(std::size_t index, Gp0PrimitiveFlags flags, bool first) {
  return first || flags.gouraud ? index + 1 : index;
}
// Decodes one polygon vertex from words[index...] and moves index past it; a flat polygon's later
// vertices take the first vertex's colour.
inline psx::present::RecordVertex polygonVertex(std::span<const std::uint32_t> words, std::size_t& index,
                                                Gp0PrimitiveFlags flags, const psx::present::RecordVertex& first,
                                                bool isFirst) {
  psx::present::RecordVertex v;
  if (isFirst || flags.gouraud) {
    setColour(v, words[index++]);
  } else {
    v.r = first.r;
    v.g = first.g;
    v.b = first.b;
    v.u = first.u;
    v.v = first.v;
  }
  setPosition(v, words[index++]);
  if (flags.textured) setTexel(v, words[index++]);
  return v;
}
// Depth values and serial always; sub-pixel offsets only when the place lies within 2 pixels.
void applyPlace(psx::present::RecordVertex& vertex, const GtePlace& place);
void decodePlacedLineEnds(const PacketView& line, psx::present::RecordVertex& from, psx::present::RecordVertex& to);
psx::present::RecordVertex polyLinePoint(const PacketView& view, std::size_t colourIndex, std::size_t positionIndex,
                                         const psx::present::RecordVertex& previous);
psx::present::DrawPrimitive lineSegment(const Gp0Command& command, const psx::present::RecordVertex& from,
                                        const psx::present::RecordVertex& to);
psx::present::VramFill decodeFill(std::span<const std::uint32_t> words, const psx::present::RecordDrawState& state);
psx::present::VramCopy decodeCopy(const PacketView& copy, const psx::present::RecordDrawState& state);
// A polygon, line (not a poly-line) or rectangle; none for anything else or too few words.
std::optional<psx::present::DrawPrimitive> decodePacketPrimitive(const PacketView& view);

// Appends one entry per drawing command of the packets, in order; false when a packet does not
// decode (the entries appended so far stay, and the caller discards them).
bool decodePackets(std::span<const std::uint32_t> words, std::span<const std::optional<GtePlace>> places,
                   std::span<const CapturedPacket> packets, const psx::present::RecordDrawState& state,
                   std::vector<psx::present::RecordEntry>& entries);

}  // namespace psx::gpu

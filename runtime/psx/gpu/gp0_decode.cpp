// GP0 packet decoding: polygons, lines, poly-lines, rectangles, fills and copies into frame
// record entries. A poly-line runs until a word with 0x5 in the top nibble of both halfwords
// (checked only where a point starts); a quadrilateral is one primitive of four vertices.

#include "runtime/psx/gpu/gp0_decode.h"

#include <cmath>

#include "runtime/psx/gpu/gp0_draw_state.h"

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::RecordVertex;

namespace {


// A word without a captured place leaves the vertex as it was, so its sub-pixel and depth fields
// keep the values the caller gave them.
void placeFrom(RecordVertex& v, const PacketView& view, std::size_t index) {
  if (const GtePlace* place = view.place(index)) applyPlace(v, *place);
}

// A component of a copy word's sub-pixel pair: kept only below one pixel.
float copySub(float place, std::int32_t value) {
  const float d = place - static_cast<float>(value);
  // Each component is judged alone: a place of 64.25 against 64 gives 0.25, while 66 against 64
  // gives 0, meaning no correction.
  return std::fabs(d) < 1.0f ? d : 0.0f;
}

}  // namespace

// Words 1 and 2 hold position and size, x or width in the low half and y or height in the high
// half. A size field of 0 means the full extent, 1024 halfwords or 512 rows, so neither dimension
// is ever returned as 0.
VramRect Gp0Command::transferRegion() const {
  const std::uint32_t position = words[1];
  const std::uint32_t size = words[2];
  const std::int32_t width = static_cast<std::int32_t>(size & 0x3FF);
  const std::int32_t height = static_cast<std::int32_t>((size >> 16) & 0x1FF);
  return {static_cast<std::int32_t>(position & 0x3FF), static_cast<std::int32_t>((position >> 16) & 0x1FF),
          width == 0 ? 1024 : width, height == 0 ? 512 : height};
}

// A polygon with bit 27 set has a fourth vertex, so the table's count grows by one position word,
// plus a texel word if textured and a colour word if shaded: three more for a shaded, textured
// quad.
std::uint32_t packetCommandWords(std::uint32_t firstWord) {
  const std::uint32_t words = gp0CommandWords(firstWord);
  if ((firstWord >> 29) != 1 || (firstWord & (1u << 27)) == 0) return words;
  const Gp0PrimitiveFlags f = Gp0PrimitiveFlags::of(firstWord);
  return words + 1 + (f.textured ? 1 : 0) + (f.gouraud ? 1 : 0);
}

RecordVertex colourVertex(std::uint32_t word) {
  RecordVertex v;
  setColour(v, word);
  return v;
}

// Needs the integer position to be set already, since the offsets are measured from it. Depth,
// order depth and projection are taken in any case, but the offsets only when both axes lie within
// two pixels: 100.75 against x 100 gives 0.75, while 103 leaves subX and subY both untouched.
void applyPlace(RecordVertex& vertex, const GtePlace& place) {
  vertex.depth = place.depth;
  vertex.orderDepth = place.w;
  vertex.projection = place.tag;
  const float dx = place.x - static_cast<float>(vertex.x);
  const float dy = place.y - static_cast<float>(vertex.y);
  if (std::fabs(dx) < 2.0f && std::fabs(dy) < 2.0f) {
    vertex.subX = dx;
    vertex.subY = dy;
  }
}

// A flat line is command, position, position; a shaded one has a colour word before the second
// position, which moves that position from word 2 to word 3. The caller must have checked that
// these words exist.
void decodePlacedLineEnds(const PacketView& line, RecordVertex& from, RecordVertex& to) {
  const bool gouraud = (line.words[0] & (1u << 28)) != 0;
  from = RecordVertex{};
  to = RecordVertex{};
  setColour(from, line.words[0]);
  setPosition(from, line.words[1]);
  const std::size_t end = gouraud ? 3 : 2;
  if (gouraud) {
    setColour(to, line.words[2]);
  } else {
    setColour(to, line.words[0]);
  }
  setPosition(to, line.words[end]);
  if (line.places.size() > 1) placeFrom(from, line, 1);
  placeFrom(to, line, end);
}

RecordVertex polyLinePoint(const PacketView& view, std::size_t colourIndex, std::size_t positionIndex,
                           const RecordVertex& previous) {
  RecordVertex point;
  // Equal indices mark a flat poly-line, whose points carry no colour word, so the colour comes
  // from the previous point.
  if (colourIndex == positionIndex) {
    point = previous;
  } else {
    setColour(point, view.words[colourIndex]);
  }
  setPosition(point, view.words[positionIndex]);
  // The copied offsets belong to the previous point, and applyPlace may leave them standing, so
  // they are cleared first.
  point.subX = 0;
  point.subY = 0;
  placeFrom(point, view, positionIndex);
  return point;
}

DrawPrimitive lineSegment(const Gp0Command& command, const RecordVertex& from, const RecordVertex& to) {
  DrawPrimitive p;
  p.kind = DrawPrimitive::kLine;
  p.vertexCount = 2;
  p.gouraud = (command.first() & (1u << 28)) != 0;
  p.semiTransparent = (command.first() & (1u << 25)) != 0;
  p.vertices[0] = from;
  p.vertices[1] = to;
  p.clutIndex = psx::present::kNoClut;
  p.state.skipParity = -1;
  return p;
}

psx::present::VramFill decodeFill(std::span<const std::uint32_t> words, const psx::present::RecordDrawState& state) {
  const std::uint32_t w0 = words[0];
  psx::present::VramFill fill;
  fill.x = static_cast<std::int32_t>(words[1] & 0x3F0);
  fill.y = static_cast<std::int32_t>((words[1] >> 16) & 0x1FF);
  // The width rounds up to a multiple of 16, so 17 becomes 32 and 0x3FF becomes 1024. Unlike a
  // copy, a width of 0 stays 0.
  fill.width = static_cast<std::int32_t>(((words[2] & 0x3FF) + 15) & ~0xFu);
  fill.height = static_cast<std::int32_t>((words[2] >> 16) & 0x1FF);
  // Keeps the top five bits of each 8-bit channel, with red lowest: red 0x40, green 0x80 and blue
  // 0xFF pack to 0x7E08.
  fill.colour = static_cast<std::uint16_t>(((w0 >> 3) & 0x1F) | ((w0 >> 6) & 0x3E0) | ((w0 >> 9) & 0x7C00));
  fill.skipParity = state.skipParity;
  return fill;
}

psx::present::VramCopy decodeCopy(const PacketView& copy, const psx::present::RecordDrawState& state) {
  const auto& w = copy.words;
  psx::present::VramCopy c;
  c.sourceX = static_cast<std::int32_t>(w[1] & 0x3FF);
  c.sourceY = static_cast<std::int32_t>((w[1] >> 16) & 0x1FF);
  c.destX = static_cast<std::int32_t>(w[2] & 0x3FF);
  c.destY = static_cast<std::int32_t>((w[2] >> 16) & 0x1FF);
  c.width = static_cast<std::int32_t>(w[3] & 0x3FF);
  c.height = static_cast<std::int32_t>((w[3] >> 16) & 0x1FF);
  // The zero sizes are replaced before the sub-pixel sizes are taken below, which are differences
  // from these final values.
  if (c.width == 0) c.width = 1024;
  if (c.height == 0) c.height = 512;
  c.maskSet = state.maskSet;
  c.maskCheck = state.maskCheck;
  if (const GtePlace* p = copy.place(1)) {
    c.sourceSubX = copySub(p->x, c.sourceX);
    c.sourceSubY = copySub(p->y, c.sourceY);
  }
  if (const GtePlace* p = copy.place(2)) {
    c.destSubX = copySub(p->x, c.destX);
    c.destSubY = copySub(p->y, c.destY);
  }
  if (const GtePlace* p = copy.place(3)) {
    c.sizeSubX = copySub(p->x, c.width);
    c.sizeSubY = copySub(p->y, c.height);
  }
  return c;
}

// Decodes a single fixed-length primitive from its words alone. It gives nothing for an empty
// view, an opcode outside 0x20 to 0x7F, a truncated command or a poly-line. The state it returns
// holds at most a polygon's texture page; PacketDecoder::append applies the tracked registers
// afterwards.
std::optional<DrawPrimitive> decodePacketPrimitive(const PacketView& view) {
  if (view.words.empty()) return std::nullopt;
  const std::uint32_t w = view.words[0];
  const std::uint32_t op = w >> 24;
  if (op < 0x20 || op >= 0x80) return std::nullopt;
  if (view.words.size() < packetCommandWords(w)) return std::nullopt;
  const Gp0PrimitiveFlags flags = Gp0PrimitiveFlags::of(w);
  DrawPrimitive p;
  p.textured = flags.textured;
  p.gouraud = flags.gouraud;
  p.semiTransparent = flags.semiTransparent;
  p.modulated = flags.textured && !flags.raw;
  p.clutIndex = psx::present::kNoClut;
  p.state.skipParity = -1;

  if (op < 0x40) {
    p.kind = DrawPrimitive::kPolygon;
    p.vertexCount = flags.quad ? 4 : 3;
    std::size_t index = 0;
    for (int j = 0; j < p.vertexCount; ++j) {
      // Taken before polygonVertex, which moves index on past the vertex's words.
      const std::size_t position = polygonPositionWord(index, flags, j == 0);
      p.vertices[j] = polygonVertex(view.words, index, flags, p.vertices[0], j == 0);
      placeFrom(p.vertices[j], view, position);
    }
    if (flags.textured) {
      const std::uint32_t texture = polygonTexture(view.words);
      p.clutWord = static_cast<std::uint16_t>(texture & 0x7FFF);
      applyTexPageAttribute(p.state, static_cast<std::uint16_t>(texture >> 16));
    }
    return p;
  }
  if (op < 0x60) {
    if (isPolyLine(w)) return std::nullopt;
    p.kind = DrawPrimitive::kLine;
    p.vertexCount = 2;
    // The flags were read from the opcode bits as for polygons, but a line has no texture, so they
    // are cleared here.
    p.textured = false;
    p.modulated = false;
    decodePlacedLineEnds(view, p.vertices[0], p.vertices[1]);
    return p;
  }
  p.kind = DrawPrimitive::kSprite;
  p.vertexCount = 1;
  RecordVertex& v = p.vertices[0];
  setColour(v, w);
  setPosition(v, view.words[1]);
  placeFrom(v, view, 1);
  // The size word follows the position, or the texel word when there is one.
  std::size_t next = 2;
  if (flags.textured) {
    setTexel(v, view.words[2]);
    p.clutWord = static_cast<std::uint16_t>((view.words[2] >> 16) & 0x7FFF);
    next = 3;
  }
  // Opcode bits 3 and 4 select the size: 0x68 gives 1x1, 0x70 gives 8x8, 0x78 gives 16x16, and
  // 0x60 reads it from the packet.
  switch ((op >> 3) & 3) {
    case 1:
      p.spriteWidth = p.spriteHeight = 1;
      break;
    case 2:
      p.spriteWidth = p.spriteHeight = 8;
      break;
    case 3:
      p.spriteWidth = p.spriteHeight = 16;
      break;
    default:
      p.spriteWidth = static_cast<std::int32_t>(view.words[next] & 0x3FF);
      p.spriteHeight = static_cast<std::int32_t>((view.words[next] >> 16) & 0x1FF);
      break;
  }
  return p;
}

namespace {

// Walks the commands of one captured packet; false when it does not decode.
class PacketDecoder {
 public:
  PacketDecoder(Gp0DrawState& state, std::vector<psx::present::RecordEntry>& entries) : state(state), entries(entries) {}

  bool decode(const CapturedPacket& packet, const PacketView& view) {
    const std::size_t count = view.words.size();
    for (std::size_t t = 0; t < count;) {
      const PacketView command = view.from(t);
      const std::uint32_t w = command.words[0];
      const std::uint32_t op = w >> 24;
      // The packet's words start 4 bytes past its node, so word 3 lies at node + 16.
      const std::uint32_t address = packet.node + 4 + 4 * static_cast<std::uint32_t>(t);
      // Tested before the length check because a poly-line has no fixed length; it ends the
      // packet's decoding either way.
      if (isPolyLine(w)) return polyLine(packet, command, address);
      const std::uint32_t length = packetCommandWords(w);
      if (command.words.size() < length) return false;
      const std::span<const std::uint32_t> words = command.words.first(length);
      if (op >= 0xE1 && op <= 0xE6) {
        state.execute(words);
      } else if (op >= 0x20 && op < 0x80) {
        std::optional<DrawPrimitive> p = decodePacketPrimitive(command);
        if (!p) return false;
        // Executed before append, so that the primitive is given the registers as they stand after
        // its own words.
        state.execute(words);
        append(*p, packet, address);
      } else if (op == 0x02) {
        entries.emplace_back(decodeFill(words, state.draw()));
      } else if (op >= 0x80 && op < 0xA0) {
        entries.emplace_back(decodeCopy(command, state.draw()));
      } else if (op > 0x01) {
        return false;  // transfers and unknown codes have no place in a captured packet
      }
      t += length;
    }
    return true;
  }

 private:
  // Emits one line primitive per segment, each starting where the last ended. A flat line through
  // A, B and C takes five words with its terminator and yields A-B and B-C. Running out of words
  // before a terminator returns false, though the segments already appended remain.
  bool polyLine(const CapturedPacket& packet, const PacketView& view, std::uint32_t address) {
    const std::uint32_t w = view.words[0];
    const bool gouraud = (w & (1u << 28)) != 0;
    const std::size_t first = gouraud ? 4 : 3;
    const std::size_t step = gouraud ? 2 : 1;
    const std::size_t count = view.words.size();
    if (count < first) return false;
    const Gp0Command command{view.words};
    RecordVertex from;
    RecordVertex to;
    decodePlacedLineEnds(view, from, to);
    DrawPrimitive segment = lineSegment(command, from, to);
    append(segment, packet, address);
    // This check and the one at the loop's foot keep i inside the view whenever the loop condition
    // reads a word.
    if (count == first) return false;
    for (std::size_t i = first; !isPolyLineEnd(view.words[i]);) {
      if (i + step > count) return false;
      const RecordVertex point = polyLinePoint(view, i, gouraud ? i + 1 : i, to);
      segment = lineSegment(command, to, point);
      append(segment, packet, address);
      i += step;
      if (i >= count) return false;
      to = point;
    }
    return true;  // the rest of the packet after the terminator is not decoded
  }

  // Segments of one poly-line all carry the address of its command word.
  void append(DrawPrimitive& p, const CapturedPacket& packet, std::uint32_t address) {
    state.apply(p);
    p.wordAddress = address;
    p.packetAddress = packet.node;
    p.placingSite = packet.placingSite;
    entries.emplace_back(p);
  }

  Gp0DrawState& state;
  std::vector<psx::present::RecordEntry>& entries;
};

}  // namespace

// One decoder serves all the packets, so register changes in one carry into the next. Entries are
// added to the caller's vector as they decode and are not removed on failure, so a false result
// can leave a partial list.
bool decodePackets(std::span<const std::uint32_t> words, std::span<const std::optional<GtePlace>> places,
                   std::span<const CapturedPacket> packets, const psx::present::RecordDrawState& drawState,
                   std::vector<psx::present::RecordEntry>& entries) {
  Gp0DrawState state(drawState);
  PacketDecoder decoder(state, entries);
  for (const CapturedPacket& packet : packets) {
    if (std::size_t{packet.first} + packet.count > words.size()) return false;
    PacketView view{words.subspan(packet.first, packet.count), {}};
    // Places run parallel to the words; if they do not reach the packet's end, the whole packet is
    // decoded without them.
    if (places.size() >= std::size_t{packet.first} + packet.count) view.places = places.subspan(packet.first, packet.count);
    if (!decoder.decode(packet, view)) return false;
  }
  return true;
}

}  // namespace psx::gpu

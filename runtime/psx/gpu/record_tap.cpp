// The GP0 record tap.
//
//   device: word -> software core -> probe {command state, FIFO depth, commands run, registers,
//                                           CLUT cache, VRAM}
//           word + origin + probe -> tap: gather -> execute -> record entry -> verify vs probe
//
// The tap gathers exactly the words the core gathers before it runs a command (the core's own
// command table gives the count), so after every access the core's FIFO depth equals the words
// the tap holds and the core ran a command exactly when the tap did. A quadrilateral runs in two
// parts in the core (three vertices, then the fourth), and so it does here: the record gets a
// three-vertex polygon first and its fourth vertex later, which a seal in between splits. A
// poly-line runs one segment per point, a CPU-to-VRAM transfer one data word at a time.

#include "runtime/psx/gpu/record_tap.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "brisel/log.h"
#include "cores/psx/state/blob.h"

namespace psx::gpu {

using psx::present::DrawPrimitive;
using psx::present::RecordVertex;

namespace {

constexpr std::string_view kChannel = "record-tap";

GtePlace gtePlaceOf(const psx::cpu::NotedPlace& noted) {
  return GtePlace{0, noted.x, noted.y, noted.depth, noted.w, noted.tag};
}

bool idle(const DeviceProbe& probe) { return probe.commandState == DeviceProbe::kIdle && probe.fifoDepth == 0; }

}  // namespace

Gp0RecordTap::Gp0RecordTap() {
  words.reserve(16);
  state.softReset();
}

void Gp0RecordTap::resetFraming() {
  framing = kCommand;
  words.clear();
  expectedWords = 0;
  halfwordsLeft = 0;
  uploadPixels.clear();
}

void Gp0RecordTap::desync() {
  record_.markIncomplete();
  feedback.invalidateAll();
  inStep_ = false;
  resetFraming();
}

void Gp0RecordTap::resyncIfIdle(const DeviceProbe& probe) {
  if (!idle(probe)) return;
  inStep_ = true;
  resetFraming();
  state = Gp0DrawState(probe.registers);
}

void Gp0RecordTap::notePlace(const Gp0Origin& origin) {
  const std::size_t n = words.size();
  if (n >= kPlaced) return;
  if (origin.place) {
    places[n] = gtePlaceOf(*origin.place);
    sites[n] = origin.place->function;
  } else {
    places[n].reset();
    sites[n] = 0;
  }
}

void Gp0RecordTap::onGp0(std::uint32_t word, const Gp0Origin& origin, const DeviceProbe& probe) {
  ++wordIndex;
  if (!inStep_) {
    resyncIfIdle(probe);
    return;
  }
  commandRan = 0;
  // No GP0 word changes the texture-disable permission or the display's skip parity, but the
  // clock may have moved the core to another field since the last access: take both as they are.
  state.setControl(probe.registers.texDisableAllowChange, probe.registers.displaySkip);
  switch (framing) {
    case kCommand:
      if (words.empty()) {
        commandAddress = origin.address;
        commandPacket = origin.packet;
        commandWriter = origin.writer;
        opcode = static_cast<std::uint8_t>(word >> 24);
        expectedWords = gp0CommandWords(word);
      }
      notePlace(origin);
      words.push_back(word);
      if (words.size() == expectedWords) executeCommand(probe);
      break;
    case kQuadVertex:
      notePlace(origin);
      words.push_back(word);
      if (words.size() == expectedWords) finishQuad(probe);
      break;
    case kPolyLinePoint:
      notePlace(origin);
      consumePolyLineWord(word, probe);
      break;
    case kUploadPixels:
      consumeUploadWord(word);
      break;
    default:  // a GP0 word while the core is reading VRAM out: the streams parted
      desync();
      return;
  }
  verify(probe);
}

void Gp0RecordTap::consumeUploadWord(std::uint32_t word) {
  if (halfwordsLeft > 0) {
    uploadPixels.push_back(static_cast<std::uint16_t>(word));
    --halfwordsLeft;
  }
  if (halfwordsLeft > 0) {
    uploadPixels.push_back(static_cast<std::uint16_t>(word >> 16));
    --halfwordsLeft;
  }
  if (halfwordsLeft == 0) {
    record_.appendUpload(upload, uploadPixels);
    uploadPixels.clear();
    framing = kCommand;
  }
}

void Gp0RecordTap::consumePolyLineWord(std::uint32_t word, const DeviceProbe& probe) {
  if (words.empty() && isPolyLineEnd(word)) {
    framing = kCommand;
    return;
  }
  words.push_back(word);
  if (words.size() < expectedWords) return;
  const bool gouraud = (lineCommand & (1u << 28)) != 0;
  const std::size_t position = gouraud ? 1 : 0;
  RecordVertex point = polyLinePoint(placedWords(), 0, position, lastPoint);
  state.offset(point);
  const std::uint32_t site = siteOf(position);
  const std::uint32_t segmentSite = site == lastPointSite ? site : 0;
  lastPointSite = site;
  commandRan = 1;
  commandAddress = lineAddress;
  commandPacket = linePacket;
  commandWriter = lineWriter;
  opcode = static_cast<std::uint8_t>(lineCommand >> 24);
  recordLineSegment(lastPoint, point, lineCommand, segmentSite);
  settleLast(probe);
  lastPoint = point;
  words.clear();
}

void Gp0RecordTap::finishQuad(const DeviceProbe& probe) {
  commandRan = 1;
  psx::present::RecordEntry* last = record_.last();
  auto* polygon = last != nullptr ? std::get_if<DrawPrimitive>(last) : nullptr;
  if (polygon != nullptr && polygon->kind == DrawPrimitive::kPolygon && polygon->vertexCount == 3) {
    const Gp0PrimitiveFlags flags = Gp0PrimitiveFlags::of(quadCommand);
    std::size_t index = 0;
    const std::size_t position = polygonPositionWord(0, flags, false);
    RecordVertex v = polygonVertex(words, index, flags, polygon->vertices[0], false);
    if (position < kPlaced && places[position]) applyPlace(v, *places[position]);
    state.offset(v);
    polygon->vertices[3] = v;
    polygon->vertexCount = 4;
    if (siteOf(position) != polygon->placingSite) polygon->placingSite = 0;
    settleLast(probe);
  }
  // Otherwise the record was sealed or marked incomplete meanwhile: the vertex has no polygon.
  framing = kCommand;
  words.clear();
}

void Gp0RecordTap::executeCommand(const DeviceProbe& probe) {
  commandRan = 1;
  const std::uint32_t w = words[0];
  lastCommand = w;
  state.execute(words);
  feedback.texturePage(state.draw(), state.registers().texDisable);
  const std::uint32_t op = w >> 24;
  if (op >= 0x20 && op < 0x40) {
    recordPolygon(probe);
    if ((w & (1u << 27)) != 0) {
      const Gp0PrimitiveFlags flags = Gp0PrimitiveFlags::of(w);
      framing = kQuadVertex;
      quadCommand = w;
      expectedWords = 1 + (flags.textured ? 1 : 0) + (flags.gouraud ? 1 : 0);
    } else {
      settleLast(probe);
    }
  } else if (op >= 0x40 && op < 0x60) {
    RecordVertex from;
    RecordVertex to;
    decodePlacedLineEnds(placedWords(), from, to);
    state.offset(from);
    state.offset(to);
    lineSite = placingSite();
    lastPointSite = siteOf(words.size() - 1);
    recordLineSegment(from, to, w, lineSite);
    settleLast(probe);
    if (isPolyLine(w)) {
      framing = kPolyLinePoint;
      lastPoint = to;
      lineCommand = w;
      lineAddress = commandAddress;
      lineWriter = commandWriter;
      linePacket = commandPacket;
      expectedWords = (w & (1u << 28)) != 0 ? 2 : 1;
    }
  } else if (op >= 0x60 && op < 0x80) {
    recordSprite(probe);
  } else if (op == 0x02) {
    const psx::present::VramFill fill = decodeFill(words, state.draw());
    feedback.written({fill.x, fill.y, fill.x + fill.width, fill.y + fill.height});
    record_.append(fill);
  } else if (op >= 0x80 && op < 0xA0) {
    psx::present::VramCopy copy = decodeCopy(placedWords(), state.draw());
    copy.slot = slot;
    feedback.invalidate();
    record_.append(copy);
  } else if (op >= 0xC0 && op < 0xE0) {
    feedback.invalidate();
    framing = probe.commandState == DeviceProbe::kRead ? kReading : kCommand;
  } else if (op >= 0xA0 && op < 0xC0) {
    const VramRect region = Gp0Command{words}.transferRegion();
    upload = psx::present::VramUpload{region.x,          region.y,         region.width, region.height,
                                      state.draw().maskSet, state.draw().maskCheck, 0, commandAddress};
    halfwordsLeft = static_cast<std::uint32_t>(region.width * region.height);
    uploadPixels.clear();
    feedback.invalidate();
    framing = kUploadPixels;
  } else if (op == 0x01) {
    lastClutTag = kNone;
    feedback.invalidate();
  }
  words.clear();
}

void Gp0RecordTap::recordPolygon(const DeviceProbe& probe) {
  const Gp0PrimitiveFlags flags = Gp0PrimitiveFlags::of(words[0]);
  // The CLUT is captured first (and checked against the core's even when nothing is recorded);
  // the primitive is then decoded in place.
  std::uint16_t clutWord = 0;
  std::uint32_t clutIndex = psx::present::kNoClut;
  if (flags.textured) {
    clutWord = static_cast<std::uint16_t>(polygonTexture(words) & 0x7FFF);
    clutIndex = captureClut(state.draw().textureMode, clutWord, probe);
  }
  DrawPrimitive* p = record_.appendDefault<DrawPrimitive>();
  if (p == nullptr) return;
  p->kind = DrawPrimitive::kPolygon;
  p->vertexCount = 3;
  p->textured = flags.textured;
  p->gouraud = flags.gouraud;
  p->semiTransparent = flags.semiTransparent;
  p->modulated = flags.textured && !flags.raw;
  p->wordAddress = commandAddress;
  std::size_t index = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t position = polygonPositionWord(index, flags, i == 0);
    p->vertices[i] = polygonVertex(words, index, flags, p->vertices[0], i == 0);
    placeVertex(*p, i, position);
  }
  state.apply(*p);
  p->clutWord = clutWord;
  p->clutIndex = clutIndex;
  stampPacket(*p);
}

void Gp0RecordTap::recordLineSegment(const RecordVertex& from, const RecordVertex& to, std::uint32_t command,
                                     std::uint32_t site) {
  DrawPrimitive* p = record_.appendDefault<DrawPrimitive>();
  if (p == nullptr) return;
  p->kind = DrawPrimitive::kLine;
  p->vertexCount = 2;
  p->gouraud = (command & (1u << 28)) != 0;
  p->semiTransparent = (command & (1u << 25)) != 0;
  p->vertices[0] = from;
  p->vertices[1] = to;
  p->state = state.draw();
  p->wordAddress = commandAddress;
  p->placingSite = site;
  stampPacket(*p);
}

void Gp0RecordTap::recordSprite(const DeviceProbe& probe) {
  std::optional<DrawPrimitive> p = decodePacketPrimitive(placedWords());
  if (!p) {
    desync();
    return;
  }
  p->wordAddress = commandAddress;
  p->placingSite = placingSite();
  state.apply(*p);
  if (p->textured) p->clutIndex = captureClut(p->state.textureMode, p->clutWord, probe);
  stampPacket(*p);
  record_.append(*p);
  settleLast(probe);
}

std::uint32_t Gp0RecordTap::captureClut(std::int32_t mode, std::uint16_t clutWord, const DeviceProbe& probe) {
  if (mode > 1) return psx::present::kNoClut;  // 15-bit texels have no CLUT
  const std::uint32_t tag = static_cast<std::uint32_t>(mode) << 16 | clutWord;
  if (tag != probe.clutTag) refuseClutDivergence(clutWord, mode, probe);
  if (tag == lastClutTag && lastClutIndex != kNone) return lastClutIndex;
  lastClutIndex = record_.appendClut(probe.clutCache.first(mode == 1 ? 256 : 16));
  lastClutTag = tag;
  return lastClutIndex;
}

void Gp0RecordTap::settleLast(const DeviceProbe& probe) {
  psx::present::RecordEntry* last = record_.last();
  const auto* p = last != nullptr ? std::get_if<DrawPrimitive>(last) : nullptr;
  if (p == nullptr || !feedback.drawn(*p)) return;
  const RecordRect r = drawBounds(*p);
  if (r.empty()) return;
  // The draw samples what was just drawn under its page: record the core's result instead.
  const std::int32_t width = r.x1 - r.x0;
  readBack.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(r.y1 - r.y0));
  std::uint16_t* out = readBack.data();
  for (std::int32_t y = r.y0; y < r.y1; ++y, out += width) {
    const auto row = probe.vram.subspan(static_cast<std::size_t>(y) * kVramWidth + static_cast<std::size_t>(r.x0),
                                        static_cast<std::size_t>(width));
    std::copy(row.begin(), row.end(), out);
  }
  const psx::present::VramUpload replacement{r.x0, r.y0, width, r.y1 - r.y0, false, false, 0, p->wordAddress};
  record_.dropLast();
  record_.appendUpload(replacement, readBack);
}

void Gp0RecordTap::placeVertex(DrawPrimitive& p, int vertex, std::size_t positionWord) const {
  const bool placed = positionWord < kPlaced && places[positionWord];
  if (placed) applyPlace(p.vertices[vertex], *places[positionWord]);
  const std::uint32_t site = placed ? sites[positionWord] : 0;
  if (vertex == 0) {
    p.placingSite = site;
  } else if (site != p.placingSite) {
    p.placingSite = 0;
  }
}

std::uint32_t Gp0RecordTap::placingSite() const {
  std::uint32_t site = 0;
  bool any = false;
  const std::size_t n = std::min(words.size(), kPlaced);
  for (std::size_t i = 0; i < n; ++i) {
    if (!places[i]) continue;
    if (any && sites[i] != site) return 0;
    site = sites[i];
    any = true;
  }
  return site;
}

PacketView Gp0RecordTap::placedWords() const {
  return {words, std::span(places).first(std::min(words.size(), kPlaced))};
}

void Gp0RecordTap::stampPacket(DrawPrimitive& p) const {
  p.slot = slot;
  p.packetAddress = commandPacket;
  p.writer = commandWriter;
  p.opcode = opcode;
}

void Gp0RecordTap::verify(const DeviceProbe& probe) {
  bool holds = !probe.wordsDropped && probe.commandsRun == commandRan;
  const auto gathered = static_cast<std::uint32_t>(words.size());
  switch (framing) {
    case kCommand:
      holds = holds && probe.commandState == DeviceProbe::kIdle && probe.fifoDepth == gathered;
      break;
    case kQuadVertex:
      holds = holds && probe.commandState == DeviceProbe::kQuad && probe.fifoDepth == gathered;
      break;
    case kPolyLinePoint:
      holds = holds && probe.commandState == DeviceProbe::kPolyLine && probe.fifoDepth == gathered;
      break;
    case kUploadPixels:
      holds = holds && probe.commandState == DeviceProbe::kUpload && probe.fifoDepth == 0;
      break;
    default:
      holds = holds && probe.commandState == DeviceProbe::kRead;
      break;
  }
  if (!holds) {
    desync();
    resyncIfIdle(probe);
    return;
  }
  checkDrawState(probe);
}

void Gp0RecordTap::checkDrawState(const DeviceProbe& probe) const {
  const Gp0DrawRegisters& mine = state.registers();
  const Gp0DrawRegisters& core = probe.registers;
  // Every access in step comes here: the fourteen integer registers compare as one block.
  static_assert(offsetof(psx::present::RecordDrawState, windowOffsetY) == 13 * sizeof(std::int32_t));
  constexpr std::size_t kIntegers = 14 * sizeof(std::int32_t);
  if (std::memcmp(&mine.draw, &core.draw, kIntegers) != 0 || mine.draw.maskSet != core.draw.maskSet ||
      mine.draw.maskCheck != core.draw.maskCheck || mine.draw.skipParity != core.draw.skipParity ||
      mine.texDisable != core.texDisable ||
      mine.texDisableAllowChange != core.texDisableAllowChange || mine.flipX != core.flipX ||
      mine.flipY != core.flipY || mine.dfe != core.dfe || mine.displaySkip != core.displaySkip)
    refuseDrawStateDivergence(probe);
}

void Gp0RecordTap::refuseDrawStateDivergence(const DeviceProbe& probe) const {
  brisel::error(kChannel, "draw state after GP0 0x{:08X} decodes as [{}] but the device holds [{}] (GP0 word {}, opcode 0x{:02X})",
                lastCommand, describe(state.registers()), describe(probe.registers), wordIndex, lastCommand >> 24);
  std::abort();
}

void Gp0RecordTap::refuseClutDivergence(std::uint16_t clutWord, std::int32_t mode, const DeviceProbe& probe) const {
  brisel::error(kChannel, "CLUT 0x{:04X} at texture mode {} decoded but the device cached 0x{:08X} (GP0 word {}, opcode 0x{:02X})",
                clutWord, mode, probe.clutTag, wordIndex, opcode);
  std::abort();
}

void Gp0RecordTap::onDeviceStep(const DeviceProbe& probe) {
  if (!inStep_) {
    resyncIfIdle(probe);
    return;
  }
  if (framing == kReading && probe.commandState != DeviceProbe::kRead) framing = kCommand;
  state.setControl(probe.registers.texDisableAllowChange, probe.registers.displaySkip);
  commandRan = 0;
  verify(probe);
}

void Gp0RecordTap::onSoftReset(const DeviceProbe& probe) {
  feedback.invalidate();
  state.softReset();
  feedback.texturePage(state.draw(), state.registers().texDisable);
  checkDrawState(probe);
}

void Gp0RecordTap::onCommandReset(const DeviceProbe& probe) {
  if (framing == kUploadPixels && !uploadPixels.empty()) record_.markIncomplete();
  resetFraming();
  lastClutTag = kNone;
  if (!inStep_) resyncIfIdle(probe);
}

void Gp0RecordTap::onStateReplaced(const DeviceProbe& probe) {
  record_.markIncomplete();
  feedback.invalidateAll();
  state = Gp0DrawState(probe.registers);
  feedback.texturePage(state.draw(), state.registers().texDisable);
  resetFraming();
  lastClutTag = kNone;
  inStep_ = false;
  resyncIfIdle(probe);
}

void Gp0RecordTap::enterSlot(std::optional<psx::present::OtSlot> next, bool descending,
                             const psx::present::RecordDrawState& drawState) {
  if (next == slot) return;
  if (slot && (!next || next->table != slot->table)) record_.exitTable(slot->table, drawState);
  slot = next;
  if (slot) record_.beginSlot(*slot, descending, drawState);
}

void Gp0RecordTap::seal(psx::present::FrameRecord& out) {
  std::swap(record_, out);
  // An upload that straddles the seal continues into the next record; the sealed one lacks it.
  if (framing == kUploadPixels && !uploadPixels.empty()) out.markIncomplete();
  // A quadrilateral waiting for its fourth vertex leaves its first three in the sealed record.
  record_.reset(nextSequence_, inStep_ && framing != kQuadVertex);
  ++nextSequence_;
  lastClutTag = kNone;
  lastClutIndex = kNone;
}

void Gp0RecordTap::save(psx::platform::BlobWriter& out) const {
  out.u64(record_.sequence);
  out.u64(nextSequence_);
  const bool follows = inStep_ && framing == kCommand && words.empty() && record_.complete;
  out.u8(follows ? 1 : 0);
  if (!follows) return;
  record_.save(out);
  feedback.save(out);
}

bool Gp0RecordTap::read(psx::platform::BlobReader& in, TapResume& resume, std::string& error) {
  resume.sequence = in.u64();
  resume.nextSequence = in.u64();
  resume.record.reset();
  if (!in.ok || resume.sequence >= resume.nextSequence) {
    error = "record tap: its sequences do not decode";
    return false;
  }
  const std::uint8_t follows = in.u8();
  if (!in.ok) {
    error = "record tap: it is truncated";
    return false;
  }
  if (follows == 0) return true;
  psx::present::FrameRecord record;
  if (!record.load(in, error)) return false;
  if (record.sequence != resume.sequence || !resume.feedback.load(in)) {
    error = "record tap: the record in progress or its texture writes do not decode";
    return false;
  }
  resume.record = std::move(record);
  return true;
}

void Gp0RecordTap::resume(TapResume&& saved) {
  nextSequence_ = saved.nextSequence;
  if (saved.record && inStep_) {
    record_ = std::move(*saved.record);
    feedback = std::move(saved.feedback);
  } else {
    record_.reset(saved.sequence, false);
  }
}

}  // namespace psx::gpu

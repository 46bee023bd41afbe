#pragma once
// A frame record: what the game's GP0 stream drew, filled, copied and uploaded between two seals,
// in submission order, with the draw registers, guest origin and ordering-table slot of each
// entry. A record is plain data: entries by value in one vector, CLUT and upload pixels in flat
// halfword pools addressed by index, nothing pointing into guest memory or another record.
//
// A record is complete or incomplete. Passing a limit (or the tap losing step with the core)
// marks it incomplete, which frees everything it held but its sequence, draw-entry field and
// windows; an incomplete record accepts nothing until it is reset and is never drawn from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/psx/gpu/record_rect.h"

namespace psx::platform {
class BlobWriter;
class BlobReader;
}  // namespace psx::platform

namespace psx::present {

struct HorizontalMargins {
  std::int32_t left = 0;
  std::int32_t right = 0;
  friend bool operator==(const HorizontalMargins&, const HorizontalMargins&) = default;
};

// The horizontal windows of a widened picture: how its extra width splits into margins, and how
// much of each margin the guest's picture may supply from beyond its display buffer.
struct RecordWindows {
  HorizontalMargins margins;
  HorizontalMargins beyondBuffer;
  friend bool operator==(const RecordWindows&, const RecordWindows&) = default;
};

// The draw registers an entry was recorded under.
struct RecordDrawState {
  std::int32_t areaLeft = 0;
  std::int32_t areaTop = 0;
  std::int32_t areaRight = 0;   // inclusive
  std::int32_t areaBottom = 0;  // inclusive
  std::int32_t offsetX = 0;
  std::int32_t offsetY = 0;
  std::int32_t pageX = 0;        // halfwords
  std::int32_t pageY = 0;        // 0 or 256
  std::int32_t textureMode = 0;  // 0 4-bit CLUT, 1 8-bit CLUT, 2 15-bit direct
  std::int32_t blendMode = 0;
  std::int32_t windowMaskX = 0;
  std::int32_t windowMaskY = 0;
  std::int32_t windowOffsetX = 0;
  std::int32_t windowOffsetY = 0;
  bool maskSet = false;
  bool maskCheck = false;
  std::int32_t skipParity = -1;  // -1 every row drawn, else the parity of rows left undrawn
  friend bool operator==(const RecordDrawState&, const RecordDrawState&) = default;
};

struct RecordVertex {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t u = 0;
  std::uint8_t v = 0;
  float subX = 0;
  float subY = 0;
  float depth = 0;
  float orderDepth = 0;
  std::uint32_t projection = 0;
  friend bool operator==(const RecordVertex&, const RecordVertex&) = default;
};

struct OtSlot {
  std::uint16_t table = 0;
  std::uint32_t index = 0;
  friend bool operator==(const OtSlot&, const OtSlot&) = default;
};

inline constexpr std::uint32_t kNoClut = 0xFFFFFFFF;

// A polygon (3 or 4 vertices), a line segment (2) or a sprite (1).
struct DrawPrimitive {
  enum : std::uint8_t { kPolygon = 0, kLine = 1, kSprite = 2 };
  std::uint8_t kind = kPolygon;
  std::int32_t vertexCount = 3;
  bool textured = false;
  bool gouraud = false;
  bool semiTransparent = false;
  bool modulated = false;
  bool flipX = false;
  bool flipY = false;
  std::int32_t spriteWidth = 0;
  std::int32_t spriteHeight = 0;
  RecordVertex vertices[4] = {};
  std::uint32_t clutIndex = kNoClut;  // first halfword in the CLUT pool
  std::uint16_t clutWord = 0;
  RecordDrawState state;
  std::uint32_t wordAddress = 0;
  std::uint32_t packetAddress = 0;
  std::uint32_t placingSite = 0;
  std::optional<OtSlot> slot;
  std::uint32_t writer = 0;
  std::uint8_t opcode = 0;
  bool uiLayer = false;
  std::optional<std::uint8_t> outlineFont;
  friend bool operator==(const DrawPrimitive&, const DrawPrimitive&) = default;
};

struct VramFill {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t colour = 0;
  std::int32_t skipParity = -1;
  friend bool operator==(const VramFill&, const VramFill&) = default;
};

struct VramCopy {
  std::int32_t sourceX = 0;
  std::int32_t sourceY = 0;
  std::int32_t destX = 0;
  std::int32_t destY = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool maskSet = false;
  bool maskCheck = false;
  float sourceSubX = 0;
  float sourceSubY = 0;
  float destSubX = 0;
  float destSubY = 0;
  float sizeSubX = 0;
  float sizeSubY = 0;
  std::optional<OtSlot> slot;
  friend bool operator==(const VramCopy&, const VramCopy&) = default;
};

// A CPU-to-VRAM transfer, or a draw re-recorded from the device's VRAM; its width x height
// pixels lie in the upload pool from poolOffset, row by row.
struct VramUpload {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool maskSet = false;
  bool maskCheck = false;
  std::uint32_t poolOffset = 0;
  std::uint32_t wordAddress = 0;
  friend bool operator==(const VramUpload&, const VramUpload&) = default;
};

struct ReadBackTexture {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t textureX = 0;
  std::int32_t textureY = 0;
  std::int32_t textureWidth = 0;
  std::int32_t textureHeight = 0;
  std::int32_t mode = 0;
  std::uint8_t weightRed = 0;
  std::uint8_t weightGreen = 0;
  std::uint8_t weightBlue = 0;
  std::uint8_t weightShift = 0;
  friend bool operator==(const ReadBackTexture&, const ReadBackTexture&) = default;
};

// The alternative's index is the entry's kind in the saved form.
using RecordEntry = std::variant<DrawPrimitive, VramFill, VramCopy, VramUpload, ReadBackTexture>;

struct SlotStart {
  OtSlot slot;
  std::uint64_t firstEntry = 0;
  bool descending = false;
  RecordDrawState state;
  friend bool operator==(const SlotStart&, const SlotStart&) = default;
};

struct TableExit {
  std::uint16_t table = 0;
  std::uint64_t entry = 0;
  RecordDrawState state;
  friend bool operator==(const TableExit&, const TableExit&) = default;
};

struct ChainRun {
  std::uint32_t head = 0;
  std::uint64_t firstEntry = 0;
  std::uint64_t endEntry = 0;  // one past the chain's last entry
  RecordDrawState state;
  friend bool operator==(const ChainRun&, const ChainRun&) = default;
};

// A chain of a sealed record replaced by new entries; `splice` writes where they landed.
struct ChainSplice {
  ChainRun run;
  std::span<const RecordEntry> replacement;
  std::uint64_t landed = 0;
};

struct FrameRecord {
  static constexpr std::size_t kMaxEntries = 262'144;
  static constexpr std::size_t kMaxPoolHalfwords = 8'388'608;

  FrameRecord() = default;
  explicit FrameRecord(std::uint64_t sequence) : sequence(sequence) {}
  FrameRecord(const FrameRecord&) = default;
  FrameRecord(FrameRecord&&) noexcept = default;
  FrameRecord& operator=(const FrameRecord&) = default;
  FrameRecord& operator=(FrameRecord&& other) noexcept;

  // Empties every list (keeping their capacity), clears the draw-entry field and the windows.
  void reset(std::uint64_t sequence, bool complete);
  // Constructs the entry in place when the record admits it.
  template <typename Entry>
  void append(Entry&& entry) {
    if (admits()) entries.emplace_back(std::forward<Entry>(entry));
  }
  // Appends a default entry of one kind for the caller to fill in place; null when the record
  // admits nothing.
  template <typename Entry>
  Entry* appendDefault() {
    return admits() ? &std::get<Entry>(entries.emplace_back(std::in_place_type<Entry>)) : nullptr;
  }
  // Index of the first appended halfword, or kNoClut when the record is (or turns) incomplete.
  std::uint32_t appendClut(std::span<const std::uint16_t> halfwords);
  // Sets the upload's pool offset, stores its pixels and appends it.
  void appendUpload(VramUpload upload, std::span<const std::uint16_t> pixels);
  // Clears the complete flag and frees every list; sequence, draw-entry field and windows stay.
  void markIncomplete();
  RecordEntry* last() { return entries.empty() ? nullptr : &entries.back(); }
  const RecordEntry* last() const { return entries.empty() ? nullptr : &entries.back(); }
  void dropLast();
  void beginSlot(OtSlot slot, bool descending, const RecordDrawState& state);
  void exitTable(std::uint16_t table, const RecordDrawState& state);
  void beginChain(std::uint32_t head, const RecordDrawState& state);
  void endChain();

  // 16 halfwords for 4-bit textures, else 256; empty when it has none or they pass the pool.
  std::span<const std::uint16_t> clut(const DrawPrimitive& primitive) const;
  // Empty when the pixels pass the pool.
  std::span<const std::uint16_t> pixels(const VramUpload& upload) const;
  // The skip parity (0 or 1) of the last draw or fill; none when it drew every row.
  std::optional<std::int32_t> undrawnRowParity() const;

  // Rebuilds this record from a sealed one with the given chains replaced (in ascending order,
  // not overlapping); replacement entries index the sealed record's pools, which are copied.
  void splice(const FrameRecord& sealed, std::span<ChainSplice> splices);
  void assignPools(const FrameRecord& sealed);
  void replaceEntries(std::span<const RecordEntry> replacement);

  bool holdsDrawPrimitive() const;

  // The saved form; load refuses what does not decode with one "frame record: " sentence and
  // leaves the record reset.
  void save(psx::platform::BlobWriter& out) const;
  bool load(psx::platform::BlobReader& in, std::string& error);
  bool validate(std::string& error);

  std::uint64_t sequence = 0;
  bool complete = true;
  std::vector<RecordEntry> entries;
  std::vector<std::uint16_t> clutPool;
  std::vector<std::uint16_t> uploadPool;
  std::vector<SlotStart> slotStarts;
  std::vector<TableExit> tableExits;
  std::vector<ChainRun> chainRuns;
  std::optional<std::uint32_t> drawEntryField;  // display field of the record's first GPU work
  RecordWindows windows;

 private:
  // True when complete and below the entry limit; at the limit warns and marks incomplete.
  bool admits();
  bool fail(std::string& error, std::string_view reason);
};

}  // namespace psx::present

namespace psx::gpu {

// The screen rectangle a primitive covers, not clipped.
RecordRect primitiveBounds(const psx::present::DrawPrimitive& primitive);
// The bounds clipped to the draw area and VRAM; all edges 0 when nothing remains.
RecordRect drawBounds(const psx::present::DrawPrimitive& primitive);
// What an entry writes: a draw's clipped bounds (present even when empty), a fill's or upload's
// rectangle, a copy's destination unless it equals the source; none for a read-back texture.
std::optional<RecordRect> entryWrittenRect(const psx::present::RecordEntry& entry);
bool entryWritesRect(const psx::present::RecordEntry& entry, const RecordRect& rect);
// Whether the draw area covers the buffer's width exactly and overlaps its rows (the area's
// bottom capped at 511).
bool drawAreaSpansBuffer(const psx::present::RecordDrawState& state, const RecordRect& rect);

}  // namespace psx::gpu

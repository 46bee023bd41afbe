/*
 * Collects draw, fill, copy, upload and read-back entries in order, with the CLUT and upload
 * halfwords they refer to by index and side lists marking where slots, table exits and chains fall
 * among them. The flag complete gates recording: hitting a limit clears it and frees the lists,
 * and later recording calls do nothing until the record is reset or refilled. A finished record
 * can be copied with chain runs replaced, or lend its pools to a record whose entries are supplied
 * afterwards. save and load run the same field lists over a blob, and load ends in validate, which
 * checks positions and pool offsets. The functions at the end turn entries into VRAM rectangles.
 */
#include "runtime/psx/gpu/frame_record.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "brisel/log.h"
#include "cores/psx/state/blob.h"

namespace psx::present {

namespace {

constexpr std::string_view kChannel = "record";

// Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
template <typename T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

}  // namespace

// The source keeps its sequence, flag and windows but loses its lists. The self-assignment check
// matters, since the clears at the end would otherwise empty the record being assigned.
FrameRecord& FrameRecord::operator=(FrameRecord&& other) noexcept {
  if (this == &other) return *this;
  sequence = other.sequence;
  complete = other.complete;
  entries = std::move(other.entries);
  clutPool = std::move(other.clutPool);
  uploadPool = std::move(other.uploadPool);
  slotStarts = std::move(other.slotStarts);
  tableExits = std::move(other.tableExits);
  chainRuns = std::move(other.chainRuns);
  drawEntryField = other.drawEntryField;
  windows = other.windows;
  // A moved-from vector is only "valid"; make the emptiness certain.
  other.entries.clear();
  other.clutPool.clear();
  other.uploadPool.clear();
  other.slotStarts.clear();
  other.tableExits.clear();
  other.chainRuns.clear();
  return *this;
}

// Clears the lists but keeps their capacity, so a record reused for the next recording need not
// allocate again. This is also the way out of the incomplete state.
void FrameRecord::reset(std::uint64_t newSequence, bool newComplete) {
  sequence = newSequence;
  complete = newComplete;
  entries.clear();
  clutPool.clear();
  uploadPool.clear();
  slotStarts.clear();
  tableExits.clear();
  chainRuns.clear();
  drawEntryField.reset();
  windows = {};
}

// Tells whether one more entry may be added. At the limit the whole record is given up, not just
// the new entry, so a record marked complete is never one that was cut short here.
bool FrameRecord::admits() {
  if (!complete) return false;
  if (entries.size() >= kMaxEntries) {
    brisel::warn(kChannel, "record {} reached {} entries; it is marked incomplete", sequence,
                 kMaxEntries);
    markIncomplete();
    return false;
  }
  return true;
}

// Returns the index of the first halfword added, which a primitive keeps as its clutIndex: with 16
// halfwords already in the pool the next CLUT gets 16. kNoClut comes back when nothing was stored.
std::uint32_t FrameRecord::appendClut(std::span<const std::uint16_t> halfwords) {
  if (!complete) return kNoClut;
  // Compares with the room left instead of adding the sizes, so a huge span cannot wrap the sum.
  // It relies on the pool never being above the limit, or the subtraction itself would wrap.
  if (halfwords.size() > kMaxPoolHalfwords - clutPool.size()) {
    brisel::warn(kChannel, "record {} CLUT pool reached {} halfwords; it is marked incomplete",
                 sequence, kMaxPoolHalfwords);
    markIncomplete();
    return kNoClut;
  }
  const auto index = static_cast<std::uint32_t>(clutPool.size());
  clutPool.insert(clutPool.end(), halfwords.begin(), halfwords.end());
  return index;
}

void FrameRecord::appendUpload(VramUpload upload, std::span<const std::uint16_t> pixels) {
  if (!complete) return;
  if (pixels.size() > kMaxPoolHalfwords - uploadPool.size()) {
    brisel::warn(kChannel, "record {} upload pool reached {} halfwords; it is marked incomplete",
                 sequence, kMaxPoolHalfwords);
    markIncomplete();
    return;
  }
  // The offset is taken before the pool grows and set before the entry is appended, because the
  // entry stored in the record is a copy.
  upload.poolOffset = static_cast<std::uint32_t>(uploadPool.size());
  uploadPool.insert(uploadPool.end(), pixels.begin(), pixels.end());
  append(upload);
}

// Frees the memory as well as emptying the lists. The early return makes repeated calls harmless.
void FrameRecord::markIncomplete() {
  if (!complete) return;
  complete = false;
  release(entries);
  release(clutPool);
  release(uploadPool);
  release(slotStarts);
  release(tableExits);
  release(chainRuns);
}

// Takes back the newest entry only. Halfwords it used stay in the pools, so the indices held by
// other entries remain right.
void FrameRecord::dropLast() {
  if (!complete || entries.empty()) return;
  entries.pop_back();
}

// The position stored is the index the next entry will get. It equals the entry count when nothing
// follows, which validate accepts.
void FrameRecord::beginSlot(OtSlot slot, bool descending, const RecordDrawState& state) {
  if (!complete) return;
  slotStarts.push_back({slot, entries.size(), descending, state});
}

void FrameRecord::exitTable(std::uint16_t table, const RecordDrawState& state) {
  if (!complete) return;
  tableExits.push_back({table, entries.size(), state});
}

// The run starts out empty, with both ends at the current count, and endChain moves its end. Five
// entries at the start and eight at the end give the half-open run 5 to 8, that is entries 5, 6
// and 7.
void FrameRecord::beginChain(std::uint32_t head, const RecordDrawState& state) {
  if (!complete) return;
  chainRuns.push_back({head, entries.size(), entries.size(), state});
}

// Closes the newest run, so chains cannot nest: an outer chain's end would be written into the
// inner one.
void FrameRecord::endChain() {
  if (!complete || chainRuns.empty()) return;
  chainRuns.back().endEntry = entries.size();
}

// An empty span means either that the primitive has no CLUT or that its range leaves the pool;
// validate tells these apart by testing kNoClut itself.
std::span<const std::uint16_t> FrameRecord::clut(const DrawPrimitive& primitive) const {
  if (primitive.clutIndex == kNoClut) return {};
  // Texture mode 0 reads 16 halfwords, any other mode 256. With a pool of 272 and index 256, 16
  // halfwords just fit while 256 give an empty span.
  const std::size_t count = primitive.state.textureMode != 0 ? 256 : 16;
  // The index is tested first so that the subtraction after it cannot wrap.
  if (primitive.clutIndex > clutPool.size() || count > clutPool.size() - primitive.clutIndex)
    return {};
  return std::span<const std::uint16_t>(clutPool).subspan(primitive.clutIndex, count);
}

std::span<const std::uint16_t> FrameRecord::pixels(const VramUpload& upload) const {
  if (upload.width < 0 || upload.height < 0) return {};
  // Widened to 64 bits before multiplying, since two large 32-bit sizes could wrap to a small
  // count and pass the range check.
  const std::uint64_t count =
      std::uint64_t(std::uint32_t(upload.width)) * std::uint32_t(upload.height);
  if (upload.poolOffset > uploadPool.size() || count > uploadPool.size() - upload.poolOffset)
    return {};
  return std::span<const std::uint16_t>(uploadPool).subspan(upload.poolOffset, count);
}

// Searches from the newest entry back, skipping copies, uploads and read-backs. The first draw or
// fill found decides alone: if its parity is neither 0 nor 1 the answer is empty, even when an
// earlier entry has one.
std::optional<std::int32_t> FrameRecord::undrawnRowParity() const {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    std::int32_t parity = 0;
    if (const auto* draw = std::get_if<DrawPrimitive>(&*entry)) {
      parity = draw->state.skipParity;
    } else if (const auto* fill = std::get_if<VramFill>(&*entry)) {
      parity = fill->skipParity;
    } else {
      continue;
    }
    if (parity == 0 || parity == 1) return parity;
    return std::nullopt;
  }
  return std::nullopt;
}

// Rebuilds this record from another one, putting each replacement where its run stood. The source
// must be a different record, because the entries here are cleared before it is read. Example: ten
// sealed entries, run 3 to 6 and two replacements give 3 + 2 + 4 = 9 entries, with landed = 3.
void FrameRecord::splice(const FrameRecord& sealed, std::span<ChainSplice> splices) {
  sequence = sealed.sequence;
  complete = sealed.complete;
  windows = sealed.windows;
  drawEntryField = sealed.drawEntryField;
  entries.clear();
  clutPool = sealed.clutPool;
  uploadPool = sealed.uploadPool;
  // The side lists hold indices into the sealed entries, which no longer fit once replacements of
  // another length are in, so they are dropped and not copied.
  slotStarts.clear();
  tableExits.clear();
  chainRuns.clear();
  std::size_t cursor = 0;
  // Copies sealed entries from the cursor up to end, and nothing when the cursor is already there.
  // The cursor is moved by the loop below, not here.
  const auto copyUpTo = [&](std::size_t end) {
    end = std::min(end, sealed.entries.size());
    if (cursor < end)
      entries.insert(entries.end(), sealed.entries.begin() + cursor, sealed.entries.begin() + end);
  };
  // The runs must be in ascending order and must not overlap. A run ending before an earlier one
  // would move the cursor back, and sealed entries would be copied twice.
  for (ChainSplice& splice : splices) {
    copyUpTo(splice.run.firstEntry);
    splice.landed = entries.size();
    entries.insert(entries.end(), splice.replacement.begin(), splice.replacement.end());
    cursor = splice.run.endEntry;
  }
  copyUpTo(sealed.entries.size());
}

// With the pools copied whole, clutIndex and poolOffset values made for the sealed record keep
// their meaning here, so its entries, changed or not, can be supplied through replaceEntries.
void FrameRecord::assignPools(const FrameRecord& sealed) {
  sequence = sealed.sequence;
  complete = sealed.complete;
  windows = sealed.windows;
  clutPool = sealed.clutPool;
  uploadPool = sealed.uploadPool;
  entries.clear();
  slotStarts.clear();
  tableExits.clear();
  chainRuns.clear();
}

// The pools stay, so the new entries must refer to them. The span must not view this record's own
// entries, as assign may overwrite or free them while reading. On an incomplete record nothing
// happens.
void FrameRecord::replaceEntries(std::span<const RecordEntry> replacement) {
  if (!complete) return;
  entries.assign(replacement.begin(), replacement.end());
  slotStarts.clear();
  tableExits.clear();
  chainRuns.clear();
}

bool FrameRecord::holdsDrawPrimitive() const {
  return std::any_of(entries.begin(), entries.end(), [](const RecordEntry& entry) {
    return std::holds_alternative<DrawPrimitive>(entry);
  });
}

// --- Saved form -----------------------------------------------------------------------------

namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

// Writes little-endian values into bytes already sized for them. An entry's body has a fixed size
// per kind, so a record's entries are sized once and written without a capacity check per byte.
struct ByteCursor {
  // The next byte to write. It is not checked against the end of the buffer, so the caller must
  // have sized the bytes first.
  std::uint8_t* at;
  void u8(std::uint8_t v) { *at++ = v; }
  // Low byte first, and the wider writers build on this one: 0x12345678 is stored as 78 56 34 12.
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
};

// Saved body sizes by entry kind.
constexpr std::size_t kBodyBytes[] = {246, 22, 57, 26, 40};

// Signed values travel as their 32-bit pattern, so -1 is stored as FF FF FF FF and getI32 turns it
// back into -1.
template <typename Out>
void putI32(Out& out, std::int32_t v) {
  out.u32(static_cast<std::uint32_t>(v));
}
template <typename Out>
void putBool(Out& out, bool v) {
  out.u8(v ? 1 : 0);
}
// Stores the bit pattern, not a rounded number, so a float comes back bit for bit.
template <typename Out>
void putFloat(Out& out, float v) {
  out.u32(std::bit_cast<std::uint32_t>(v));
}
std::int32_t getI32(BlobReader& in) { return static_cast<std::int32_t>(in.u32()); }
bool getBool(BlobReader& in) { return in.u8() != 0; }
float getFloat(BlobReader& in) { return std::bit_cast<float>(in.u32()); }

// The fields of each type in saved order, shared by the writer and the reader so the two
// cannot drift apart: `io` is called with each field in turn.
template <typename State, typename Io>
void stateFields(State& s, Io&& io) {
  io(s.areaLeft), io(s.areaTop), io(s.areaRight), io(s.areaBottom), io(s.offsetX), io(s.offsetY);
  io(s.pageX), io(s.pageY), io(s.textureMode), io(s.blendMode), io(s.windowMaskX),
      io(s.windowMaskY);
  io(s.windowOffsetX), io(s.windowOffsetY), io(s.skipParity), io(s.maskSet), io(s.maskCheck);
}

// Picks the stored width from the field's type. Out is a template parameter so that the same field
// lists can feed the growing blob writer or the unchecked ByteCursor.
template <typename Out>
struct WriterTo {
  Out& out;
  void operator()(std::uint8_t v) const { out.u8(v); }
  void operator()(std::uint16_t v) const { out.u16(v); }
  void operator()(std::uint32_t v) const { out.u32(v); }
  void operator()(std::uint64_t v) const { out.u64(v); }
  void operator()(std::int32_t v) const { putI32(out, v); }
  void operator()(bool v) const { putBool(out, v); }
  void operator()(float v) const { putFloat(out, v); }
  void operator()(const RecordDrawState& v) const { stateFields(v, *this); }
  // An absent slot still takes 7 bytes (flag 1, table 2, index 4), written as zeros. The fixed
  // body sizes in kBodyBytes depend on this.
  void operator()(const std::optional<OtSlot>& v) const {
    putBool(out, v.has_value());
    out.u16(v ? v->table : 0);
    out.u32(v ? v->index : 0);
  }
  void operator()(const std::optional<std::uint8_t>& v) const {
    putBool(out, v.has_value());
    out.u8(v ? *v : 0);
  }
};
using Writer = WriterTo<BlobWriter>;

// The mirror of WriterTo: each overload must read exactly the bytes its counterpart writes. Fields
// bind by reference, so a field of a new type needs an overload here too.
struct Reader {
  BlobReader& in;
  void operator()(std::uint8_t& v) const { v = in.u8(); }
  void operator()(std::uint16_t& v) const { v = in.u16(); }
  void operator()(std::uint32_t& v) const { v = in.u32(); }
  void operator()(std::uint64_t& v) const { v = in.u64(); }
  void operator()(std::int32_t& v) const { v = getI32(in); }
  void operator()(bool& v) const { v = getBool(in); }
  void operator()(float& v) const { v = getFloat(in); }
  void operator()(RecordDrawState& v) const { stateFields(v, *this); }
  // All 7 bytes are read even when the flag says absent, which keeps the reader in step with the
  // writer.
  void operator()(std::optional<OtSlot>& v) const {
    const bool present = getBool(in);
    const std::uint16_t table = in.u16();
    const std::uint32_t index = in.u32();
    v.reset();
    if (present) v = OtSlot{table, index};
  }
  void operator()(std::optional<std::uint8_t>& v) const {
    const bool present = getBool(in);
    const std::uint8_t value = in.u8();
    v.reset();
    if (present) v = value;
  }
};

// Adding, removing or retyping a field changes the saved form and the body size, so kBodyBytes
// must change with it, and for a primitive also kLargestEntry in save.
template <typename E, typename Io>
void entryFields(E& e, Io&& io) {
  using T = std::remove_const_t<E>;
  if constexpr (std::is_same_v<T, DrawPrimitive>) {
    io(e.kind), io(e.vertexCount), io(e.textured), io(e.gouraud), io(e.semiTransparent),
        io(e.modulated);
    io(e.flipX), io(e.flipY), io(e.uiLayer), io(e.spriteWidth), io(e.spriteHeight);
    for (auto& v : e.vertices) {
      io(v.x), io(v.y), io(v.r), io(v.g), io(v.b), io(v.u), io(v.v);
      io(v.subX), io(v.subY), io(v.depth), io(v.orderDepth), io(v.projection);
    }
    io(e.clutIndex), io(e.clutWord), io(e.state), io(e.wordAddress), io(e.packetAddress),
        io(e.placingSite);
    io(e.slot), io(e.writer), io(e.opcode), io(e.outlineFont);
  } else if constexpr (std::is_same_v<T, VramFill>) {
    io(e.x), io(e.y), io(e.width), io(e.height), io(e.skipParity), io(e.colour);
  } else if constexpr (std::is_same_v<T, VramCopy>) {
    io(e.sourceX), io(e.sourceY), io(e.destX), io(e.destY), io(e.width), io(e.height),
        io(e.maskSet);
    io(e.maskCheck), io(e.sourceSubX), io(e.sourceSubY), io(e.destSubX), io(e.destSubY),
        io(e.sizeSubX);
    io(e.sizeSubY), io(e.slot);
  } else if constexpr (std::is_same_v<T, VramUpload>) {
    // Four 4-byte sizes and positions, two 1-byte flags and two 4-byte values make the 26 bytes
    // listed for this kind.
    io(e.x), io(e.y), io(e.width), io(e.height), io(e.maskSet), io(e.maskCheck), io(e.poolOffset);
    io(e.wordAddress);
  } else {
    // Takes every type not named above, so a new entry kind needs its own branch before this one.
    io(e.x), io(e.y), io(e.width), io(e.height), io(e.textureX), io(e.textureY), io(e.textureWidth);
    io(e.textureHeight), io(e.mode), io(e.weightRed), io(e.weightGreen), io(e.weightBlue),
        io(e.weightShift);
  }
}

// Writes the count in halfwords, then the length in bytes, then the data. loadPool reads the first
// number itself and leaves the rest to the reader's run call.
void savePool(BlobWriter& out, const std::vector<std::uint16_t>& pool) {
  out.u32(static_cast<std::uint32_t>(pool.size()));
  out.u32(static_cast<std::uint32_t>(pool.size() * 2));
  const std::size_t start = out.bytes.size();
  out.bytes.resize(start + pool.size() * 2);
  ByteCursor cursor{out.bytes.data() + start};
  for (const std::uint16_t halfword : pool) cursor.u16(halfword);
}

// A side record's slot is always written present.
void saveSlot(BlobWriter& out, const OtSlot& slot) { Writer{out}(std::optional<OtSlot>(slot)); }

}  // namespace

void FrameRecord::save(psx::platform::BlobWriter& out) const {
  const Writer w{out};
  // Room for the whole form up front (a primitive is the largest entry), so the byte writer never
  // regrows and copies a large record while it is written.
  constexpr std::size_t kLargestEntry = 1 + 246;
  // An upper bound over the three side records: a slot start takes 7 + 8 + 1 + 62 = 78 bytes, a
  // table exit 72 and a chain run 82, all below 86.
  constexpr std::size_t kLargestSide = 7 + 8 + 8 + 1 + 62;
  out.bytes.reserve(out.bytes.size() + 64 + entries.size() * kLargestEntry +
                    2 * (clutPool.size() + uploadPool.size()) +
                    kLargestSide * (slotStarts.size() + tableExits.size() + chainRuns.size()));
  out.u64(sequence);
  putBool(out, complete);
  // A flag and a value, zero when absent, so the header has the same length either way.
  putBool(out, drawEntryField.has_value());
  out.u32(drawEntryField.value_or(0));
  w(windows.margins.left), w(windows.margins.right), w(windows.beyondBuffer.left),
      w(windows.beyondBuffer.right);
  out.u32(static_cast<std::uint32_t>(entries.size()));
  std::size_t entryBytes = 0;
  // The variant index doubles as the kind byte in the saved form. The order of the alternatives is
  // therefore part of the format and must match the switch in load.
  for (const RecordEntry& entry : entries) entryBytes += 1 + kBodyBytes[entry.index()];
  // One entry's worth of slack past the sized bytes: an entry whose fields disagree with its
  // size is caught right after it, before it can run past the buffer.
  constexpr std::size_t kSlack = 256;
  const std::size_t start = out.bytes.size();
  out.bytes.resize(start + entryBytes + kSlack);
  // The cursor points straight into out.bytes, so nothing may grow that vector until the entries
  // are written.
  ByteCursor cursor{out.bytes.data() + start};
  const WriterTo<ByteCursor> body{cursor};
  for (const RecordEntry& entry : entries) {
    const std::uint8_t* const first = cursor.at;
    const std::size_t kind = entry.index();
    cursor.u8(static_cast<std::uint8_t>(kind));
    std::visit([&](const auto& e) { entryFields(e, body); }, entry);
    if (cursor.at != first + 1 + kBodyBytes[kind]) {
      brisel::error(kChannel, "a saved entry of kind {} took {} bytes, not {}", kind, cursor.at - first - 1,
                    kBodyBytes[kind]);
      std::abort();
    }
  }
  // Cuts the slack off, so that the pools follow the last entry directly, where load expects them.
  out.bytes.resize(start + entryBytes);
  savePool(out, clutPool);
  savePool(out, uploadPool);
  out.u32(static_cast<std::uint32_t>(slotStarts.size()));
  for (const SlotStart& s : slotStarts) {
    saveSlot(out, s.slot);
    out.u64(s.firstEntry);
    putBool(out, s.descending);
    w(s.state);
  }
  out.u32(static_cast<std::uint32_t>(tableExits.size()));
  for (const TableExit& t : tableExits) {
    out.u16(t.table);
    out.u64(t.entry);
    w(t.state);
  }
  out.u32(static_cast<std::uint32_t>(chainRuns.size()));
  for (const ChainRun& c : chainRuns) {
    out.u32(c.head);
    out.u64(c.firstEntry);
    out.u64(c.endEntry);
    w(c.state);
  }
}

// Leaves an empty record marked complete instead of a half-read one, and returns false so that
// callers can report and leave in one statement.
bool FrameRecord::fail(std::string& error, std::string_view reason) {
  error = "frame record: ";
  error += reason;
  reset(0, true);
  return false;
}

namespace {

// The count is held against the limit and the bytes left before anything is allocated, so a
// damaged size cannot ask for a huge buffer.
bool loadPool(BlobReader& in, std::vector<std::uint16_t>& pool, std::string& reason) {
  const std::uint32_t count = in.u32();
  if (!in.ok || count > FrameRecord::kMaxPoolHalfwords || count > in.left()) {
    reason = "a pool's size does not decode";
    return false;
  }
  pool.resize(count);
  // Halfwords are stored little-endian: read the run as bytes, then assemble.
  std::vector<std::uint8_t> bytes(std::size_t{count} * 2);
  if (!in.run(bytes) || !in.ok) {
    reason = "a pool's halfwords do not decode";
    return false;
  }
  // The shift binds before the or: bytes 34 12 become 0x1234.
  for (std::size_t i = 0; i < count; ++i)
    pool[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return true;
}

// A list count that the reader can still hold.
bool listCount(BlobReader& in, std::uint32_t& count) {
  // Every list item takes more than one byte, so a count above the bytes left cannot be genuine.
  // The check bounds the resize that follows.
  count = in.u32();
  return in.ok && count <= FrameRecord::kMaxEntries && count <= in.left();
}

}  // namespace

// Reads in exactly the order save writes. On failure the error is set and the record is empty; on
// success its positions and pool ranges have passed validate.
bool FrameRecord::load(psx::platform::BlobReader& in, std::string& error) {
  reset(0, true);
  const Reader r{in};
  sequence = in.u64();
  complete = getBool(in);
  const bool hasField = getBool(in);
  const std::uint32_t field = in.u32();
  if (hasField) drawEntryField = field;
  r(windows.margins.left), r(windows.margins.right), r(windows.beyondBuffer.left),
      r(windows.beyondBuffer.right);

  const std::uint32_t count = in.u32();
  if (!in.ok || count > kMaxEntries || count > in.left())
    return fail(error, "its entry count does not decode");
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t kind = in.u8();
    RecordEntry entry;
    switch (kind) {
      case 0: entry = DrawPrimitive{}; break;
      case 1: entry = VramFill{}; break;
      case 2: entry = VramCopy{}; break;
      case 3: entry = VramUpload{}; break;
      case 4: entry = ReadBackTexture{}; break;
      default: break;
    }
    // An unknown kind has no known length, so no body is read and loading ends: there would be no
    // way to find the next entry.
    if (kind <= 4) std::visit([&](auto& e) { entryFields(e, r); }, entry);
    if (kind > 4 || !in.ok)
      return fail(error, fmt::format("entry {} of {} does not decode", i, count));
    entries.push_back(std::move(entry));
  }

  std::string reason;
  if (!loadPool(in, clutPool, reason) || !loadPool(in, uploadPool, reason))
    return fail(error, reason);

  std::uint32_t listSize = 0;
  if (!listCount(in, listSize)) return fail(error, "its slot starts do not decode");
  slotStarts.resize(listSize);
  for (SlotStart& s : slotStarts) {
    std::optional<OtSlot> slot;
    r(slot);
    s.slot = slot.value_or(OtSlot{});
    s.firstEntry = in.u64();
    s.descending = getBool(in);
    r(s.state);
  }
  if (!listCount(in, listSize)) return fail(error, "its table exits do not decode");
  tableExits.resize(listSize);
  for (TableExit& t : tableExits) {
    t.table = in.u16();
    t.entry = in.u64();
    r(t.state);
  }
  if (!listCount(in, listSize)) return fail(error, "its chain runs do not decode");
  chainRuns.resize(listSize);
  for (ChainRun& c : chainRuns) {
    c.head = in.u32();
    c.firstEntry = in.u64();
    c.endEntry = in.u64();
    r(c.state);
  }
  // The side list loops do not test each read. Their lengths are already bounded, so one test
  // after them catches a blob that ended early.
  if (!in.ok) return fail(error, "it is truncated");
  return validate(error);
}

// Runs after the pools are loaded, since it resolves each upload and CLUT through pixels() and
// clut(). fail clears the entries being looped over, so every failure must return at once.
bool FrameRecord::validate(std::string& error) {
  for (const RecordEntry& entry : entries) {
    if (const auto* upload = std::get_if<VramUpload>(&entry)) {
      // A zero-sized upload rightly has no pixels, so an empty span counts as an error only when
      // both sizes are non-zero. A 4 by 2 upload at offset 10 needs a pool of at least 18
      // halfwords.
      const bool empty = upload->width == 0 || upload->height == 0;
      if (upload->width < 0 || upload->height < 0 || (!empty && pixels(*upload).empty()))
        return fail(error, "an upload's pixels lie past the pool");
    } else if (const auto* draw = std::get_if<DrawPrimitive>(&entry)) {
      if (draw->kind > DrawPrimitive::kSprite || draw->vertexCount < 1 || draw->vertexCount > 4 ||
          (draw->clutIndex != kNoClut && clut(*draw).empty()))
        return fail(error, "a primitive's kind, vertex count or CLUT does not decode");
    }
  }
  // A position equal to the entry count is allowed: it marks a slot, exit or chain after the last
  // entry.
  const std::uint64_t n = entries.size();
  const bool past = std::any_of(slotStarts.begin(), slotStarts.end(),
                                [&](const SlotStart& s) { return s.firstEntry > n; }) ||
                    std::any_of(tableExits.begin(), tableExits.end(),
                                [&](const TableExit& t) { return t.entry > n; }) ||
                    std::any_of(chainRuns.begin(), chainRuns.end(), [&](const ChainRun& c) {
                      return c.endEntry < c.firstEntry || c.endEntry > n;
                    });
  if (past) return fail(error, "a slot start, table exit or chain run lies past its entries");
  return true;
}

}  // namespace psx::present

namespace psx::gpu {

// The right and bottom edges are exclusive. A sprite spans its first vertex plus its size, and a
// single vertex covers one pixel. Vertices (10,20), (30,20) and (10,50) give 10, 20, 31, 51.
RecordRect primitiveBounds(const psx::present::DrawPrimitive& primitive) {
  const auto& first = primitive.vertices[0];
  if (primitive.kind == psx::present::DrawPrimitive::kSprite)
    return {first.x, first.y, first.x + primitive.spriteWidth, first.y + primitive.spriteHeight};
  if (primitive.vertexCount < 2) return {first.x, first.y, first.x + 1, first.y + 1};
  RecordRect rect{first.x, first.y, first.x, first.y};
  const int count = std::min(primitive.vertexCount, 4);
  for (int i = 1; i < count; ++i) {
    rect.x0 = std::min(rect.x0, primitive.vertices[i].x);
    rect.y0 = std::min(rect.y0, primitive.vertices[i].y);
    rect.x1 = std::max(rect.x1, primitive.vertices[i].x);
    rect.y1 = std::max(rect.y1, primitive.vertices[i].y);
  }
  return {rect.x0, rect.y0, rect.x1 + 1, rect.y1 + 1};
}

// Narrows the bounds to the drawing area and to VRAM. The area's right and bottom are inclusive,
// hence the + 1: bounds ending at 31 with areaRight 24 end at 25. An empty result becomes the
// default rectangle, so callers don't see inverted edges.
RecordRect drawBounds(const psx::present::DrawPrimitive& primitive) {
  const RecordRect bounds = primitiveBounds(primitive);
  const auto& s = primitive.state;
  const RecordRect rect{std::max({bounds.x0, s.areaLeft, 0}), std::max({bounds.y0, s.areaTop, 0}),
                        std::min({bounds.x1, s.areaRight + 1, kVramWidth}),
                        std::min({bounds.y1, s.areaBottom + 1, kVramHeight})};
  return rect.empty() ? RecordRect{} : rect;
}

// No value means the entry counts as writing nothing: a read-back, or a copy whose source and
// destination positions are the same. A primitive clipped away entirely still yields a value, an
// empty rectangle.
std::optional<RecordRect> entryWrittenRect(const psx::present::RecordEntry& entry) {
  using namespace psx::present;
  if (const auto* draw = std::get_if<DrawPrimitive>(&entry)) return drawBounds(*draw);
  if (const auto* fill = std::get_if<VramFill>(&entry))
    return clampedVramRect(VramRect{fill->x, fill->y, fill->width, fill->height});
  if (const auto* upload = std::get_if<VramUpload>(&entry))
    return clampedVramRect(VramRect{upload->x, upload->y, upload->width, upload->height});
  if (const auto* copy = std::get_if<VramCopy>(&entry)) {
    if (copy->destX == copy->sourceX && copy->destY == copy->sourceY) return std::nullopt;
    return clampedVramRect(VramRect{copy->destX, copy->destY, copy->width, copy->height});
  }
  return std::nullopt;
}

bool entryWritesRect(const psx::present::RecordEntry& entry, const RecordRect& rect) {
  const std::optional<RecordRect> written = entryWrittenRect(entry);
  return written && rectsOverlap(*written, rect);
}

// The drawing area must match the rectangle's columns exactly but need only share a row with it.
// For 0, 0, 320, 240 an area from 0 to 319 passes if it starts above row 240, while one ending at
// 318 does not.
bool drawAreaSpansBuffer(const psx::present::RecordDrawState& state, const RecordRect& rect) {
  if (rect.x0 >= rect.x1) return false;
  return state.areaLeft == rect.x0 && state.areaRight + 1 == rect.x1 && state.areaTop < rect.y1 &&
         rect.y0 <= std::min(state.areaBottom, 511) && rect.y0 < rect.y1;
}

}  // namespace psx::gpu

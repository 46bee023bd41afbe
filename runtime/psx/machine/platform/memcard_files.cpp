// The BIOS file services on the memory card device "bu", served directly on the card image.
// Every operation completes inside its BIOS call: the card events the game waits for are
// delivered before the call returns, so an event handler of callback mode runs inside the call.
//
// A file owns whole blocks. Creating a file of k blocks takes k free blocks and links them; a card
// without k free blocks refuses the create. Reads and writes stay inside the file's blocks, so one
// save can never run into another.

#include <algorithm>
#include <string>

#include "brisel/log.h"
#include "brisel/text.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/platform/memcard.h"

namespace {

using psx::cpu::ExecutableWriteSource;
namespace reg = psx::cpu;

const brisel::Channel kCard{"card"};
const brisel::Channel kGuestStdout{"guest-stdout"};
const brisel::Channel kGuestStderr{"guest-stderr"};
constexpr std::uint32_t kCardEventClassA = 0xF4000001;
constexpr std::uint32_t kCardEventClassB = 0xF0000011;
constexpr std::uint32_t kSpecDone = 4;
constexpr std::uint32_t kSpecError = 0x8000;
// Links are stored as the block number minus one, so block 5 is written as 4. 0xFFFF marks the
// last block of a chain.
constexpr std::uint32_t kNoLink = 0xFFFF;
// The guest sees this as -1. Handed back as a descriptor it names no slot, so seek, read, write
// and close answer it with -1 again.
constexpr std::uint32_t kFail = 0xFFFFFFFF;

// The buffer is cut to the count readCString returns, so its zero padding takes no part in later
// name comparisons.
std::string guestText(Core& core, std::uint32_t address, std::size_t maxChars) {
  std::string text(maxChars + 1, '\0');
  text.resize(core.readCString(address, text.data(), text.size()));
  return text;
}

// The part after the device prefix ("bu00:"), or the whole name when it has none.
std::string_view fileNameOf(std::string_view name) {
  // "bu00:SAVE" gives "SAVE". The result is a view into the argument, so the caller must keep its
  // string alive while it uses the name.
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The name starts at byte 10 and ends at the first zero byte, or at the end of the frame when
// there is none.
std::string frameName(const Memcard::Frame& frame) {
  std::string name;
  for (std::size_t i = 10; i < frame.size() && name.size() < 118 && frame[i] != 0; ++i) {
    name.push_back(static_cast<char>(frame[i]));
  }
  return name;
}

// Little-endian in bytes 4 to 7: the bytes 00 20 00 00 read as 0x2000. Each byte is widened before
// its shift, since a plain byte would become a signed int and the shift by 24 could reach its sign
// bit.
std::uint32_t frameSize(const Memcard::Frame& frame) {
  return std::uint32_t{frame[4]} | std::uint32_t{frame[5]} << 8 | std::uint32_t{frame[6]} << 16 |
         std::uint32_t{frame[7]} << 24;
}

// Little-endian in bytes 8 and 9: the next block's number minus one, or kNoLink.
std::uint32_t frameLink(const Memcard::Frame& frame) { return std::uint32_t{frame[8]} | std::uint32_t{frame[9]} << 8; }

// The last byte is the XOR of the 127 before it, so it has to be computed after the final change
// to any of them.
void sealFrame(Memcard::Frame& frame) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 127; ++i) sum ^= frame[i];
  frame[127] = sum;
}

// Builds a complete frame for one block. Bytes that are not set stay zero, which also ends a short
// name; free and continuation frames are made with an empty one.
Memcard::Frame directoryFrame(std::uint8_t state, std::uint32_t size, std::uint32_t link, std::string_view name) {
  Memcard::Frame frame{};
  frame[0] = state;
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  frame[8] = static_cast<std::uint8_t>(link);
  frame[9] = static_cast<std::uint8_t>(link >> 8);
  // Byte 127 belongs to the checksum: from byte 10, 117 characters end at byte 126.
  const std::size_t n = std::min<std::size_t>(name.size(), 117);
  for (std::size_t i = 0; i < n; ++i) frame[10 + i] = static_cast<std::uint8_t>(name[i]);
  sealFrame(frame);
  return frame;
}

// The whole name against a pattern: '?' is any one character, '*' any run, including none.
bool wildcardMatch(std::string_view pattern, std::string_view name) {
  // On a mismatch the search goes back to the latest '*' and lets it take one more character. With
  // "A*C" against "ABCC", the star first takes nothing, then "B", where the first C matches but a
  // character is left over, then "BC", and the last C completes the match.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // The star starts out matching nothing; resume is where the text after it was last tried.
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over at this point needs characters the name does not have: "AB?" does not match
  // "AB".
  return p == pattern.size();
}

void setCardV0(Core& core, std::uint32_t value) { core.gpr[reg::kV0] = value; }

}  // namespace

// Registers the device with the BIOS layer. Without machine parts there is nothing to register
// with, and the card stays usable as an image.
void Memcard::install() {
  if (parts != nullptr) parts->hle.deviceAdd("bu");
}

// Both event classes get the same outcome, class A first, so a game may wait on either one. A
// handler can run in here, so callers bring the file's slot up to date first.
void Memcard::deliverCardEvents(bool ok) {
  if (parts == nullptr) return;
  const std::uint32_t spec = ok ? kSpecDone : kSpecError;
  parts->hle.deliverEvent(kCardEventClassA, spec);
  parts->hle.deliverEvent(kCardEventClassB, spec);
}

// A descriptor is the slot's index plus kFirstDescriptor. Null covers both a number out of range
// and a slot that is closed, so callers need a single test.
CardFileSlot* Memcard::slotFor(std::uint32_t descriptor) {
  // The lower bound has to hold before the subtraction below, which is unsigned and would wrap.
  if (descriptor < kFirstDescriptor || descriptor >= kFirstDescriptor + kFileSlots) return nullptr;
  CardFileSlot& slot = fileSlots[descriptor - kFirstDescriptor];
  return slot.open != 0 ? &slot : nullptr;
}

// Returns the number of the file's directory frame, which is also the number of its first block,
// or -1. The comparison is exact, and the lowest matching frame wins. Free and continuation frames
// fail the state test, so they are not taken for files.
int Memcard::findFile(std::string_view name) {
  Frame frame;
  for (std::uint32_t n = 1; n <= kDirectoryFrames; ++n) {
    if (readFrame(n, frame) && frame[0] == kStateInUse && frameName(frame) == name) return static_cast<int>(n);
  }
  return -1;
}

// Follows the links from a file's first block. A file written without links owns its first block.
std::uint32_t Memcard::chainOf(std::uint32_t block, std::array<std::uint8_t, 15>& blocks) {
  std::uint32_t count = 0;
  // Indexed by block number from 1, hence 16 entries for 15 blocks. It stops a chain that loops:
  // links running 1, 2, 3 and back to 2 yield three blocks.
  std::array<bool, 16> seen{};
  Frame frame;
  while (block >= 1 && block <= kDirectoryFrames && !seen[block] && count < blocks.size()) {
    seen[block] = true;
    blocks[count++] = static_cast<std::uint8_t>(block);
    if (!readFrame(block, frame)) break;
    const std::uint32_t link = frameLink(frame);
    if (link == kNoLink) break;
    // The link may be any 16-bit value, so the block number is checked against the directory
    // before its frame is read.
    block = link + 1;
    // The next frame must itself be a continuation. A link to a free block or to another file's
    // first block ends the chain there, which keeps transfers and erases out of that other file.
    if (block > kDirectoryFrames || !readFrame(block, frame) ||
        (frame[0] != kStateLinkMiddle && frame[0] != kStateLinkEnd)) {
      break;
    }
  }
  // Zero when the starting block lies outside the directory, otherwise at least one, as the first
  // block is counted before its frame is read.
  return count;
}

// Turns a position in the file into a frame number on the card. With blocks 3 and 7, a position
// two frames into the second block gives 64 * 7 + 2 = 450. Zero means past the file's blocks; it
// cannot be a real result, because file blocks start at 1 and so their frames at 64.
std::uint32_t Memcard::frameOf(const CardFileSlot& slot, std::uint32_t p) {
  const std::uint32_t index = p / kBlockDataBytes;
  if (index >= slot.blockCount) return 0;
  return 64 * std::uint32_t{slot.blocks[index]} + (p % kBlockDataBytes) / kFrameBytes;
}

// Returns the new file's first block, or -1. It does not look for an existing file of the same
// name; serveOpen has done that before calling.
int Memcard::dirCreate(std::string_view name, std::uint32_t size) {
  // Rounded up: one byte more than a block holds takes two blocks. A size of zero still takes one,
  // since the file needs a directory frame.
  const std::uint32_t blocks = std::max<std::uint32_t>(1, (size + kBlockDataBytes - 1) / kBlockDataBytes);
  if (name.empty() || blocks > kDirectoryFrames) return -1;
  std::array<std::uint32_t, 15> free{};
  std::uint32_t found = 0;
  Frame frame;
  // Takes the lowest free blocks, which need not be adjacent because the links join them.
  for (std::uint32_t n = 1; n <= kDirectoryFrames && found < blocks; ++n) {
    if (readFrame(n, frame) && frame[0] == kStateFree) free[found++] = n;
  }
  // Nothing has been written yet, so a refusal leaves the card as it was.
  if (found < blocks) {
    brisel::debug(kCard, "create '{}' needs {} free block(s), the card has {}", brisel::text::printable(name), blocks, found);
    return -1;
  }
  // The continuation frames first, the file's own frame last: the file appears only once whole.
  for (std::uint32_t i = blocks; i-- > 1;) {
    // For three blocks on free frames 2, 5 and 6, frame 6 is written first as the end with no
    // link, then frame 5 as a middle with link 5. The loop stops before index 0, and the head in
    // frame 2 then gets link 4.
    const std::uint32_t link = i + 1 < blocks ? free[i + 1] - 1 : kNoLink;
    const Frame part = directoryFrame(i + 1 < blocks ? kStateLinkMiddle : kStateLinkEnd, 0, link, {});
    if (!writeFrame(free[i], part)) return -1;
  }
  // The size and the name are stored in the head alone; continuation frames carry size zero and no
  // name.
  const Frame head = directoryFrame(kStateInUse, size, blocks > 1 ? free[1] - 1 : kNoLink, name);
  return writeFrame(free[0], head) ? static_cast<int>(free[0]) : -1;
}

// Fills the guest's directory entry with the next match. The scan's place is kept in scanPattern
// and scanCursor, not in the entry, so the guest may move or overwrite its entry between calls.
bool Memcard::dirScanNext(Core* core, std::uint32_t entryAddress) {
  if (entryAddress == 0 || core == nullptr) return false;
  // The view ends at the first zero byte, which restoreScanCursor guarantees by leaving the last
  // element clear.
  const std::string_view pattern(scanPattern.data());
  Frame frame;
  while (scanCursor <= kDirectoryFrames) {
    // The cursor moves on before the frame is tested, so the next call starts after this match and
    // does not return it again.
    const std::uint32_t n = scanCursor++;
    if (!readFrame(n, frame) || frame[0] != kStateInUse) continue;
    const std::string name = frameName(frame);
    if (!wildcardMatch(pattern, name)) continue;
    // Clearing all 40 bytes first ends the name with a zero and removes what an earlier, longer
    // name left behind.
    for (std::uint32_t i = 0; i < 40; ++i) core->mem_w8(entryAddress + i, 0, ExecutableWriteSource::mapped_store);
    // 19 characters keep byte 19 as the terminator. A longer name is cut here, though the pattern
    // was matched against all of it.
    for (std::size_t i = 0; i < std::min<std::size_t>(name.size(), 19); ++i) {
      core->mem_w8(entryAddress + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(name[i]),
                   ExecutableWriteSource::mapped_store);
    }
    const std::uint32_t size = frameSize(frame);
    // The size goes to offset 24 and the first block's number to offset 32; the words at 20, 28
    // and 36 stay zero.
    core->mem_w32(entryAddress + 24, size, ExecutableWriteSource::mapped_store);
    core->mem_w32(entryAddress + 32, n, ExecutableWriteSource::mapped_store);
    brisel::debug(kCard, "dir scan '{}' -> '{}' (block {}, {} bytes)", brisel::text::printable(pattern),
                  brisel::text::printable(name), n, size);
    return true;
  }
  brisel::debug(kCard, "dir scan '{}' -> no (further) match; {} directory block(s) examined",
                brisel::text::printable(pattern),
                kDirectoryFrames);
  // The cursor now stands past the directory, so further calls keep failing until
  // restoreScanCursor sets it back.
  return false;
}

void Memcard::restoreScanCursor(std::string_view pattern, std::uint32_t cursor) {
  // Cleared first, or the tail of a longer earlier pattern would follow a shorter new one. The
  // copy leaves the last element zero as the terminator.
  scanPattern.fill('\0');
  std::copy_n(pattern.begin(), std::min<std::size_t>(pattern.size(), scanPattern.size() - 1), scanPattern.begin());
  scanCursor = cursor;
}

// Replaces the card's contents and the open files together, so that descriptors the guest holds
// refer to the image they were opened on.
void Memcard::adoptState(std::span<const std::uint8_t> cardImage,
                         const std::array<CardFileSlot, kFileSlots>& slots) {
  // A shorter image replaces just the leading bytes; a longer one is cut at the card's size.
  const std::size_t bytes = std::min<std::size_t>(cardImage.size(), kImageBytes);
  // Adopting identical bytes leaves pending as it was.
  if (!std::equal(cardImage.begin(), cardImage.begin() + static_cast<std::ptrdiff_t>(bytes), image.begin())) {
    std::copy_n(cardImage.begin(), bytes, image.begin());
    pending = true;
  }
  fileSlots = slots;
  // The block lists are rebuilt from the directory rather than taken from the given slots, so this
  // must come after the image is copied. Closed slots get an empty list.
  for (CardFileSlot& slot : fileSlots) {
    slot.blocks = {};
    slot.blockCount = slot.open != 0 ? chainOf(slot.block, slot.blocks) : 0;
  }
  writtenThisField = false;
}

// Both functions served here complete at once: the success events are delivered and v0 is set to
// 1, without touching the card. For any other function the registers are left alone and false is
// returned.
bool Memcard::dispatchBiosA0(std::uint32_t function, Core* core) {
  const bool served = core != nullptr && (function == 0xAB || function == 0xAC);
  if (served) {
    brisel::debug(kCard, "A0:0x{:02X}(a0={:X} a1={:X} a2={:X})", function, core->gpr[reg::kA0], core->gpr[reg::kA1],
                  core->gpr[reg::kA2]);
  }
  syscallLog.record(psx::platform::card::Vector::A0, function, served);
  if (!served) return false;
  deliverCardEvents(true);
  setCardV0(*core, 1);
  return true;
}

// Returns false for a null core or a function that is not listed, with v0 unchanged. Most handlers
// take their arguments from a0 to a2 and leave their result in v0 themselves.
bool Memcard::dispatchBiosB0(std::uint32_t function, Core* core) {
  bool served = core != nullptr;
  if (served) {
    if (function == 0x4C || function == 0x4E || function == 0x4F || function == 0x50 || function == 0x5C) {
      brisel::debug(kCard, "B0:0x{:02X}(a0={:X} a1={:X} a2={:X})", function, core->gpr[reg::kA0],
                    core->gpr[reg::kA1], core->gpr[reg::kA2]);
    }
    switch (function) {
      case 0x32: serveOpen(*core); break;
      case 0x33: serveSeek(*core); break;
      case 0x34: serveRead(*core); break;
      case 0x35: serveWrite(*core); break;
      case 0x36: serveClose(*core); break;
      case 0x42: serveFirstFile(*core); break;
      case 0x43: serveNextFile(*core); break;
      case 0x45: serveErase(*core); break;
      // Success with events, as for the A0 functions. 0x50 and 0x5C below just return a fixed
      // value and deliver none.
      case 0x4C:
        deliverCardEvents(true);
        setCardV0(*core, 1);
        break;
      case 0x4E: serveRawWrite(*core); break;
      case 0x4F: serveRawRead(*core); break;
      case 0x50: setCardV0(*core, 0); break;
      case 0x5C: setCardV0(*core, 1); break;
      default: served = false; break;
    }
  }
  syscallLog.record(psx::platform::card::Vector::B0, function, served);
  return served;
}

// The mode's bit 0x200 asks for the file to be created, and its upper half gives the number of
// blocks. The result is a descriptor or -1, and no card event is delivered.
void Memcard::serveOpen(Core& core) {
  const std::string full = guestText(core, core.gpr[reg::kA0], 255);
  const std::string_view name = fileNameOf(full);
  const std::uint32_t mode = core.gpr[reg::kA1];
  // An existing file is opened as it is even with the create bit set; the requested block count
  // then has no effect.
  int block = findFile(name);
  if (block < 0 && (mode & 0x200) != 0) {
    // Mode 0x00030200 asks for three blocks; 0x00000200 gives a count of zero, which is raised to
    // one.
    const std::uint32_t blocks = std::max<std::uint32_t>(1, mode >> 16);
    block = blocks <= kDirectoryFrames ? dirCreate(name, blocks * kBlockDataBytes) : -1;
  }
  if (block < 0) {
    setCardV0(core, kFail);
    brisel::debug(kCard, "open '{}' mode={:X} -> FAIL", brisel::text::printable(full), mode);
    return;
  }
  Frame frame;
  readFrame(static_cast<std::uint32_t>(block), frame);
  // Stays in place when no slot is free.
  std::uint32_t descriptor = kFail;
  for (std::uint32_t i = 0; i < kFileSlots; ++i) {
    CardFileSlot& slot = fileSlots[i];
    if (slot.open != 0) continue;
    // Close clears just the open flag, so the previous file's position and blocks are dropped
    // here.
    slot = CardFileSlot{};
    slot.open = 1;
    slot.block = static_cast<std::uint32_t>(block);
    slot.size = frameSize(frame);
    // The chain is walked once at open; transfers then find their frames through this list without
    // reading the directory.
    slot.blockCount = chainOf(slot.block, slot.blocks);
    descriptor = kFirstDescriptor + i;
    break;
  }
  setCardV0(core, descriptor);
  brisel::debug(kCard, "open '{}' mode={:X} -> fd={} block={}", brisel::text::printable(full), mode, static_cast<std::int32_t>(descriptor),
                block);
}

// The new position is not checked against the file: one past its blocks is accepted, and the next
// transfer reports the error.
void Memcard::serveSeek(Core& core) {
  const std::uint32_t descriptor = core.gpr[reg::kA0];
  const std::uint32_t offset = core.gpr[reg::kA1];
  const std::uint32_t whence = core.gpr[reg::kA2];
  if (descriptor < kFirstDescriptor) {
    setCardV0(core, 0);
    return;
  }
  CardFileSlot* slot = slotFor(descriptor);
  if (slot == nullptr) {
    setCardV0(core, kFail);
    return;
  }
  // Any whence other than 1 or 2 counts from the start. Unsigned wrapping makes negative offsets
  // work: position 256 plus 0xFFFFFF80 (-128) gives 128.
  slot->position = whence == 1 ? slot->position + offset : whence == 2 ? slot->size + offset : offset;
  setCardV0(core, slot->position);
  brisel::debug(kCard, "lseek fd={} off={} whence={} -> pos={}", descriptor, static_cast<std::int32_t>(offset), whence,
                slot->position);
}

// Moves bytes between guest memory and the file at its position, a frame at a time; the position
// grows by the whole length. False when a frame access failed or the bytes ran past the file's
// blocks (those are not moved).
bool Memcard::transfer(CardFileSlot& slot, Core& core, std::uint32_t guest, std::uint32_t length, bool toCard) {
  bool ok = true;
  Frame buffer{};
  // The frame now held in the buffer; 0 means none yet, as frameOf gives no valid frame that
  // number.
  std::uint32_t buffered = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t p = slot.position + i;
    const std::uint32_t frame = frameOf(slot, p);
    if (frame == 0) {
      ok = false;
      break;
    }
    if (frame != buffered) {
      // The buffer is about to be reused, so the finished frame goes to the card first. The call
      // stands before "&& ok" so that it still runs after an earlier failure.
      if (toCard && buffered != 0) ok = writeFrame(buffered, buffer) && ok;
      // Writes read the frame as well: a transfer may cover part of it, and the remaining bytes
      // must survive.
      ok = readFrame(frame, buffer) && ok;
      buffered = frame;
    }
    if (toCard) {
      buffer[p % kFrameBytes] = core.mem_r8(guest + i);
    } else {
      core.mem_w8(guest + i, buffer[p % kFrameBytes], ExecutableWriteSource::mapped_store);
    }
  }
  // The last frame has no successor to trigger its write. This also stores the bytes moved before
  // the loop ran off the end of the file.
  if (toCard && buffered != 0) ok = writeFrame(buffered, buffer) && ok;
  slot.position += length;
  return ok;
}

// v0 is 0 whether or not the transfer worked; the event's spec tells the two apart. A descriptor
// that is not open gets -1 and no event.
void Memcard::serveRead(Core& core) {
  const std::uint32_t descriptor = core.gpr[reg::kA0];
  const std::uint32_t destination = core.gpr[reg::kA1];
  const std::uint32_t length = core.gpr[reg::kA2];
  if (descriptor < kFirstDescriptor) {
    setCardV0(core, 0);
    return;
  }
  CardFileSlot* slot = slotFor(descriptor);
  if (slot == nullptr) {
    brisel::debug(kCard, "read on fd {}, not an open card file: -1", static_cast<std::int32_t>(descriptor));
    setCardV0(core, kFail);
    return;
  }
  const bool ok = transfer(*slot, core, destination, length, false);
  setCardV0(core, 0);
  brisel::debug(kCard, "read  fd={} -> 0x{:08X} len={} (pos now {}) {}", descriptor, destination, length,
                slot->position, ok ? "-> IOEND" : "-> ERROR");
  // The position has already moved, so a handler that starts the next read from inside this call
  // continues where this one ended.
  deliverCardEvents(ok);
}

void Memcard::serveWrite(Core& core) {
  const std::uint32_t descriptor = core.gpr[reg::kA0];
  const std::uint32_t source = core.gpr[reg::kA1];
  const std::uint32_t length = core.gpr[reg::kA2];
  if (descriptor == 1 || descriptor == 2) {
    // The guest's standard output and error; a runaway length is cut for the log, not the result.
    std::string text(std::min<std::uint32_t>(length, 65'536), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>(core.mem_r8(source + static_cast<std::uint32_t>(i)));
    }
    if (descriptor == 1) {
      brisel::info(kGuestStdout.name(), "{}", brisel::text::printable_console(text));
    } else {
      brisel::error(kGuestStderr.name(), "{}", brisel::text::printable_console(text));
    }
    setCardV0(core, length);
    return;
  }
  // A descriptor below kFirstDescriptor other than 1 and 2 gets -1 here, where read and seek
  // answer 0.
  CardFileSlot* slot = slotFor(descriptor);
  if (slot == nullptr) {
    // Without a card, the failed open the guest writes after has been said already.
    if (opened)
      brisel::error(kCard.name(), "write on fd {}, not an open card file: -1", static_cast<std::int32_t>(descriptor));
    setCardV0(core, kFail);
    return;
  }
  const bool ok = transfer(*slot, core, source, length, true);
  setCardV0(core, 0);
  brisel::debug(kCard, "write fd={} <- 0x{:08X} len={} (pos now {}) {}", descriptor, source, length, slot->position,
                ok ? "-> IOEND" : "-> ERROR");
  deliverCardEvents(ok);
}

// Descriptors below kFirstDescriptor are reported as closed without any work; a second close of a
// card file gets -1.
void Memcard::serveClose(Core& core) {
  const std::uint32_t descriptor = core.gpr[reg::kA0];
  if (descriptor < kFirstDescriptor) {
    setCardV0(core, descriptor);
    return;
  }
  CardFileSlot* slot = slotFor(descriptor);
  if (slot != nullptr) slot->open = 0;
  setCardV0(core, slot != nullptr ? descriptor : kFail);
  if (slot != nullptr) commit();  // the end of the guest's burst of writes to this file
  brisel::debug(kCard, "close fd={}", static_cast<std::int32_t>(descriptor));
}

// Starts a new scan at block 1 and returns its first match. v0 holds the entry's address, or 0
// when nothing matches.
void Memcard::serveFirstFile(Core& core) {
  const std::string full = guestText(core, core.gpr[reg::kA0], 255);
  const std::uint32_t entry = core.gpr[reg::kA1];
  restoreScanCursor(fileNameOf(full), 1);
  if (parts != nullptr) parts->hle.deviceUnhook(parts->hle.deviceFind("bu"));
  const std::uint32_t result = dirScanNext(&core, entry) ? entry : 0;
  setCardV0(core, result);
  // Success is signalled even without a match; the guest learns of that from v0.
  deliverCardEvents(true);
  brisel::debug(kCard, "firstfile '{}' dirent=0x{:08X} -> 0x{:08X}", brisel::text::printable(full), entry, result);
}

// Takes no pattern: it continues the scan of the latest firstfile. There is one scan at a time,
// and a new firstfile replaces it.
void Memcard::serveNextFile(Core& core) {
  const std::uint32_t entry = core.gpr[reg::kA0];
  const std::uint32_t result = dirScanNext(&core, entry) ? entry : 0;
  setCardV0(core, result);
  deliverCardEvents(true);
  brisel::debug(kCard, "nextfile dirent=0x{:08X} -> 0x{:08X}", entry, result);
}

// Answers 1 or 0 in v0 and delivers no event.
void Memcard::serveErase(Core& core) {
  const std::string full = guestText(core, core.gpr[reg::kA0], 255);
  const std::string_view name = fileNameOf(full);
  const int block = findFile(name);
  if (block < 0) {
    setCardV0(core, 0);
    brisel::debug(kCard, "erase '{}' -> not found", brisel::text::printable(full));
    return;
  }
  // The file's continuation blocks are freed with it.
  std::array<std::uint8_t, 15> blocks{};
  // The whole chain is collected before any frame is freed, because freeing a frame overwrites its
  // link.
  const std::uint32_t count = chainOf(static_cast<std::uint32_t>(block), blocks);
  // Replaces state, size, link and name in the directory; the data in the blocks is not touched.
  const Frame free = directoryFrame(kStateFree, 0, kNoLink, {});
  for (std::uint32_t i = 0; i < count; ++i) writeFrame(blocks[i], free);
  setCardV0(core, 1);
  brisel::debug(kCard, "erase '{}' (block {}) -> ok", brisel::text::printable(full), block);
}

// The frame number in a1 counts from the start of the card, not of a file. A zero source writes
// nothing and reports success.
void Memcard::serveRawWrite(Core& core) {
  const std::uint32_t frame = core.gpr[reg::kA1];
  const std::uint32_t source = core.gpr[reg::kA2];
  bool ok = true;
  if (source != 0) {
    Frame bytes;
    for (std::uint32_t i = 0; i < kFrameBytes; ++i) bytes[i] = core.mem_r8(source + i);
    ok = writeFrame(frame, bytes);
    brisel::debug(kCard, "write frame {} <- 0x{:08X}{}", frame, source, ok ? "" : " — the frame was not written; reporting failure");
  } else {
    brisel::debug(kCard, "write frame {} <- (probe, no source)", frame);
  }
  setCardV0(core, ok ? 1 : 0);
  deliverCardEvents(ok);
}

// Copies one whole frame of the card to the guest, outside any file; v0 and the events carry the
// same outcome.
void Memcard::serveRawRead(Core& core) {
  const std::uint32_t frame = core.gpr[reg::kA1];
  const std::uint32_t destination = core.gpr[reg::kA2];
  Frame bytes;
  const bool ok = readFrame(frame, bytes);
  for (std::uint32_t i = 0; i < kFrameBytes; ++i) {
    core.mem_w8(destination + i, bytes[i], ExecutableWriteSource::mapped_store);
  }
  brisel::debug(kCard, "read  frame {} -> 0x{:08X}{}", frame, destination,
                ok ? "" : " — the frame could not be read; reporting failure");
  setCardV0(core, ok ? 1 : 0);
  deliverCardEvents(ok);
}

/*
 * Keeps pad words as phases and runs in memory, and converts them to and from the tagged records
 * of the file. PadRecording::append lengthens the last run or opens a run or segment, and returns
 * which it did; the writer's append needs that answer to make the same change on disk. encode and
 * the writer share the put helpers, so saved and streamed files have one layout. decode reads both
 * and refuses the whole input at the first broken rule. After a failed read or write the writer
 * takes no more frames.
 */
#include "runtime/psx/input/pad_recording.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brisel/content.h"
#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/input/pad_recording_format.h"
#include "runtime/psx/machine/platform/fs.h"

namespace psx::input {

namespace {

constexpr std::uint8_t kPhaseTag = 'P';
constexpr std::uint8_t kRunTag = 'R';
constexpr std::uint8_t kEndTag = 'E';

std::uint16_t readU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

std::uint32_t readU32(const std::uint8_t* at) {
  // Each byte is widened before its shift, since shifting the top byte by 24 as a signed int could
  // reach the sign bit.
  return std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
         (std::uint32_t{at[3]} << 24);
}

std::uint64_t readU64(const std::uint8_t* at) {
  return std::uint64_t{readU32(at)} | (std::uint64_t{readU32(at + 4)} << 32);
}

DecodedPadRecording refused(std::string sentence) { return {std::move(sentence)}; }

using pad_file::kEndedVersion;
using pad_file::kEndRecordBytes;
using pad_file::kMaxFrames;

}  // namespace

void pad_file::putEnd(psx::platform::BlobWriter& out, std::uint64_t frames) {
  out.u8(kEndTag);
  out.u64(frames);
}

std::string CardIdentity::describe() const {
  switch (kind) {
    case 0: return "unknown";
    case 1: return "no card image";
    case 2: return "sha256 " + brisel::content::sha256_hex(sha256);
    default: return "invalid";
  }
}

std::string describePhase(std::uint64_t key) {
  return key == kUnkeyedPhase ? std::string("unkeyed") : fmt::format("{:#x}", key);
}

std::uint64_t PadSegment::frames() const {
  std::uint64_t total = 0;
  for (const PadRun& run : runs) total += run.frames;
  return total;
}

std::uint16_t PadSegment::maskAt(std::uint64_t i) const {
  for (const PadRun& run : runs) {
    // The index becomes relative to the next run each time one is passed. With runs of 3 and 2
    // frames, frame 4 leaves 1 after the first run and so falls in the second.
    if (i < run.frames) return run.mask;
    i -= run.frames;
  }
  return 0xFFFF;
}

std::uint64_t PadSegment::inputFramesFrom(std::uint64_t i) const {
  std::uint64_t held = 0;
  for (const PadRun& run : runs) {
    // Frames before i are used up run by run. With 3 neutral frames, then 5 with a button, and i =
    // 4, the first run skips 3 and leaves 1, the second skips 1, and 4 frames are counted.
    const std::uint64_t skip = i < run.frames ? i : run.frames;
    i -= skip;
    if (run.mask != 0xFFFF) held += run.frames - skip;
  }
  return held;
}

PadAppend PadRecording::append(PadFrame frame) {
  PadAppend how = PadAppend::lengthenedRun;
  if (segments.empty() || segments.back().key != frame.phase) {
    segments.push_back({frame.phase, {}});
    how = PadAppend::newSegment;
  }
  std::vector<PadRun>& runs = segments.back().runs;
  if (runs.empty() || runs.back().mask != frame.word) {
    runs.push_back({frame.word, 0});
    // A new segment has no runs, so it always gets here too; its answer stays newSegment, which
    // tells the writer to put a phase record before the run. The same word held across a phase
    // change therefore starts a new run.
    if (how == PadAppend::lengthenedRun) how = PadAppend::newRun;
  }
  // A run pushed above starts at 0, and this step brings it to the minimum of 1 that decode
  // demands.
  runs.back().frames += 1;
  frames += 1;
  return how;
}

bool PadRecording::keyed() const {
  for (const PadSegment& segment : segments) {
    if (segment.key != kUnkeyedPhase) return true;
  }
  return false;
}

void PadRecording::putHeader(psx::platform::BlobWriter& out, const CardIdentity& card) {
  out.bytes.insert(out.bytes.end(), kMagic, kMagic + sizeof kMagic);
  // decode reads this field and the zero after it as one 32-bit version, and the next pair as one
  // 32-bit card kind, so both second halves must stay 0.
  out.u16(static_cast<std::uint16_t>(kEndedVersion));
  out.u16(0);
  out.u16(card.kind);
  out.u16(0);
  if (card.kind == 2) {
    out.bytes.insert(out.bytes.end(), card.sha256.begin(), card.sha256.end());
  } else {
    // Zeros fill the digest's place for the other kinds, so the records start at byte 48 whatever
    // the card.
    out.bytes.insert(out.bytes.end(), card.sha256.size(), std::uint8_t{0});
  }
}

void PadRecording::putPhase(psx::platform::BlobWriter& out, std::uint64_t key) {
  out.u8(kPhaseTag);
  out.u64(key);
}

void PadRecording::putRun(psx::platform::BlobWriter& out, PadRun run) {
  out.u8(kRunTag);
  out.u16(run.mask);
  out.u32(run.frames);
}


std::vector<std::uint8_t> PadRecording::encode(std::uint64_t limit) const {
  psx::platform::BlobWriter out;
  std::size_t records = 0;
  for (const PadSegment& segment : segments) records += 1 + segment.runs.size();
  // Counting each record at the 9 bytes of a phase record, though a run takes 7, gives an upper
  // bound, so the buffer need not grow.
  out.bytes.reserve(kHeaderBytes + records * kPhaseRecordBytes + kEndRecordBytes);
  putHeader(out, identity);
  const std::uint64_t total = limit == 0 || limit > frames ? frames : limit;
  std::uint64_t remaining = total;
  for (const PadSegment& segment : segments) {
    // Tested before the phase is put: when the limit falls on a segment's last frame, the next
    // phase would otherwise be written without runs, and decode refuses that.
    if (remaining == 0) break;
    putPhase(out, segment.key);
    for (const PadRun& run : segment.runs) {
      if (remaining == 0) break;
      // The run holding the last wanted frame is shortened. With a limit of 5 and runs of 3 and 4
      // frames, the file gets runs of 3 and 2 and an end record of 5.
      const std::uint32_t count = remaining < run.frames ? static_cast<std::uint32_t>(remaining) : run.frames;
      putRun(out, {run.mask, count});
      remaining -= count;
    }
  }
  pad_file::putEnd(out, total);
  return std::move(out.bytes);
}

DecodedPadRecording PadRecording::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return refused(
        "not a phase-keyed pad recording: the file does not start with the PSXPADPH magic. A pre-v1 raw "
        "recording (one uint16 per frame from boot) carries no phase keys and no card identity, so it is "
        "refused rather than replayed blind; re-record it with this build");
  }
  if (bytes.size() < kHeaderBytes) {
    return refused(fmt::format("truncated header: {} of {} bytes", bytes.size(), kHeaderBytes));
  }
  const std::uint8_t* data = bytes.data();
  const std::uint32_t version = readU32(data + 8);
  if (version != kEndedVersion && version != kVersion) {
    return refused(fmt::format("pad recording format version {} is not supported; this build reads version {}",
                               version, kEndedVersion));
  }
  const std::uint32_t kind = readU32(data + 12);
  if (kind >= 3) return refused(fmt::format("unknown card identity kind {} in the header", kind));

  CardIdentity card;
  card.kind = static_cast<std::uint8_t>(kind);
  std::memcpy(card.sha256.data(), data + 16, card.sha256.size());
  PadRecording recording(card);

  const std::size_t size = bytes.size();
  std::size_t at = kHeaderBytes;
  bool ended = false;
  while (at < size) {
    const std::uint8_t tag = data[at];
    if (tag == kRunTag) {
      // The loop condition keeps at below size, so the subtraction cannot wrap, and the size check
      // comes before the record's fields are read.
      if (size - at < kRunRecordBytes) return refused(fmt::format("truncated run record at byte {}", at));
      if (recording.segments.empty()) {
        return refused(fmt::format("run record at byte {} precedes any phase record", at));
      }
      const PadRun run{readU16(data + at + 1), readU32(data + at + 3)};
      if (run.frames == 0) return refused(fmt::format("zero-length run record at byte {}", at));
      // Written as a subtraction so that the sum cannot overflow; this same check keeps
      // recording.frames from passing kMaxFrames.
      if (run.frames > kMaxFrames - recording.frames) {
        return refused(fmt::format("run record at byte {} takes the recording past {} frames", at, kMaxFrames));
      }
      recording.segments.back().runs.push_back(run);
      recording.frames += run.frames;
      at += kRunRecordBytes;
    } else if (tag == kPhaseTag) {
      if (size - at < kPhaseRecordBytes) return refused(fmt::format("truncated phase record at byte {}", at));
      if (!recording.segments.empty() && recording.segments.back().runs.empty()) {
        return refused(fmt::format("phase record at byte {} follows a phase that holds no frames", at));
      }
      recording.segments.push_back({readU64(data + at + 1), {}});
      at += kPhaseRecordBytes;
    } else if (tag == kEndTag && version == kEndedVersion) {
      // Version 1 has no end record, so an 'E' in such a file is refused as an unknown tag
      // instead.
      if (size - at < kEndRecordBytes) return refused(fmt::format("truncated end record at byte {}", at));
      const std::uint64_t counted = readU64(data + at + 1);
      if (counted != recording.frames) {
        return refused(fmt::format("the end record at byte {} counts {} frame(s) but the runs before it hold {}",
                                   at, counted, recording.frames));
      }
      at += kEndRecordBytes;
      if (at != size) return refused(fmt::format("{} byte(s) follow the end record at byte {}", size - at, at - kEndRecordBytes));
      ended = true;
    } else {
      return refused(fmt::format("unknown record tag {:#04x} at byte {}", tag, at));
    }
  }
  // The loop finds a phase without runs only when another phase follows, so the last one is
  // checked here. A sink closed before its first frame holds a header and an end record of 0, and
  // is refused here too.
  if (recording.segments.empty() || recording.segments.back().runs.empty()) {
    return refused("the recording holds no frames (or ends on a phase with none)");
  }
  // A file cut exactly between two records passes each check in the loop; only the absent end
  // record shows the loss.
  if (version == kEndedVersion && !ended) {
    return refused(fmt::format("the recording ends early: byte {} is its end, and no end record counts its frames", size));
  }
  if (version == kVersion && recording.frames > pad_file::kMaxUnendedFrames) {
    return refused(fmt::format("the version {} recording holds {} frames, more than the {} of a day of play; it "
                               "carries no count of its frames to check them against, so its run lengths are taken "
                               "as damaged",
                               kVersion, recording.frames, pad_file::kMaxUnendedFrames));
  }
  return {std::move(recording)};
}

std::unique_ptr<PadRecordingWriter> PadRecordingWriter::open(const std::string& path, const CardIdentity& card,
                                                             std::string& error) {
  Fs::NewFolders folders(path);
  if (!folders.ready()) {
    error = folders.why(fmt::format("cannot create the directory for {}", path));
    return nullptr;
  }
  psx::platform::BlobWriter header;
  PadRecording::putHeader(header, card);
  // Taken before the end record is added: end_ marks where that record starts, and the first
  // frame's records are written over it.
  const std::uint64_t end = header.bytes.size();
  pad_file::putEnd(header, 0);
  // The file takes the path's place once its header is written: a link there is replaced, never
  // written through, and a full disk leaves no empty recording behind.
  std::string reason;
  const int fd = brisel::platform::open_replacing_descriptor(
      path, {reinterpret_cast<const char*>(header.bytes.data()), header.bytes.size()}, reason);
  if (fd < 0) {
    error = fmt::format("cannot create {}: {}", path, reason);
    return nullptr;
  }
  folders.keep();
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<PadRecordingWriter> writer(new PadRecordingWriter(fd));
  writer->end_ = end;
  return writer;
}

PadRecordingWriter::~PadRecordingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool PadRecordingWriter::writeAt(const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
    const ssize_t wrote = ::pwrite(fd_, bytes, count, static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, or the loop might never finish. Bytes written before a
    // failure stay in the file, which is why append then calls restore.
    if (wrote <= 0) return false;
    bytes += wrote;
    count -= static_cast<std::size_t>(wrote);
    offset += static_cast<std::uint64_t>(wrote);
  }
  return true;
}

void PadRecordingWriter::fail(const char* what) {
  failed_ = true;
  brisel::error("padrec", "recording sink {} FAILED; frames after this point are not in the file", what);
}

bool PadRecordingWriter::append(PadFrame frame, PadAppend how) {
  if (failed_) return false;
  // The end record, which always follows the last run, keeps the count of the frames written.
  std::uint8_t counted[8];
  ssize_t got = -1;
  do {
    // The offset skips the end record's tag byte. Nothing has been written yet, so a failed read
    // leaves the file as it was.
    got = ::pread(fd_, counted, sizeof counted, static_cast<off_t>(end_ + 1));
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof counted)) {
    fail("read");
    return false;
  }
  const std::uint64_t frames = readU64(counted) + 1;
  scratch_.bytes.clear();
  if (how == PadAppend::lengthenedRun) {
    // The run is the last record: its count and the end record behind it are adjoining bytes.
    runFrames_ += 1;
    // One write covers both, so the run's count and the total change together. The file keeps its
    // length and end_ does not move.
    scratch_.u32(runFrames_);
    pad_file::putEnd(scratch_, frames);
    if (!writeAt(scratch_.bytes.data(), scratch_.bytes.size(), runFramesOffset_)) {
      restore(runFrames_ - 1, frames - 1);
      fail("write");
      return false;
    }
    return true;
  }
  if (how == PadAppend::newSegment) PadRecording::putPhase(scratch_, frame.phase);
  const std::size_t runStart = scratch_.bytes.size();
  PadRecording::putRun(scratch_, {frame.word, 1});
  const std::size_t records = scratch_.bytes.size();
  pad_file::putEnd(scratch_, frames);
  // The count follows the run's tag byte and 2-byte mask, hence the 3. For the first frame end_ is
  // 48, the phase record takes bytes 48 to 56, the run starts at 57 and its count at 60, and end_
  // then moves to 64.
  runFramesOffset_ = end_ + runStart + 3;
  runFrames_ = 1;
  // The new records replace the old end record and carry a new one behind them. end_ moves only
  // after success, because restore needs the old position.
  if (!writeAt(scratch_.bytes.data(), scratch_.bytes.size(), end_)) {
    restore(std::nullopt, frames - 1);
    fail("write");
    return false;
  }
  end_ += records;
  return true;
}

void PadRecordingWriter::restore(std::optional<std::uint32_t> runFrames, std::uint64_t frames) {
  // A write cut short (a full disk) may have overwritten the end record with part of the new
  // records: the bytes of the last whole frame are written back over them, inside the file's old
  // length, and what grew past it is cut off, so the file still decodes.
  scratch_.bytes.clear();
  if (runFrames) scratch_.u32(*runFrames);
  pad_file::putEnd(scratch_, frames);
  // A lengthened run is put back from its count onwards; for a new run or segment the old end
  // record alone is rewritten at end_, over the start of the partial records.
  const std::uint64_t at = runFrames ? runFramesOffset_ : end_;
  if (writeAt(scratch_.bytes.data(), scratch_.bytes.size(), at)) {
    // end_ has not moved in either case, so this is the file's former length. An interrupted call
    // is repeated; any other error ends the attempt.
    while (::ftruncate(fd_, static_cast<off_t>(end_ + pad_file::kEndRecordBytes)) != 0 &&
           errno == EINTR) {
    }
  }
}

}  // namespace psx::input

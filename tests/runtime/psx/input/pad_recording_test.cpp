/*
 * Checks that pad recordings survive the trip from appended frames to file bytes and back, and
 * that damaged bytes are refused with an exact sentence. Small builders assemble files record by
 * record: a 48-byte header, then phase, run and end records added in place, so nested calls follow
 * file order. The tests compare these bytes with the output of encode or feed them to decode. The
 * writer tests keep an in-memory recording beside the file on disk, pass the result of the
 * in-memory append to the writer, and use encode as the reference for the file.
 */
#include "runtime/psx/input/pad_recording.h"
#include "runtime/psx/input/pad_recording_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace psx::input {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The version is little-endian from byte 8, with versionHigh supplying its upper half: header(1,
// 1) stores 01 00 01 00, which decode reads as 65537. The kind starts at byte 12, and the 32-byte
// digest in bytes 16 to 47 stays zero. One byte is stored of versionHigh and of kind, so both must
// stay below 256.
Bytes header(std::uint16_t version = 2, std::uint16_t versionHigh = 0, std::uint16_t kind = 1) {
  Bytes out(48, 0);
  std::memcpy(out.data(), "PSXPADPH", 8);
  out[8] = static_cast<std::uint8_t>(version);
  out[9] = static_cast<std::uint8_t>(version >> 8);
  out[10] = static_cast<std::uint8_t>(versionHigh);
  out[12] = static_cast<std::uint8_t>(kind);
  return out;
}

// Adds 9 bytes: the tag and a 64-bit key. Returning the same buffer lets calls nest, and the
// innermost call runs first, so a phase inside a run call lands before its run.
Bytes& phase(Bytes& out, std::uint64_t key) {
  psx::platform::BlobWriter record;
  PadRecording::putPhase(record, key);
  out.insert(out.end(), record.bytes.begin(), record.bytes.end());
  return out;
}

// Adds 7 bytes: the tag, a 16-bit pad word and a 32-bit frame count. Nothing is merged, which lets
// tests place equal runs side by side.
Bytes& run(Bytes& out, std::uint16_t word, std::uint32_t frames) {
  psx::platform::BlobWriter record;
  PadRecording::putRun(record, {word, frames});
  out.insert(out.end(), record.bytes.begin(), record.bytes.end());
  return out;
}

// Adds 9 bytes. The count is taken as given, not summed from the buffer, so a test can write one
// that contradicts the runs.
Bytes& end(Bytes& out, std::uint64_t frames) {
  psx::platform::BlobWriter record;
  pad_file::putEnd(record, frames);
  out.insert(out.end(), record.bytes.begin(), record.bytes.end());
  return out;
}

// Six frames in two segments. append merges equal neighbours, so phase 5 gets a run of 3 and a run
// of 2, and phase 6 a single run of 1. The kind must be 2 for the digest to reach the encoded
// header.
PadRecording example() {
  PadRecording recording(CardIdentity{2, {}});
  recording.identity.sha256.fill(0xAB);
  for (int i = 0; i < 3; ++i) recording.append({5, 0xFFFF});
  for (int i = 0; i < 2; ++i) recording.append({5, 0xBFFF});
  recording.append({6, 0xFFFF});
  return recording;
}

TEST(PadRecording, EncodesTheExampleByteForByte) {
  const PadRecording recording = example();
  Bytes want = header(2, 0, 2);
  std::fill(want.begin() + 16, want.end(), std::uint8_t{0xAB});
  run(run(phase(want, 5), 0xFFFF, 3), 0xBFFF, 2);
  end(run(phase(want, 6), 0xFFFF, 1), 6);
  const Bytes bytes = recording.encode(0);
  // 48 for the header, 9 + 7 + 7 for phase 5, 9 + 7 for phase 6 and 9 for the end record make 96,
  // which puts the end record at byte 87.
  ASSERT_EQ(bytes.size(), 96u);
  EXPECT_EQ(bytes, want);
  // Spot checks of the layout itself, independent of the record helpers.
  EXPECT_EQ(Bytes(bytes.begin() + 48, bytes.begin() + 57), (Bytes{'P', 5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 57, bytes.begin() + 64), (Bytes{'R', 0xFF, 0xFF, 3, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 87, bytes.end()), (Bytes{'E', 6, 0, 0, 0, 0, 0, 0, 0}));

  // A limit of 4 keeps the first 3 frames and shortens the second run from 2 to 1. Phase 6 starts
  // past the limit, so its record is left out too, and the end record counts 4 rather than 6. A
  // limit of 0 means no limit.
  Bytes limited = header(2, 0, 2);
  std::fill(limited.begin() + 16, limited.end(), std::uint8_t{0xAB});
  end(run(run(phase(limited, 5), 0xFFFF, 3), 0xBFFF, 1), 4);
  EXPECT_EQ(recording.encode(4), limited);

  DecodedPadRecording decoded = PadRecording::decode(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.refusal();
  EXPECT_EQ(decoded.recording().frames, 6u);
  EXPECT_EQ(decoded.recording().identity, recording.identity);
  EXPECT_EQ(decoded.recording().encode(0), bytes);
}

TEST(PadRecording, AppendReportsHowEachFrameLanded) {
  PadRecording recording;
  EXPECT_EQ(recording.append({1, 0xFFFF}), PadAppend::newSegment);
  EXPECT_EQ(recording.append({1, 0xFFFF}), PadAppend::lengthenedRun);
  EXPECT_EQ(recording.append({1, 0xFFFE}), PadAppend::newRun);
  EXPECT_EQ(recording.append({2, 0xFFFE}), PadAppend::newSegment);
  EXPECT_EQ(recording.frames, 4u);
  const PadSegment& first = recording.segments[0];
  // The first segment holds FFFF, FFFF, FFFE. Frame 3 lies past its end and reads as FFFF, the
  // word with no button pressed. Input frames are those with another word, so there is one from
  // frame 0 on and none from frame 3 on.
  EXPECT_EQ(first.maskAt(2), 0xFFFE);
  EXPECT_EQ(first.maskAt(3), 0xFFFF);
  EXPECT_EQ(first.inputFramesFrom(0), 1u);
  EXPECT_EQ(first.inputFramesFrom(3), 0u);
  EXPECT_TRUE(recording.keyed());
}

TEST(PadRecording, DecodeRefusesBadBytesWithItsSentence) {
  const std::string magic =
      "not a phase-keyed pad recording: the file does not start with the PSXPADPH magic. A pre-v1 raw recording "
      "(one uint16 per frame from boot) carries no phase keys and no card identity, so it is refused rather than "
      "replayed blind; re-record it with this build";
  // Header and phase take 57 bytes, so a record added to this base starts at byte 57, and one
  // added after a further 7-byte run starts at byte 64. The offsets in the expected sentences come
  // from these sums.
  Bytes good = header();
  phase(good, 1);
  Bytes endsOnPhase = good;
  run(endsOnPhase, 0xFFFF, 2);
  phase(endsOnPhase, 2);
  Bytes twoPhases = header();
  phase(phase(twoPhases, 1), 2);
  Bytes runFirst = header();
  run(runFirst, 0xFFFF, 1);
  Bytes zeroRun = good;
  run(zeroRun, 0xFFFF, 0);
  Bytes shortRun = good;
  shortRun.insert(shortRun.end(), {'R', 0xFF, 0xFF, 1});
  Bytes shortPhase = header();
  shortPhase.insert(shortPhase.end(), {'P', 1, 0});
  Bytes badTag = good;
  badTag.push_back('Q');
  Bytes raw = {0xFF, 0xFF, 0xFF, 0xBF};
  Bytes shortHeader = header();
  shortHeader.resize(20);
  Bytes cut = good;
  run(cut, 0xFFFF, 2);
  Bytes miscounted = cut;
  end(miscounted, 3);
  Bytes trailing = cut;
  end(trailing, 2).push_back(0);
  Bytes shortEnd = cut;
  shortEnd.insert(shortEnd.end(), {'E', 2, 0});
  // The records are whole and the count is right. The version alone makes the end tag unknown.
  Bytes endInOldVersion = header(1);
  end(run(phase(endInOldVersion, 1), 0xFFFF, 2), 2);
  // The first run already brings the total to 4294967295, the largest allowed, so a single further
  // frame goes past it. A plain 32-bit sum would wrap to 0 here and miss the overflow.
  Bytes tooLong = good;
  run(run(tooLong, 0xFFFF, 0xFFFFFFFF), 0xFFFF, 1);

  // Some inputs break more than one rule, so the table also fixes which refusal comes first. A
  // bare header lacks an end record as well as frames, yet the sentence about frames wins, and a
  // file too short for the magic is refused for its magic, not its length.
  const struct {
    const char* name;
    Bytes bytes;
    std::string sentence;
  } cases[] = {
      {"raw recording", raw, magic},
      {"empty file", {}, magic},
      {"short header", shortHeader, "truncated header: 20 of 48 bytes"},
      {"version 3", header(3),
       "pad recording format version 3 is not supported; this build reads version 2"},
      {"version bytes 01 00 01 00", header(1, 1),
       "pad recording format version 65537 is not supported; this build reads version 2"},
      {"card kind 3", header(2, 0, 3), "unknown card identity kind 3 in the header"},
      {"cut after a run", cut, "the recording ends early: byte 64 is its end, and no end record counts its frames"},
      {"end record miscounts", miscounted, "the end record at byte 64 counts 3 frame(s) but the runs before it hold 2"},
      {"bytes after the end", trailing, "1 byte(s) follow the end record at byte 64"},
      {"truncated end", shortEnd, "truncated end record at byte 64"},
      {"end record in version 1", endInOldVersion, "unknown record tag 0x45 at byte 64"},
      {"past the frame limit", tooLong, "run record at byte 64 takes the recording past 4294967295 frames"},
      {"header only", header(), "the recording holds no frames (or ends on a phase with none)"},
      {"ends on a phase", endsOnPhase, "the recording holds no frames (or ends on a phase with none)"},
      {"two phases in a row", twoPhases, "phase record at byte 57 follows a phase that holds no frames"},
      {"run before phase", runFirst, "run record at byte 48 precedes any phase record"},
      {"zero-length run", zeroRun, "zero-length run record at byte 57"},
      {"truncated run", shortRun, "truncated run record at byte 57"},
      {"truncated phase", shortPhase, "truncated phase record at byte 48"},
      {"unknown tag", badTag, "unknown record tag 0x51 at byte 57"},
  };
  for (const auto& c : cases) {
    const DecodedPadRecording decoded = PadRecording::decode(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.refusal(), c.sentence) << c.name;
  }
}

TEST(PadRecording, DecodeKeepsWhatItReadsAsItIs) {
  // Kind 1 with a digest keeps the digest; equal runs and equal phases stay separate.
  Bytes bytes = header(2, 0, 1);
  // The digest starts at byte 16, so this is its fifth byte, sha256[4].
  bytes[20] = 0x77;
  // append would join these two runs into one of 5 frames, while decode keeps them as read. The
  // repeated phase 9 likewise opens a second segment, and 2 + 3 + 1 gives the 6 frames.
  run(run(phase(bytes, 9), 0xFFFF, 2), 0xFFFF, 3);
  run(phase(bytes, 9), 0xFFFF, 1);
  Bytes unended = bytes;  // the same records in a version 1 file, which has no end record
  unended[8] = 1;
  end(bytes, 6);
  DecodedPadRecording old = PadRecording::decode(unended);
  ASSERT_TRUE(old.ok()) << old.refusal();
  // encode writes the current version whatever version was read, so both files come out identical,
  // end record included.
  EXPECT_EQ(old.recording().encode(0), PadRecording::decode(bytes).recording().encode(0));
  DecodedPadRecording decoded = PadRecording::decode(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.refusal();
  const PadRecording& recording = decoded.recording();
  EXPECT_EQ(recording.identity.kind, 1);
  EXPECT_EQ(recording.identity.sha256[4], 0x77);
  ASSERT_EQ(recording.segments.size(), 2u);
  EXPECT_EQ(recording.segments[0].runs.size(), 2u);
  EXPECT_EQ(recording.frames, 6u);
  // The digest is written as zeros unless the kind is 2.
  Bytes reencoded = recording.encode(0);
  EXPECT_EQ(reencoded[20], 0);
  reencoded[20] = 0x77;
  EXPECT_EQ(reencoded, bytes);
}

// A recording of 200 frames cut at every length and with every bit of it flipped: each damaged
// file is refused, or replays exactly what it holds, never more frames than were recorded.
TEST(PadRecording, DamagedFilesAreRefusedOrReplayExactly) {
  PadRecording recording(CardIdentity{2, {}});
  recording.identity.sha256.fill(0x5C);
  const struct {
    std::uint64_t phase;
    std::uint16_t word;
    int frames;
  } stretches[] = {{3, 0xFFFF, 60}, {3, 0xBFFF, 4}, {3, 0xFFFF, 36}, {4, 0xFFF7, 2}, {4, 0xFFFF, 98}};
  for (const auto& s : stretches) {
    for (int i = 0; i < s.frames; ++i) recording.append({s.phase, s.word});
  }
  // 60 + 4 + 36 + 2 + 98 = 200, held in five runs over two phases.
  ASSERT_EQ(recording.frames, 200u);
  const Bytes bytes = recording.encode(0);
  const auto runFramesOf = [](const PadRecording& r) {
    std::vector<std::uint32_t> frames;
    for (const PadSegment& segment : r.segments) {
      for (const PadRun& run : segment.runs) frames.push_back(run.frames);
    }
    return frames;
  };
  const std::vector<std::uint32_t> runFrames = runFramesOf(recording);

  // Even the longest cut, one byte short of the whole, falls inside the 9-byte end record, so no
  // cut file has a complete one.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(PadRecording::decode(std::span(bytes).first(length)).ok()) << "cut to " << length << " bytes";
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = bytes;
      flipped[at] ^= static_cast<std::uint8_t>(1 << bit);
      DecodedPadRecording decoded = PadRecording::decode(flipped);
      // A flip in a phase key or pad word looks like real data and may be accepted. A flipped run
      // length no longer adds up to the end record's count, so it is refused. The tags P (0x50)
      // and R (0x52) differ by one bit, so a flip can also turn one known record type into
      // another.
      if (!decoded.ok()) continue;
      const PadRecording& taken = decoded.recording();
      EXPECT_EQ(taken.frames, 200u) << "byte " << at << " bit " << bit;
      EXPECT_EQ(runFramesOf(taken), runFrames) << "byte " << at << " bit " << bit;
      // A flip in the kind can leave one for which encode zeroes the digest, so the bytes are
      // compared only while the kind is still 2.
      if (taken.identity.kind == 2) {
        EXPECT_EQ(taken.encode(0), flipped) << "byte " << at << " bit " << bit;
      }
    }
  }
}

// A version 1 file has no end record to count its frames, so a flipped high bit of a run length
// (one of 200 frames read as 16,777,416) would replay for days: such files must fit a day of play.
TEST(PadRecording, VersionOneFilesHoldAtMostADayOfPlay) {
  const auto unended = [](std::uint32_t frames) {
    Bytes bytes = header(1);
    run(run(phase(bytes, 3), 0xFFFF, 100), 0xBFFF, frames);
    return bytes;
  };
  // Offset of the second run's frame count: header 48, phase record 9, first run 7, then the
  // second run's tag and two-byte word, which gives byte 67.
  constexpr std::size_t kSecondRunFrames = 48 + 9 + 7 + 3;
  const std::uint64_t day = pad_file::kMaxUnendedFrames;
  ASSERT_EQ(day, 5'184'000u);
  // The limit is inclusive and applies to the sum of the runs: 100 + (day - 100) is exactly
  // 5,184,000, or 60 frames a second for 86,400 seconds.
  ASSERT_TRUE(PadRecording::decode(unended(static_cast<std::uint32_t>(day - 100))).ok());
  const std::string refusal = "the version 1 recording holds {} frames, more than the 5184000 of a day of play; it "
                              "carries no count of its frames to check them against, so its run lengths are taken as "
                              "damaged";
  const Bytes good = unended(100);
  // Bit 23 is the lowest flip that passes the limit, giving 200 + 8,388,608 = 8,388,808 frames.
  // Bit 22 would give 4,194,504, still within a day. The original length of 100 has none of these
  // bits set, so a flip adds 1 << bit.
  for (int bit = 23; bit < 32; ++bit) {
    Bytes flipped = good;
    flipped[kSecondRunFrames + static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const std::uint64_t frames = 200 + (std::uint64_t{1} << bit);
    const DecodedPadRecording decoded = PadRecording::decode(flipped);
    ASSERT_FALSE(decoded.ok()) << "bit " << bit;
    EXPECT_EQ(decoded.refusal(), fmt::format(fmt::runtime(refusal), frames)) << "bit " << bit;
  }
  EXPECT_EQ(PadRecording::decode(unended(static_cast<std::uint32_t>(day - 99))).refusal(),
            fmt::format(fmt::runtime(refusal), day + 1));
}

TEST(PadRecording, CardIdentityDescribesEachKind) {
  CardIdentity card{2, {}};
  card.sha256[0] = 0x0F;
  // Each byte takes two lowercase digits, so 0x0F keeps its leading zero and the 31 zero bytes add
  // 62 more.
  EXPECT_EQ(card.describe(), "sha256 0f" + std::string(62, '0'));
  EXPECT_EQ((CardIdentity{1, {}}).describe(), "no card image");
  EXPECT_EQ((CardIdentity{0, {}}).describe(), "unknown");
  EXPECT_EQ((CardIdentity{7, {}}).describe(), "invalid");
  EXPECT_EQ(describePhase(kUnkeyedPhase), "unkeyed");
  EXPECT_EQ(describePhase(0x1F), "0x1f");
}

TEST(PadRecordingWriter, StreamsTheSameBytesAsEncode) {
  kestrun::test::TempDir dir;
  // Neither directory exists yet, so open has to create the whole chain.
  const std::string path = (dir / "deep/er/session.pad").string();
  const CardIdentity card{2, {1, 2, 3}};
  std::string error;
  std::unique_ptr<PadRecordingWriter> writer = PadRecordingWriter::open(path, card, error);
  ASSERT_NE(writer, nullptr) << error;
  PadRecording recording(card);
  // These cover the three append results, including a phase change while the word stays BFFF, and
  // the unkeyed phase used as a key like the others.
  const PadFrame frames[] = {{5, 0xFFFF}, {5, 0xFFFF}, {5, 0xBFFF}, {6, 0xBFFF}, {6, 0xBFFF},
                             {6, 0xFFF7}, {kUnkeyedPhase, 0xFFF7}, {kUnkeyedPhase, 0xFFF7}};
  for (const PadFrame& frame : frames) {
    // The in-memory append runs first, as an argument, and its result tells the writer how the
    // frame landed. Both must see the same frames in the same order, or the file stops matching
    // the recording.
    ASSERT_TRUE(writer->append(frame, recording.append(frame)));
    // Complete after every frame.
    EXPECT_EQ(kestrun::test::readFile(path), recording.encode(0));
  }
}

// A sink that cannot be made says why and leaves nothing; one whose disk fills up (here: the system
// allows no more than the first frame's file) logs the first failed frame, keeps the file as that
// frame left it, whole, and writes nothing after it.
TEST(PadRecordingWriter, FailuresAreReportedOnceAndStopTheSink) {
  kestrun::test::LogCapture log;
  std::string error;
  EXPECT_EQ(PadRecordingWriter::open("/dev/full", CardIdentity{}, error), nullptr);
  EXPECT_EQ(
      error,
      "cannot create /dev/full: /dev/full: it is not a regular file (a device, pipe or socket)");

  kestrun::test::TempDir dir;
  const std::string blocked = (dir / "file").string();
  // A regular file stands where a parent directory is needed, so the directory cannot be made.
  kestrun::test::writeFile(blocked, {1});
  EXPECT_EQ(PadRecordingWriter::open(blocked + "/sub/x.pad", CardIdentity{}, error), nullptr);
  EXPECT_EQ(error, "cannot create the directory for " + blocked + "/sub/x.pad");
  EXPECT_EQ(PadRecordingWriter::open(dir.path().string(), CardIdentity{}, error), nullptr);
  EXPECT_EQ(error, "cannot create " + dir.path().string() + ": " + dir.path().string() +
                       ": it is a directory");

  const std::string path = (dir / "full.pad").string();
  std::unique_ptr<PadRecordingWriter> writer =
      PadRecordingWriter::open(path, CardIdentity{}, error);
  ASSERT_NE(writer, nullptr) << error;
  PadRecording recording(CardIdentity{});
  ASSERT_TRUE(writer->append({5, 0xFFFF}, recording.append({5, 0xFFFF})));
  const Bytes first = kestrun::test::readFile(path);
  {
    // The limit equals the size of the one-frame file. The next frame opens phase 6 and needs more
    // bytes, so it fails. The one after it merely lengthens a run, which needs no extra bytes in
    // itself, so its failure shows that the sink has stopped.
    const kestrun::test::FileSizeLimit full(first.size());
    for (const PadFrame frame : {PadFrame{6, 0xBFFF}, PadFrame{6, 0xBFFF}, PadFrame{6, 0xFFFF}}) {
      EXPECT_FALSE(writer->append(frame, recording.append(frame)));
    }
  }
  EXPECT_TRUE(writer->failed());
  EXPECT_EQ(kestrun::test::linesHolding(
                log, "recording sink write FAILED; frames after this point are not in the file"),
            1u)
      << log.all();
  EXPECT_EQ(kestrun::test::readFile(path), first) << "what was written stays, whole";
  DecodedPadRecording decoded = PadRecording::decode(first);
  ASSERT_TRUE(decoded.ok()) << decoded.refusal();
  EXPECT_EQ(decoded.recording().frames, 1u);
}

}  // namespace
}  // namespace psx::input

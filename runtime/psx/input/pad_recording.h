#pragma once
// A pad recording: the port 1 words the guest saw, one per pad frame, cut into phases (stretches
// of frames during which the title reported the same input phase key) and stored as runs of equal
// words, bound to the memory card the session started from. The file form is "PSXPADPH": a
// 48-byte header, then 'P' (phase) and 'R' (run) records; files are written as version 2, which
// ends with an 'E' record counting the frames (pad_recording_format.h), and version 1 files, whose
// records run to the end of the file, are still read. The streaming writer keeps the file complete
// and decodable after every appended frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "runtime/psx/machine/platform/card_snapshot.h"
#include "cores/psx/state/blob.h"

namespace psx::input {

inline constexpr std::uint64_t kUnkeyedPhase = ~std::uint64_t{0};

// "unkeyed" for all ones, else the key in hexadecimal.
std::string describePhase(std::uint64_t key);

struct PadRun {
  std::uint16_t mask = 0xFFFF;  // the pad word, active low
  std::uint32_t frames = 0;     // at least 1 once stored
  bool operator==(const PadRun&) const = default;
};

struct PadSegment {
  std::uint64_t key = kUnkeyedPhase;
  std::vector<PadRun> runs;

  std::uint64_t frames() const;
  // The word of 0-based frame i; 0xFFFF past the end.
  std::uint16_t maskAt(std::uint64_t i) const;
  // Frames from frame i to the end that hold a button.
  std::uint64_t inputFramesFrom(std::uint64_t i) const;
};

struct PadFrame {
  std::uint64_t phase = kUnkeyedPhase;
  std::uint16_t word = 0xFFFF;
};

// How an appended frame landed.
enum class PadAppend : std::uint8_t { lengthenedRun = 0, newRun = 1, newSegment = 2 };

struct DecodedPadRecording;

class PadRecording {
 public:
  static constexpr char kMagic[8] = {'P', 'S', 'X', 'P', 'A', 'D', 'P', 'H'};
  static constexpr std::uint32_t kVersion = 1;  // the records without an end; still read
  static constexpr std::size_t kHeaderBytes = 48;
  static constexpr std::size_t kPhaseRecordBytes = 9;
  static constexpr std::size_t kRunRecordBytes = 7;

  PadRecording() = default;
  explicit PadRecording(const CardIdentity& card) : identity(card) {}

  PadAppend append(PadFrame frame);
  bool keyed() const;
  // The file bytes; a limit above 0 cuts the recording after that many frames.
  std::vector<std::uint8_t> encode(std::uint64_t limit = 0) const;
  static DecodedPadRecording decode(std::span<const std::uint8_t> bytes);

  static void putHeader(psx::platform::BlobWriter& out, const CardIdentity& card);
  static void putPhase(psx::platform::BlobWriter& out, std::uint64_t key);
  static void putRun(psx::platform::BlobWriter& out, PadRun run);

  CardIdentity identity;
  std::vector<PadSegment> segments;
  std::uint64_t frames = 0;
};

// A decoded recording, or the one sentence saying why the bytes were refused.
struct DecodedPadRecording {
  std::variant<PadRecording, std::string> result;

  bool ok() const { return result.index() == 0; }
  PadRecording& recording() { return std::get<0>(result); }
  const std::string& refusal() const { return std::get<1>(result); }
};

// Streams a recording to disk frame by frame: a new run or segment appends its records, a
// lengthened run rewrites its 4-byte frame count in place. Every frame is one positioned write
// straight to the file, so the file is complete after every frame. The file is made beside its
// path and takes the path's place once its header is written, as the other writers' files do: a
// link at the path is replaced, never written through, and a failed open leaves nothing.
class PadRecordingWriter {
 public:
  static std::unique_ptr<PadRecordingWriter> open(const std::string& path, const CardIdentity& card,
                                                  std::string& error);
  ~PadRecordingWriter();
  PadRecordingWriter(const PadRecordingWriter&) = delete;
  PadRecordingWriter& operator=(const PadRecordingWriter&) = delete;

  // `how` is what PadRecording::append returned for the same frame. False once the sink failed.
  bool append(PadFrame frame, PadAppend how);
  void fail(const char* what);
  bool failed() const { return failed_; }

 private:
  explicit PadRecordingWriter(int fd) : fd_(fd) {}
  // Writes all of the bytes at the offset; false on any failure.
  bool writeAt(const std::uint8_t* bytes, std::size_t count, std::uint64_t offset);
  // Puts back the file as the last whole frame left it: the run's count (when that frame
  // lengthened a run) and the end record with the frames counted then.
  void restore(std::optional<std::uint32_t> runFrames, std::uint64_t frames);

  int fd_ = -1;
  bool failed_ = false;
  std::uint32_t runFrames_ = 0;
  std::uint64_t runFramesOffset_ = 0;
  std::uint64_t end_ = 0;  // the file's length: where the next records go
  psx::platform::BlobWriter scratch_;
};

}  // namespace psx::input

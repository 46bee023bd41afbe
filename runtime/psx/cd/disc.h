// The one disc the emulated machine sees: a CHD image of a CD with its track table, raw and
// user-data sector reads through the hunk cache, subchannel-Q positions and ISO9660 lookup.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/cd/hunk_reader.h"
#include "runtime/psx/cd/iso9660.h"

struct _chd_file;

namespace psx::cd {

constexpr uint32_t kRawSectorBytes = 2352;
constexpr uint32_t kSubchannelBytes = 96;
constexpr uint32_t kFrameBytes = kRawSectorBytes + kSubchannelBytes;  // one CD frame in a hunk
constexpr uint32_t kDataSectorBytes = 2048;
constexpr size_t kMaxTracks = 99;
constexpr size_t kFirstRunChoiceBytes = 1024;

struct DiscTrackInfo {
  uint8_t number = 0;        // 1..99
  int32_t start = 0;         // LBA of index 1
  int32_t frames = 0;        // length after any pregap stored in the image
  int32_t pregap = 0;        // pregap frames not stored in the image
  int32_t pregapInImage = 0; // pregap frames stored ahead of index 1
  int32_t postgap = 0;
};

class Disc final {
 public:
  Disc() = default;
  ~Disc();
  Disc(const Disc&) = delete;
  Disc& operator=(const Disc&) = delete;

  // Opens from the first disc source that names a path: the title's variable and KESTRUN_DISC
  // (environment, then ./.env), the first-run choice, then a *.chd in the working directory.
  bool open();
  bool openImage(const std::string& path);
  void close();
  bool isOpen() const { return chd_ != nullptr; }

  bool readSector(uint32_t lba, uint8_t* out);
  bool readRaw(uint32_t lba, uint8_t* out, size_t length);
  bool subqPosition(uint32_t lba, uint8_t* out);
  std::optional<DiscFileExtent> findFile(std::string_view path);
  const uint8_t* residentHunk(uint32_t hunk, uint32_t lba, const char* label);
  void readReport(std::string_view label) const;

  // Makes open() consider this image only: a disc made for one chosen file never falls back to the
  // other disc sources.
  void restrictToImage(std::string path) { onlyImage_ = std::move(path); }
  // Whether a failed open logs why (it always notes it in failure()). A caller that reports the
  // failure in its own words turns this off, so that it is not logged twice.
  void logOpenFailures(bool on) { logOpenFailures_ = on; }

  // The two disc sources a title adds to the fixed ones.
  void setTitleDiscVariable(const char* name) { discEnvVar_ = name; }
  // False (and the choice left empty) when the path does not fit with its terminating NUL.
  bool setFirstRunChoice(std::string_view path);
  const char* firstRunChoice() const { return firstRunChoice_.data(); }

  uint32_t framesPerHunk() const { return framesPerHunk_; }
  uint32_t hunkCount() const { return hunkCount_; }
  uint32_t hunkBytes() const { return hunkBytes_; }
  uint8_t trackCount() const { return trackCount_; }
  const DiscTrackInfo& track(size_t index) const { return tracks_[index]; }

  // Why the last open, lookup or read failed, naming the image: one line for the player. Empty
  // after a success.
  const std::string& failure() const { return failure_; }
  const std::string& imagePath() const { return path_; }
  void noteFailure(std::string text) { failure_ = std::move(text); }

  uint64_t lookups() const { return lookups_; }
  uint64_t hits() const { return hits_; }
  uint64_t fills() const { return fills_; }

 private:
  const uint8_t* frame(uint32_t lba, const char* label, bool reportRange);
  void fail();

  _chd_file* chd_ = nullptr;
  uint32_t framesPerHunk_ = 0;
  uint32_t hunkCount_ = 0;
  uint32_t hunkBytes_ = 0;
  std::unique_ptr<HunkReader> reader_;
  uint64_t lookups_ = 0, hits_ = 0, fills_ = 0;
  uint64_t fillNanoseconds_ = 0, worstFillNanoseconds_ = 0;
  const char* discEnvVar_ = nullptr;
  std::string onlyImage_;
  bool logOpenFailures_ = true;
  std::string path_;     // of the open image
  std::string failure_;
  std::array<char, kFirstRunChoiceBytes> firstRunChoice_{};
  std::array<DiscTrackInfo, kMaxTracks> tracks_{};
  uint8_t trackCount_ = 0;
};

// Parses one CHT2 (or, with cht2 false, CHTR) track record; `running` is the LBA where the track's
// pregap begins and is advanced past the track on success.
bool parseTrackMetadata(std::string_view text, bool cht2, int32_t& running, DiscTrackInfo& out);

// Reads a whole ISO9660 file of 1 byte to 2 MiB; false (and an empty vector) otherwise.
bool readDiscFile(Disc& disc, const char* path, std::vector<uint8_t>& bytes);

// Copies the path of the first *.chd in the working directory into buffer.
bool findDropinImage(char* buffer, size_t capacity);

}  // namespace psx::cd

namespace psx::disc_toc {

struct BcdPair {
  uint8_t first = 0;
  uint8_t second = 0;
};

// First and last track numbers, in BCD.
bool track_range(psx::cd::Disc& disc, BcdPair& out);
// Start of a BCD track number (0: the end of the disc) as BCD minutes and seconds.
bool track_start(psx::cd::Disc& disc, uint8_t bcdTrack, BcdPair& out);

}  // namespace psx::disc_toc

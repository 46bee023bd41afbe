// A CD frame in the image is 2,352 sector bytes followed by 96 subchannel bytes; LBA n is frame n
// of the image, with no translation for pregaps or track padding. Absolute disc time is LBA + 150
// frames at 75 frames a second.
#include "runtime/psx/cd/disc.h"

#include <libchdr/chd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "brisel/log.h"
#include "brisel/text.h"
#include "runtime/psx/cd/chd_source.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/config/parse.h"
#include "runtime/psx/machine/platform/fs.h"

namespace psx::cd {

namespace {

constexpr uint32_t kMetadataBytes = 256;
constexpr int32_t kLeadInFrames = 150;
// The frames a disc position can name: 100 minutes of 60 seconds of 75 frames.
constexpr std::uint64_t kMostCdFrames = 100 * 60 * 75;
// CD images hold a few frames a hunk (8 by default); 4 MiB is over 1,700.
constexpr std::uint64_t kMostHunkBytes = 4u << 20;

const brisel::Channel kHunkChannel{"dischunk"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

uint8_t bcd(uint32_t v) {
  v %= 100;
  return uint8_t(v + (v / 10) * 6);
}

void putMsf(uint8_t* out, uint64_t frames) {
  out[0] = bcd(uint32_t(frames / (60 * 75)));
  out[1] = bcd(uint32_t((frames / 75) % 60));
  out[2] = bcd(uint32_t(frames % 75));
}

std::uint64_t bigEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// The code lengths that open a compressed hunk map: 16 symbols, 4-bit fields, where a field of 1
// escapes either a length of 1 or a run (a length and a count less three). libchdr stores a run
// without checking that it ends within the 16, so a damaged run writes past its table, and its
// lookup table holds only codes of at most 8 bits that do not oversubscribe it: the reason when
// the lengths break either rule, else empty.
std::string mapCodeFault(const std::array<unsigned char, 32>& bits) {
  std::size_t at = 0;
  auto field = [&] {
    const unsigned byte = bits[at / 8];
    const unsigned value = (at % 8 == 0 ? byte >> 4 : byte) & 0xF;
    at += 4;
    return value;
  };
  constexpr unsigned kSymbols = 16, kMostBits = 8;
  unsigned lengths[kSymbols] = {};
  for (unsigned symbol = 0; symbol < kSymbols;) {
    unsigned length = field();
    unsigned count = 1;
    if (length == 1) {
      length = field();
      if (length != 1) count = field() + 3;
    }
    if (symbol + count > kSymbols) return "its hunk map's code table overruns its 16 symbols";
    while (count-- > 0) lengths[symbol++] = length;
  }
  std::uint32_t used = 0;  // in 1/256ths of the code space
  for (const unsigned length : lengths) {
    if (length > kMostBits) return fmt::format("its hunk map has a code of {} bits", length);
    if (length != 0) used += 1u << (kMostBits - length);
  }
  if (used > (1u << kMostBits)) return "its hunk map's code lengths oversubscribe the code space";
  return {};
}

// Reads `count` bytes at `offset` of the image; false when the file ends first or the read fails.
bool readAt(int fd, std::uint64_t offset, unsigned char* into, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t read = ::pread(fd, into + got, count - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return false;
    got += static_cast<std::size_t>(read);
  }
  return true;
}

// libchdr takes the length of a version 5 image's hunk map from the file and allocates it before
// it reads a byte of the map, and sizes the map it decodes from the claimed size of the disc, so a
// damaged 1 KiB image can cost gigabytes (once more for every decoding worker). The map must lie
// inside the file and describe no more than a CD: the reason when it does not, else empty (every
// other check is libchdr's). Reads the image's open descriptor in place, a few bytes of it.
std::string mapFault(int fd) {
  unsigned char header[124];
  if (!readAt(fd, 0, header, sizeof header)) return {};
  if (std::memcmp(header, "MComprHD", 8) != 0 || bigEndian(header + 12, 4) != 5) return {};
  struct stat status {};
  const std::uint64_t size = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  const std::uint64_t logicalBytes = bigEndian(header + 32, 8);
  const std::uint64_t mapOffset = bigEndian(header + 40, 8);
  const std::uint64_t hunkBytes = bigEndian(header + 56, 4);
  // The map has an entry a hunk, made whole before any is read: bounded by what a CD holds.
  if (hunkBytes < kFrameBytes) return fmt::format("hunks of {} bytes cannot hold a CD frame", hunkBytes);
  // libchdr and the read cache each make room for whole hunks before a byte is read.
  if (hunkBytes > kMostHunkBytes) {
    return fmt::format("hunks of {} bytes are larger than a CD image uses (at most {})", hunkBytes, kMostHunkBytes);
  }
  if (logicalBytes > kMostCdFrames * kFrameBytes) {
    return fmt::format("it claims {} bytes, more than a CD holds", logicalBytes);
  }
  if (mapOffset > size) return "its hunk map lies past the end of the file";
  const std::uint64_t room = size - mapOffset;
  if (bigEndian(header + 16, 4) == 0) {  // uncompressed: four bytes a hunk
    const std::uint64_t hunks = logicalBytes / hunkBytes + (logicalBytes % hunkBytes != 0 ? 1 : 0);
    if (hunks > room / 4) return fmt::format("its map of {} hunks runs past the end of the file", hunks);
    return {};
  }
  // Compressed: a 16-byte map header whose first word is the compressed map's length.
  unsigned char length[4];
  if (!readAt(fd, mapOffset, length, sizeof length)) return "its hunk map lies past the end of the file";
  const std::uint64_t mapBytes = 16 + bigEndian(length, 4);
  if (mapBytes > room) return fmt::format("its hunk map of {} bytes runs past the end of the file", mapBytes);
  // The map's bits open with the code lengths of its 16 symbols, in 4-bit fields with runs.
  std::array<unsigned char, 32> bits{};  // past the map's end the bits read as zeros
  readAt(fd, mapOffset + 16, bits.data(), static_cast<std::size_t>(std::min<std::uint64_t>(bits.size(), mapBytes - 16)));
  return mapCodeFault(bits);
}

}  // namespace

Disc::~Disc() { close(); }

void Disc::close() {
  reader_.reset();  // the workers stop before the handle they were opened beside goes away
  if (chd_) chd_close(chd_);
  chd_ = nullptr;
  path_.clear();
  framesPerHunk_ = hunkCount_ = hunkBytes_ = 0;
  tracks_ = {};
  trackCount_ = 0;
}

void Disc::fail() { close(); }

bool Disc::setFirstRunChoice(std::string_view path) {
  firstRunChoice_.fill('\0');
  if (path.size() >= firstRunChoice_.size()) return false;
  std::copy(path.begin(), path.end(), firstRunChoice_.begin());
  return true;
}

bool Disc::open() {
  if (chd_) return true;
  if (!onlyImage_.empty()) return openImage(onlyImage_);
  std::string path = discEnvVar_ ? psx::config::launch_setting({discEnvVar_, "KESTRUN_DISC"})
                                 : psx::config::launch_setting({"KESTRUN_DISC"});
  if (path.empty()) path = firstRunChoice_.data();
  if (path.empty()) {
    char dropin[512];
    if (findDropinImage(dropin, sizeof dropin)) path = dropin;
  }
  if (path.empty()) {
    failure_ = "no disc image was named";
    brisel::info("disc",
                 "no disc image: tried {}, KESTRUN_DISC (env and ./.env), the first-run choice and "
                 "a *.chd drop-in in the working directory",
                 discEnvVar_ ? discEnvVar_ : "<no TitleIdentity::discEnvVar>");
    return false;
  }
  return openImage(path);
}

bool Disc::openImage(const std::string& path) {
  auto started = std::chrono::steady_clock::now();
  close();
  // The system's reason when the path names no regular file (checked before a byte is read, and
  // never waited on: a pipe or a device would hold or feed the readers below), libchdr's when the
  // file is no CHD. libchdr reads the descriptor checked here, never the path.
  std::string reason;
  const int fd = Fs::openToRead(path, reason);
  if (const std::string fault = fd >= 0 ? mapFault(fd) : std::string(); !fault.empty()) {
    ::close(fd);
    failure_ = path + ": " + fault;
    if (logOpenFailures_) {
      brisel::error("disc", "failed to open CHD: {}", path);
      brisel::error("disc", "{}", brisel::text::printable(failure_));
    }
    return false;
  }
  const chd_error opened = fd >= 0 ? openChdDescriptor(fd, &chd_) : CHDERR_FILE_NOT_FOUND;
  if (opened != CHDERR_NONE || !chd_) {
    chd_ = nullptr;
    if (reason.empty()) reason = opened != CHDERR_NONE ? chd_error_string(opened) : "not opened";
    failure_ = path + ": " + reason;
    if (logOpenFailures_) {
      brisel::error("disc", "failed to open CHD: {}", path);
      brisel::error("disc", "{}", brisel::text::printable(failure_));
    }
    return false;
  }
  const chd_header* header = chd_get_header(chd_);
  hunkBytes_ = header ? header->hunkbytes : 0;
  hunkCount_ = header ? header->totalhunks : 0;
  framesPerHunk_ = hunkBytes_ / kFrameBytes;
  if (hunkBytes_ < kFrameBytes) {
    if (logOpenFailures_) brisel::error("disc", "invalid CHD hunk geometry: {}", hunkBytes_);
    failure_ = fmt::format("{}: hunks of {} bytes cannot hold a CD frame", path, hunkBytes_);
    fail();
    return false;
  }

  int32_t running = -kLeadInFrames;
  for (uint32_t index = 0; index < kMaxTracks; ++index) {
    char text[kMetadataBytes] = {};
    bool cht2 = true;
    // One byte short of the buffer keeps the text terminated whatever the image holds.
    if (chd_get_metadata(chd_, CDROM_TRACK_METADATA2_TAG, index, text, kMetadataBytes - 1, nullptr,
                         nullptr, nullptr) != CHDERR_NONE) {
      cht2 = false;
      std::memset(text, 0, sizeof text);
      if (chd_get_metadata(chd_, CDROM_TRACK_METADATA_TAG, index, text, kMetadataBytes - 1,
                           nullptr, nullptr, nullptr) != CHDERR_NONE) {
        if (trackCount_ == 0) {
          if (logOpenFailures_) brisel::error("disc", "CHD contains no CD track metadata");
          failure_ = path + ": no CD track metadata";
          fail();
          return false;
        }
        break;
      }
    }
    std::string_view record(text, strnlen(text, sizeof text));
    DiscTrackInfo track;
    if (!parseTrackMetadata(record, cht2, running, track)) {
      if (logOpenFailures_)
        brisel::error("disc", "invalid or unsupported CHD track metadata {}: {}", index,
                      brisel::text::printable(record));
      failure_ = fmt::format("{}: track record {} is invalid or unsupported", path, index);
      fail();
      return false;
    }
    tracks_[trackCount_++] = track;
  }

  reader_ = std::make_unique<HunkReader>(chd_, path);
  path_ = path;
  failure_.clear();
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  brisel::info("disc", "opened {} ({} hunks, {} frames/hunk) in {} us", path, hunkCount_,
               framesPerHunk_, elapsed.count());
  return true;
}

const uint8_t* Disc::residentHunk(uint32_t hunk, uint32_t lba, const char* label) {
  if (!reader_) return nullptr;
  ++lookups_;
  auto started = std::chrono::steady_clock::now();
  HunkReader::Lookup found = reader_->hunk(hunk);
  if (!found.data) {
    failure_ = fmt::format("{}: hunk {} cannot be read ({})", path_, hunk,
                           found.failure ? found.failure : "no data");
  }
  if (found.resident) {
    ++hits_;
  } else {
    ++fills_;
    auto waited = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count());
    fillNanoseconds_ += waited;
    worstFillNanoseconds_ = std::max(worstFillNanoseconds_, waited);
    brisel::debug(kHunkChannel, "fill hunk={} lba={} by={} us={} lookups={} fills={}", hunk, lba,
                  label, waited / 1000, lookups_, fills_);
  }
  return found.data;
}

const uint8_t* Disc::frame(uint32_t lba, const char* label, bool reportRange) {
  if (!open()) return nullptr;
  uint32_t hunk = lba / framesPerHunk_;
  if (hunk >= hunkCount_) {
    if (reportRange) brisel::info("disc", "LBA {} out of range", lba);
    failure_ = fmt::format("{}: sector {} lies beyond the image", path_, lba);
    return nullptr;
  }
  const uint8_t* data = residentHunk(hunk, lba, label);
  return data ? data + size_t(lba % framesPerHunk_) * kFrameBytes : nullptr;
}

bool Disc::readSector(uint32_t lba, uint8_t* out) {
  const uint8_t* sector = frame(lba, "sector", true);
  if (!sector) return false;
  std::memcpy(out, sector + (sector[15] == 2 ? 24 : 16), kDataSectorBytes);
  return true;
}

bool Disc::readRaw(uint32_t lba, uint8_t* out, size_t length) {
  const uint8_t* sector = frame(lba, "raw", false);
  if (!sector) return false;
  std::memcpy(out, sector, std::min<size_t>(length, kRawSectorBytes));
  return true;
}

bool Disc::subqPosition(uint32_t lba, uint8_t* out) {
  if (!out) return false;
  if (trackCount_ == 0 && !open()) return false;
  const DiscTrackInfo* hit = &tracks_[0];
  int64_t at = lba;
  for (size_t i = 0; i < trackCount_; ++i) {
    const auto& t = tracks_[i];
    if (int64_t(t.start) - t.pregapInImage - t.pregap <= at &&
        at < int64_t(t.start) + t.frames + t.postgap) {
      hit = &t;
      break;
    }
  }
  out[0] = bcd(hit->number);
  out[1] = at >= hit->start ? 1 : 0;
  putMsf(out + 2, uint64_t(at >= hit->start ? at - hit->start : hit->start - at));
  putMsf(out + 5, uint64_t(at) + kLeadInFrames);
  return true;
}

std::optional<DiscFileExtent> Disc::findFile(std::string_view path) {
  if (!open()) return std::nullopt;
  return findIso9660File(path, [this](uint32_t lba, uint8_t* out) { return readSector(lba, out); });
}

void Disc::readReport(std::string_view label) const {
  double miss = lookups_ ? double(fills_) * 100.0 / double(lookups_) : 0.0;
  brisel::info("disc",
               "{}: {} hunk lookup(s), {} hit(s), {} fill(s) ({:.1f}% miss), {:.1f} ms waiting on "
               "fills, worst fill {:.1f} ms",
               label, lookups_, hits_, fills_, miss, double(fillNanoseconds_) / 1e6,
               double(worstFillNanoseconds_) / 1e6);
}

bool parseTrackMetadata(std::string_view text, bool cht2, int32_t& running, DiscTrackInfo& out) {
  static constexpr std::string_view kKeys[] = {"TRACK:",  "TYPE:",   "SUBTYPE:", "FRAMES:",
                                               "PREGAP:", "PGTYPE:", "PGSUB:",   "POSTGAP:"};
  size_t keyCount = cht2 ? 8 : 4;
  std::string_view values[8];
  size_t at = 0;
  for (size_t k = 0; k < keyCount; ++k) {
    while (at < text.size() && isSpace(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !isSpace(text[end])) ++end;
    std::string_view token = text.substr(at, end - at);
    if (!token.starts_with(kKeys[k]) || token.size() == kKeys[k].size()) return false;
    values[k] = token.substr(kKeys[k].size());
    at = end;
  }
  auto number = [](std::string_view v) { return psx::config::parseInt(std::string(v)); };
  auto track = number(values[0]);
  auto frames = number(values[3]);
  if (!track || *track < 1 || *track > 99 || !frames || *frames <= 0) return false;
  if (values[1] != "AUDIO" && values[1] != "MODE2_RAW") return false;
  if (values[2] != "NONE") return false;
  int32_t pregapField = 0, postgap = 0, pregapInImage = 0, pregapMissing = 0;
  if (cht2) {
    auto pregap = number(values[4]);
    auto post = number(values[7]);
    if (!pregap || *pregap < 0 || !post || *post < 0) return false;
    pregapField = *pregap;
    postgap = *post;
    if (values[5].starts_with("V")) {
      if (*frames < pregapField) return false;
      pregapInImage = pregapField;
    } else {
      pregapMissing = pregapField;
    }
  }
  int32_t pregap = *track == 1 ? kLeadInFrames : pregapMissing;
  int64_t start = int64_t(pregap) + pregapInImage + running;
  int64_t next = start + postgap + (int64_t(*frames) - pregapInImage);
  if (start < INT32_MIN || start > INT32_MAX || next < INT32_MIN || next > INT32_MAX) return false;
  out.number = uint8_t(*track);
  out.start = int32_t(start);
  out.frames = *frames - pregapInImage;
  out.pregap = pregap;
  out.pregapInImage = pregapInImage;
  out.postgap = postgap;
  running = int32_t(next);
  return true;
}

bool readDiscFile(Disc& disc, const char* path, std::vector<uint8_t>& bytes) {
  constexpr uint32_t kMaxFileBytes = 2 * 1024 * 1024;
  bytes.clear();
  if (!path) return false;
  if (!disc.open()) return false;  // the disc has said why
  disc.noteFailure({});
  auto file = disc.findFile(path);
  if (!file) {
    if (disc.failure().empty()) {
      uint8_t volume[kDataSectorBytes];
      const bool iso = disc.readSector(16, volume) && volume[0] == 1;
      if (disc.failure().empty())
        disc.noteFailure(iso ? fmt::format("{} holds no file {}", disc.imagePath(), path)
                             : fmt::format("{} holds no ISO9660 volume", disc.imagePath()));
    }
    return false;
  }
  if (file->size == 0 || file->size > kMaxFileBytes) {
    disc.noteFailure(fmt::format("{} on {} holds {} bytes; a file of 1 to {} bytes is read", path,
                                 disc.imagePath(), file->size, kMaxFileBytes));
    return false;
  }
  bytes.resize(file->size);
  uint8_t sector[kDataSectorBytes];
  for (uint32_t done = 0, lba = file->lba; done < file->size; ++lba) {
    if (!disc.readSector(lba, sector)) {
      bytes.clear();
      return false;
    }
    uint32_t n = std::min(file->size - done, kDataSectorBytes);
    std::memcpy(bytes.data() + done, sector, n);
    done += n;
  }
  return true;
}

bool findDropinImage(char* buffer, size_t capacity) {
  std::string found = Fs::findFirstWithExtension(".", ".chd");
  if (found.empty() || found.size() + 1 > capacity) return false;
  std::memcpy(buffer, found.c_str(), found.size() + 1);
  return true;
}

}  // namespace psx::cd

namespace psx::disc_toc {

namespace {

constexpr int64_t kLastAddressableLba = 449849;  // 99:59:74 less the 150-frame lead-in

// The table as the controller's TOC answers need it: numbered 1, 2, 3, ... in order, with every
// track starting at or after the end of the one before.
bool consistent(psx::cd::Disc& disc) {
  if (!disc.open()) return false;
  size_t count = disc.trackCount();
  if (count < 1 || count > psx::cd::kMaxTracks) return false;
  int64_t previousEnd = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto& t = disc.track(i);
    if (t.number != i + 1 || t.start < 0 || t.frames < 1 || t.postgap < 0) return false;
    if (i > 0 && t.start < previousEnd) return false;
    previousEnd = int64_t(t.start) + t.frames + t.postgap;
    if (previousEnd > INT32_MAX) return false;
  }
  return true;
}

uint8_t toBcd(int64_t v) { return uint8_t(v + (v / 10) * 6); }

}  // namespace

bool track_range(psx::cd::Disc& disc, BcdPair& out) {
  if (!consistent(disc)) return false;
  out.first = toBcd(disc.track(0).number);
  out.second = toBcd(disc.track(disc.trackCount() - 1u).number);
  return true;
}

bool track_start(psx::cd::Disc& disc, uint8_t bcdTrack, BcdPair& out) {
  if (!consistent(disc)) return false;
  if ((bcdTrack & 0x0F) > 9 || (bcdTrack >> 4) > 9) return false;
  int number = (bcdTrack >> 4) * 10 + (bcdTrack & 0x0F);
  int64_t lba = -1;
  if (number == 0) {
    const auto& last = disc.track(disc.trackCount() - 1u);
    lba = int64_t(last.start) + last.frames + last.postgap;
  } else {
    for (size_t i = 0; i < disc.trackCount(); ++i)
      if (disc.track(i).number == number) lba = disc.track(i).start;
    if (lba < 0) return false;
  }
  if (lba > kLastAddressableLba) return false;
  int64_t t = lba + 150;
  out.first = toBcd(t / 4500);
  out.second = toBcd((t / 75) % 60);
  return true;
}

}  // namespace psx::disc_toc

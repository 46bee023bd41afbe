// CD fixtures: our own CD-XA ADPCM encoder and a builder of raw discs with sectors at chosen LBAs
// (ISO9660 data, Mode 2 Form 1 data sectors, Form 2 XA audio sectors), made into CHD images.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrun::test {

using RawSector = std::array<uint8_t, kRawSectorSize>;

// Writes the sync pattern and the BCD address of `lba` (counted from 00:02:00) with mode 2.
void stampSectorAddress(uint8_t* sector, uint32_t lba);

struct XaEncodeOptions {
  bool stereo = true;
  bool halfRate = false;  // 18,900 Hz instead of 37,800 Hz
  uint8_t file = 1;
  uint8_t channel = 0;
  bool endOfFileOnLast = false;
};

// Encodes 16-bit PCM (interleaved left/right when stereo) as 4-bit XA ADPCM sound sectors. Each
// unit of 28 samples gets the filter and shift (tried all) with the least squared error; the
// history runs on across units and sectors as the decoder will run it. The last sector is padded
// with silence. Addresses are left for the disc builder to stamp.
std::vector<RawSector> encodeXaSectors(const std::vector<int16_t>& pcm, const XaEncodeOptions& options);

// A sine of `frames` frames (both channels alike when stereo).
std::vector<int16_t> sinePcm(double hz, double rate, size_t frames, double amplitude, bool stereo);

// A single-track MODE2/2352 disc assembled sector by sector.
class DiscBuilder {
 public:
  // Starts from an ISO9660 image of these files (empty: no file system).
  bool addIsoFiles(const std::vector<DiscFile>& files, const std::filesystem::path& workDir, std::string* error);
  // Places a raw sector at lba (its address is stamped); the disc grows with empty data sectors.
  void place(uint32_t lba, const RawSector& sector);
  // A Form 1 data sector carrying up to 2,048 bytes.
  void placeData(uint32_t lba, const std::vector<uint8_t>& bytes, uint8_t file = 0, uint8_t channel = 0);
  // Grows the disc to at least `sectors` sectors.
  void reserve(uint32_t sectors);
  uint32_t sectorCount() const { return static_cast<uint32_t>(raw_.size() / kRawSectorSize); }
  const std::vector<uint8_t>& raw() const { return raw_; }
  const uint8_t* sector(uint32_t lba) const { return raw_.data() + size_t(lba) * kRawSectorSize; }
  bool writeChd(const std::filesystem::path& chdPath, std::string* error) const;

 private:
  std::vector<uint8_t> raw_;
};

}  // namespace kestrun::test

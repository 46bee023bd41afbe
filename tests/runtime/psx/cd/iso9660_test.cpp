// ISO9660 lookup over crafted sectors: nested directories, multi-sector directories, and directory
// records that lie about their lengths.
#include "runtime/psx/cd/iso9660.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

using psx::cd::findIso9660File;

struct Volume {
  std::map<uint32_t, std::vector<uint8_t>> sectors;

  std::vector<uint8_t>& sector(uint32_t lba) {
    auto& s = sectors[lba];
    s.resize(2048);
    return s;
  }
  psx::cd::DataSectorReader reader() {
    return [this](uint32_t lba, uint8_t* out) {
      auto it = sectors.find(lba);
      if (it == sectors.end()) return false;
      std::copy(it->second.begin(), it->second.end(), out);
      return true;
    };
  }
  void root(uint32_t lba, uint32_t size) {
    auto& pvd = sector(16);
    pvd[0] = 1;
    put32(pvd, 158, lba);
    put32(pvd, 166, size);
  }
  static void put32(std::vector<uint8_t>& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = uint8_t(v >> (8 * i));
  }
  // Appends a directory record at `at`; returns the offset after it.
  size_t record(uint32_t dirLba, size_t at, std::string_view name, uint32_t lba, uint32_t size) {
    auto& s = sector(dirLba);
    size_t length = 33 + name.size() + (name.size() % 2 == 0 ? 1 : 0);
    s[at] = uint8_t(length);
    put32(s, at + 2, lba);
    put32(s, at + 10, size);
    s[at + 32] = uint8_t(name.size());
    std::copy(name.begin(), name.end(), s.begin() + long(at + 33));
    return at + length;
  }
};

TEST(Iso9660Lookup, WalksNestedAndMultiSectorDirectories) {
  Volume v;
  v.root(20, 2 * 2048);
  size_t at = v.record(20, 0, std::string_view("\0", 1), 20, 4096);
  at = v.record(20, at, std::string_view("\1", 1), 20, 4096);
  v.record(20, at, "SUB", 30, 2048);
  v.record(21, 0, "SECOND.TXT;1", 40, 77);  // in the directory's second sector
  v.record(30, 0, "DEEP.BIN;1", 50, 5000);

  auto second = findIso9660File("second.txt", v.reader());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lba, 40u);
  EXPECT_EQ(second->size, 77u);
  auto deep = findIso9660File("\\SUB\\/deep.bin;1", v.reader());
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->lba, 50u);
  EXPECT_FALSE(findIso9660File("SUB/SECOND.TXT", v.reader()));
  EXPECT_FALSE(findIso9660File(std::string(64, 'A'), v.reader())) << "components hold 63 at most";

  v.sector(16)[0] = 2;
  EXPECT_FALSE(findIso9660File("SECOND.TXT", v.reader())) << "sector 16 must be a primary volume";
}

TEST(Iso9660Lookup, LyingRecordsEndTheWalkOfTheirSector) {
  // Each case leaves the bytes of a "TARGET.BIN" record in place that a lenient walk would match;
  // the record lies about its size, so the walk of sector 20 ends and sector 21 is walked next.
  struct Case {
    const char* what;
    size_t at;              // where the lying record starts (filler records lead up to it)
    uint8_t recordLength;   // byte 0
    uint8_t nameLength;     // byte 32
  } cases[] = {
      {"a record shorter than its fixed part", 0, 33, 10},
      {"a name running past its record", 0, 40, 12},
      {"a record running past the sector", 2020, 46, 12},
  };
  for (const auto& c : cases) {
    Volume v;
    v.root(20, 2 * 2048);
    v.record(21, 0, "AFTER.BIN", 60, 1);
    auto& s = v.sector(20);
    for (size_t at = 0; at < c.at; at += 202) {  // fillers of 202 bytes
      s[at] = 202;
      s[at + 32] = 1;
      s[at + 33] = 'F';
    }
    std::string_view name = "TARGET.BIN;1";
    s[c.at] = c.recordLength;
    Volume::put32(s, c.at + 2, 70);
    if (c.at + 32 < 2048) s[c.at + 32] = c.nameLength;
    for (size_t i = 0; i < name.size() && c.at + 33 + i < 2048; ++i) s[c.at + 33 + i] = uint8_t(name[i]);
    EXPECT_FALSE(findIso9660File("TARGET.BIN", v.reader())) << c.what;
    EXPECT_TRUE(findIso9660File("AFTER.BIN", v.reader())) << c.what;
  }
}

// A directory's size comes from the disc: one claiming 4 GiB is read for 256 sectors at most,
// and a name within them is still found.
TEST(Iso9660Lookup, ADirectoryIsReadForAtMost256Sectors) {
  Volume v;
  v.root(20, 0xFFFFFFFF);
  v.record(20 + 255, 0, "LAST.BIN", 90, 1);
  v.record(20 + 256, 0, "BEYOND.BIN", 91, 1);
  std::uint64_t reads = 0;
  const psx::cd::DataSectorReader every = [&](uint32_t lba, uint8_t* out) {
    ++reads;
    std::fill(out, out + 2048, uint8_t{0});
    auto it = v.sectors.find(lba);
    if (it != v.sectors.end()) std::copy(it->second.begin(), it->second.end(), out);
    return true;  // a disc whose every sector reads
  };
  EXPECT_TRUE(findIso9660File("LAST.BIN", every));
  reads = 0;
  EXPECT_FALSE(findIso9660File("BEYOND.BIN", every));
  EXPECT_EQ(reads, 1u + 256) << "the volume descriptor and 256 directory sectors";
}

// Random directory bytes: the lookup answers without reading outside any sector (run under the
// sanitizers, this is where an overread shows).
TEST(Iso9660Lookup, SurvivesRandomDirectorySectors) {
  std::mt19937 rng(20261213);
  for (int round = 0; round < 300; ++round) {
    Volume v;
    v.root(20, rng() % 5 * 2048 + rng() % 2048);
    for (uint32_t lba = 17; lba < 26; ++lba) {
      auto& s = v.sector(lba);
      for (auto& b : s) b = uint8_t(rng());
      // Mostly plausible records so the walk goes deep.
      for (size_t at = 0; at + 48 < 2048 && rng() % 8; at += s[at]) {
        s[at] = uint8_t(34 + rng() % 16);
        s[at + 32] = uint8_t(rng() % 20);
        for (int i = 2; i < 6; ++i) s[at + i] = i == 2 ? uint8_t(17 + rng() % 9) : 0;
      }
    }
    (void)findIso9660File("A/B/C", v.reader());
    (void)findIso9660File(std::string(1, char('A' + rng() % 26)), v.reader());
  }
}

}  // namespace

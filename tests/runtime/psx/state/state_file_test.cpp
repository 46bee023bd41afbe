// The save-state container: building a file section by section, the digest that seals it, and
// every refusal of an open.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/psx/state/section_table.h"
#include "runtime/psx/state/state_file.h"

namespace {

using psx::state::StateFile;
using psx::state::StateImage;
using Bytes = std::vector<std::uint8_t>;

void putU32(Bytes& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes header(std::uint32_t count) {
  Bytes bytes{'P', 'S', 'X', 'S', 'T', 'A', 'T', 'E', 1, 0, 0, 0, 0, 0, 0, 0};
  putU32(bytes, 12, count);
  return bytes;
}

void appendRecord(Bytes& bytes, const std::string& name, std::uint32_t length, std::size_t payload) {
  const std::size_t at = bytes.size();
  bytes.resize(at + 36 + payload, 0);
  std::memcpy(bytes.data() + at, name.data(), std::min<std::size_t>(name.size(), 32));
  putU32(bytes, at + 32, length);
}

// Bytes an open must refuse, and its sentence.
struct Refusal {
  const char* name;
  Bytes bytes;
  std::string sentence;
};

void expectRefused(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    StateFile::OpenError error;
    EXPECT_FALSE(StateFile::open(c.bytes, error)) << c.name;
    EXPECT_EQ(error.text, c.sentence) << c.name;
  }
}

TEST(StateFile, ImageAddsSectionsAndRefusesBadNames) {
  StateImage image;
  const Bytes payload{1, 2, 3};
  EXPECT_FALSE(image.add("", payload));
  EXPECT_FALSE(image.add(std::string(32, 'a'), payload));
  EXPECT_TRUE(image.bytes().empty()) << "a refused add writes nothing, not even the header";
  ASSERT_TRUE(image.add("cpu", payload));
  ASSERT_TRUE(image.add(std::string(31, 'b'), Bytes{}));
  EXPECT_FALSE(image.add("cpu", payload)) << "a name may be added once";
  EXPECT_EQ(image.names(), (std::vector<std::string>{"cpu", std::string(31, 'b')}));

  const Bytes& bytes = image.bytes();
  ASSERT_EQ(bytes.size(), 16u + 36 + 3 + 36);
  EXPECT_EQ(std::memcmp(bytes.data(), "PSXSTATE\x01\x00\x00\x00\x02\x00\x00\x00", 16), 0);
  EXPECT_EQ(bytes[16 + 36 + 3 + 31], 0) << "a 31-character name ends in one zero byte";

  StateFile::OpenError error;
  Bytes copy = bytes;
  copy.resize(copy.size() - 36);
  putU32(copy, 12, 1);
  const auto file = StateFile::open(copy, error);
  ASSERT_TRUE(file) << error.text;
  const auto cpu = *file->section("cpu");
  EXPECT_EQ(Bytes(cpu.begin(), cpu.end()), payload) << "the payload reads back";
  EXPECT_FALSE(file->section("ram"));
}

TEST(StateFile, OpenRefusesEveryMalformedContainer) {
  std::vector<Refusal> cases;
  cases.push_back({"short", Bytes(15, 0), "shorter than the 16-byte header"});
  Bytes magic = header(1);
  magic[0] = 'Q';
  cases.push_back({"magic", magic, "magic is not PSXSTATE"});
  Bytes version = header(1);
  version[8] = 2;
  cases.push_back({"version", version, "format version 2, this build writes 1"});
  Bytes reserved = header(1);
  reserved[10] = 1;
  cases.push_back({"reserved", reserved, "format version 65537, this build writes 1"});
  cases.push_back({"no sections", header(0), "section count 0 outside 1..64"});
  cases.push_back({"65 sections", header(65), "section count 65 outside 1..64"});
  cases.push_back({"header only", header(1), "section 0 of 1 starts past the end of the image"});
  Bytes empty = header(1);
  appendRecord(empty, "", 0, 0);
  cases.push_back({"empty name", empty, "section 0 has an empty name"});
  Bytes unknown = header(1);
  appendRecord(unknown, std::string(32, 'x'), 0, 0);
  cases.push_back({"32-character name", unknown, "unknown section '" + std::string(32, 'x') + "'"});
  Bytes claims = header(1);
  appendRecord(claims, "ram", 5, 4);
  cases.push_back({"claims", claims, "section 'ram' claims 5 bytes but only 4 remain"});
  Bytes twice = header(2);
  appendRecord(twice, "ram", 0, 0);
  appendRecord(twice, "ram", 0, 0);
  cases.push_back({"twice", twice, "section 'ram' appears twice"});
  expectRefused(cases);
}

TEST(StateFile, OpenAcceptsExactLengthsPartialFilesAndTrailingBytes) {
  Bytes partial = header(2);
  appendRecord(partial, "title", 0, 0);
  appendRecord(partial, "cpu", 4, 4);
  partial.push_back(0xEE);
  StateFile::OpenError error;
  const auto file = StateFile::open(partial, error);
  ASSERT_TRUE(file) << error.text;
  EXPECT_EQ(file->names(), (std::vector<std::string>{"title", "cpu"}));
  EXPECT_TRUE(file->titlePayload());

  Bytes full = header(64);
  for (std::size_t i = 0; i < 64; ++i) {
    appendRecord(full, i < psx::state::kSectionCount ? std::string(psx::state::section::kRequired[i]) : "title", 0, 0);
  }
  EXPECT_FALSE(StateFile::open(full, error)) << "only the known names, each once";
  EXPECT_EQ(error.text, "section 'title' appears twice");
}

// A sealed file ends with the digest of everything before it; an open checks it and lists only
// the other sections. Every damage to a sealed file, the section count included, is refused.
TEST(StateFile, SealedFilesAreCheckedAgainstTheirDigest) {
  StateImage image;
  EXPECT_FALSE(image.seal()) << "nothing to seal";
  ASSERT_TRUE(image.add("cpu", Bytes{1, 2, 3}));
  ASSERT_TRUE(image.add("ram", Bytes(100, 7)));
  ASSERT_TRUE(image.seal());
  EXPECT_FALSE(image.seal());
  EXPECT_FALSE(image.add("gte", Bytes{1})) << "nothing follows the digest";
  const Bytes sealed = image.bytes();
  ASSERT_EQ(sealed.size(), 16u + 39 + 136 + 68);
  EXPECT_EQ(sealed[12], 3) << "the header counts the digest";

  StateFile::OpenError error;
  const auto file = StateFile::open(sealed, error);
  ASSERT_TRUE(file) << error.text;
  EXPECT_TRUE(file->sealed());
  EXPECT_EQ(file->names(), (std::vector<std::string>{"cpu", "ram"}));

  std::vector<Refusal> cases;
  const std::string damaged = "the file does not hash to the digest it carries: it is damaged, or was changed after "
                              "it was saved";
  Bytes payload = sealed;
  payload[16 + 36 + 1] ^= 4;
  cases.push_back({"a payload byte", payload, damaged});
  Bytes nameTail = sealed;
  nameTail[16 + 10] = 'x';  // after the name's terminating zero
  cases.push_back({"a byte after a name", nameTail, damaged});
  Bytes digest = sealed;
  digest.back() ^= 1;
  cases.push_back({"the digest itself", digest, damaged});
  Bytes counted = sealed;
  counted[12] = 2;
  cases.push_back({"a count that leaves the digest out", counted, "the section count leaves out the digest section that "
                                                                  "follows"});
  Bytes trailing = sealed;
  trailing.push_back(0);
  cases.push_back({"a byte after the digest", trailing, "1 bytes follow the digest section"});
  Bytes shortDigest = sealed;
  shortDigest.pop_back();
  putU32(shortDigest, shortDigest.size() - 31 - 4, 31);
  cases.push_back({"a short digest", shortDigest, "the digest section is 31 bytes; 32 were needed"});
  Bytes early = header(2);
  appendRecord(early, "digest", 32, 32);
  appendRecord(early, "cpu", 0, 0);
  cases.push_back({"a digest before a section", early, "the digest section is not the last of the file"});
  expectRefused(cases);
}

}  // namespace

/*
 * Checks SHA-256 and SHA-512 over memory and over files. Known digests pin down the results, and
 * the hardware and portable forms of SHA-256 are compared with each other. File digests are then
 * compared with the digests of the same bytes in memory. The hardware switch outlives a test, so
 * each test that turns it off turns it on again at its end.
 */
#include "brisel/content.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using brisel::content::sha256;
using brisel::content::sha256_hex;
using brisel::content::sha512;
using brisel::content::sha512_hex;

// The span borrows the string's storage. Passing a temporary works only while the digest is
// computed within the same full expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

struct Vector {
  std::string message;
  const char* sha256;
  const char* sha512;
};

// FIPS 180-4 example messages plus lengths around the padding boundaries ("a" repeated); the
// boundary digests were cross-checked with an independent implementation.
const std::vector<Vector>& vectors() {
  // Two of the messages sit on padding edges: the 56-byte one needs a second SHA-256 block (56 + 1
  // + 8 = 65), and the 112-byte one a second SHA-512 block (112 + 1 + 16 = 129).
  static const std::vector<Vector> table = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  return table;
}

TEST(Sha, MatchesPublishedExamples) {
  // The portable setting comes last in the list, hence the switch back after the loop.
  for (const bool hardware : {true, false}) {
    brisel::content::detail::sha256_use_hardware(hardware);
    for (const auto& v : vectors()) {
      EXPECT_EQ(sha256_hex(sha256(bytes_of(v.message))), v.sha256) << v.message;
      EXPECT_EQ(sha512_hex(sha512(bytes_of(v.message))), v.sha512) << v.message;
    }
  }
  brisel::content::detail::sha256_use_hardware(true);
}

TEST(Sha, MillionAs) {
  // A million bytes is exactly 15625 SHA-256 blocks, so the padding fills a block of its own. For
  // SHA-512 it is 7812 blocks with 64 bytes left over.
  const std::string message = repeated('a', 1000000);
  EXPECT_EQ(sha256_hex(sha256(bytes_of(message))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha512_hex(sha512(bytes_of(message))),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
            "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

// The hardware and portable compressions agree on every length across the padding boundaries
// (one and two final blocks) and on inputs spanning several blocks.
TEST(Sha, PortableAndHardwareAgree) {
  // Without the extensions there would be no second implementation to compare with.
  if (!brisel::content::detail::sha256_hardware_available()) GTEST_SKIP() << "no SHA extensions";
  std::string message;
  // The factor 37 is odd, so all 256 byte values occur before the pattern repeats, and
  // neighbouring blocks differ.
  for (int i = 0; i < 300; ++i) message.push_back(static_cast<char>(i * 37 + 11));
  // Length 300 is included: four full blocks and 44 bytes.
  for (std::size_t length = 0; length <= message.size(); ++length) {
    const std::span<const std::uint8_t> part = bytes_of(message).first(length);
    brisel::content::detail::sha256_use_hardware(true);
    const auto fast = sha256(part);
    brisel::content::detail::sha256_use_hardware(false);
    EXPECT_EQ(fast, sha256(part)) << length;
  }
  brisel::content::detail::sha256_use_hardware(true);
}

// SHA-256 padding needs one marker byte and an 8-byte length in a 64-byte block. 55 + 1 + 8 = 64
// still fits, while 56 spills into a second block. At 63 only the marker fits behind the message,
// and at 64 the padding starts a new block.
TEST(Sha, PaddingBoundaries) {
  // Digests of "a" repeated n times around the one-block/two-block padding edges.
  const struct {
    std::size_t length;
    const char* sha256;
  } cases256[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& c : cases256) {
    EXPECT_EQ(sha256_hex(sha256(bytes_of(repeated('a', c.length)))), c.sha256) << c.length;
  }
  // SHA-512 has 128-byte blocks and a 16-byte length, so the edge lies between 111 (111 + 1 + 16 =
  // 128) and 112.
  const struct {
    std::size_t length;
    const char* sha512;
  } cases512[] = {
      {111, "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df81"
            "1b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
      {112, "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568"
            "b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
      {127, "828613968b501dc00a97e08c73b118aa8876c26b8aac93df128502ab360f91bab50a51e088769a5c"
            "1eff4782ace147dce3642554199876374291f5d921629502"},
      {128, "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a243667807ed300314b"
            "95cacdd579f3e33abdfbe351909519a846d465c59582f321"},
  };
  for (const auto& c : cases512) {
    EXPECT_EQ(sha512_hex(sha512(bytes_of(repeated('a', c.length)))), c.sha512) << c.length;
  }
}

TEST(ShaFile, MatchesSpanDigestAcrossChunks) {
  kestrun::test::TempDir dir;
  // The empty file must give the digest of no bytes, not an error. The largest size, 131149, is 77
  // bytes past two runs of 64 KiB, so reading in such pieces ends with a short one.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{65536 * 2 + 77}}) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const auto path = dir / ("f" + std::to_string(size));
    kestrun::test::writeFile(path, data);
    // The old text shows that success clears the error string and does not merely leave it alone.
    std::string error = "stale";
    const auto digest = brisel::content::sha256_file(path, error);
    ASSERT_TRUE(digest) << error;
    EXPECT_EQ(*digest, sha256(data));
    EXPECT_EQ(error, "");
    error = "stale";
    const auto digest512 = brisel::content::sha512_file(path, error);
    ASSERT_TRUE(digest512) << error;
    EXPECT_EQ(*digest512, sha512(data));
    EXPECT_EQ(error, "");
  }
}

// Failure gives an empty result and a message with the algorithm and the path, the same wording
// for each kind of unreadable path.
TEST(ShaFile, ReportsUnreadableFiles) {
  kestrun::test::TempDir dir;
  std::string error;
  const auto missing = dir / "missing.bin";
  EXPECT_FALSE(brisel::content::sha256_file(missing, error));
  EXPECT_EQ(error, "cannot open file for SHA-256: " + missing.string());
  EXPECT_FALSE(brisel::content::sha512_file(missing, error));
  EXPECT_EQ(error, "cannot open file for SHA-512: " + missing.string());
  // On Linux a directory can be opened for reading and fails only at the read, yet the open
  // message is expected here.
  EXPECT_FALSE(brisel::content::sha256_file(dir.path(), error));
  EXPECT_EQ(error, "cannot open file for SHA-256: " + dir.path().string());
  // A pipe and an endless device are refused at once, never waited on or read.
  const auto pipe = dir / "pipe";
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {pipe, std::filesystem::path("/dev/zero")}) {
    EXPECT_FALSE(brisel::content::sha256_file(path, error));
    EXPECT_EQ(error, "cannot open file for SHA-256: " + path.string());
  }
}

}  // namespace

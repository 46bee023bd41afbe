// The byte streams every saved form is written and read through: little-endian fields, a sticky
// failure flag that zero-fills short reads, and the two sentences of a section reader.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cores/psx/state/blob.h"

namespace {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;
using Bytes = std::vector<std::uint8_t>;

TEST(ByteStreams, WriterAppendsLittleEndianFieldsAndRuns) {
  BlobWriter out;
  out.u64(1);
  out.u16(258);
  out.u32(0xA1B2C3D4);
  // raw writes the bytes alone, while run puts a 32-bit count before them. That is why 9, 8 stand
  // bare in the expected stream and 7 follows 1, 0, 0, 0.
  out.raw(Bytes{9, 8});
  out.run(Bytes{7});
  EXPECT_EQ(out.bytes, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1, 9, 8, 1, 0, 0, 0, 7}));
}

TEST(ByteStreams, ReadsPastTheEndZeroFillAndStick) {
  struct Case {
    const char* name;
    Bytes data;
    std::function<std::uint64_t(BlobReader&)> read;
    std::uint64_t value;
    bool ok;
    std::size_t position;
  };
  // An integer read past the end takes the bytes that are there and fills the rest with zeros:
  // 0x34, 0x12 reads as 0x1234 and the position stops at 2. A raw read that does not fit takes
  // nothing. A failed run has consumed its 4-byte count and stops there, and the next u8 answers 0
  // even though bytes remain.
  const Case cases[] = {
      {"u32 over two bytes", {0x34, 0x12}, [](BlobReader& in) { return in.u32(); }, 0x1234, false, 2},
      {"u64 whole", {1, 2, 3, 4, 5, 6, 7, 8}, [](BlobReader& in) { return in.u64(); }, 0x0807060504030201, true, 8},
      {"u8 on empty", {}, [](BlobReader& in) { return in.u8(); }, 0, false, 0},
      {"u8 after a failed run",
       {3, 0, 0, 0, 1, 2},
       [](BlobReader& in) {
         std::array<std::uint8_t, 3> out{};
         // The count of 3 fits the array, but only two bytes follow it, so the run fails for lack
         // of data.
         in.run(out);
         return in.u8();
       },
       0, false, 4},
      {"raw longer than what remains",
       {1, 2, 3},
       [](BlobReader& in) {
         std::array<std::uint8_t, 4> out{};
         in.raw(out);
         return in.u8();
       },
       0, false, 0},
      {"run of the wrong count", {2, 0, 0, 0, 1, 2}, [](BlobReader& in) {
         std::array<std::uint8_t, 3> out{};
         // Here the data is complete but its count of 2 does not match the array of 3, so the run
         // is refused instead of partly filled.
         return std::uint64_t{in.run(out)};
       },
       0, false, 4},
  };
  for (const Case& c : cases) {
    BlobReader in(c.data);
    EXPECT_EQ(c.read(in), c.value) << c.name;
    EXPECT_EQ(in.ok, c.ok) << c.name;
    EXPECT_EQ(in.position, c.position) << c.name;
  }
}

TEST(ByteStreams, LayoutAndDecodeSentences) {
  std::string error;
  const Bytes cpu{3};
  BlobReader wrong(cpu);
  EXPECT_FALSE(wrong.expectLayout("cpu", 4, error));
  EXPECT_EQ(error, "cpu section layout 3, this build writes 4");

  // Nothing can be read, so the layout reads as 0 and the ordinary mismatch sentence covers an
  // empty section as well.
  BlobReader empty(std::span<const std::uint8_t>{});
  EXPECT_FALSE(empty.expectLayout("images", 1, error));
  EXPECT_EQ(error, "images section layout 0, this build writes 1");

  const Bytes ten(10, 0);
  BlobReader cut(ten);
  cut.u64();
  // Only 2 of the 4 bytes are left; the integer takes them, so 10 are reported as consumed.
  cut.u32();
  EXPECT_FALSE(cut.decoded("gte", error));
  EXPECT_EQ(error, "the gte section is 10 bytes and did not decode (10 consumed)");

  BlobReader atEight(ten);
  atEight.u64();
  std::array<std::uint8_t, 4> run{};
  // The same shortage through raw consumes nothing, so the count stays at 8.
  atEight.raw(run);
  EXPECT_FALSE(atEight.decoded("gte", error));
  EXPECT_EQ(error, "the gte section is 10 bytes and did not decode (8 consumed)");

  // A marker text, to show that success leaves the caller's error string as it was.
  error = "kept";
  BlobReader extra(ten);
  extra.u32();
  EXPECT_TRUE(extra.decoded("dma", error)) << "bytes left after the last field are no error";
  EXPECT_EQ(error, "kept");
}

}  // namespace

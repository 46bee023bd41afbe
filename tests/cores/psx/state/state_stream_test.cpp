// The device-core section serializer: round trips, matching by name and size, booleans,
// nested tables, missing sections and truncated streams.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cores/psx/state/state_stream.h"

namespace {

// Saves a small set of fields through a table of entries, loads the bytes back and checks both the
// values and the byte layout. Fields holds the values and Tables describes them by address, size
// and name. The helpers save and load run the same entry point in its two directions, and the
// tests edit, cut or join the bytes in between. The result is 1 on success and 0 on failure.
struct Fields {
  uint32_t a = 0;
  uint8_t flag = 0;
  uint16_t pair[2] = {0, 0};
  uint64_t big = 0;
};

// The entries point into the given Fields and into this object's own inner table, so the Fields
// must outlive it and a copied Tables would still refer to the original. A null name ends a table,
// whereas "skipped", with a name but size 0, does not.
struct Tables {
  StateEntry inner[3];
  StateEntry outer[5];
  explicit Tables(Fields& f) {
    inner[0] = {f.pair, 4, 0, "pair"};
    inner[1] = {&f.big, 8, 0, "big"};
    inner[2] = {nullptr, 0, 0, nullptr};
    outer[0] = {&f.a, 4, 0, "a"};
    outer[1] = {&f.flag, 1, kStateBoolFlag, "flag"};
    outer[2] = {inner, kStateNestedTable, 0, "inner"};
    outer[3] = {nullptr, 0, 0, "skipped"};
    outer[4] = {nullptr, 0, 0, nullptr};
  }
};

std::vector<uint8_t> save(Fields f, const char* section = "DEV") {
  Tables t(f);
  StateBuffer sm{};
  // The buffer starts zeroed and the serializer allocates its data, so the bytes are copied out
  // before it is freed.
  EXPECT_EQ(PSXSS_StateAction(&sm, 0, 0, t.outer, section), 1);
  std::vector<uint8_t> out(sm.data, sm.data + sm.length);
  PSXSS_FreeBuffer(&sm);
  return out;
}

int load(std::vector<uint8_t>& bytes, Fields& f, const char* section = "DEV",
         uint32_t* position = nullptr) {
  Tables t(f);
  // The stream reads straight from the vector's storage. Length and capacity are both its size, so
  // it must not be resized during the call.
  StateBuffer sm{bytes.data(), position ? *position : 0, static_cast<uint32_t>(bytes.size()),
                 static_cast<uint32_t>(bytes.size()), 0};
  const int r = PSXSS_StateAction(&sm, 1, 0, t.outer, section);
  if (position) *position = sm.position;
  return r;
}

TEST(StateStream, RoundTripInTableOrder) {
  Fields in;
  in.a = 0x11223344;
  in.flag = 1;
  in.pair[0] = 7;
  in.pair[1] = 9;
  in.big = 0x0102030405060708ull;
  auto bytes = save(in);
  // Header: 32-byte name, u32 count; then records "a" (1+1+4+4), "flag" (1+4+4+1), ...
  ASSERT_EQ(std::memcmp(bytes.data(), "DEV\0\0", 5), 0);
  const uint32_t count = bytes[32] | bytes[33] << 8 | bytes[34] << 16 | uint32_t(bytes[35]) << 24;
  EXPECT_EQ(count, bytes.size() - 36);
  EXPECT_EQ(bytes[36], 1);
  EXPECT_EQ(bytes[37], 'a');
  EXPECT_EQ(bytes[42], 0x44);  // little-endian field bytes
  Fields out;
  ASSERT_EQ(load(bytes, out), 1);
  EXPECT_EQ(out.a, in.a);
  EXPECT_EQ(out.flag, 1);
  EXPECT_EQ(out.pair[1], 9);
  EXPECT_EQ(out.big, in.big);
}

TEST(StateStream, BooleansNormaliseAndMismatchedFieldsAreSkipped) {
  Fields in;
  in.flag = 1;
  in.a = 5;
  auto bytes = save(in);
  // The offset is the 36-byte header, the 10 bytes of record "a", then the flag's name length,
  // name and size: byte 55. These edits rely on the original layout, so they come before the
  // erase.
  bytes[36 + 1 + 1 + 4 + 4 + 1 + 4 + 4] = 2;  // the flag's byte
  bytes[36 + 1 + 1] = 3;                      // "a" now claims 3 bytes: skip it whole
  // Keep the stream consistent: shrink the record by one byte.
  bytes.erase(bytes.begin() + 36 + 1 + 1 + 4 + 3);
  const uint32_t count = static_cast<uint32_t>(bytes.size() - 36);
  std::memcpy(&bytes[32], &count, 4);
  Fields out;
  out.a = 77;
  ASSERT_EQ(load(bytes, out), 1);
  EXPECT_EQ(out.a, 77u);
  EXPECT_EQ(out.flag, 1);
}

TEST(StateStream, FindsItsSectionAmongOthersAndRestoresThePosition) {
  Fields one, two;
  one.a = 1;
  two.a = 2;
  auto bytes = save(one, "OTHER");
  const auto second = save(two, "DEV");
  bytes.insert(bytes.end(), second.begin(), second.end());
  Fields out;
  uint32_t pos = 0;
  ASSERT_EQ(load(bytes, out, "DEV", &pos), 1);
  EXPECT_EQ(out.a, 2u);
  EXPECT_EQ(pos, 0u);
  // A section that is not found returns 0 and also leaves the position where it was.
  EXPECT_EQ(load(bytes, out, "NONE", &pos), 0);
  EXPECT_EQ(pos, 0u);
}

TEST(StateStream, EmptyTablesAndTruncatedStreamsFail) {
  StateEntry empty[] = {{nullptr, 0, 0, nullptr}};
  StateBuffer sm{};
  EXPECT_EQ(PSXSS_StateAction(&sm, 0, 0, empty, "DEV"), 0);
  PSXSS_FreeBuffer(&sm);

  Fields in;
  in.a = 9;
  const auto full = save(in);
  // Every shorter length is tried, from an empty stream to one byte missing.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<long>(cut));
    Fields out;
    EXPECT_EQ(load(part, out), 0) << cut;
  }
}

TEST(StateStream, LongNamesFillTheNameField) {
  Fields in;
  in.a = 3;
  // The name has 36 characters and the field 32, so it is stored cut off and without a terminator.
  // Loading with exactly those 32 characters must still match.
  const char* long_name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = save(in, long_name);
  EXPECT_EQ(std::memcmp(bytes.data(), long_name, 32), 0);
  Fields out;
  EXPECT_EQ(load(bytes, out, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), 1);
  EXPECT_EQ(out.a, 3u);
}

TEST(StateStream, GrowsFromTheInitialCapacity) {
  std::vector<uint8_t> blob(100000, 0xAB);
  StateEntry table[] = {{blob.data(), static_cast<uint32_t>(blob.size()), 0, "blob"},
                        {nullptr, 0, 0, nullptr}};
  StateBuffer sm{};
  ASSERT_EQ(PSXSS_StateAction(&sm, 0, 0, table, "BIG"), 1);
  // The section needs 36 + 9 + 100000 = 100045 bytes, and 131072 is the next power of two.
  EXPECT_EQ(sm.capacity, 131072u);
  EXPECT_EQ(sm.length, 36u + 1 + 4 + 4 + 100000);
  PSXSS_FreeBuffer(&sm);
  EXPECT_EQ(sm.data, nullptr);
}

}  // namespace

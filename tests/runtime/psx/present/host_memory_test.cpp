/*
 * Checks the host-side store of guest memory ranges: how ranges merge, how addresses and mirrors
 * find them, and how projected vertex places stay tied to the words they were written with. A read
 * wholly outside the ranges returns false, while one that starts inside and runs past the end
 * stops the process.
 */
#include "runtime/psx/present/host_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using psx::present::HostMemory;

// Eight consecutive values from first, so that a byte read back tells which offset it came from.
std::array<std::uint8_t, 8> bytes(std::uint8_t first) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

TEST(HostMemory, TouchingRangesMergeAndMirrorsFindThem) {
  HostMemory memory;
  memory.provide(0x80010000, bytes(1));
  memory.provide(0x80010008, bytes(9));
  ASSERT_EQ(memory.held.size(), 1u);
  EXPECT_EQ(memory.held[0].bytes.size(), 16u);
  std::uint32_t word = 0;
  // The three addresses reach the same memory as 0x80010004, the last one by wrapping at 2 MB.
  // Bytes 5 to 8 read as a little-endian word give 0x08070605.
  for (std::uint32_t mirror : {0x00010004u, 0xA0010004u, 0x80610004u}) {
    ASSERT_TRUE(memory.read(mirror, &word, 4)) << std::hex << mirror;
    EXPECT_EQ(word, 0x08070605u);
  }
  EXPECT_FALSE(memory.read(0x80020000, &word, 4)) << "outside every range the caller reads guest memory";
  memory.provide(0x80010020, bytes(0));
  EXPECT_EQ(memory.held.size(), 2u) << "a gap keeps ranges apart";
  // Fills 0x80010010 to 0x8001001F, exactly the gap between the two ranges.
  memory.zero(0x80010010, 0x10);
  ASSERT_EQ(memory.held.size(), 1u) << "a range that fills the gap joins both";
  EXPECT_EQ(memory.view(0x8001000C, 4)[0], 13);
}

TEST(HostMemory, PlacesFollowTheWordsTheyWereWrittenWith) {
  HostMemory memory;
  memory.provide(0x80010000, bytes(0));
  const psx::gte::ProjectedVertex vertex{0x00200010, {0x00200010, 16.25f, 32.5f, 100.0f, 1.0f, 7}};
  memory.writeVertex(0x80010004, vertex);
  std::array<std::optional<psx::cpu::GtePlace>, 2> places;
  memory.readPlaces(0x80010000, places);
  EXPECT_FALSE(places[0]);
  ASSERT_TRUE(places[1]);
  EXPECT_FLOAT_EQ(places[1]->x, 16.25f);
  memory.provide(0x80010008, bytes(0));
  memory.readPlaces(0x80010004, places);
  EXPECT_TRUE(places[0]) << "a merge keeps the places";
  // A single byte in the middle of the word at 0x80010004 is enough to drop that word's place.
  memory.provide(0x80010006, std::array<std::uint8_t, 1>{0});
  memory.readPlaces(0x80010004, places);
  EXPECT_FALSE(places[0]) << "provided bytes empty the places of the words they touch";
  memory.writeVertex(0x80010004, vertex);
  memory.readPlaces(0x80010004, places);
  EXPECT_TRUE(places[0]);
}

TEST(HostMemory, ClearedBuffersAreReusedZeroed) {
  HostMemory memory;
  memory.provide(0x80010000, bytes(5));
  // Only the address is compared after clear; the buffer is not read through this pointer.
  const std::uint8_t* buffer = memory.held[0].bytes.data();
  memory.clear();
  EXPECT_TRUE(memory.held.empty());
  std::uint8_t* again = memory.place(0x80030000, 8);
  EXPECT_EQ(again, buffer) << "the spare buffer comes back";
  EXPECT_EQ(again[0], 0);
}

TEST(HostMemoryDeathTest, ReadsAndWritesPastARangeAreBrokenContracts) {
  HostMemory memory;
  memory.provide(0x80010000, bytes(0));
  std::array<std::uint8_t, 8> out{};
  // The range ends at 0x80010008, so four of the eight bytes lie inside it.
  EXPECT_DEATH(memory.read(0x80010004, out.data(), 8), "a 8-byte read at 0x80010004 runs past its host range");
  EXPECT_DEATH(memory.write(0x80020000, out.data(), 4), "outside its host ranges");
  EXPECT_DEATH(memory.view(0x80010004, 8), "no host range holds 8 bytes at 0x80010004");
}

}  // namespace

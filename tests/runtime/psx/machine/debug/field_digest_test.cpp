/*
 * Checks the digest of guest RAM and the log line written for a recorded field while the
 * fielddigest channel is on.
 */
#include "runtime/psx/machine/debug/field_digest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <regex>

#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::diag::FieldDigest;

TEST(FieldDigestHash, FoldsWholeLittleEndianWords) {
  constexpr std::uint64_t kStart = 0x14650FB0739D0383ull;
  constexpr std::uint64_t kPrime = 0x100000001B3ull;
  const std::array<std::byte, 16> bytes{std::byte{1}, {}, {}, {}, {}, {}, {}, std::byte{0x80}, std::byte{2}};
  // Each 8-byte word is xored in, then the result is multiplied by the prime. The bytes above form
  // the words 0x8000000000000001 and 2; a tail shorter than 8 bytes is ignored, so 7 bytes leave
  // the start value and 15 hash only the first word.
  EXPECT_EQ(FieldDigest::hashWords({}), kStart);
  EXPECT_EQ(FieldDigest::hashWords(std::span(bytes).first(7)), kStart);
  const std::array<std::byte, 8> zeros{};
  EXPECT_EQ(FieldDigest::hashWords(zeros), kStart * kPrime);
  const std::uint64_t first = (kStart ^ 0x8000000000000001ull) * kPrime;
  EXPECT_EQ(FieldDigest::hashWords(std::span(bytes).first(15)), first);
  EXPECT_EQ(FieldDigest::hashWords(bytes), (first ^ 2) * kPrime);
}

TEST_F(MachineTest, FieldDigestLinesStartAtTheFieldTheChannelWasEnabledIn) {
  LogCapture log;
  FieldDigest& digest = game->fieldDigest;
  const std::uint64_t start = digest.fields;
  // Fields are counted even while the channel is off, so the line logged below carries start + 2.
  digest.recordField(game->machineParts);
  digest.recordField(game->machineParts);
  EXPECT_FALSE(log.contains("[fielddigest]"));
  {
    DebugChannels on("fielddigest");
    core.mem_w32(0x80000100, 0x12345678, psx::cpu::ExecutableWriteSource::mapped_store);
    game->hle.iStat = 0x5;
    game->hle.iMask = 0xD;
    game->pad.word = 0xBFF7;
    digest.recordField(game->machineParts);
  }
  // Hashed after the field was recorded, which matches because nothing here writes RAM in between.
  const std::uint64_t ram = FieldDigest::hashWords(std::as_bytes(std::span(core.ram)));
  const std::string want = fmt::format("field={} ticks={} boundary={} ram={:016x} i_stat=5 i_mask=d pad=bff7", start + 2,
                                       game->timing.emulatedCpuTicks(), game->timing.displayBoundaryTicks(), ram);
  EXPECT_TRUE(log.has("fielddigest", want)) << log.all();
  EXPECT_EQ(digest.fields, start + 3);
}

}  // namespace
}  // namespace kestrun::test

// Packet-pool declarations evaluated against guest memory.
#include <gtest/gtest.h>

#include "runtime/psx/machine/core/machine_fixture.h"
#include "runtime/psx/machine/core/title_services.h"

namespace kestrun::test {
namespace {

using psx::gpu::GuestPacketPoolWindows;
using psx::gpu::PacketPoolExtent;

constexpr std::uint32_t kBegin0 = 0x80020000;
constexpr std::uint32_t kEnd0 = 0x80020004;
constexpr std::uint32_t kBegin1 = 0x80020008;
constexpr std::uint32_t kEnd1 = 0x8002000C;

class PacketPoolTest : public MachineTest {
 protected:
  void words(std::uint32_t begin0, std::uint32_t end0, std::uint32_t begin1, std::uint32_t end1) {
    const std::uint32_t at[] = {kBegin0, kEnd0, kBegin1, kEnd1};
    const std::uint32_t value[] = {begin0, end0, begin1, end1};
    for (int i = 0; i < 4; ++i) core.mem_w32(at[i], value[i], psx::cpu::ExecutableWriteSource::mapped_store);
  }

  static constexpr GuestPacketPoolWindows kThroughWords{GuestPacketPoolWindows::throughWords, 0, 0, 0,
                                                        kBegin0, kBegin1, kEnd0, kEnd1};
};

TEST_F(PacketPoolTest, WindowsReadThroughGameWordsKeepTheWordsEvenWhenEmptyOrInvalid) {
  words(0, 0, 0, 0);
  PacketPoolExtent extent = kThroughWords.extent(core);
  EXPECT_EQ(extent.count, 0u);
  EXPECT_FALSE(extent.overlaps({0x80000000, 0x200000}));
  EXPECT_TRUE(extent.readFrom({kEnd0, 4}));
  EXPECT_TRUE(extent.readFrom({(kEnd1 & 0x1FFFFFFF) + 2, 1})) << "pointer words compare physically";
  EXPECT_FALSE(extent.readFrom({kEnd1 + 4, 4}));

  // Window 0 ends above 2 MiB, so only window 1 counts and is reported first.
  words(0x80100000, 0x80200004, 0x00180000, 0xA0190000);
  extent = kThroughWords.extent(core);
  ASSERT_EQ(extent.count, 1u);
  EXPECT_EQ(extent.begin[0], 0x80180000u);
  EXPECT_EQ(extent.end[0], 0x80190000u);
  EXPECT_TRUE(extent.overlaps({0x8018FFFF, 1}));
  EXPECT_FALSE(extent.overlaps({0x80190000, 16}));
  EXPECT_FALSE(extent.overlaps({0x80100000, 16}));
}

TEST_F(PacketPoolTest, FixedAndDoubledWindows) {
  struct Case {
    GuestPacketPoolWindows declaration;
    std::uint32_t count;
    std::uint32_t begin;
    std::uint32_t end;
  };
  const Case cases[] = {
      {{GuestPacketPoolWindows::doubled, 0x00040000, 0x1000}, 1, 0x80040000, 0x80042000},
      {{GuestPacketPoolWindows::doubled, 0x80040000, 0}, 0, 0, 0},
      {{GuestPacketPoolWindows::doubled, 0x801FF000, 0x800}, 1, 0x801FF000, 0x80200000},
      {{GuestPacketPoolWindows::doubled, 0x801FF000, 0x801}, 0, 0, 0},
      {{GuestPacketPoolWindows::fixed, 0xA0050000, 0, 0x80060000}, 1, 0x80050000, 0x80060000},
      {{GuestPacketPoolWindows::fixed, 0x80060000, 0, 0x80050000}, 0, 0, 0},
      {{7, 0x80040000, 0x1000}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int{c.declaration.kind} << " base " << std::hex << c.declaration.base);
    const PacketPoolExtent extent = c.declaration.extent(core);
    EXPECT_EQ(extent.count, c.count);
    if (c.count == 1) {
      EXPECT_EQ(extent.begin[0], c.begin);
      EXPECT_EQ(extent.end[0], c.end);
    }
    EXPECT_FALSE(extent.readFrom({0x80000000, 0x200000}));
  }
}

}  // namespace
}  // namespace kestrun::test

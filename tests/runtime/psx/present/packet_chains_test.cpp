/*
 * Packet chains are laid out in guest memory and walked from a head, and the captured packets,
 * words and vertex places are compared with what was laid out. Each packet points into the shared
 * word list by its first index, and places runs parallel to that list. Host packets, noted vertex
 * places and held memory each alter what a walk yields. The output vectors belong to the fixture,
 * so a test that captures twice clears packets in between.
 */
#include "runtime/psx/present/packet_chains.h"

#include <gtest/gtest.h>

#include "runtime/psx/machine/core/machine_fixture.h"
#include "runtime/psx/machine/gpu-device/host_packets.h"
#include "runtime/psx/present/host_memory.h"
#include "runtime/psx/render/render_device.h"
#include "support/log_capture.h"

namespace {

using psx::gpu::CapturedPacket;

class PacketChainTest : public kestrun::test::MachineTest {
 protected:
  // A node at address: count words following, linking to next.
  void node(std::uint32_t address, std::uint32_t next, std::initializer_list<std::uint32_t> words) {
    // The header holds the word count in its top byte and the next address in the low 24 bits: two
    // words linking to 0x070010 give 0x02070010.
    core.mem_w32(address, static_cast<std::uint32_t>(words.size()) << 24 | (next & 0xFFFFFF),
                 psx::cpu::ExecutableWriteSource::debugger);
    std::uint32_t at = address + 4;
    for (std::uint32_t w : words) {
      core.mem_w32(at, w, psx::cpu::ExecutableWriteSource::debugger);
      at += 4;
    }
  }

  bool capture(std::uint32_t head, const psx::present::HostMemory* held = nullptr) {
    // The two memories are given as a pair: the core, and optionally held memory that takes
    // precedence over it. A null pointer leaves guest memory alone.
    psx::present::PacketChainWalker walker({core, held}, 0xFFFFFFFF, 0, 0);
    return walker.capture(head, packets, words, places);
  }

  std::vector<CapturedPacket> packets;
  std::vector<std::uint32_t> words;
  std::vector<std::optional<psx::cpu::GtePlace>> places;
};

TEST_F(PacketChainTest, HeaderOnlyPacketsAreWalkedButNotCaptured) {
  node(0x80070000, 0x070010, {0x11, 0x12});
  node(0x80070010, 0x070020, {});
  node(0x80070020, 0xFFFFFF, {0x31});
  ASSERT_TRUE(capture(0x80070000));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].node, 0x80070000u);
  EXPECT_EQ(packets[1].node, 0x80070020u);
  // The first packet used words 0 and 1 and the empty node added none, so this packet starts at 2.
  EXPECT_EQ(packets[1].first, 2u);
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0x11, 0x12, 0x31}));
  EXPECT_EQ(places.size(), words.size());
  packets.clear();
  // Only the low 24 bits of a head are a link. All ones ends a chain, and zero counts as no link
  // even with a top byte set.
  for (std::uint32_t head : {0x00FFFFFFu, 0x12000000u}) EXPECT_TRUE(capture(head));
  EXPECT_TRUE(packets.empty()) << "a head linking nowhere captures nothing";
}

TEST_F(PacketChainTest, ALoopingChainEndsTheCaptureAndTheRunGoesOn) {
  kestrun::test::LogCapture log;
  node(0x80070000, 0x070010, {0xA});
  node(0x80070010, 0x070020, {0xB});
  node(0x00070020, 0x070000, {0xC});  // any segment: nodes are taken in main RAM
  EXPECT_FALSE(capture(0x80070000));
  // The words taken before the loop is noticed stay in the output, so a false result does not mean
  // empty vectors. The slot number in the log, 458784, is 0x070020, the node the walk was about to
  // enter again.
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0xA, 0xB, 0xC, 0xA, 0xB}));
  EXPECT_TRUE(log.contains("the chain from link 0x80070000 into slot 0:458784 returns to it after 5 packets"))
      << log.all();
  EXPECT_FALSE(game->device.fault.latched) << "a redrawn chain's loop is no draw fault";
}

TEST_F(PacketChainTest, HostPacketsWrapTheirNodeInDrawingOrder) {
  node(0x80070000, 0x070010, {0xA});
  node(0x80070010, 0xFFFFFF, {0xB});
  const std::uint32_t before[] = {0xE1000000};
  const std::uint32_t after[] = {0xE2000000, 0xE3000000};
  core.hostPackets.insertBefore(core, 0x80070000, 0x80070010, before);
  core.hostPackets.insertAfter(core, 0x80070000, 0x80070010, {after, {}}, 0x80040000);
  ASSERT_TRUE(capture(0x80070000));
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0xA, 0xE1000000, 0xB, 0xE2000000, 0xE3000000}));
  // The four packets are the first node, the host packet before the second node, that node itself,
  // and the host packet after it, which carries two words.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[1].node, 0x80070010u) << "a host packet is captured under its node";
  EXPECT_EQ(packets[3].placingSite, 0x80040000u) << "a host packet's site is its value";
}

TEST_F(PacketChainTest, PlacedWordsNameTheirRoutineOnlyWhenTheyAgree) {
  core.vertexPlaces.track(true);
  node(0x80070000, 0xFFFFFF, {0x20000000, 0x00100010, 0x00200020});
  psx::cpu::NotedPlace place;
  place.x = 16.5f;
  place.function = 0x80031000;
  // The address is the node plus 8, past the header and the first word, so the place belongs to
  // words[1]. The noted value equals the word stored there, and 16.5 refines its whole-pixel x of
  // 16.
  core.vertexPlaces.note(0x80070008, 0x00100010, place);
  ASSERT_TRUE(capture(0x80070000));
  EXPECT_EQ(packets[0].placingSite, 0x80031000u);
  ASSERT_TRUE(places[1]);
  EXPECT_FLOAT_EQ(places[1]->x, 16.5f);
  place.function = 0x80032000;
  // This note is for words[2] of the same packet but names another routine. With two candidates
  // the packet names neither, and its site becomes 0.
  core.vertexPlaces.note(0x8007000C, 0x00200020, place);
  packets.clear();
  ASSERT_TRUE(capture(0x80070000));
  EXPECT_EQ(packets[0].placingSite, 0u);
}

TEST_F(PacketChainTest, HeldMemoryStandsInForGuestWords) {
  node(0x80070000, 0xFFFFFF, {0x11, 0x22});
  psx::present::HostMemory held;
  // The held header is 0x01FFFFFF, one word and end of chain, while the guest header announces
  // two. Taking the count from guest memory would add a second word.
  const std::uint32_t replacement[] = {0x01000000 | 0xFFFFFF, 0x99};
  held.provide(0x80070000, {reinterpret_cast<const std::uint8_t*>(replacement), sizeof replacement});
  ASSERT_TRUE(capture(0x80070000, &held));
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0x99})) << "the held header announces one word";
}

}  // namespace

// Host-held packets in a walk (before and after nodes, replacements, moves, scopes) and their
// saved form with its refusals.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/gpu-device/gpu_dma.h"
#include "runtime/psx/machine/gpu-device/host_packets.h"
#include "cores/psx/state/blob.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutableWriteSource;
using psx::gpu::HostPackets;

constexpr std::uint32_t kHead = 0x80060000;
constexpr std::uint32_t kNode = 0x80060010;

// Every test starts from the same two-node list in guest RAM and hangs host packets on it. Edits
// are keyed by table head and node, and take effect when that table is walked.
class HostPacketsTest : public MachineTest {
 protected:
  HostPacketsTest() {
    device.captureWords = true;
    // head (empty) -> node (a sprite of 3 words) -> end
    core.mem_w32(kHead, kNode & 0xFFFFFF, ExecutableWriteSource::mapped_store);
    // A node header has its word count in the top byte and the next node's RAM offset in the low
    // 24 bits; 0xFFFFFF ends the list. This one reads 0x03FFFFFF.
    core.mem_w32(kNode, 3u << 24 | 0xFFFFFF, ExecutableWriteSource::mapped_store);
    core.mem_w32(kNode + 4, 0x74000000, ExecutableWriteSource::mapped_store);
    // The sprite's position, y in the high halfword and x in the low one: x 16, y 32. The moves in
    // the tests change this word.
    core.mem_w32(kNode + 8, 0x00200010, ExecutableWriteSource::mapped_store);
    core.mem_w32(kNode + 12, 0x00000000, ExecutableWriteSource::mapped_store);
  }
  std::vector<std::uint32_t> walk() {
    // Captured words pile up across walks, so they are cleared to make the result belong to this
    // walk alone.
    device.gp0Words.clear();
    psx::gpu::dma2LinkedList(core, kHead);
    return device.gp0Words;
  }

  psx::gpu::GpuDevice& device = *core.gpuDevice;
  HostPackets& packets = core.hostPackets;
};

TEST_F(HostPacketsTest, AWalkDrawsEachEditOnceAroundItsNode) {
  const std::uint32_t before[] = {0xE1000001};
  const std::uint32_t after[] = {0xE1000002, 0xE1000003};
  const std::uint32_t older[] = {0x74000000, 0x00400010, 0x00000000};
  const std::uint32_t newer[] = {0x74000000, 0x00500010, 0x00000000};
  // Queued before the insertBefore packet yet drawn after the node: the place relative to the node
  // decides, not the order of the calls.
  packets.insertAfter(core, kHead, kNode, {after, {}}, 0x80070000);
  packets.insertBefore(core, kHead, kNode, before);
  packets.replace(core, kHead, kNode, older);
  // A second replacement of the same node wins over the first, so y is 0x50 in the result and not
  // 0x40.
  packets.replace(core, kHead, kNode, newer);
  packets.moveX(core, kHead, kNode, 3);
  // Moves of one node add up, 3 - 1 = 2, and apply to the replacement's words too: x goes from
  // 0x10 to 0x12.
  packets.moveX(core, kHead, kNode, -1);
  EXPECT_EQ(walk(), (std::vector<std::uint32_t>{0xE1000001, 0x74000000, 0x00500012, 0x00000000, 0xE1000002, 0xE1000003}));
  // Everything was consumed by that walk: the next one sees the guest's words only.
  EXPECT_EQ(walk(), (std::vector<std::uint32_t>{0x74000000, 0x00200010, 0x00000000}));
  // Checked after the second walk because used packets stay in the store until the next walk
  // begins.
  EXPECT_TRUE(packets.packets.empty());
  EXPECT_TRUE(packets.words.empty());

  // Another table's packet is left for its own walk.
  packets.insertBefore(core, 0x80090000, 0x80090000, before);
  // The three words are the node's own; the packet queued for the table at 0x80090000 is neither
  // drawn nor dropped.
  EXPECT_EQ(walk().size(), 3u);
  EXPECT_EQ(packets.packets.size(), 1u);
}

TEST_F(HostPacketsTest, ScopesTakeTheirEditsBack) {
  const std::uint32_t outer[] = {0xE1000001};
  const std::uint32_t inner[] = {0xE1000002};
  packets.insertBefore(core, kHead, kNode, outer);
  // The scope value marks what was held at this point, and close needs it to know which edits to
  // take back.
  const HostPackets::Scope scope = packets.open();
  packets.insertBefore(core, kHead, kNode, inner);
  EXPECT_EQ(walk().front(), 0xE1000002u) << "a walk inside the scope ignores what came before it";
  packets.close(scope);
  // The walk inside the scope must also leave the outer packet unused, or it would be missing
  // here.
  EXPECT_EQ(walk().front(), 0xE1000001u) << "and after it only the older packet is left";
}

TEST_F(HostPacketsTest, PacketsOffTheWalkedChainAreFatal) {
  const std::uint32_t words[] = {0xE1000001};
  packets.insertBefore(core, kHead, 0x80061000, words);
  EXPECT_DEATH(walk(), "the walk from 0x80060000 at field [0-9]+ never entered node 0x80061000: 1 packet\\(s\\) inserted");
  const std::uint32_t shorter[] = {0x74000000};
  // A death test runs its statement in a child process, so the stray packet above is still held
  // here. It is discarded first, to leave the one-word replacement of a three-word node as the
  // only thing to refuse.
  EXPECT_DEATH(
      {
        packets.discard(kHead);
        packets.replace(core, kHead, kNode, shorter);
        walk();
      },
      "node 0x80060010 at field [0-9]+ holds 3 word\\(s\\) and was replaced by 1");
  // The flag is set by hand to stand for a walk in progress. All the counts in the message are 0,
  // so the refusal comes from the walk and not from a full store.
  EXPECT_DEATH(
      {
        packets.discard(kHead);
        packets.inWalk = true;
        packets.moveX(core, kHead, kNode, 1);
      },
      "move by 1 of node 0x80060010 of table 0x80060000 refused at field [0-9]+: 0 of 32768 packets, 0 of 32768 "
      "replacements, 0 of 294912 words and 0 of 8192 moves held, inside a walk");
}

TEST_F(HostPacketsTest, SavedStoresLoadBackAndDamagedStreamsAreRefused) {
  const std::uint32_t words[] = {0xE1000001, 0xE1000002};
  const std::optional<psx::cpu::GtePlace> places[] = {psx::cpu::GtePlace{0x00100020, 32.5f, 16.25f, 3, 1, 7},
                                                      std::nullopt};
  packets.insertAfter(core, kHead, kNode, {words, places}, 0x80070000);
  // Belongs to a table that is not walked here, so the saved store has a replacement in it as well
  // as a packet and a move.
  packets.replace(core, 0x80090000, 0x80090010, words);
  packets.moveX(core, kHead, kNode, -4);
  walk();  // marks the packet and the move used, keeps them until the next walk
  psx::platform::BlobWriter out;
  packets.save(out);

  auto other = std::make_unique<Game>(runtime);
  HostPackets& copy = other->core.hostPackets;
  std::string error;
  psx::platform::BlobReader in(out.bytes);
  ASSERT_TRUE(copy.load(in, error)) << error;
  EXPECT_EQ(copy.packets, packets.packets);
  EXPECT_EQ(copy.replacements, packets.replacements);
  EXPECT_EQ(copy.words, packets.words);
  EXPECT_EQ(copy.moves, packets.moves);
  // Two words from the packet and two from the replacement: places run parallel to words, and a
  // word without one holds an empty optional.
  ASSERT_EQ(copy.places.size(), 4u);
  ASSERT_TRUE(copy.places[0]);
  EXPECT_EQ(copy.places[0]->x, 32.5f);
  EXPECT_EQ(copy.places[0]->tag, 7u);
  EXPECT_FALSE(copy.places[1]);

  struct Bad {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // Appends a value low byte first, as the stream stores it: 32769 becomes 01 80 00 00.
  auto u32 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  std::vector<std::uint8_t> tooManyPackets, tooManyWords, tooManyMoves, pastWords, sharing;
  // These three streams stop right after a count that is one over its limit. The count must
  // therefore be refused before any element is read, or the error would be that the stream ends
  // early. The leading zeros show the order of the counts: packets, replacements, words, moves.
  u32(tooManyPackets, 32'769);
  for (const std::uint32_t v : {0u, 0u, 294'913u}) u32(tooManyWords, v);
  for (const std::uint32_t v : {0u, 0u, 0u, 8'193u}) u32(tooManyMoves, v);
  // One packet of 2 words at word 1 of a 2-word store.
  auto packet = [&u32](std::vector<std::uint8_t>& b, std::uint32_t first, std::uint32_t count) {
    // Table and node are stored as RAM offsets; the messages print 0x60010 as 0x80060010.
    for (const std::uint32_t v : {0x60000u, 0x60010u, first, count, 0u}) u32(b, v);
    b.push_back(0);
    b.push_back(0);
  };
  auto twoWords = [&u32](std::vector<std::uint8_t>& b) {
    u32(b, 2);
    for (int i = 0; i < 2; ++i) {
      u32(b, 0xE1000000);
      b.push_back(0);
    }
    u32(b, 0);
  };
  u32(pastWords, 1);
  // First word 1 plus 2 words reaches 3, one past the store's 2.
  packet(pastWords, 1, 2);
  u32(pastWords, 0);
  twoWords(pastWords);
  u32(sharing, 1);
  // The packet takes words 0 and 1 and the replacement below takes word 1, so the overlap must be
  // found across both lists.
  packet(sharing, 0, 2);
  u32(sharing, 1);
  packet(sharing, 1, 1);
  twoWords(sharing);
  std::vector<std::uint8_t> truncated(out.bytes.begin(), out.bytes.end() - 1);
  const Bad cases[] = {
      {"too many packets", tooManyPackets, "host packets: more than the 32768 packets or replacements held"},
      {"too many words", tooManyWords, "host packets: more than the 294912 words held"},
      {"too many moves", tooManyMoves, "host packets: more than the 8192 moves held"},
      {"cut short", truncated, "host packets: the stream ends early"},
      {"empty", {}, "host packets: the stream ends early"},
      {"past the words", pastWords, "host packets: a packet at node 0x80060010 reaches past the 2 words"},
      {"sharing words", sharing, "host packets: a packet at node 0x80060010 shares words with another"},
  };
  for (const Bad& c : cases) {
    psx::platform::BlobReader bad(c.bytes);
    std::string text;
    EXPECT_FALSE(copy.load(bad, text)) << c.what;
    EXPECT_EQ(text, c.error) << c.what;
    // The same copy serves all the cases, so it must still hold the store loaded above. The stream
    // cut by one byte is the hard case: nearly everything has been read before it fails.
    EXPECT_EQ(copy.words, packets.words) << c.what << ": a refused load changes nothing";
  }
}

}  // namespace
}  // namespace kestrun::test

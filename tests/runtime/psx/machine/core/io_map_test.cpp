/*
 * Checks the table that maps a physical address to the row that handles it. A row takes an address
 * when the address under the row's mask equals its value, and readers and writers are looked up
 * separately, so a row without a handler for one direction is passed over. Rows are tried in the
 * order they were added. Named DMA channel slots live in the same map and are emptied with it.
 */
#include "runtime/psx/machine/core/io_map.h"

#include <gtest/gtest.h>

namespace kestrun::test {
namespace {

using psx::io::IoMap;
using psx::io::IoRow;

// The tests compare row names and do not call these handlers; what matters is whether a row has
// one.
std::uint32_t readA(Core&, std::uint32_t, std::uint32_t) { return 0xA; }
std::uint32_t readB(Core&, std::uint32_t, std::uint32_t) { return 0xB; }
void write(Core&, std::uint32_t, std::uint32_t, std::uint32_t) {}

// A read-only exact register in front of a write-only one and a masked window over both.
constexpr IoRow kRows[] = {
    {0x1FFFFFFF, 0x1F801DAE, "status", readA, nullptr},
    {0x1FFFFFFF, 0x1F801DA6, "address", nullptr, write},
    {0x1FFFFC00, 0x1F801C00, "window", readB, write},
};

TEST(IoMap, FirstRowTakingAnAddressAnswersEachDirection) {
  IoMap map;
  map.addRows(kRows);
  struct Case {
    std::uint32_t physical;
    const char* reader;
    const char* writer;
  };
  // Writing 0x1F801DAE falls through to the window because the status row has no writer.
  // 0x1F801DAF misses the exact rows by one byte, and 0x1F801BFC masks to 0x1F801800, outside the
  // window.
  for (const Case& c : {Case{0x1F801DAE, "status", "window"}, Case{0x1F801DA6, "window", "address"},
                        Case{0x1F801C00, "window", "window"}, Case{0x1F801DAF, "window", "window"},
                        Case{0x1F801BFC, nullptr, nullptr}}) {
    const IoRow* reader = map.reader(c.physical);
    const IoRow* writer = map.writer(c.physical);
    EXPECT_STREQ(reader != nullptr ? reader->name : nullptr, c.reader) << std::hex << c.physical;
    EXPECT_STREQ(writer != nullptr ? writer->name : nullptr, c.writer) << std::hex << c.physical;
  }
}

TEST(IoMap, RowsAddedLaterComeAfterAndClearEmptiesTheMap) {
  IoMap map;
  // A mask of zero turns any address into zero, so this row matches everything and would hide the
  // others if it were added first.
  constexpr IoRow wide[] = {{0, 0, "everything", readA, write}};
  map.addRows(kRows);
  map.addRows(wide);
  EXPECT_STREQ(map.reader(0x1F801C10)->name, "window");
  EXPECT_STREQ(map.reader(0x1F801040)->name, "everything");
  map.setDmaChannel(6, {"OTC", nullptr, nullptr});
  EXPECT_STREQ(map.dmaChannel(6).name, "OTC");
  map.clear();
  EXPECT_EQ(map.reader(0x1F801040), nullptr);
  EXPECT_EQ(map.dmaChannel(6).name, nullptr);
}

}  // namespace
}  // namespace kestrun::test

// The BIOS C library leaves, printf and puts, setjmp and the heap.

#include <csignal>

#include "runtime/psx/machine/hle/bios_fixture.h"
#include "runtime/psx/machine/hle/libc.h"

namespace kestrun::test {
namespace {

using psx::cpu::ExecutableWriteSource;

// Each row goes through the A table with the same three arguments: two string addresses and a
// count. The leaves that need only one string are handed the other arguments as well.
TEST_F(BiosTest, StringAndNumberLeaves) {
  struct Case {
    std::uint32_t function;
    std::string a, b;
    std::uint32_t a2;
    std::uint32_t v0;
  };
  // 0x17 answers the difference of the first unequal bytes: "a" against "ab" differs at index 1,
  // so 0 - 0x62 = -0x62. 0x18 stops after a2 bytes, so a count of 0 finds "abc" and "abd" equal
  // while 3 reaches the last letter. The 0x1A row gives std::string a length of 5, because the
  // literal would otherwise be cut at its first zero byte.
  const Case cases[] = {
      {0x10, "  -42x", "", 0, static_cast<std::uint32_t>(-42)},
      {0x11, "+7", "", 0, 7},
      {0x10, "", "", 0, 0},
      {0x17, "a", "ab", 0, static_cast<std::uint32_t>(-0x62)},
      {0x17, "same", "same", 0, 0},
      {0x18, "abc", "abd", 0, 0},
      {0x18, "abc", "abd", 3, static_cast<std::uint32_t>(-1)},
      {0x1A, std::string("a\0b\0c", 5), std::string("a\0b\0c", 5), 5, 0},
      {0x1A, "abc", "abd", 3, static_cast<std::uint32_t>(-1)},
      {0x1B, "hello", "", 0, 5},
  };
  for (const Case& c : cases) {
    put(kScratch, c.a);
    put(kScratch + 0x100, c.b);
    EXPECT_EQ(call('A', c.function, kScratch, kScratch + 0x100, c.a2), c.v0)
        << std::hex << c.function << " '" << c.a << "' '" << c.b << "'";
  }
  EXPECT_EQ(call('A', 0x25, 0x61), 0x41u);
  // The low byte of 0x161 is 0x61, so a routine that looked at that byte alone would change it.
  EXPECT_EQ(call('A', 0x25, 0x161), 0x161u);  // the whole word is compared
}

TEST_F(BiosTest, CopyAndFillLeaves) {
  put(kScratch, "Hello");
  put(kScratch + 0x40, ", world");
  // The append answers its destination. 5 and 7 characters make 12, and the comparison below takes
  // 13 bytes so that the terminator is checked too.
  EXPECT_EQ(call('A', 0x15, kScratch, kScratch + 0x40), kScratch);
  EXPECT_EQ(text(kScratch, 13), std::string("Hello, world\0", 13));
  EXPECT_EQ(call('A', 0x19, kScratch + 0x80, kScratch), kScratch + 0x80);
  EXPECT_EQ(text(kScratch + 0x80, 13), std::string("Hello, world\0", 13));

  // Overlapping moves with the destination above the source; 0x27 and 0x2C are one routine.
  for (std::uint32_t fn : {0x27u, 0x2Cu}) {
    put(kScratch, "abcdefgh");
    // The destination lies 2 bytes into the source. A plain forward byte copy would read back what
    // it had just written and leave "abababab"; the expected text shows the source bytes arriving
    // unharmed.
    EXPECT_EQ(call('A', fn, kScratch + 2, kScratch, 6), kScratch + 2);
    EXPECT_EQ(text(kScratch, 8), "ababcdef") << std::hex << fn;
  }
  put(kScratch, "abcdefgh");
  call('A', 0x2A, kScratch + 0x100, kScratch, 4);
  EXPECT_EQ(text(kScratch + 0x100, 4), "abcd");
  // Only the low byte of the fill value counts, so 0x1FF fills with 0xFF. The 'd' after the 3
  // bytes shows that the fill stops at its count.
  call('A', 0x2B, kScratch, 0x1FF, 3);
  EXPECT_EQ(text(kScratch, 4), "\xFF\xFF\xFF" "d");
  // This relies on the fill above: the third byte is still 0xFF, which shows that exactly 2 bytes
  // were cleared.
  call('A', 0x28, kScratch, 2);
  EXPECT_EQ(text(kScratch, 3), std::string("\0\0\xFF", 3));
}

TEST_F(BiosTest, RandomNumbersFollowTheSeedWord) {
  call('A', 0x30, 1);
  // One step from seed 1 gives 0x41C64E6D + 0x3039 = 0x41C67EA6, so the call answers bits 16 to
  // 30, 0x41C6.
  const std::uint32_t seed = 1u * 0x41C64E6Du + 0x3039u;
  EXPECT_EQ(call('A', 0x2F), (seed >> 16) & 0x7FFF);
  // The guest word holds the full stepped value, not the 15 bits that were returned, so guest code
  // that reads it sees the real state.
  EXPECT_EQ(word(0x80009010), seed);
}

TEST_F(BiosTest, SetjmpSavesTheCalleeSavedRegisters) {
  // Every register gets its own value, so a register saved in another's slot fails the test.
  for (unsigned r = 16; r <= 23; ++r) core.gpr[r] = 0x1000 + r;
  core.gpr[psx::cpu::kRa] = 0x80010100;
  core.gpr[psx::cpu::kSp] = 0x801FFF00;
  core.gpr[psx::cpu::kFp] = 0x801FFF10;
  core.gpr[psx::cpu::kGp] = 0x80080000;
  EXPECT_EQ(call('A', 0x13, kScratch), 0u);
  EXPECT_EQ(word(kScratch), 0x80010100u);
  EXPECT_EQ(word(kScratch + 4), 0x801FFF00u);
  EXPECT_EQ(word(kScratch + 8), 0x801FFF10u);
  // The eight saved registers fill offsets 12 to 40, after ra, sp and fp at 0, 4 and 8, which
  // leaves gp at 44.
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(word(kScratch + 12 + 4 * i), 0x1000 + 16 + i);
  EXPECT_EQ(word(kScratch + 44), 0x80080000u);
}

TEST_F(BiosTest, LongjmpIsRefusedByEndingTheProcess) {
  // The death test runs the call in a child process, so the tests after it still run; the text
  // must appear in what the child writes to stderr.
  EXPECT_DEATH(offer('A', 0x14, kScratch, 1), "longjmp");
}

class PrintfTest : public BiosTest {
 protected:
  // Calls the formatter directly instead of through the BIOS table. Each call overwrites kScratch
  // with the format, so string arguments must be put elsewhere, as the tests do at +0x200. The
  // current sp is passed along as the source of the arguments after a3.
  std::string printf(std::string_view format, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0) {
    put(kScratch, format);
    return psx::hle::formatGuestPrintf(core, kScratch, a1, a2, a3, core.gpr[psx::cpu::kSp]);
  }
};

TEST_F(PrintfTest, ConversionsFlagsWidthAndPrecision) {
  put(kScratch + 0x200, "ok");
  EXPECT_EQ(printf("%d|%s|%c|%%", static_cast<std::uint32_t>(-5), kScratch + 0x200, 65), "-5|ok|A|%");
  struct Case {
    const char* format;
    std::uint32_t value;
    const char* text;
  };
  // The sign counts toward the width, so %05d of -42 is "-0042". Length letters do not narrow the
  // value: %hhx of 0x1234 keeps all four digits. %f prints the raw argument word in hex, %.0d of 0
  // prints nothing, and the unknown %n is copied through as text.
  const Case cases[] = {
      {"%5d", 42, "   42"},         {"%-5d|", 42, "42   |"},      {"%05d", static_cast<std::uint32_t>(-42), "-0042"},
      {"%+d", 7, "+7"},             {"% d", 7, " 7"},             {"%.3d", 7, "007"},
      {"%u", 0xFFFFFFFF, "4294967295"}, {"%x", 0xBEEF, "beef"},    {"%#X", 0xBEEF, "0XBEEF"},
      {"%08x", 0x1F, "0000001f"},   {"%o", 8, "10"},              {"%#o", 8, "010"},
      {"%ld", 12, "12"},            {"%hhx", 0x1234, "1234"},     {"%i", 0x80000000, "-2147483648"},
      {"%f", 0x3F800000, "0x3f800000"}, {"%p", 0x80010000, "0x80010000"}, {"%.0d", 0, ""},
      {"%nd", 5, "%nd"},              {"%3c", 'x', "  x"},
  };
  for (const Case& c : cases) EXPECT_EQ(printf(c.format, c.value), c.text) << c.format;
  put(kScratch + 0x200, "abcdef");
  // Precision applies before width: "abcdef" is cut to "abc", then padded with 5 spaces to 8
  // columns.
  EXPECT_EQ(printf("[%8.3s]", kScratch + 0x200), "[     abc]");
}

TEST_F(PrintfTest, ArgumentsBeyondTheThirdComeFromTheStack) {
  // The first 16 bytes at sp are the home slots of the four register arguments, here the format
  // and three values, so the fourth value is at sp + 0x10.
  core.gpr[psx::cpu::kSp] = 0x801FF000;
  core.mem_w32(0x801FF010, 4, ExecutableWriteSource::cpu);
  core.mem_w32(0x801FF014, 5, ExecutableWriteSource::cpu);
  EXPECT_EQ(printf("%d %d %d %d %d", 1, 2, 3), "1 2 3 4 5");
}

// Guest-controlled format text stays bounded: no '*', widths clamp at 255, the text at 1,023.
TEST_F(PrintfTest, HostileFormatsStayBounded) {
  EXPECT_EQ(printf("%*d", 5), "%*d");
  EXPECT_EQ(printf("%99999d", 1).size(), 255u);
  EXPECT_EQ(printf("%.99999d", 1).size(), 255u);
  std::string many;
  // Ten fields of 255 would make 2,550 characters, well past the limit. Only three values are
  // passed, but the padded length does not depend on what the others read from the stack.
  for (int i = 0; i < 10; ++i) many += "%255d";
  EXPECT_EQ(printf(many, 1, 2, 3).size(), 1023u);
  // The text before the conversion is kept, and everything from the percent sign on is dropped,
  // the tail included.
  EXPECT_EQ(printf("ab%" + std::string(40, '-') + "d tail", 1), "ab");  // the conversion never ends
  EXPECT_EQ(printf("end%"), "end");
}

TEST_F(PrintfTest, PrintfAndPutsLogOnTheGuestChannel) {
  LogCapture log;
  DebugChannels channels("guest");
  put(kScratch, "score %d\n");
  call('A', 0x3F, kScratch, 120);
  put(kScratch + 0x100, "plain line\n");
  // The number 0x3F is printf in the A table and puts in the B table, so the table letter decides
  // which one runs.
  call('B', 0x3F, kScratch + 0x100);
  EXPECT_TRUE(log.has("guest", "score 120"));
  EXPECT_TRUE(log.has("guest", "plain line"));
}

TEST_F(BiosTest, HeapAllocatesFreesAndReuses) {
  EXPECT_EQ(call('A', 0x33, 16), 0u);  // no InitHeap yet
  call('A', 0x39, 0x80100000, 0x100);
  // Sizes are rounded up to a multiple of 8, so a request for 1 byte takes 8.
  const std::uint32_t a = call('A', 0x33, 1);
  EXPECT_EQ(a, 0x80100000u);
  EXPECT_EQ(hle().heapBlockSize(a), 8u);
  const std::uint32_t b = call('A', 0x33, 16);
  const std::uint32_t c = call('A', 0x33, 16);
  // Blocks lie back to back with no header between them in guest memory: a is at 0x80100000, b at
  // 0x80100008 and c at 0x80100018.
  EXPECT_EQ(b, a + 8);
  EXPECT_EQ(c, b + 16);
  call('A', 0x34, b);
  call('A', 0x34, b);  // twice: nothing more
  EXPECT_EQ(call('A', 0x33, 16), b);  // reused
  // Freed in the order middle, first, last, so that free space has to merge with neighbours on
  // either side. The single block of 0x100 bytes below shows that nothing stayed split.
  call('A', 0x34, b);
  call('A', 0x34, a);
  call('A', 0x34, c);
  ASSERT_EQ(hle().heapBlockCount, 1);
  EXPECT_EQ(hle().heapBlocks[0].size, 0x100u);
  EXPECT_EQ(hle().heapBlocks[0].used, 0u);
}

TEST_F(BiosTest, HeapRefusalsAreLoggedSparsely) {
  LogCapture log;
  call('A', 0x39, 0x80100000, 0x40);
  // This takes the whole heap, so each request after it must fail.
  EXPECT_NE(call('A', 0x33, 0x40), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call('A', 0x33, 8), 0u);
  const std::string lines = log.all();
  // Four refusals give three lines: the third is the silent one, and the fourth is logged with its
  // number.
  EXPECT_EQ(occurrences(lines, "REFUSED"), 3u);
  EXPECT_NE(lines.find("refusal #4."), std::string::npos);
  EXPECT_EQ(lines.find("refusal #3."), std::string::npos);
}

// A size near 2^32 is refused, never rounded into a tiny block.
TEST_F(BiosTest, HugeRequestsAreRefusedBeforeRounding) {
  call('A', 0x39, 0x80100000, 0x1000);
  // Rounded up to 8 in 32 bits, 0xFFFFFFFC would wrap to 0 and look like a request that fits.
  EXPECT_EQ(call('A', 0x33, 0xFFFFFFFC), 0u);
  EXPECT_EQ(call('A', 0x33, 0x1001), 0u);
  EXPECT_EQ(call('A', 0x37, 0x10000, 0x10000), 0u);  // calloc product past 32 bits
  const std::uint32_t p = call('A', 0x33, 8);
  // 0xFFFFFFF9 would also round to 0, and a realloc to 0 frees the block. The refusal must
  // therefore come first for p to survive.
  EXPECT_EQ(call('A', 0x38, p, 0xFFFFFFF9), 0u);
  EXPECT_EQ(hle().heapBlockSize(p), 8u);  // the old block stays
}

TEST_F(BiosTest, CallocAndReallocKeepTheirBytes) {
  call('A', 0x39, 0x80100000, 0x1000);
  // Dirties the heap first, so the zeros read below must come from calloc's own clearing and not
  // from fresh RAM.
  put(0x80100000, std::string(64, 'x'), false);
  const std::uint32_t z = call('A', 0x37, 4, 8);
  EXPECT_EQ(text(z, 32), std::string(32, '\0'));
  put(z, "keepme", false);
  const std::uint32_t bigger = call('A', 0x38, z, 64);
  // The block moves when it grows from 32 to 64 bytes: its contents are copied and the old address
  // is no longer a block, so its size reads 0.
  EXPECT_NE(bigger, z);
  EXPECT_EQ(text(bigger, 6), "keepme");
  EXPECT_EQ(hle().heapBlockSize(z), 0u);
  // A size of 0 frees the block and answers 0, while a null pointer, as below, makes realloc
  // allocate.
  EXPECT_EQ(call('A', 0x38, bigger, 0), 0u);
  EXPECT_EQ(hle().heapBlockSize(bigger), 0u);
  const std::uint32_t fresh = call('A', 0x38, 0, 24);
  EXPECT_EQ(hle().heapBlockSize(fresh), 24u);
}

}  // namespace
}  // namespace kestrun::test

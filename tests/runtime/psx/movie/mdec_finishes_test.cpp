// A guest program drives the MDEC as a game does, its codes fed by DMA channel 0 and its output
// taken by DMA channel 1 or through the data port; every decode it starts comes out whole, the same
// either way, within a few fields.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/machine/clock/emulated_time.h"
#include "runtime/psx/machine/core/dma.h"
#include "runtime/psx/machine/exec/guest_calls.h"
#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/movie/bs_frame.h"
#include "runtime/psx/movie/frame_decoder.h"
#include "support/bs_encoder.h"
#include "support/mips/fixture.h"
#include "support/test_support.h"
#include "tests/runtime/psx/machine/core/machine_fixture.h"

namespace kestrun::test {
namespace {

constexpr std::uint32_t kBase = 0x80010000;
constexpr std::uint32_t kTables = 0x80030000;
constexpr std::uint32_t kJob = 0x80030200;
constexpr std::uint32_t kCodes = 0x80040000;
constexpr std::uint32_t kOutput = 0x80080000;
constexpr std::uint32_t kUnwritten = 0xDEADBEEF;
constexpr std::uint32_t kFields = 10;

// One decode: the command, its code words (fed in DMA blocks of 32 when they fill them) and where
// its output goes.
struct Job {
  std::uint32_t command = 0;
  std::vector<std::uint32_t> codes;
  std::uint32_t outputWords = 0;
  std::uint32_t dma1BlockWords = 0;  // 0: through the data port
  std::uint32_t stripeWords = 0;     // port reads between waits for output
  bool dma1First = false;
  bool readWhileBusy = false;    // port reads stop once the command is over
  std::uint32_t uploadSize = 0;  // height << 16 | width of each stripe's upload to VRAM, 0: none
  std::uint64_t turnCycles = 0;  // the guest runs in resumed turns of this many cycles, 0: one call
};

class MdecFinishes : public MachineTest {
 protected:
  MdecFinishes() {
    game->mdec.bind();
    const std::vector<std::uint8_t> exe = readFile(MDEC_FINISHES_EXE);
    std::uint32_t size = 0;
    std::memcpy(&size, exe.data() + 0x1C, 4);
    core.mem_write(kBase, exe.data() + 2048, size, psx::cpu::ExecutableWriteSource::module_load);
    core.imageCatalog().activate("mdec-finishes", {kBase & 0x1FFFFFFF, (kBase & 0x1FFFFFFF) + size},
                                 1);
    // The movie path's tables: the default quantisation matrices and the IDCT matrix.
    put(kTables, tables.quantTables, sizeof tables.quantTables);
    put(kTables + 128, tables.idctMatrix, sizeof tables.idctMatrix);
  }

  void put(std::uint32_t address, const void* bytes, std::size_t n) {
    std::memcpy(&core.ram[address & 0x1FFFFF], bytes, n);
  }
  std::uint32_t word(std::uint32_t address) const {
    std::uint32_t v = 0;
    std::memcpy(&v, &core.ram[address & 0x1FFFFF], 4);
    return v;
  }

  // Runs the job and returns the output words as they lie in RAM.
  std::vector<std::uint32_t> run(const Job& job) {
    const std::uint32_t n = static_cast<std::uint32_t>(job.codes.size());
    const std::uint32_t dma0 = n % 32 == 0 ? (n / 32) << 16 | 32 : n;
    const std::uint32_t dma1 =
        job.dma1BlockWords == 0 ? 0
                                : (job.outputWords / job.dma1BlockWords) << 16 | job.dma1BlockWords;
    const std::uint32_t block[10] = {job.command,
                                     kCodes,
                                     dma0,
                                     dma1,
                                     kOutput,
                                     job.outputWords,
                                     job.stripeWords,
                                     kTables,
                                     (job.dma1First ? 1u : 0u) | (job.readWhileBusy ? 2u : 0u),
                                     job.uploadSize};
    put(kJob, block, sizeof block);
    put(kCodes, job.codes.data(), 4 * job.codes.size());
    const std::vector<std::uint32_t> unwritten(std::max(job.outputWords, 3u), kUnwritten);
    put(kOutput, unwritten.data(), 4 * unwritten.size());
    put(FIXTURE_RESULTS, unwritten.data(), 12);

    core.gpr[psx::cpu::kSp] = 0x801FFF00;
    core.gpr[psx::cpu::kRa] = kBase;
    const std::uint64_t ticks =
        psx::frame::displayFieldCpuTicks(kFields, 1, psx::frame::kNtscFieldMilliHz);
    if (job.turnCycles == 0) {
      const std::uint32_t arguments[1] = {kJob};
      const auto result =
          psx::cpu::dispatchGuestWithArguments(core, kBase + 0x100, arguments, {ticks, ticks});
      EXPECT_TRUE(result.returned())
          << "the guest still waits after " << kFields << " fields at pc " << std::hex << result.pc
          << ": " << result.text;
    } else {
      // As a host runs a guest routine one turn at a time, suspended and resumed between turns.
      core.gpr[psx::cpu::kA0] = kJob;
      psx::cpu::ResumableGuestCall call;
      call.begin(core, "mdec-finishes", {kBase + 0x100, kBase}, 0);
      psx::cpu::CallStep step;
      do {
        step =
            call.advance(std::nullopt, psx::cpu::ExecutionBudget{job.turnCycles, job.turnCycles});
      } while (step.status == psx::cpu::CallStep::suspended && step.cycles < ticks);
      EXPECT_EQ(step.status, psx::cpu::CallStep::completed)
          << "the guest still waits after " << step.turns << " turns at pc " << std::hex << step.pc
          << ": " << step.text;
    }
    EXPECT_EQ(word(FIXTURE_RESULTS + 4) & psx::dma::kChcrStart, 0u) << "DMA0 complete";
    EXPECT_EQ(word(FIXTURE_RESULTS + 8) & psx::dma::kChcrStart, 0u) << "DMA1 complete";
    EXPECT_EQ(word(FIXTURE_RESULTS) >> 29, 4u) << "output empty, input not full, idle";

    std::vector<std::uint32_t> out(job.outputWords);
    std::memcpy(out.data(), &core.ram[kOutput & 0x1FFFFF], 4 * out.size());
    return out;
  }

  // How the guest reads a picture through the data port.
  struct PortReads {
    bool uploads = false;    // each stripe to VRAM by DMA channel 2 before the next
    bool whileBusy = false;  // words only while the decode command is busy
    std::uint64_t turnCycles = 0;  // as the job's
  };
  void checkPicture(const std::vector<std::uint8_t>& rgb, PortReads reads);

  psx::movie::FrameDecoder tables;
};

// Code words for monochrome blocks, each a DC term, two AC terms and its end code, then fillers
// up to 32 words.
std::vector<std::uint32_t> monochromeCodes(std::uint32_t blocks) {
  std::vector<std::uint16_t> codes;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    codes.push_back(static_cast<std::uint16_t>(1 << 10 | ((40 + 90 * b) & 0x3FF)));
    codes.push_back(static_cast<std::uint16_t>(0 << 10 | ((12 - 7 * b) & 0x3FF)));
    codes.push_back(static_cast<std::uint16_t>(2 << 10 | ((5 + 3 * b) & 0x3FF)));
    codes.push_back(0xFE00);
  }
  codes.resize(64, 0xFE00);
  std::vector<std::uint32_t> words(32);
  for (std::size_t i = 0; i < 32; ++i)
    words[i] = codes[2 * i] | std::uint32_t{codes[2 * i + 1]} << 16;
  return words;
}

TEST_F(MdecFinishes, MonochromeBlocksComeOutThroughDmaAsThroughThePort) {
  struct Case {
    std::uint32_t depthBits;  // command bits 28..27
    std::uint32_t wordsPerBlock;
    std::uint32_t blocks;
    std::uint32_t dma1BlockWords;
    bool dma1First;
  };
  const Case cases[] = {
      {0, 8, 1, 8, false},   {0, 8, 1, 8, true},   {0, 8, 2, 16, false},  {0, 8, 3, 8, false},
      {0, 8, 4, 32, false},  {1, 16, 1, 8, false}, {1, 16, 1, 16, false}, {1, 16, 1, 16, true},
      {1, 16, 2, 32, false}, {0, 8, 8, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.depthBits == 0 ? 4 : 8) + "-bit, " + std::to_string(c.blocks) +
                 " block(s), DMA1 blocks of " + std::to_string(c.dma1BlockWords) +
                 (c.dma1First ? ", DMA1 first" : ""));
    Job job;
    job.command = 0x20000020 | c.depthBits << 27;
    job.codes = monochromeCodes(c.blocks);
    job.outputWords = c.wordsPerBlock * c.blocks;
    job.stripeWords = job.outputWords;
    const std::vector<std::uint32_t> byPort = run(job);
    job.dma1BlockWords = c.dma1BlockWords;
    job.dma1First = c.dma1First;
    const std::vector<std::uint32_t> byDma = run(job);
    EXPECT_EQ(byDma, byPort);
    EXPECT_NE(byPort[0], 0u) << "a decoded block";
    for (std::uint32_t b = 1; b < c.blocks; ++b)
      EXPECT_NE(byDma[b * c.wordsPerBlock], byDma[0]) << "block " << b << " differs from the first";
  }
}

// A picture with gradients, a hard-edged box and a diagonal wave. With `flatLastColumn` its last 16
// pixel columns are one colour, so the decode ends on macroblocks of a word per block.
std::vector<std::uint8_t> testPicture(std::uint32_t w, std::uint32_t h, bool flatLastColumn) {
  std::vector<std::uint8_t> rgb(3 * std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[3 * (std::size_t{y} * w + x)];
      const bool box = x > w / 4 && x < w / 2 && y > h / 3 && y < 2 * h / 3;
      if (flatLastColumn && x >= w - 16) {
        p[0] = 90, p[1] = 150, p[2] = 60;
        continue;
      }
      p[0] = static_cast<std::uint8_t>(box ? 200 : 40 + 150 * x / w);
      p[1] = static_cast<std::uint8_t>(box ? 60 : 30 + 180 * y / h);
      p[2] = static_cast<std::uint8_t>(128 + 90 * std::sin((x + 2.0 * y) / 19.0));
    }
  }
  return rgb;
}

// The port gives each 8x8 block's rows in turn; DMA places them in 16-pixel macroblock rows. Lays
// out a port stream of blocks of 8 rows of `rowWords` words each the way DMA places them.
std::vector<std::uint32_t> inMacroblockRows(const std::vector<std::uint32_t>& stream,
                                            std::uint32_t rowWords) {
  std::vector<std::uint32_t> out(stream.size(), kUnwritten);
  const std::size_t blockWords = 8 * rowWords;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const std::size_t block = i / blockWords, quadrant = block % 4, macroblock = block / 4;
    const std::size_t row = (i % blockWords) / rowWords + 8 * (quadrant / 2);
    const std::size_t column = i % rowWords + rowWords * (quadrant % 2);
    out[macroblock * 4 * blockWords + row * 2 * rowWords + column] = stream[i];
  }
  return out;
}

// Decodes a 320x240 picture in 24 and 15 bits, once by DMA channel 1 and once through the data
// port in 20 stripes of one macroblock column each: both reads give the same picture, the movie
// path's, and every uploaded stripe lands in VRAM.
void MdecFinishes::checkPicture(const std::vector<std::uint8_t>& rgb, PortReads reads) {
  const psx::present::PixelSize size{320, 240};
  std::vector<std::uint16_t> codes(200'000);
  codes.resize(static_cast<std::size_t>(
      psx::movie::decodeBsFrame(encodeBsFrame(rgb, 320, 240, 2), size, codes)));
  ASSERT_GT(codes.size(), 0u);
  codes.resize((codes.size() + 63) / 64 * 64, 0xFE00);  // whole DMA blocks of 32 words
  std::vector<std::uint32_t> words(codes.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = codes[2 * i] | std::uint32_t{codes[2 * i + 1]} << 16;
  ASSERT_LT(words.size(), 0x10000u);

  // The same codes through the movie path's own pump: the 24-bit picture expected.
  psx::movie::FrameDecoder movie;
  MdecDevice mdec;
  movie.start(mdec);
  ASSERT_EQ(movie.decodeMacroblocks(mdec, codes, size), 320 * 240 * 3 / 4);
  const std::vector<std::uint32_t> expected24 = movie.outputWords;

  struct Depth {
    const char* name;
    std::uint32_t commandBits;
    std::uint32_t rowWords;  // words of one 8-pixel block row
    std::uint32_t dma1BlockWords;
  };
  std::vector<std::uint32_t> pictures[2];
  const Depth depths[] = {{"24-bit", 0x30000000, 6, 32}, {"15-bit", 0x38000000, 4, 64}};
  for (int d = 0; d < 2; ++d) {
    const Depth& depth = depths[d];
    SCOPED_TRACE(depth.name);
    Job job;
    job.command = depth.commandBits | static_cast<std::uint32_t>(words.size());
    job.codes = words;
    job.outputWords = 320 * 240 * depth.rowWords / 8;
    job.stripeWords = job.outputWords / 20;  // 16 x 240 pixels
    job.dma1BlockWords = depth.dma1BlockWords;
    const std::vector<std::uint32_t> byDma = run(job);
    job.dma1BlockWords = 0;
    const std::uint32_t stripeWidth = 2 * job.stripeWords / 240;  // in halfwords
    if (reads.uploads) job.uploadSize = 240u << 16 | stripeWidth;
    job.readWhileBusy = reads.whileBusy;
    job.turnCycles = reads.turnCycles;
    const std::vector<std::uint32_t> byPort = run(job);
    for (std::uint32_t stripe = 0; stripe < 20; ++stripe) {
      const auto at = byPort.begin() + stripe * job.stripeWords;
      const std::vector<std::uint32_t> ported(at, at + job.stripeWords);
      const auto dmaAt = byDma.begin() + stripe * job.stripeWords;
      ASSERT_EQ(inMacroblockRows(ported, depth.rowWords),
                std::vector<std::uint32_t>(dmaAt, dmaAt + job.stripeWords))
          << "stripe " << stripe;
      if (!reads.uploads) continue;
      const std::span<const std::uint16_t> vram = core.gpuDevice->vram();
      const auto* halfwords = reinterpret_cast<const std::uint16_t*>(ported.data());
      for (std::uint32_t i = 0; i < 2 * job.stripeWords; ++i)
        ASSERT_EQ(vram[(i / stripeWidth) * 1024 + stripe * stripeWidth + i % stripeWidth],
                  halfwords[i])
            << "stripe " << stripe << " uploaded, halfword " << i;
    }
    pictures[d] = byDma;
  }
  EXPECT_EQ(pictures[0], expected24);

  // Each 15-bit pixel is its 24-bit pixel's components in 5 bits.
  const auto* rgb24 = reinterpret_cast<const std::uint8_t*>(pictures[0].data());
  const auto* rgb15 = reinterpret_cast<const std::uint16_t*>(pictures[1].data());
  for (std::size_t p = 0; p < 320 * 240; ++p) {
    std::uint32_t pixel = 0;
    for (std::uint32_t c = 0; c < 3; ++c)
      pixel |= std::min<std::uint32_t>((rgb24[3 * p + c] + 4u) >> 3, 31) << (5 * c);
    ASSERT_EQ(rgb15[p], pixel) << "pixel " << p;
  }
}

// Code words for `blocks` blocks of random content: DC terms of any scale, fillers between blocks,
// short and long runs (some past the block's end) and end codes, padded with fillers to whole
// 32-word DMA blocks.
std::vector<std::uint32_t> randomBlockCodes(std::mt19937& random, std::uint32_t blocks) {
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  std::vector<std::uint16_t> codes;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    while (below(6) == 0) codes.push_back(0xFE00);  // fillers before a DC term are skipped
    codes.push_back(static_cast<std::uint16_t>(below(63) << 10 | below(1024)));
    for (std::uint32_t index = 1; index < 64;) {
      if (below(8) == 0) {
        codes.push_back(0xFE00);
        break;
      }
      const std::uint32_t run = below(5) == 0 ? below(64) : below(3);
      codes.push_back(static_cast<std::uint16_t>(run << 10 | (1 + below(1023))));
      index += run + 1;
    }
  }
  codes.resize((codes.size() + 63) / 64 * 64, 0xFE00);
  std::vector<std::uint32_t> words(codes.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = codes[2 * i] | std::uint32_t{codes[2 * i + 1]} << 16;
  return words;
}

// Random block mixes in every depth: the port, read while the command is busy, gives the words
// DMA channel 1 gives, whatever the DMA block size.
TEST_F(MdecFinishes, RandomBlockMixesComeOutTheSameThroughThePortAndByDma) {
  std::mt19937 random(73);
  constexpr std::uint32_t kBlockWords[4] = {8, 16, 48, 32};  // by depth: 4, 8, 24, 15 bits
  for (int trial = 0; trial < 48; ++trial) {
    const std::uint32_t depth = static_cast<std::uint32_t>(trial) % 4;
    const bool colour = depth >= 2;
    const std::uint32_t blocks = (colour ? 6 : 4) * (1 + static_cast<std::uint32_t>(random() % 12));
    Job job;
    job.codes = randomBlockCodes(random, blocks);
    job.command = 0x20000000 | depth << 27 | static_cast<std::uint32_t>(random() % 4) << 25 |
                  static_cast<std::uint32_t>(job.codes.size());
    job.outputWords = (colour ? blocks / 6 * 4 : blocks) * kBlockWords[depth];
    job.stripeWords = kBlockWords[depth];
    job.readWhileBusy = true;
    SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(blocks) + " blocks, " +
                 std::to_string(job.outputWords) + " words");
    const std::vector<std::uint32_t> byPort = run(job);
    job.dma1BlockWords = job.outputWords % 32 == 0 && trial % 3 != 0 ? 32 : kBlockWords[depth];
    const std::vector<std::uint32_t> byDma = run(job);
    ASSERT_EQ(colour ? inMacroblockRows(byPort, kBlockWords[depth] / 8) : byPort, byDma);
  }
}

TEST_F(MdecFinishes, APictureReadThroughThePortInStripesMatchesTheSamePictureByDma) {
  checkPicture(testPicture(320, 240, false), {});
}

// One DMA channel 0 transfer of the whole stream, read through the port in stripes uploaded to
// VRAM one by one, the last words going in while the decoder waits for room: by a guest that reads
// only while the command is busy (the command stays busy until its last block has been read), and
// by one that waits for output before each stripe and then reads the stripe blind, run in short
// turns as a host runs it. Either way the 20th stripe comes out whole.
TEST_F(MdecFinishes, APictureWithAFlatLastColumnReadThroughThePortEndsWhole) {
  const PortReads readings[] = {{.uploads = true, .whileBusy = true},
                                {.uploads = true, .whileBusy = false, .turnCycles = 333}};
  for (const PortReads& reads : readings) {
    SCOPED_TRACE(reads.whileBusy ? "reads while busy" : "a poll before each stripe, in turns");
    checkPicture(testPicture(320, 240, true), reads);
  }
}

}  // namespace
}  // namespace kestrun::test

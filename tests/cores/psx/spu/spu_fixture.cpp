/*
 * Stands in for the interrupt line and CD audio that the SPU core calls, and turns PCM into ADPCM
 * blocks for the tests. The encoder tries filter and shift pairs through tryBlock, keeps the
 * closest result and passes its last two decoded samples to the next block. The hooks share
 * irqCalls and cdFrames with the tests, so the fixture's constructor clears both before it powers
 * a new state.
 */
#include "tests/cores/psx/spu/spu_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

std::vector<bool> spu_test::irqCalls;
std::deque<std::pair<int32_t, int32_t>> spu_test::cdFrames;

extern "C" void IRQ_Assert(int line, bool asserted) {
  if (line == 9) spu_test::irqCalls.push_back(asserted);
}

extern "C" void CDC_GetCDAudioSample(int32_t out[2]) {
  if (spu_test::cdFrames.empty()) {
    out[0] = out[1] = 0;
    return;
  }
  out[0] = spu_test::cdFrames.front().first;
  out[1] = spu_test::cdFrames.front().second;
  spu_test::cdFrames.pop_front();
}

namespace spu_test {

namespace {

// Weights in 64ths for the last sample and the one before it.
constexpr int kFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

struct BlockTry {
  uint16_t nibbles[7] = {};
  int16_t out[28] = {};
  int32_t m1 = 0, m2 = 0;
  int64_t error = 0;
};

// Encodes 28 samples with one filter and shift, tracking the decoder exactly.
BlockTry tryBlock(const int16_t* in, int filter, int shift, int32_t m1, int32_t m2) {
  BlockTry t;
  for (int i = 0; i < 28; ++i) {
    // Each product is shifted on its own, as rounding the sum would differ: with filter 2, m1 1000
    // and m2 500 this gives -407 + 1796 = 1389, not 1390.
    const int32_t predicted = ((m2 * kFilters[filter][1]) >> 6) + ((m1 * kFilters[filter][0]) >> 6);
    int best = 0;
    int32_t bestValue = 0;
    int64_t bestError = std::numeric_limits<int64_t>::max();
    for (int n = -8; n <= 7; ++n) {
      // Nibble 3 at shift 4 adds 768 to the prediction.
      const int32_t value = std::clamp(((n * 4096) >> shift) + predicted, -32768, 32767);
      const int64_t e = std::abs(int64_t{value} - in[i]);
      if (e < bestError) {
        bestError = e;
        best = n;
        bestValue = value;
      }
    }
    // The first of four samples takes the lowest bits.
    t.nibbles[i / 4] |= static_cast<uint16_t>((best & 0xF) << (4 * (i % 4)));
    t.out[i] = static_cast<int16_t>(bestValue);
    t.error += bestError * bestError;
    m2 = m1;
    m1 = bestValue;
  }
  t.m1 = m1;
  t.m2 = m2;
  return t;
}

}  // namespace

EncodedSample encodeAdpcm(const std::vector<int16_t>& pcm, const std::function<uint8_t(size_t, size_t)>& flags) {
  EncodedSample e;
  const size_t blocks = (pcm.size() + 27) / 28;
  std::vector<int16_t> padded(pcm);
  padded.resize(blocks * 28, 0);
  int32_t m1 = 0, m2 = 0;
  for (size_t b = 0; b < blocks; ++b) {
    BlockTry best;
    best.error = std::numeric_limits<int64_t>::max();
    int bestFilter = 0, bestShift = 0;
    // Filter 0 ignores m1 and m2, which differ between first entry and a loop back.
    const int filters = (flags(b, blocks) & kLoopStart) ? 1 : 5;
    for (int filter = 0; filter < filters; ++filter) {
      for (int shift = 0; shift <= 12; ++shift) {
        const BlockTry t = tryBlock(&padded[b * 28], filter, shift, m1, m2);
        // On a tie the lower filter, then the lower shift, stays.
        if (t.error < best.error) {
          best = t;
          bestFilter = filter;
          bestShift = shift;
        }
      }
    }
    e.halfwords.push_back(static_cast<uint16_t>(flags(b, blocks) << 8 | bestFilter << 4 | bestShift));
    e.halfwords.insert(e.halfwords.end(), best.nibbles, best.nibbles + 7);
    e.decoded.insert(e.decoded.end(), best.out, best.out + 28);
    m1 = best.m1;
    m2 = best.m2;
  }
  return e;
}

SpuCoreTest::SpuCoreTest() {
  irqCalls.clear();
  cdFrames.clear();
  state = SPU_NewState();
  SPU_BindState(state);
  SPU_Init();
  SPU_Power();
}

SpuCoreTest::~SpuCoreTest() {
  SPU_FreeState(state);
  SPU_BindState(nullptr);
}

void SpuCoreTest::setUpVoice(int voice, uint32_t startHalfword, uint16_t pitch) {
  voiceW(voice, 0x0, 0x3FFF);
  voiceW(voice, 0x2, 0x3FFF);
  voiceW(voice, 0x4, pitch);
  // The register counts units of four halfwords, so 0x3000 becomes 0xC00 and an unaligned start
  // rounds down.
  voiceW(voice, 0x6, static_cast<uint16_t>(startHalfword / 4));
  // Attack at rate 0 reaches full in three steps; sustain level full ends the decay at once and
  // a sustain at rate 127 (increasing) stands still.
  voiceW(voice, 0x8, 0x00FF);
  voiceW(voice, 0xA, 0x1FC0);
}

}  // namespace spu_test

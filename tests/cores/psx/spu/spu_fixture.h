#pragma once
// Test support for the SPU core: a fresh powered state per test, the machine hooks the core
// calls (interrupt line, CD audio) recorded and fed by the test, register helpers and an ADPCM
// encoder that writes looping sample data into sound RAM.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "cores/psx/spu/spu.h"

namespace spu_test {

// Every IRQ_Assert(9, …) call the core made, in order.
extern std::vector<bool> irqCalls;
// CD frames handed to the core, one per sample; silence once they run out.
extern std::deque<std::pair<int32_t, int32_t>> cdFrames;

inline int irqRaises() {
  int n = 0;
  for (bool b : irqCalls) n += b ? 1 : 0;
  return n;
}

// Block flags of the ADPCM format.
inline constexpr uint8_t kLoopEnd = 1;
inline constexpr uint8_t kRepeat = 2;
inline constexpr uint8_t kLoopStart = 4;

struct EncodedSample {
  std::vector<uint16_t> halfwords;  // 8 per block: header then 28 nibbles
  std::vector<int16_t> decoded;     // what the console's decoder makes of them
};

// Encodes whole blocks of 28 samples (the input is padded with zeros), choosing for each block
// the filter and shift with the least error; flags(block index, block count) gives each header.
// A block that starts with the loop start takes filter 0, so it decodes alike on every pass.
EncodedSample encodeAdpcm(const std::vector<int16_t>& pcm, const std::function<uint8_t(size_t, size_t)>& flags);

class SpuCoreTest : public ::testing::Test {
 protected:
  SpuCoreTest();
  ~SpuCoreTest() override;

  SpuState& s() { return *spu_current; }
  void w(uint32_t offset, uint16_t value) { SPU_Write(0, offset, value); }
  uint16_t r(uint32_t offset) { return SPU_Read(0, offset); }
  void voiceW(int voice, uint32_t reg, uint16_t value) { w(static_cast<uint32_t>(voice) * 16 + reg, value); }
  void samples(int n) {
    for (int i = 0; i < n; ++i) SPU_UpdateFromCDC(kSpuClocksPerSample);
  }
  void poke(uint32_t halfwordAddress, const std::vector<uint16_t>& data) {
    for (size_t i = 0; i < data.size(); ++i) s().SPURAM[(halfwordAddress + i) & kSpuRamMask] = data[i];
  }
  // A voice at full volume, pitch 1.0 and an envelope that jumps to full and holds there.
  void setUpVoice(int voice, uint32_t startHalfword, uint16_t pitch = 0x1000);
  void keyOn(uint32_t mask) {
    w(0x188, static_cast<uint16_t>(mask));
    w(0x18A, static_cast<uint16_t>(mask >> 16));
  }
  void keyOff(uint32_t mask) {
    w(0x18C, static_cast<uint16_t>(mask));
    w(0x18E, static_cast<uint16_t>(mask >> 16));
  }
  std::vector<int16_t> render() {
    std::vector<int16_t> out(2 * 4096);
    out.resize(2 * static_cast<size_t>(SPU_Render(out.data(), -1)));
    return out;
  }

  SpuState* state = nullptr;
};

}  // namespace spu_test

// The register map, the transfer port, DMA and the interrupt address test.

#include "tests/cores/psx/spu/spu_fixture.h"

namespace spu_test {
namespace {

using RegisterTest = SpuCoreTest;

TEST_F(RegisterTest, KeyMasksTakeEightHighBitsAndBlockEndSixteen) {
  struct Case {
    uint32_t offset;
    uint32_t SpuState::*mask;
  };
  for (const Case c : {Case{0x188, &SpuState::VoiceOn}, Case{0x18C, &SpuState::VoiceOff},
                       Case{0x190, &SpuState::FM_Mode}, Case{0x194, &SpuState::Noise_Mode},
                       Case{0x198, &SpuState::Reverb_Mode}}) {
    SCOPED_TRACE(c.offset);
    w(c.offset + 2, 0xFFFF);
    EXPECT_EQ(s().*c.mask, 0x00FF0000u);
    w(c.offset, 0xFFFF);
    EXPECT_EQ(s().*c.mask, 0x00FFFFFFu);
    EXPECT_EQ(r(c.offset + 2), 0xFFFF) << "the register file keeps the written value";
  }
  w(0x19E, 0xFFFF);
  EXPECT_EQ(s().BlockEnd, 0xFFFF0000u);
  w(0x19C, 0x1234);
  EXPECT_EQ(r(0x19C), 0x1234);
  EXPECT_EQ(r(0x19E), 0xFFFF);
}

TEST_F(RegisterTest, ReadsThatDoNotEchoTheRegisterFile) {
  w(0x1AA, 0x8000);  // the envelope moves only while the SPU is on
  w(0x0E, 0x1234);
  EXPECT_EQ(r(0x0E), 0x1234);
  EXPECT_EQ(s().Voices[0].LoopAddr, 0x48D0u);
  EXPECT_TRUE(s().Voices[0].IgnoreSampLA);
  w(0x0C, 0x2000);
  EXPECT_EQ(r(0x0C), 0x2000);
  SPU_UpdateFromCDC(kSpuClocksPerSample);  // voice 0 sits in attack at rate 0
  EXPECT_NE(r(0x0C), 0x2000) << "the envelope register reads the live level";
  w(0x1BC, 0x5555);
  EXPECT_EQ(r(0x1BC), 0);
  w(0x1B8, 0x1111);
  EXPECT_EQ(r(0x1B8), 0x1111);
  w(0x216, 0x7777);  // voice 5's right sweep
  EXPECT_EQ(s().Voices[5].Sweep[1].Current, 0x7777);
  EXPECT_EQ(r(0x216), 0x7777);
  w(0x262, 0xABCD);
  EXPECT_EQ(r(0x262), 0xABCD);
  EXPECT_EQ(s().AuxRegs[1], 0xABCD);
  w(0x300, 0x1234);
  EXPECT_EQ(r(0x300), 0xFFFF);
  w(0x1C4, 0x4321);  // a reverb register lives in the register file only
  EXPECT_EQ(r(0x1C4), 0x4321);
}

TEST_F(RegisterTest, DataPortTestsBeforeStoringAndMovesOn) {
  w(0x1AA, 0x0040);
  w(0x1A4, 0x0100);  // interrupt at 0x400
  w(0x1A6, 0x0100);
  EXPECT_EQ(irqRaises(), 2) << "both address writes meet with interrupts enabled";
  irqCalls.clear();
  w(0x1A8, 0xBEEF);
  EXPECT_EQ(irqRaises(), 1);
  EXPECT_EQ(s().SPURAM[0x400], 0xBEEF);
  EXPECT_EQ(s().RWAddr, 0x401u);
  w(0x1A6, 0x0100);
  irqCalls.clear();
  EXPECT_EQ(r(0x1A8), 0xBEEF);
  EXPECT_EQ(irqRaises(), 1);
  w(0x1AA, 0x0000);
  EXPECT_FALSE(s().IRQAsserted);
  ASSERT_FALSE(irqCalls.empty());
  EXPECT_FALSE(irqCalls.back()) << "clearing the enable lowers the line";
}

TEST_F(RegisterTest, DmaWordsAssertWhenTheyTouchOrEndBeforeTheInterruptAddress) {
  struct Case {
    uint32_t irqAfterStart;  // halfwords after the transfer's start
    int raises;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 0}, Case{4, 0}}) {
    SCOPED_TRACE(c.irqAfterStart);
    SPU_Power();
    w(0x1A6, 0x0200);  // transfer at 0x800
    w(0x1A4, static_cast<uint16_t>((0x800 + c.irqAfterStart) / 4));
    s().IRQAddr = 0x800 + c.irqAfterStart;
    w(0x1AA, 0x0040);
    irqCalls.clear();
    SPU_WriteDMA(0x22221111);
    EXPECT_EQ(irqRaises(), c.raises);
    EXPECT_EQ(s().SPURAM[0x800], 0x1111);
    EXPECT_EQ(s().SPURAM[0x801], 0x2222);
  }
  SPU_Power();
  w(0x1A6, 0x0200);
  EXPECT_EQ(SPU_ReadDMA(), 0u);
  SPU_PokeRAM(std::vector<uint16_t>(0x40000, 0x5A5A).data());
  w(0x1A6, 0xFFFF);  // the last eight bytes, then round to the start
  EXPECT_EQ(SPU_ReadDMA(), 0x5A5A5A5Au);
  SPU_ReadDMA();
  EXPECT_EQ(s().RWAddr, 0u);
}

TEST_F(RegisterTest, VoicesAssertWhenTheyDecodeTheInterruptAddressBlock) {
  // Four silent blocks at 0x1000, the last one looping; the interrupt address starts block 2.
  for (uint32_t b = 0; b < 4; ++b) s().SPURAM[0x1000 + 8 * b] = b == 3 ? 0x0300 : (b == 0 ? 0x0400 : 0);
  setUpVoice(0, 0x1000);
  s().IRQAddr = 0x1010;
  w(0x1AA, 0xC040);
  keyOn(1);
  irqCalls.clear();
  for (int i = 0; i < 40; ++i) SPU_UpdateFromCDC(kSpuClocksPerSample);
  EXPECT_EQ(irqRaises(), 0);
  for (int i = 0; i < 40; ++i) SPU_UpdateFromCDC(kSpuClocksPerSample);
  EXPECT_GE(irqRaises(), 1) << "the decoder reached block 2";
}

TEST_F(RegisterTest, AdsrRegistersDeriveTheEnvelope) {
  w(0x08, 0xBF5A);  // attack exp rate 0x3F, decay 5 × 4, sustain level (0xA + 1) × 2048
  w(0x0A, 0xDFE7);  // sustain exp, dec, rate 0x7F; release exp, rate 7 × 4
  const SpuAdsr& a = s().Voices[0].ADSR;
  EXPECT_TRUE(a.AttackExp);
  EXPECT_EQ(a.AttackRate, 0x3Fu);
  EXPECT_EQ(a.DecayRate, 20u);
  EXPECT_EQ(a.SustainLevel, 0xBu * 2048);
  EXPECT_TRUE(a.SustainExp);
  EXPECT_TRUE(a.SustainDec);
  EXPECT_EQ(a.SustainRate, 0x7Fu);
  EXPECT_TRUE(a.ReleaseExp);
  EXPECT_EQ(a.ReleaseRate, 28u);
}

}  // namespace
}  // namespace spu_test

// The "SPU" state section: every field round-trips, loads are repaired into range, booleans
// normalised, the interrupt line follows the loaded state and a broken stream changes nothing.

#include <cstring>
#include <random>

#include "cores/psx/state/state_stream.h"
#include "tests/cores/psx/spu/spu_fixture.h"

namespace spu_test {
namespace {

// Saves the bound SPU to bytes, lets a test alter those bytes by entry name, and loads them back,
// so repairs can be checked one field at a time.
class StateTest : public SpuCoreTest {
 protected:
  // The bytes are copied into the vector before PSXSS_FreeBuffer releases the stream's storage, so
  // the result outlives it. The second argument of SPU_StateAction picks the direction: 0 here to
  // save, 1 in load().
  std::vector<uint8_t> save() {
    StateBuffer sm{};
    EXPECT_EQ(SPU_StateAction(&sm, 0, 0), 1);
    std::vector<uint8_t> out(sm.data, sm.data + sm.length);
    PSXSS_FreeBuffer(&sm);
    return out;
  }
  // Taking the vector by value keeps the bytes alive for the whole call, since the stream only
  // points at them. The return value is handed back unchecked because some tests expect a refusal.
  int load(std::vector<uint8_t> bytes) {
    StateBuffer sm{bytes.data(), 0, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()), 0};
    return SPU_StateAction(&sm, 1, 0);
  }
  // Finds the bytes of a named entry in a saved section.
  static size_t entryAt(const std::vector<uint8_t>& section, const std::string& name) {
    // Entries start after 36 header bytes. Each is a name length byte, the name, a 4-byte size and
    // the value: "CWA" with a 4-byte value has its value at p + 8 and the next entry at p + 12.
    for (size_t p = 36; p < section.size();) {
      const uint8_t n = section[p];
      const std::string found(reinterpret_cast<const char*>(&section[p + 1]), n);
      uint32_t size;
      std::memcpy(&size, &section[p + 1 + n], 4);
      if (found == name) return p + 1 + n + 4;
      p += 1 + n + 4 + size;
    }
    ADD_FAILURE() << name << " not in the section";
    return 0;
  }
  // T decides how many bytes are overwritten and nothing compares it with the entry's stored size,
  // so callers must spell out the width, as in uint32_t{40}.
  template <typename T>
  static void patch(std::vector<uint8_t>& section, const std::string& name, T value) {
    std::memcpy(&section[entryAt(section, name)], &value, sizeof value);
  }
};

TEST_F(StateTest, EveryFieldRoundTripsExceptTheOutputBuffer) {
  std::mt19937 rng(7);
  auto* bytes = reinterpret_cast<uint8_t*>(&s());
  // The fixed seed keeps the random fill the same on every run.
  for (size_t i = 0; i < sizeof(SpuState); ++i) bytes[i] = static_cast<uint8_t>(rng());
  // Booleans hold 0 or 1, and values the load repairs sit in range, so the copy is exact.
  for (SpuVoice& v : s().Voices) {
    v.IgnoreSampLA = rng() & 1;
    v.ADSR.AttackExp = v.ADSR.SustainExp = v.ADSR.SustainDec = v.ADSR.ReleaseExp = rng() & 1;
    v.DecodeWritePos &= 0x1F, v.DecodeReadPos &= 0x1F;
    v.StartAddr &= kSpuRamMask, v.CurAddr &= kSpuRamMask, v.LoopAddr &= kSpuRamMask;
  }
  s().IRQAsserted = true;
  // 300 is a divider the load leaves alone; out-of-range ones would come back as 768 and break the
  // exact comparison.
  s().clock_divider = 300;
  s().RWAddr &= kSpuRamMask, s().CWA &= 0x1FF, s().ReverbWA &= kSpuRamMask, s().RvbResPos &= 0x3F;
  s().ReverbCur &= kSpuRamMask;
  s().OutputBufferPos = 7;
  const std::vector<uint8_t> saved = save();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(saved.data())), "SPU");
  std::vector<uint8_t> before(bytes, bytes + sizeof(SpuState));

  // Loading into a second state proves that the values come from the section and were not simply
  // still in place.
  SpuState* other = SPU_NewState();
  SPU_BindState(other);
  ASSERT_EQ(load(saved), 1);
  other->OutputBufferPos = 7;
  std::memcpy(other->OutputBuffer, state->OutputBuffer, sizeof other->OutputBuffer);
  // Padding bytes are not fields: compare the two states through a second save.
  EXPECT_EQ(save(), saved);
  // Comparing two saves cannot reveal a value that both leave out, so sound RAM and a field of the
  // last voice are also compared directly.
  EXPECT_EQ(std::memcmp(other->SPURAM, state->SPURAM, sizeof other->SPURAM), 0);
  EXPECT_EQ(other->Voices[23].ADSR.SustainLevel, state->Voices[23].ADSR.SustainLevel);
  EXPECT_EQ(irqCalls.back(), true) << "the loaded state's line is raised";
  // The fixture's state is bound again before the other is freed, so the core is not left pointing
  // at released memory.
  SPU_BindState(state);
  SPU_FreeState(other);
}

TEST_F(StateTest, LoadsAreRepairedIntoRange) {
  std::vector<uint8_t> section = save();
  patch(section, "voice.3.cur_addr", uint32_t{0x7FFFF});
  patch(section, "voice.3.decode_read_pos", uint32_t{40});
  patch(section, "voice.3.decode_write_pos", uint32_t{0xFFFFFFFF});
  patch(section, "voice.4.loop_addr", uint32_t{0xFFFFFFFF});
  patch(section, "voice.4.start_addr", uint32_t{0x40000});
  patch(section, "RWAddr", uint32_t{0x12345678});
  patch(section, "CWA", uint32_t{0x1234});
  patch(section, "ReverbWA", uint32_t{0xFFFFFFFF});
  patch(section, "RvbResPos", int32_t{-1});
  patch(section, "ReverbCur", uint32_t{0x80000});
  patch(section, "voice.5.ignore_samp_la", uint8_t{2});
  patch(section, "IRQAsserted", uint8_t{0});
  // Zero, too large and negative dividers all become 768. Each pass loads the same patched
  // section, so the checks after the loop see the other repairs too.
  for (const int32_t divider : {0, 1000, -5}) {
    SCOPED_TRACE(divider);
    patch(section, "clock_divider", divider);
    ASSERT_EQ(load(section), 1);
    EXPECT_EQ(s().clock_divider, 768);
  }
  EXPECT_EQ(s().Voices[3].CurAddr, 0x3FFFFu);
  // Positions wrap rather than clamp: 40 & 0x1F is 8, and 0xFFFFFFFF gives 31.
  EXPECT_EQ(s().Voices[3].DecodeReadPos, 8u);
  EXPECT_EQ(s().Voices[3].DecodeWritePos, 31u);
  EXPECT_EQ(s().Voices[4].LoopAddr, 0x3FFFFu);
  EXPECT_EQ(s().Voices[4].StartAddr, 0u);
  EXPECT_EQ(s().RWAddr, 0x05678u & 0x3FFFF);
  // Nine bits are kept: 0x1234 & 0x1FF is 0x034.
  EXPECT_EQ(s().CWA, 0x034u);
  EXPECT_EQ(s().ReverbWA, 0x3FFFFu);
  EXPECT_EQ(s().RvbResPos, 0x3F);
  EXPECT_EQ(s().ReverbCur, 0u);
  uint8_t raw;
  // The byte is copied out raw because reading it as a bool could hide a stored 2.
  std::memcpy(&raw, &s().Voices[5].IgnoreSampLA, 1);
  EXPECT_EQ(raw, 1) << "a boolean stored as 2 loads as 1";
  EXPECT_FALSE(irqCalls.back()) << "a state with the line down lowers it";
  // An in-range divider must survive, which shows the repair is not applied to every load.
  patch(section, "clock_divider", int32_t{500});
  ASSERT_EQ(load(section), 1);
  EXPECT_EQ(s().clock_divider, 500);
  // A repaired state plays on without leaving its buffers.
  SPU_UpdateFromCDC(768 * 50);
}

TEST_F(StateTest, ABrokenStreamIsRefusedAndChangesNothing) {
  s().Voices[0].Pitch = 0x1111;
  std::vector<uint8_t> section = save();
  // The section's pitch differs from the live one, so a load that applied fields before meeting
  // the cut would show.
  patch(section, "voice.0.pitch", uint16_t{0x2222});
  section.resize(section.size() - 1000);  // ends inside the sound RAM record
  EXPECT_EQ(load(section), 0);
  EXPECT_EQ(s().Voices[0].Pitch, 0x1111);
  EXPECT_EQ(load({}), 0);
}

}  // namespace
}  // namespace spu_test

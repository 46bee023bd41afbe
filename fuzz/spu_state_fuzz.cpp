/*
 * Builds a seed and runs fuzz inputs against one SPU state that lives for the whole process. Both
 * paths bind that state and power it afresh, so no input inherits the last one's registers. The
 * seed strips the section header and sound-RAM record from a saved section, and the fuzz entry
 * puts both back around its input before loading.
 */
#include "fuzz/spu_state_fuzz.h"

#include <cstring>

#include "cores/psx/spu/spu.h"
#include "cores/psx/state/state_stream.h"

namespace {

constexpr size_t kRamRecord = 1 + 6 + 4 + 0x40000 * 2;  // "SPURAM"

SpuState* fuzzState() {
  static SpuState* state = [] {
    SpuState* s = SPU_NewState();
    SPU_BindState(s);
    SPU_Init();
    SPU_Power();
    return s;
  }();
  // Rebinds on each call, since the SPU functions act on whichever state is bound.
  SPU_BindState(state);
  return state;
}

std::vector<uint8_t> saveSection() {
  StateBuffer sm{};
  SPU_StateAction(&sm, 0, 0);
  std::vector<uint8_t> out(sm.data, sm.data + sm.length);
  PSXSS_FreeBuffer(&sm);
  return out;
}

void w(uint32_t offset, uint16_t value) { SPU_Write(0, offset, value); }

}  // namespace

std::vector<uint8_t> spuStateFuzzSeed() {
  fuzzState();
  SPU_Power();
  // Voices playing through sound RAM with reverb writes and interrupts on.
  for (uint32_t i = 0; i < 64; ++i) spu_current->SPURAM[0x1000 + i] = static_cast<uint16_t>(i % 8 == 0 ? 0x0204 : 0x9E37 * i);
  // Word 56 heads the last of eight 8-word blocks; its flag byte goes from 2 to 3.
  spu_current->SPURAM[0x1000 + 56] = 0x0304;
  for (uint32_t v = 0; v < 24; ++v) {
    w(v * 16 + 0x0, 0x3FFF);
    w(v * 16 + 0x4, static_cast<uint16_t>(0x800 + v * 0x100));
    // Start addresses count 8-byte units: word 0x1000 is byte 0x2000, giving 0x400.
    w(v * 16 + 0x6, 0x1000 / 4);
  }
  w(0x1C4, 0x7000);
  w(0x1D4, 0x0040);
  w(0x1A2, 0xF000);
  w(0x1A4, 0x0410);
  w(0x1AA, 0xC0C1);
  w(0x188, 0xFFFF);
  w(0x18A, 0x00FF);
  SPU_UpdateFromCDC(768 * 100);
  const std::vector<uint8_t> all = saveSection();
  // Skips the 32-byte name and 4-byte size; this relies on SPURAM being saved last.
  return std::vector<uint8_t>(all.begin() + 36, all.end() - static_cast<long>(kRamRecord));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SpuState* s = fuzzState();
  SPU_Power();
  // The section: name, size, the fuzzed records, then a sound-RAM record.
  std::vector<uint8_t> section(32, 0);
  std::memcpy(section.data(), "SPU", 3);
  const uint64_t body = size + kRamRecord;
  if (body > 0xFFFFFFFFull) return 0;
  for (int i = 0; i < 4; ++i) section.push_back(static_cast<uint8_t>(body >> (8 * i)));
  section.insert(section.end(), data, data + size);
  section.push_back(6);
  section.insert(section.end(), {'S', 'P', 'U', 'R', 'A', 'M'});
  const uint32_t ramBytes = 0x40000 * 2;
  for (int i = 0; i < 4; ++i) section.push_back(static_cast<uint8_t>(ramBytes >> (8 * i)));
  section.resize(section.size() + ramBytes, 0x11);
  // Points into the vector, so it is built after the last resize and never freed through
  // PSXSS_FreeBuffer.
  StateBuffer sm{section.data(), 0, static_cast<uint32_t>(section.size()), static_cast<uint32_t>(section.size()), 0};
  if (SPU_StateAction(&sm, 1, 0)) {
    SPU_UpdateFromCDC(768 * 300);
    int16_t out[2 * 4096];
    SPU_Render(out, -1);
    for (uint32_t off = 0; off < 0x400; off += 2) SPU_Read(0, off);
    SPU_WriteDMA(0x12345678);
    SPU_ReadDMA();
  }
  (void)s;
  return 0;
}

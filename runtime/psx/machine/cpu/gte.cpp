// One machine's GTE around the shared core: bind before every access, keep the sub-pixel
// shadow honest when registers arrive from outside, and apply the projection override when a
// place is read back.

#include "runtime/psx/machine/cpu/gte.h"

#include <algorithm>
#include <cstring>

#include "runtime/psx/machine/core/core.h"

namespace psx::cpu {
namespace {

// Signed 11-bit screen field (bits 0-10 or 16-26 of a screen word) as a float.
float screenField(uint32_t bits) {
  // Sign-extends by hand: 0x3FF gives 1023, 0x400 gives -1024 and 0x7FF gives -1.
  const int32_t v = static_cast<int32_t>(bits & 0x7FF);
  return static_cast<float>(v & 0x400 ? v - 0x800 : v);
}

constexpr uint32_t kCommandRtps = 0x01;
constexpr uint32_t kCommandRtpt = 0x30;

} // namespace

Gte::Gte(Core& owner) : core(&owner) {
  std::memset(&block, 0, sizeof block);
  GTE_Init();
}

void Gte::bind() { GTE_BindState(&block); }

void Gte::release() {
  // Another machine's block may be bound by now, and that binding has to survive.
  if (gte_current == &block) GTE_BindState(nullptr);
}

// The override is applied to copies, so the shadow keeps what the core computed and clearing the
// override restores the plain result. With z 1000, an override scale of 0.5 and offset of 20, and
// the default depth settings, the depth is 1000 * 0.5 - 20 = 480; negative results clamp to 0.
GtePlace Gte::projected(int index) {
  bind();
  const GTE_Shadow& s = block.shadow[index];
  float scale = depthScale;
  float offset = depthOffset;
  float w = s.w;
  uint32_t tag = s.tag;
  if (overrideActive) {
    scale *= overrideScale;
    offset += overrideOffset;
    w += overrideW;
    tag = overrideTag;
  }
  return GtePlace{GTE_ReadDR(GTE_SXY0 + index), s.x, s.y, std::max(0.0f, s.z * scale - offset), w,
                  tag};
}

uint32_t Gte::readControl(unsigned index) {
  bind();
  return block.CR[index & 31];
}

void Gte::writeControl(unsigned index, uint32_t value) {
  bind();
  GTE_WriteCR(index, value);
  if ((index & 31) == GTE_TRZ) clearOverride();
}

void Gte::clearOverride() {
  overrideScale = overrideOffset = overrideW = 0.0f;
  overrideTag = overrideActive = 0;
}

int Gte::execute(uint32_t instruction) {
  bind();
  int cycles;
  if (preObserver || postObserver) {
    // The count advances only while an observer is set, and both observers get the same record,
    // one before the registers change and one after.
    const GteObservation seen{++executed, core->pc, instruction};
    if (preObserver) preObserver(core, seen, observerUser);
    cycles = GTE_Instruction(instruction);
    if (postObserver) postObserver(core, seen, observerUser);
  } else {
    cycles = GTE_Instruction(instruction);
  }
  const uint32_t command = instruction & 0x3F;
  // Runs after the command, when the newly projected screen words are in place.
  if (command == kCommandRtps || command == kCommandRtpt) core->otAttr.trackGte(core);
  return cycles;
}

void Gte::resetShadow(int index, uint32_t sxy) {
  block.shadow[index] = GTE_Shadow{screenField(sxy), screenField(sxy >> 16), 0.0f, 0.0f, 0};
}

// The comparison has to precede the copy, which overwrites the old screen words. A word that did
// not change keeps its sub-pixel position. The copy bypasses GTE_WriteCR, so SXYP and the working
// flags are brought into line by hand.
void Gte::adoptRegisters(const uint32_t data[32], const uint32_t control[32]) {
  bind();
  for (int i = 0; i < 3; ++i) {
    if (data[GTE_SXY0 + i] != block.DR[GTE_SXY0 + i]) resetShadow(i, data[GTE_SXY0 + i]);
  }
  std::memcpy(block.DR, data, sizeof block.DR);
  std::memcpy(block.CR, control, sizeof block.CR);
  block.DR[GTE_SXYP] = block.DR[GTE_SXY2];
  block.flags = control[GTE_FLAG];
}

// The snapshot leaves out the depth scale and offset, the observers and the executed count, so
// restoreRaw() does not touch those.
GteRawState Gte::saveRaw() {
  bind();
  GteRawState raw{};
  std::memcpy(raw.registers, block.DR, sizeof block.DR);
  std::memcpy(raw.registers + 32, block.CR, sizeof block.CR);
  raw.flags = block.flags;
  std::memcpy(raw.shadow, block.shadow, sizeof block.shadow);
  raw.overrideScale = overrideScale;
  raw.overrideOffset = overrideOffset;
  raw.overrideW = overrideW;
  raw.overrideTag = overrideTag;
  raw.overrideActive = overrideActive;
  return raw;
}

void Gte::restoreRaw(const GteRawState& raw) {
  bind();
  std::memcpy(block.DR, raw.registers, sizeof block.DR);
  std::memcpy(block.CR, raw.registers + 32, sizeof block.CR);
  block.flags = raw.flags;
  std::memcpy(block.shadow, raw.shadow, sizeof block.shadow);
  overrideScale = raw.overrideScale;
  overrideOffset = raw.overrideOffset;
  overrideW = raw.overrideW;
  overrideTag = raw.overrideTag;
  overrideActive = raw.overrideActive;
}

} // namespace psx::cpu

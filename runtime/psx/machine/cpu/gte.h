#pragma once
// psx::cpu::Gte: one machine's geometry coprocessor. The C-linkage core computes on one bound
// register block at a time; every operation here binds this machine's block first, so machines
// never share GTE state. Beside the registers it keeps the sub-pixel shadow of the projected
// screen words and the projection override that vertex places install.

#include <cstdint>

#include "cores/psx/gte/gte.h"
#include "runtime/psx/gpu/vertex_place.h"

class Core;

namespace psx::cpu {

// What one observed instruction reports.
struct GteObservation {
  uint64_t count;
  uint32_t pc;
  uint32_t instruction;
};
using GteObserver = void (*)(Core*, const GteObservation&, void*);

// Raw snapshot of everything a command or a projection override can change.
struct GteRawState {
  uint32_t registers[64];  // data 0..31, then control 0..31
  uint32_t flags;
  GTE_Shadow shadow[3];
  float overrideScale;
  float overrideOffset;
  float overrideW;
  uint32_t overrideTag;
  uint32_t overrideActive;
};

class Gte {
 public:
  explicit Gte(Core& core);
  // A dying machine never stays the bound block.
  ~Gte() { release(); }
  Gte(const Gte&) = delete;
  Gte& operator=(const Gte&) = delete;

  void bind();
  // Makes the default block current when this machine's block is the current one.
  void release();

  // SXY<index> (0..2) with its shadow, depth and tag, through the projection override.
  GtePlace projected(int index);
  uint32_t readControl(unsigned index);
  // Control write with the core's store rules; TRZ (7) also clears the projection override.
  void writeControl(unsigned index, uint32_t value);
  // Runs one COP2 command and returns its cycles.
  int execute(uint32_t instruction);

  // Replaces shadow entry index (0..2) by the integer position of a screen word, depth 0.
  void resetShadow(int index, uint32_t sxy);
  // Takes registers moved in from outside (the recompiler's copy): screen words that changed
  // lose their sub-pixel shadow, SXYP follows SXY2, and the working flags take FLAG.
  void adoptRegisters(const uint32_t data[32], const uint32_t control[32]);
  void clearOverride();

  GteRawState saveRaw();
  void restoreRaw(const GteRawState& raw);

  Core* core;
  GTE_State block;
  float overrideScale = 0.0f;
  float overrideOffset = 0.0f;
  float overrideW = 0.0f;
  uint32_t overrideTag = 0;
  uint32_t overrideActive = 0;
  GteObserver preObserver = nullptr;
  GteObserver postObserver = nullptr;
  void* observerUser = nullptr;
  uint64_t executed = 0;
  float depthScale = 1.0f;
  float depthOffset = 0.0f;
};

} // namespace psx::cpu

namespace psx::gte {

// A vertex the GTE projected: the packed screen word and where it really lies.
struct ProjectedVertex {
  uint32_t word = 0;
  psx::cpu::GtePlace place{};
};

}  // namespace psx::gte

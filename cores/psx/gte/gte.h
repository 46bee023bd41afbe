#pragma once
// The geometry coprocessor (COP2): fixed-point transforms, lighting and the perspective
// division, computed on one bound register block at a time. Every machine owns its own block
// and binds it before each access; nothing here allocates.

#include <cstdint>

extern "C" {

// Floating-point companion of one projected screen word (SXY0..SXY2).
struct GTE_Shadow {
  float x;
  float y;
  float z;
  float w;
  uint32_t tag;
};

// One register block. The first 256 bytes are the registers exactly as the guest transfers
// them; the rest is working state.
struct GTE_State {
  uint32_t DR[32];      // data registers, each in its stored form
  uint32_t CR[32];      // control registers
  uint32_t flags;       // FLAG while a command runs; copied to CR[31] when it ends
  uint32_t* control;    // this block's CR, re-set on every bind
  GTE_State* self;      // this block, re-set on every bind
  GTE_Shadow shadow[3]; // sub-pixel companions of SXY0, SXY1, SXY2
};

// Data register numbers the commands and the wrapper name.
enum : unsigned {
  GTE_VXY0 = 0, GTE_VZ0 = 1, GTE_VXY1 = 2, GTE_VZ1 = 3, GTE_VXY2 = 4, GTE_VZ2 = 5,
  GTE_RGBC = 6, GTE_OTZ = 7, GTE_IR0 = 8, GTE_IR1 = 9, GTE_IR2 = 10, GTE_IR3 = 11,
  GTE_SXY0 = 12, GTE_SXY1 = 13, GTE_SXY2 = 14, GTE_SXYP = 15,
  GTE_SZ0 = 16, GTE_SZ1 = 17, GTE_SZ2 = 18, GTE_SZ3 = 19,
  GTE_RGB0 = 20, GTE_RGB1 = 21, GTE_RGB2 = 22, GTE_RES1 = 23,
  GTE_MAC0 = 24, GTE_MAC1 = 25, GTE_MAC2 = 26, GTE_MAC3 = 27,
};

// Control register numbers.
enum : unsigned {
  GTE_RT0 = 0, GTE_TRX = 5, GTE_TRY = 6, GTE_TRZ = 7, GTE_L0 = 8,
  GTE_RBK = 13, GTE_GBK = 14, GTE_BBK = 15, GTE_LCM0 = 16,
  GTE_RFC = 21, GTE_GFC = 22, GTE_BFC = 23, GTE_OFX = 24, GTE_OFY = 25,
  GTE_H = 26, GTE_DQA = 27, GTE_DQB = 28, GTE_ZSF3 = 29, GTE_ZSF4 = 30, GTE_FLAG = 31,
};

// The shared state: the bound block (null until first use), the block used while nothing is
// bound, and the reciprocal table of the perspective division.
extern GTE_State* gte_current;
extern GTE_State gte_fallback_regs;
extern uint8_t DivTable[257];

// Builds DivTable; every call rebuilds the same table.
void GTE_Init(void);
// Makes the block current (null: the default block) and re-sets its two pointers.
GTE_State* GTE_BindState(GTE_State* state);
// The current block, binding the default block when none is bound.
GTE_State* GTE_CurState(void);

// Runs one COP2 command word on the current block and returns its cycle count.
int GTE_Instruction(uint32_t instruction);
uint32_t GTE_ReadDR(unsigned index);
// Control write with the 16-bit registers' and FLAG's store rules.
void GTE_WriteCR(unsigned index, uint32_t value);

// Saves (load 0) or loads (load 1) the bound block as the section "GTE" of a device-core state
// stream; 1 on success, 0 on failure.
struct StateBuffer;
int GTE_StateAction(StateBuffer* sm, int load, int data_only);

// Hooks the transforms call, supplied beside the core: the sub-pixel shadow of each projected
// vertex, and an optional floating-point winding for NCLIP.
void SUBPX_pushSXYZ2f(float x, float y, float z);
int SUBPX_NCLIP_valid(void);
int32_t SUBPX_NCLIP(void);

} // extern "C"

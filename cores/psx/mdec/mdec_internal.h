#pragma once
// The MDEC core's state record and its decoding kernels, shared by the core's units, its tests and
// its benchmarks. Field names are the names of the state section.

#include <cstdint>

#include "cores/psx/mdec/mdec.h"

struct MDEC_FIFO {
  uint32_t data[32];
  uint32_t read_pos;   // 0..31
  uint32_t write_pos;  // 0..31
  uint32_t in_count;   // 0..32
};

struct MDEC_State {
  int32_t ClockCounter;
  uint32_t MDRPhase;  // 0, 2, ..., 12: where MDEC_Run resumes
  MDEC_FIFO in_fifo;
  MDEC_FIFO out_fifo;
  int8_t block_y[64];
  int8_t block_cb[64];
  int8_t block_cr[64];
  uint32_t Control;
  uint32_t Command;
  bool InCommand;
  uint8_t quant_matrices[128];  // luma table, then chroma table, both in scan order
  uint32_t QMIndex;
  alignas(16) int16_t idct_matrix[64];
  uint32_t IDCTMIndex;
  uint8_t QScale;
  alignas(16) int16_t coefficients[64];
  uint32_t CoeffIndex;
  uint32_t DecodeWB;  // 0 Cr, 1 Cb, 2..5 luma
  uint32_t pixel_buffer[48];
  uint32_t PixelBufferReadOffset;
  uint32_t PixelBufferCount32;
  uint16_t InCounter;  // parameter words left - 1; 0xFFFF when none
  uint8_t RAMOffsetY;
  uint8_t RAMOffsetCounter;
  uint8_t RAMOffsetWWS;
};

extern "C" {
extern MDEC_State* mdec_current;
extern MDEC_State mdec_fallback_state;
}

namespace mdec_core {

inline constexpr uint32_t kDataPort = 0x1F801820;
inline constexpr uint32_t kControlPort = 0x1F801824;

// Scan index to raster position.
inline constexpr uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Inverse DCT of 64 coefficients (raster order) with the uploaded matrix into 64 samples
// (raster order), each clamped to -128..127.
void idctScalar(const int16_t* coefficients, const int16_t* matrix, int8_t* out);
void idctSse2(const int16_t* coefficients, const int16_t* matrix, int8_t* out);

// Converts one luma block (with the chroma of its quadrant for colour depths) and packs it for
// the command's depth and sign bits; returns the words written (8, 16, 48 or 32).
uint32_t packScalar(const int8_t* y, const int8_t* cb, const int8_t* cr, uint32_t command,
                    uint32_t quadrant, uint32_t* out);
uint32_t packSse2(const int8_t* y, const int8_t* cb, const int8_t* cr, uint32_t command,
                  uint32_t quadrant, uint32_t* out);

// Selects the kernels the core decodes with (the SSE2 pair unless told otherwise).
void setScalarKernels(bool scalar);

}  // namespace mdec_core

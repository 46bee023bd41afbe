// GP0 commands that move pixels without rasterizing (fill, VRAM copy, CPU-to-VRAM and
// VRAM-to-CPU transfers) and those that set draw state (cache clear, IRQ, E1h-E6h), with the
// texture-page routine, the texture-window terms, the two CLUT loads and the dither table.
//
// Quirks kept on purpose: a fill ignores the mask settings and rounds its rectangle to 16
// pixels; a copy reads each 128-pixel chunk before writing it, so an overlapping copy repeats
// pixels between chunks; the texture cache is emptied by copies and transfers but not by fills
// or drawing; the CLUT cache is never emptied by VRAM writes, only by 01h and GP1(00h).

#include <algorithm>
#include <cstring>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_common.h"
#include "cores/psx/gpu/gpu_internal.h"

namespace gpu_core {

void InvalidateTexCache(PS_GPU* g) {
  for (TexCacheEntry& e : g->TexCache) e.Tag = 0xFFFFFFFF;
}

void InvalidateCache(PS_GPU* g) {
  g->CLUT_Cache_Key = 0xFFFFFFFF;
  InvalidateTexCache(g);
}

void RecalcTexWindowStuff(PS_GPU* g) {
  const uint32_t shift = g->TexMode < 3 ? 2 - g->TexMode : 0;
  g->TexWindowAndX = ~(uint32_t{g->tww} * 8);
  g->TexWindowAddX = (g->TexPageX << shift) + (uint32_t{g->twx} & g->tww) * 8;
  g->TexWindowAndY = ~(uint32_t{g->twh} * 8);
  g->TexWindowAddY = g->TexPageY + (uint32_t{g->twy} & g->twh) * 8;
}

void BuildDitherTable(PS_GPU* g) {
  static constexpr int kDither[4][4] = {
      {-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      for (int v = 0; v < 512; ++v) {
        g->DitherTable[y][x][v] = static_cast<uint8_t>(std::clamp((v + kDither[y][x]) >> 3, 0, 31));
      }
    }
  }
}

namespace {

// Fills `blocks` runs of 16 pixels, 16 bytes at a time.
void fillBlocks(uint16_t* dst, uint32_t blocks, uint16_t colour) {
  using Vec = uint16_t __attribute__((vector_size(16)));
  Vec v;
  for (int i = 0; i < 8; ++i) v[i] = colour;
  for (uint32_t b = 0; b < blocks; ++b) {
    std::memcpy(dst + 16 * b, &v, 16);
    std::memcpy(dst + 16 * b + 8, &v, 16);
  }
}

// Advances the transfer cursor one pixel; false once the rectangle is complete.
bool advanceTransfer(PS_GPU* g) {
  if (++g->FBRW_CurX == g->FBRW_X + g->FBRW_W) {
    g->FBRW_CurX = g->FBRW_X;
    if (++g->FBRW_CurY == g->FBRW_Y + g->FBRW_H) return false;
  }
  return true;
}

void startTransfer(PS_GPU* g, const uint32_t* cb, uint8_t incmd) {
  g->FBRW_X = cb[1] & 0x3FF;
  g->FBRW_Y = (cb[1] >> 16) & 0x3FF;
  g->FBRW_W = ((cb[2] & 0x3FF) - 1) % 0x400 + 1;  // 0 means 1024
  if (incmd == kInCmdFBWrite) {
    g->FBRW_H = (((cb[2] >> 16) & 0x1FF) - 1) % 0x200 + 1;  // 0 means 512
  } else {
    g->FBRW_H = (cb[2] >> 16) & 0x3FF;
    if (g->FBRW_H > 0x200) g->FBRW_H &= 0x1FF;
  }
  g->FBRW_CurX = g->FBRW_X;
  g->FBRW_CurY = g->FBRW_Y;
  InvalidateTexCache(g);
  if (g->FBRW_H) g->InCmd = incmd;
}

// The part of a texture-page word beyond the blending factor, when it changes anything. The
// window terms always match the page, mode and window in force (every writer of those
// recomputes them), so only a change needs them again.
[[gnu::noinline]] void changeTexturePage(PS_GPU* g, uint32_t page_x, uint32_t page_y, uint32_t mode,
                                         bool disable) {
  if (disable != g->TexDisable) InvalidateTexCache(g);
  g->TexDisable = disable;
  if (mode == g->TexMode && page_x == g->TexPageX && page_y == g->TexPageY) return;
  if ((mode == 0) != (g->TexMode == 0) || page_x != g->TexPageX || page_y != g->TexPageY) {
    InvalidateTexCache(g);
  }
  g->TexPageX = page_x;
  g->TexPageY = page_y;
  g->TexMode = mode;
  RecalcTexWindowStuff(g);
}

}  // namespace

void FBWriteWord(PS_GPU* g, uint32_t word) {
  if (FBWriteWordWithinRow(g, word)) return;
  // The cursor lives in locals for the word: the pixel stores cannot alias it.
  uint32_t x = g->FBRW_CurX, y = g->FBRW_CurY;
  const uint32_t mask_and = g->MaskEvalAND, mask_or = g->MaskSetOR;
  const uint32_t x_end = g->FBRW_X + g->FBRW_W;
  for (int half = 0; half < 2; ++half) {
    uint16_t* dst = g->vram + (((y & 511) << 10) | (x & 1023));
    if (!(*dst & mask_and)) *dst = static_cast<uint16_t>((word & 0xFFFF) | mask_or);
    word >>= 16;
    if (++x == x_end) {
      x = g->FBRW_X;
      if (++y == g->FBRW_Y + g->FBRW_H) {
        g->InCmd = kInCmdNone;  // a high halfword after the last pixel is discarded
        break;
      }
    }
  }
  g->FBRW_CurX = x;
  g->FBRW_CurY = y;
}

uint32_t FBReadWord(PS_GPU* g) {
  uint32_t word = 0;
  for (int half = 0; half < 2; ++half) {
    uint32_t x = g->FBRW_CurX, y = g->FBRW_CurY;
    if (g->InCmd != kInCmdFBRead) {
      // The transfer ended on the first pixel: the second comes from just right of the
      // rectangle on its last row.
      x = g->FBRW_X + g->FBRW_W;
      y = g->FBRW_Y + g->FBRW_H - 1;
    }
    word |= uint32_t{gpu_kernel::vram_at(g, x, y)} << (16 * half);
    if (g->InCmd == kInCmdFBRead && !advanceTransfer(g)) g->InCmd = kInCmdNone;
  }
  g->DataReadBufferEx = word;
  return word;
}

}  // namespace gpu_core

using namespace gpu_core;
using gpu_kernel::LineSkipTest;

extern "C" {

void SetTPage(PS_GPU* g, uint32_t tpage) {
  g->abr = (tpage >> 5) & 3;
  const uint32_t page_x = (tpage & 0xF) * 64;
  const uint32_t page_y = (tpage & 0x10) * 16;
  const uint32_t mode = (tpage >> 7) & 3;
  // Bit 11 disables texturing only while GP1(09h) allows it; otherwise the page clears it.
  const bool disable = g->TexDisableAllowChange && ((tpage >> 11) & 1) != 0;
  // Most textured commands name the page already in use: nothing else to do then.
  if (mode == g->TexMode && page_x == g->TexPageX && page_y == g->TexPageY && disable == g->TexDisable) {
    return;
  }
  changeTexturePage(g, page_x, page_y, mode, disable);
}

void Update_CLUT_Cache_TM0(PS_GPU* g, uint32_t clut) {
  const uint32_t key = clut & 0x7FFF;
  if (g->CLUT_Cache_Key == key) return;
  chargeDrawTime(g, 16);
  const uint16_t* src = g->vram + (((clut >> 6) & 0x1FF) << 10) + (clut & 0x3F) * 16;
  std::memcpy(g->CLUT_Cache, src, 16 * sizeof(uint16_t));
  g->CLUT_Cache_Key = key;
}

void Update_CLUT_Cache_TM1(PS_GPU* g, uint32_t clut) {
  const uint32_t key = (clut & 0x7FFF) | 0x10000;
  if (g->CLUT_Cache_Key == key) return;
  chargeDrawTime(g, 256);
  const uint16_t* row = g->vram + (((clut >> 6) & 0x1FF) << 10);
  const uint32_t base = (clut & 0x3F) * 16;
  for (uint32_t i = 0; i < 256; ++i) g->CLUT_Cache[i] = row[(base + i) & 0x3FF];
  g->CLUT_Cache_Key = key;
}

void Command_ClearCache(PS_GPU* g, const uint32_t*) { InvalidateCache(g); }

void Command_IRQ(PS_GPU* g, const uint32_t*) {
  g->IRQPending = true;
  IRQ_Assert(1, true);
}

void Command_FBFill(PS_GPU* g, const uint32_t* cb) {
  const uint16_t colour = static_cast<uint16_t>(((cb[0] >> 3) & 0x1F) | ((cb[0] >> 6) & 0x3E0) |
                                                ((cb[0] >> 9) & 0x7C00));
  const uint32_t x0 = cb[1] & 0x3F0;
  const uint32_t y0 = cb[1] >> 16;
  const uint32_t width = ((cb[2] & 0x3FF) + 15) & ~15u;
  const uint32_t height = (cb[2] >> 16) & 0x1FF;
  chargeDrawTime(g, 46);
  for (uint32_t r = 0; r < height; ++r) {
    const uint32_t y = y0 + r;
    if (LineSkipTest(g, y)) continue;
    chargeDrawTime(g, (width >> 3) + 9);
    uint16_t* row = g->vram + ((y & 511) << 10);
    // x0 is 16-aligned and width a multiple of 16, so the row splits into at most two runs of
    // whole 16-pixel blocks.
    const uint32_t first = std::min(width, kVramWidth - x0);
    fillBlocks(row + x0, first / 16, colour);
    fillBlocks(row, (width - first) / 16, colour);
  }
}

void Command_FBCopy(PS_GPU* g, const uint32_t* cb) {
  const uint32_t sx = cb[1] & 0x3FF, sy = cb[1] >> 16;
  const uint32_t dx = cb[2] & 0x3FF, dy = cb[2] >> 16;
  const uint32_t width = ((cb[3] & 0x3FF) - 1) % 0x400 + 1;
  const uint32_t height = (((cb[3] >> 16) & 0x1FF) - 1) % 0x200 + 1;
  InvalidateTexCache(g);
  chargeDrawTime(g, width * height * 2);
  const uint16_t mask_or = static_cast<uint16_t>(g->MaskSetOR);
  const uint16_t mask_and = static_cast<uint16_t>(g->MaskEvalAND);
  for (uint32_t r = 0; r < height; ++r) {
    const uint16_t* src_row = g->vram + (((sy + r) & 511) << 10);
    uint16_t* dst_row = g->vram + (((dy + r) & 511) << 10);
    for (uint32_t x = 0; x < width; x += 128) {
      const uint32_t n = std::min<uint32_t>(128, width - x);
      const uint32_t src_x = (sx + x) & 1023, dst_x = (dx + x) & 1023;
      uint16_t chunk[128];
      if (src_x + n <= kVramWidth) {
        std::memcpy(chunk, src_row + src_x, n * sizeof(uint16_t));
      } else {
        for (uint32_t i = 0; i < n; ++i) chunk[i] = src_row[(src_x + i) & 1023];
      }
      if (dst_x + n <= kVramWidth && !mask_and) {
        uint16_t* d = dst_row + dst_x;
        for (uint32_t i = 0; i < n; ++i) d[i] = chunk[i] | mask_or;
      } else {
        for (uint32_t i = 0; i < n; ++i) {
          uint16_t& d = dst_row[(dst_x + i) & 1023];
          if (!(d & mask_and)) d = chunk[i] | mask_or;
        }
      }
    }
  }
}

void Command_FBWrite(PS_GPU* g, const uint32_t* cb) { startTransfer(g, cb, kInCmdFBWrite); }

void Command_FBRead(PS_GPU* g, const uint32_t* cb) { startTransfer(g, cb, kInCmdFBRead); }

void Command_DrawMode(PS_GPU* g, const uint32_t* cb) {
  const uint32_t w = cb[0];
  SetTPage(g, w);
  g->SpriteFlip = w & 0x3000;
  g->dtd = (w >> 9) & 1;
  g->dfe = (w >> 10) & 1;
  if (g->dfe) g->display_possibly_dirty = true;
}

void Command_TexWindow(PS_GPU* g, const uint32_t* cb) {
  const uint32_t w = cb[0];
  g->tww = w & 0x1F;
  g->twh = (w >> 5) & 0x1F;
  g->twx = (w >> 10) & 0x1F;
  g->twy = (w >> 15) & 0x1F;
  RecalcTexWindowStuff(g);
}

void Command_Clip0(PS_GPU* g, const uint32_t* cb) {
  g->ClipX0 = cb[0] & 0x3FF;
  g->ClipY0 = (cb[0] >> 10) & 0x3FF;
}

void Command_Clip1(PS_GPU* g, const uint32_t* cb) {
  g->ClipX1 = cb[0] & 0x3FF;
  g->ClipY1 = (cb[0] >> 10) & 0x3FF;
}

void Command_DrawingOffset(PS_GPU* g, const uint32_t* cb) {
  g->OffsX = signExtend11(cb[0]);
  g->OffsY = signExtend11(cb[0] >> 11);
}

void Command_MaskSetting(PS_GPU* g, const uint32_t* cb) {
  g->MaskSetOR = (cb[0] & 1) << 15;
  g->MaskEvalAND = (cb[0] & 2) << 14;
}

}  // extern "C"

// Display timing and scanout. CPU cycles become GPU clocks through a 16.16 ratio
// (103896 NTSC, 102948 PAL); each scanline is an active phase (3212 or 3213 GPU clocks NTSC,
// alternating; 3205 PAL) and a 200-clock horizontal blank. At each new line the core advances
// the scanline and field, enters and leaves the vertical blank, and writes the displayed line
// from VRAM into the armed scanout target as 32-bit pixels. A field is announced to the device
// through PSX_RequestMLExit once per armed target, at scanline 256/308, at the last line of the
// field, or when the vertical blank starts late enough, whichever comes first after line 0.

#include <algorithm>
#include <cstring>

#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_internal.h"

namespace gpu_core {
namespace {

// GPU clocks per pixel by DisplayMode & 3, and 4 for the 368-pixel mode.
constexpr uint32_t kDotClockRatios[5] = {10, 8, 5, 4, 7};

// Geometry last painted on one output row: the picture covers columns start to end - 1 of width,
// and the rest is border.
struct ScanoutCacheEntry {
  int32_t start, end, width;
  bool valid;
};
ScanoutCacheEntry scanout_cache[576];

// Blacks columns from to to - 1; an empty or reversed range writes nothing. There is no bounds
// check here, so callers test the row with lineFits first.
void blackLine(GPU_ScanoutSurface* s, int32_t line, int32_t from, int32_t to) {
  uint32_t* px = s->pixels + static_cast<size_t>(line) * static_cast<size_t>(s->pitch);
  for (int32_t x = from; x < to; ++x) px[x] = 0;
}

bool lineFits(const GPU_ScanoutSurface* s, int32_t line, int32_t width) {
  return s && s->pixels && line >= 0 && line < s->height && width <= s->width &&
         width <= s->pitch;
}

// Red sits in the low five bits of the halfword and moves to the top colour byte. The low three
// bits of each channel stay 0, so 0x7FFF becomes 0xF8F8F8; bit 15 is dropped.
uint32_t expand15(uint16_t p) {
  const uint32_t r = (p & 0x1F) << 3;
  const uint32_t g = ((p >> 5) & 0x1F) << 3;
  const uint32_t b = ((p >> 10) & 0x1F) << 3;
  return (r << 16) | (g << 8) | b;
}

// Even offsets take the low byte of a halfword, odd ones the high byte; offsets past 2047 wrap
// within the same row.
uint8_t vramByte(const uint16_t* row, uint32_t offset) {
  const uint16_t hw = row[(offset >> 1) & 1023];
  return static_cast<uint8_t>((offset & 1) ? hw >> 8 : hw);
}

void scanoutLine(PS_GPU* g, int32_t first, uint32_t ratio, int32_t width) {
  GPU_ScanoutTarget* t = g->ScanoutTarget;
  GPU_ScanoutSurface* s = g->ScanoutSurface;

  const int32_t hs = static_cast<int32_t>(g->HorizStart);
  int32_t end = static_cast<int32_t>(g->HorizEnd);
  if (hs >= 938) --end;
  const int32_t r = static_cast<int32_t>(ratio);
  // Each term is divided on its own, so both truncate. With ratio 8, a start of 608 gives 76 - 61
  // = column 15, and 448 gives 56 - 61 = -5.
  int32_t start_col = hs / r - 488 / r;
  int32_t end_col = std::max(end, hs) / r - 488 / r;
  // The unsigned compare also catches a negative end column, which becomes the full width.
  if (static_cast<uint32_t>(end_col) >= static_cast<uint32_t>(width)) end_col = width;

  const bool depth24 = g->DisplayMode & 0x10;
  uint32_t src = (2 * g->DisplayFB_XStart) & 2047;
  // Columns left of the output are skipped in the source too: -5 at 24 bits moves src on by 15
  // bytes.
  if (start_col < 0) {
    src = (src + static_cast<uint32_t>(-start_col) * (depth24 ? 3 : 2)) & 2047;
    start_col = 0;
  }
  // An empty picture range leaves the whole row to the border fills below.
  if (g->InVBlank || g->DisplayOff) start_col = end_col = 0;
  // From here 0 <= start_col <= end_col <= width, so left border, picture and right border cover
  // the row without overlap.
  start_col = std::min(start_col, width);
  end_col = std::max(start_col, end_col);

  const int32_t line_in_field = static_cast<int32_t>(g->scanline) - first;
  const int32_t d = (t->interlaced ? line_in_field * 2 : line_in_field) + t->field;
  if (!lineFits(s, d, width)) return;
  if (g->ScanoutLineWidths) g->ScanoutLineWidths[d] = width;

  uint32_t* px = s->pixels + static_cast<size_t>(d) * static_cast<size_t>(s->pitch);
  const uint16_t* row = g->vram + ((g->DisplayFB_CurLineYReadout & 511) << 10);
  if (depth24) {
    uint32_t b = src;
    for (int32_t x = start_col; x < end_col; ++x) {
      const uint32_t red = vramByte(row, b);
      const uint32_t green = vramByte(row, (b + 1) & 2047);
      const uint32_t blue = vramByte(row, (b + 2) & 2047);
      px[x] = (red << 16) | (green << 8) | blue;
      b = (b + 3) & 2047;
    }
  } else {
    uint32_t h = src >> 1;
    for (int32_t x = start_col; x < end_col; ++x) {
      px[x] = expand15(row[h & 1023]);
      ++h;
    }
  }

  // Borders are already black when this line had the same geometry last time.
  if (d < 576) {
    // Only the borders are skipped on a match; the picture was already written above. Rows from
    // 576 on have no entry and repaint their borders each time.
    ScanoutCacheEntry& c = scanout_cache[d];
    if (c.valid && c.start == start_col && c.end == end_col && c.width == width) return;
    c = ScanoutCacheEntry{start_col, end_col, width, true};
  }
  blackLine(s, d, 0, start_col);
  blackLine(s, d, end_col, width);
}

void newLine(PS_GPU* g, uint32_t ratio, int32_t width) {
  const int32_t first = g->VisibleLineFirst + (g->PalTiming ? 20 : 16);
  const int32_t count = g->VisibleLineLast - g->VisibleLineFirst + 1;
  const bool pal_mode = g->DisplayMode & 0x08;
  const bool interlace = g->DisplayMode & 0x20;
  const bool res480i = (g->DisplayMode & 0x24) == 0x24;

  TIMER_SetHRetrace(false);
  g->LineClockCounter = pal_mode ? 3205 : 3212 + (g->PhaseChange ? 1 : 0);
  g->scanline = (g->scanline + 1) % g->LinesPerField;
  g->PhaseChange = !g->PhaseChange;

  if (g->ScanlineZeroReached && g->scanline == (g->PalTiming ? 308u : 256u)) PSX_RequestMLExit();

  if (g->scanline == g->LinesPerField - 1) {
    if (g->ScanlineZeroReached) PSX_RequestMLExit();
    g->field = interlace ? !g->field : false;
  }

  if (g->scanline == 0) {
    g->ScanlineZeroReached = true;
    if (interlace) {
      // The two fields differ by one line: 263 + 262 = 525, or 313 + 312 = 625.
      g->LinesPerField = (pal_mode ? 313 : 263) - (g->field ? 1 : 0);
    } else {
      g->LinesPerField = pal_mode ? 314 : 263;
      g->field = false;
    }
    GPU_ScanoutTarget* t = g->ScanoutTarget;
    GPU_ScanoutSurface* s = g->ScanoutSurface;
    if (t) {
      if (pal_mode == g->PalTiming) {
        t->interlaced = interlace;
        t->field = interlace ? g->field : 0;
        const int32_t height = count * (interlace ? 2 : 1);
        if (g->ScanoutRect) *g->ScanoutRect = GPU_ScanoutRect{0, 0, 0, height};
        // Width 2 stands until scanoutLine records the real one. Blacking these two columns keeps
        // the border cache true: they are either border, already black, or picture, which is
        // rewritten.
        for (int32_t line = 0; line < height; ++line) {
          if (!lineFits(s, line, 2)) break;
          blackLine(s, line, 0, 2);
          if (g->ScanoutLineWidths) g->ScanoutLineWidths[line] = 2;
        }
      } else {
        // A picture standard the core was not set up for shows as black.
        if (g->ScanoutRect) *g->ScanoutRect = GPU_ScanoutRect{0, 0, 384, count};
        for (int32_t line = 0; line < count; ++line) {
          if (!lineFits(s, line, 384)) break;
          blackLine(s, line, 0, 384);
          if (g->ScanoutLineWidths) g->ScanoutLineWidths[line] = 384;
        }
        ClearScanoutCache();
      }
    }
  }

  // The row offset restarts here and stays 0 through the blank, so the next picture begins at its
  // first row. The field to read from VRAM is also fixed here for that whole picture.
  if (g->scanline == g->VertEnd && !g->InVBlank) {
    if (g->ScanlineZeroReached && g->scanline >= (g->PalTiming ? 260u : 232u)) PSX_RequestMLExit();
    g->InVBlank = true;
    g->DisplayFB_CurYOffset = 0;
    g->field_ram_readout = res480i ? !g->field : false;
  }
  // Tested after the entry above, so with VertStart equal to VertEnd the blank is entered and left
  // within one line and the interrupt line never sees it.
  if (g->scanline == g->VertStart && g->InVBlank) g->InVBlank = false;
  IRQ_Assert(0, g->InVBlank);
  TIMER_SetVBlank(g->InVBlank);

  // In 480-line interlace each field reads every other VRAM row: offset 10 with field_ram_readout
  // set reads row 21 from the display start.
  const uint32_t y = res480i ? 2 * g->DisplayFB_CurYOffset +
                                   (g->InVBlank ? 0 : uint32_t{g->field_ram_readout})
                             : g->DisplayFB_CurYOffset;
  g->DisplayFB_CurLineYReadout = (g->DisplayFB_YStart + y) & 511;

  if (g->ScanoutTarget && pal_mode == g->PalTiming &&
      static_cast<int32_t>(g->scanline) >= first &&
      static_cast<int32_t>(g->scanline) < first + count) {
    scanoutLine(g, first, ratio, width);
  }

  FrontIO_GPULineHook();
  // Advanced only after the line is drawn, so the first line out of the blank shows offset 0.
  if (!g->InVBlank) g->DisplayFB_CurYOffset = (g->DisplayFB_CurYOffset + 1) & 511;
}

}  // namespace

void ClearScanoutCache() {
  for (ScanoutCacheEntry& e : scanout_cache) e.valid = false;
}

}  // namespace gpu_core

using namespace gpu_core;

extern "C" {

// Brings the GPU up to timestamp and returns the time by which the current line phase will have
// ended, for the next call. The unsigned difference stays right when timestamps wrap.
uint32_t GPU_Update(uint32_t timestamp) {
  PS_GPU* g = &GPU;
  const uint32_t diff = timestamp - g->LastTimestamp;
  const uint32_t ratio = kDotClockRatios[(g->DisplayMode & 0x40) ? 4 : (g->DisplayMode & 3)];
  const int32_t width = static_cast<int32_t>(2800 / ratio);

  if (diff != 0) {
    const int64_t grown = int64_t{g->DrawTimeAvail} + 2 * int64_t{diff};
    g->DrawTimeAvail = static_cast<int32_t>(std::min<int64_t>(grown, 0x7FFFFFFF));

    // Draw time was just granted, so waiting commands run now, before the lines below are scanned
    // out.
    if (GPU_BlitterFIFO.in_count && g->InCmd != kInCmdFBRead) ProcessFIFO();

    // The fraction carries over: one NTSC cycle gives 1 clock and leaves 38360 of 65536.
    g->GPUClockCounter += uint64_t{diff} * g->GPUClockRatio;
    uint64_t clocks = g->GPUClockCounter >> 16;
    g->GPUClockCounter &= 0xFFFF;

    // Unlike the picture width, the timers' dot clock ignores the 368-pixel bit.
    const uint32_t dot_ratio = kDotClockRatios[g->DisplayMode & 3];
    while (clocks > 0) {
      // Steps stop at the end of a phase, so a long interval passes through each phase change in
      // order.
      const uint64_t n = std::min<uint64_t>(clocks, static_cast<uint64_t>(g->LineClockCounter));
      clocks -= n;
      g->LineClockCounter -= static_cast<int32_t>(n);
      g->DotClockCounter += static_cast<uint32_t>(n);
      const uint32_t dots = g->DotClockCounter / dot_ratio;
      TIMER_AddDotClocks(dots);
      g->DotClockCounter -= dots * dot_ratio;
      if (g->LineClockCounter > 0) continue;

      TIMER_Update(static_cast<int32_t>(timestamp));
      g->LinePhase = !g->LinePhase;
      if (g->LinePhase) {
        TIMER_SetHRetrace(true);
        g->LineClockCounter = 200;
        TIMER_ClockHRetrace();
      } else {
        newLine(g, ratio, width);
      }
    }
  }

  g->LastTimestamp = timestamp;
  const int64_t remaining = int64_t{g->LineClockCounter} * 65536 - int64_t(g->GPUClockCounter);
  const int64_t ratio_clk = g->GPUClockRatio ? g->GPUClockRatio : 1;
  // Rounded up so the phase has really ended by then: 200 clocks at the NTSC ratio need 126.2
  // cycles, hence 127.
  const int64_t cycles = (remaining + ratio_clk - 1) / ratio_clk;
  return timestamp + static_cast<uint32_t>(std::min<int64_t>(0x7FFFFFFF, std::max<int64_t>(1, cycles)));
}

// The next GPU_Update counts its whole timestamp as elapsed; cycles not yet passed to it are lost.
void GPU_ResetTS() { GPU.LastTimestamp = 0; }

void GPU_StartFrame(GPU_ScanoutTarget* target) {
  GPU.ScanlineZeroReached = false;
  GPU.ScanoutTarget = target;
  GPU.ScanoutSurface = target ? target->surface : nullptr;
  GPU.ScanoutRect = target ? target->rect : nullptr;
  GPU.ScanoutLineWidths = target ? target->line_widths : nullptr;
}

void GPU_RecalcClockRatio() { GPU.GPUClockRatio = GPU.PalTiming ? 102948 : 103896; }

// The cache is not tied to a surface and GPU_StartFrame leaves it alone, so it must be cleared
// when border pixels may have changed elsewhere.
void GPU_InvalidateScanoutCache() { ClearScanoutCache(); }

// newLine writes each row at once, so nothing is ever pending.
uint32_t GPU_FlushDeferredScanout() { return 0; }

}  // extern "C"

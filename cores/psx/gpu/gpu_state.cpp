// State save of the core: one "GPU" section of the device-core serializer, 97 fields in a
// fixed order. Devices that share the core park and restore it through here.
//
// A load goes into a staging copy first (fields the section lacks keep their current values),
// is repaired and checked there, and only then replaces the running state, so a refused load
// leaves the core untouched. Values that are only ranges are masked; values that would stall
// the timing or let a transfer run outside its rectangle refuse the load. Derived state (the
// texture-window terms) is computed after the repairs, and both caches are emptied: they are not
// part of the section and must never outlive a switch of state.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "brisel/log.h"
#include "cores/psx/gpu/gpu.h"
#include "cores/psx/gpu/gpu_internal.h"
#include "cores/psx/state/state_stream.h"

namespace gpu_core {
namespace {

// Copies of the texture cache kept around a state action.
uint32_t TexCache_Tag[256];
uint16_t TexCache_Data[256][4];

constexpr uint32_t kU = 0x80000000;   // plain value
constexpr uint32_t kB = 0x88000000;   // boolean
constexpr int kEntries = 97;

struct StateTable {
  StateEntry entries[kEntries + 1];
  char vertex_names[3][10][40];
};

// Builds the table over one record, FIFO and VRAM block (live or staging).
void buildTable(StateTable& t, PS_GPU& g, GPU_FIFO& f, uint16_t* vram) {
  int n = 0;
  const auto add = [&](void* data, uint32_t size, uint32_t flags, const char* name) {
    t.entries[n++] = StateEntry{data, size, flags, name};
  };
  add(vram, kVramWidth * kVramHeight * 2, 0x20000000, "vram");
  add(&g.DMAControl, 4, kU, "DMAControl");
  add(&g.ClipX0, 4, kU, "ClipX0");
  add(&g.ClipY0, 4, kU, "ClipY0");
  add(&g.ClipX1, 4, kU, "ClipX1");
  add(&g.ClipY1, 4, kU, "ClipY1");
  add(&g.OffsX, 4, kU, "OffsX");
  add(&g.OffsY, 4, kU, "OffsY");
  add(&g.dtd, 1, kB, "dtd");
  add(&g.dfe, 1, kB, "dfe");
  add(&g.MaskSetOR, 4, kU, "MaskSetOR");
  add(&g.MaskEvalAND, 4, kU, "MaskEvalAND");
  add(&g.TexDisable, 1, kB, "TexDisable");
  add(&g.TexDisableAllowChange, 1, kB, "TexDisableAllowChange");
  add(&g.tww, 1, kU, "tww");
  add(&g.twh, 1, kU, "twh");
  add(&g.twx, 1, kU, "twx");
  add(&g.twy, 1, kU, "twy");
  add(&g.TexPageX, 4, kU, "TexPageX");
  add(&g.TexPageY, 4, kU, "TexPageY");
  add(&g.SpriteFlip, 4, kU, "SpriteFlip");
  add(&g.abr, 4, kU, "abr");
  add(&g.TexMode, 4, kU, "TexMode");
  add(f.data, sizeof f.data, 0x40000000, "fifo.data");
  add(&f.read_pos, 4, kU, "fifo.read_pos");
  add(&f.write_pos, 4, kU, "fifo.write_pos");
  add(&f.in_count, 4, kU, "fifo.in_count");
  add(&g.DataReadBuffer, 4, kU, "DataReadBuffer");
  add(&g.DataReadBufferEx, 4, kU, "DataReadBufferEx");
  add(&g.IRQPending, 1, kB, "IRQPending");
  add(&g.InCmd, 1, kU, "InCmd");
  add(&g.InCmd_CC, 1, kU, "InCmd_CC");
  add(&g.InQuad_clut, 4, kU, "InQuad_clut");
  add(&g.InQuad_invalidW, 1, kB, "InQuad_invalidW");
  add(&g.killQuadPart, 4, kU, "killQuadPart");
  static constexpr const char* kVertexFields[10] = {"x", "y", "u", "v", "r", "g", "b",
                                                    "precise_0", "precise_1", "precise_2"};
  for (int i = 0; i < 3; ++i) {
    TriangleVertex& v = g.InQuad_F3Vertices[i];
    void* fields[10] = {&v.x, &v.y, &v.u, &v.v, &v.r, &v.g, &v.b,
                        &v.precise[0], &v.precise[1], &v.precise[2]};
    for (int k = 0; k < 10; ++k) {
      std::snprintf(t.vertex_names[i][k], sizeof t.vertex_names[i][k], "quad_f3_vertices.%d.%s",
                    i, kVertexFields[k]);
      add(fields[k], 4, kU, t.vertex_names[i][k]);
    }
  }
  add(&g.InPLine_PrevPoint.x, 4, kU, "polyline_prev_point.x");
  add(&g.InPLine_PrevPoint.y, 4, kU, "polyline_prev_point.y");
  add(&g.InPLine_PrevPoint.r, 1, kU, "polyline_prev_point.r");
  add(&g.InPLine_PrevPoint.g, 1, kU, "polyline_prev_point.g");
  add(&g.InPLine_PrevPoint.b, 1, kU, "polyline_prev_point.b");
  add(&g.FBRW_X, 4, kU, "FBRW_X");
  add(&g.FBRW_Y, 4, kU, "FBRW_Y");
  add(&g.FBRW_W, 4, kU, "FBRW_W");
  add(&g.FBRW_H, 4, kU, "FBRW_H");
  add(&g.FBRW_CurY, 4, kU, "FBRW_CurY");
  add(&g.FBRW_CurX, 4, kU, "FBRW_CurX");
  add(&g.DisplayMode, 4, kU, "DisplayMode");
  add(&g.DisplayOff, 1, kB, "DisplayOff");
  add(&g.DisplayFB_XStart, 4, kU, "DisplayFB_XStart");
  add(&g.DisplayFB_YStart, 4, kU, "DisplayFB_YStart");
  add(&g.HorizStart, 4, kU, "HorizStart");
  add(&g.HorizEnd, 4, kU, "HorizEnd");
  add(&g.VertStart, 4, kU, "VertStart");
  add(&g.VertEnd, 4, kU, "VertEnd");
  add(&g.DisplayFB_CurYOffset, 4, kU, "DisplayFB_CurYOffset");
  add(&g.DisplayFB_CurLineYReadout, 4, kU, "DisplayFB_CurLineYReadout");
  add(&g.InVBlank, 1, kB, "InVBlank");
  add(&g.LinesPerField, 4, kU, "LinesPerField");
  add(&g.scanline, 4, kU, "scanline");
  add(&g.field, 1, kB, "field");
  add(&g.field_ram_readout, 1, kB, "field_ram_readout");
  add(&g.PhaseChange, 1, kB, "PhaseChange");
  add(&g.DotClockCounter, 4, kU, "DotClockCounter");
  add(&g.GPUClockCounter, 8, kU, "GPUClockCounter");
  add(&g.LineClockCounter, 4, kU, "LineClockCounter");
  add(&g.LinePhase, 4, kU, "LinePhase");
  add(&g.DrawTimeAvail, 4, kU, "DrawTimeAvail");
  t.entries[n] = StateEntry{nullptr, 0, 0, nullptr};
}

bool isPolyLineOpcode(uint8_t op) { return (op & 0xE8) == 0x48; }
bool isQuadOpcode(uint8_t op) { return (op & 0xE8) == 0x28; }

// Masks range fields in place; false when the state cannot be run safely.
bool repairAndCheck(PS_GPU& g, GPU_FIFO& f) {
  f.read_pos &= 31;
  f.write_pos &= 31;
  f.in_count %= 33;
  g.HorizStart &= 0xFFF;
  g.HorizEnd &= 0xFFF;
  g.DisplayFB_CurYOffset &= 0x1FF;
  g.DisplayFB_CurLineYReadout &= 0x1FF;
  g.TexPageX &= 0x3C0;
  g.TexPageY &= 0x100;
  g.abr &= 3;
  g.TexMode &= 3;
  g.ClipX0 &= 0x3FF;
  g.ClipY0 &= 0x3FF;
  g.ClipX1 &= 0x3FF;
  g.ClipY1 &= 0x3FF;
  g.OffsX = signExtend11(static_cast<uint32_t>(g.OffsX));
  g.OffsY = signExtend11(static_cast<uint32_t>(g.OffsY));
  g.tww &= 0x1F;
  g.twh &= 0x1F;
  g.twx &= 0x1F;
  g.twy &= 0x1F;

  switch (g.LinesPerField) {
    case 262: case 263: case 312: case 313: case 314: break;
    default:
      brisel::warn("gpu", "GPU state load REFUSED: {} lines per field is not a field length.",
                   g.LinesPerField);
      return false;
  }
  if (g.scanline >= g.LinesPerField || g.LineClockCounter <= 0 || g.LineClockCounter > 3213 ||
      g.GPUClockCounter >= 0x10000) {
    brisel::warn("gpu",
                 "GPU state load REFUSED: scanline {} of {}, line clock {} and clock fraction {} "
                 "are out of range.",
                 g.scanline, g.LinesPerField, g.LineClockCounter, g.GPUClockCounter);
    return false;
  }
  if (g.InCmd == kInCmdFBWrite || g.InCmd == kInCmdFBRead) {
    const bool rect_ok = g.FBRW_X < 1024 && g.FBRW_Y < 1024 && g.FBRW_W >= 1 &&
                         g.FBRW_W <= 1024 && g.FBRW_H >= 1 && g.FBRW_H <= 512;
    const bool cursor_ok = rect_ok && g.FBRW_CurX >= g.FBRW_X &&
                           g.FBRW_CurX < g.FBRW_X + g.FBRW_W && g.FBRW_CurY >= g.FBRW_Y &&
                           g.FBRW_CurY < g.FBRW_Y + g.FBRW_H;
    if (!cursor_ok) {
      brisel::warn("gpu",
                   "GPU state load REFUSED: the VRAM transfer cursor ({}, {}) lies outside its "
                   "rectangle {}x{} at ({}, {}).",
                   g.FBRW_CurX, g.FBRW_CurY, g.FBRW_W, g.FBRW_H, g.FBRW_X, g.FBRW_Y);
      return false;
    }
  }
  const bool incmd_ok = g.InCmd == kInCmdNone || g.InCmd == kInCmdFBWrite ||
                        g.InCmd == kInCmdFBRead ||
                        (g.InCmd == kInCmdPolyLine && isPolyLineOpcode(g.InCmd_CC)) ||
                        (g.InCmd == kInCmdQuad && isQuadOpcode(g.InCmd_CC));
  if (!incmd_ok) {
    brisel::warn("gpu",
                 "GPU state load: command state {} for opcode {:02X}h REFUSED; no command is "
                 "left running.",
                 g.InCmd, g.InCmd_CC);
    g.InCmd = kInCmdNone;
  }
  return true;
}

struct VramBlock {
  void operator()(uint16_t* p) const { std::free(p); }
};

}  // namespace
}  // namespace gpu_core

using namespace gpu_core;

extern "C" {

void GPU_RestoreStateP1(bool /*load*/) {
  for (int i = 0; i < 256; ++i) {
    TexCache_Tag[i] = GPU.TexCache[i].Tag;
    std::memcpy(TexCache_Data[i], GPU.TexCache[i].Data, sizeof TexCache_Data[i]);
  }
}

void GPU_RestoreStateP2(bool /*load*/) {}

void GPU_RestoreStateP3() {
  for (int i = 0; i < 256; ++i) {
    GPU.TexCache[i].Tag = TexCache_Tag[i];
    std::memcpy(GPU.TexCache[i].Data, TexCache_Data[i], sizeof TexCache_Data[i]);
  }
  RecalcTexWindowStuff(&GPU);
  InvalidateCache(&GPU);
  IRQ_Assert(1, GPU.IRQPending);
}

int GPU_StateAction(StateBuffer* sm, int load, int data_only) {
  if (!sm || !GPU.vram) return 0;
  GPU_RestoreStateP1(load != 0);
  static StateTable table;

  if (!load) {
    buildTable(table, GPU, GPU_BlitterFIFO, GPU.vram);
    return PSXSS_StateAction(sm, 0, data_only, table.entries, "GPU");
  }

  // Staging copies start from the running state, so fields the section lacks keep their values.
  static PS_GPU staged;
  static GPU_FIFO staged_fifo;
  // One staging block for the life of the core: a fresh 1 MiB block per load would cost more
  // in page faults than the load itself.
  static std::unique_ptr<uint16_t, VramBlock> vram;
  if (!vram) vram.reset(static_cast<uint16_t*>(std::malloc(kVramWidth * kVramHeight * sizeof(uint16_t))));
  if (!vram) return 0;
  std::memcpy(vram.get(), GPU.vram, kVramWidth * kVramHeight * sizeof(uint16_t));
  staged = GPU;
  staged_fifo = GPU_BlitterFIFO;
  buildTable(table, staged, staged_fifo, vram.get());
  if (!PSXSS_StateAction(sm, 1, data_only, table.entries, "GPU")) return 0;
  if (!repairAndCheck(staged, staged_fifo)) return 0;

  uint16_t* live_vram = GPU.vram;
  std::memcpy(live_vram, vram.get(), kVramWidth * kVramHeight * sizeof(uint16_t));
  GPU = staged;
  GPU.vram = live_vram;
  GPU_BlitterFIFO = staged_fifo;
  GPU_RestoreStateP2(true);
  GPU_RestoreStateP3();
  return 1;
}

}  // extern "C"

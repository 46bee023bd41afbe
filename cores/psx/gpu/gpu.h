#pragma once
// The software GPU core: the guest-visible VRAM, the drawing and display registers, the GP0
// command FIFO and its dispatch table, GP1 control, display timing and scanout, state save.
//
// A C-linkage module with one global instance (`GPU`, `GPU_BlitterFIFO`, `Commands`,
// `kestrun_gpu_census`). The GPU device is its only driver; devices that share the core park
// and restore it through GPU_StateAction. Everything runs on the emulation thread. This header
// includes no SDL header: the core knows nothing of the renderer.

#include <array>
#include <cstdint>

struct StateBuffer;

extern "C" {

// One vertex of a textured or gouraud triangle as the polygon setups hand it on.
struct TriangleVertex {
  int32_t x, y, u, v, r, g, b;
  float precise[3];
};

struct LinePoint {
  int32_t x, y;
  uint8_t r, g, b;
};

struct TexCacheEntry {
  uint16_t Data[4];
  uint32_t Tag;  // (row << 10) | first column; all ones = empty
};

// Scanout target, built and owned by the device; the core keeps pointers while it is armed.
struct GPU_ScanoutSurface {
  uint32_t* pixels;  // blue bits 0-7, green 8-15, red 16-23
  int32_t pitch;     // in pixels
  int32_t width;     // the core never writes past these
  int32_t height;
};
struct GPU_ScanoutRect {
  int32_t x, y, w, h;
};
struct GPU_ScanoutTarget {
  GPU_ScanoutSurface* surface;
  GPU_ScanoutRect* rect;
  int32_t* line_widths;  // one per surface line
  uint8_t interlaced;    // written by the core
  uint8_t field;         // written by the core
};

struct PS_GPU {
  uint16_t CLUT_Cache[256];
  uint32_t CLUT_Cache_Key;  // all ones = nothing cached

  // Texture window and page in the form the texel fetch uses (derived, never saved).
  uint32_t TexWindowAndX, TexWindowAddX, TexWindowAndY, TexWindowAddY;

  TexCacheEntry TexCache[256];

  uint32_t DMAControl;
  uint8_t upscale_shift;
  uint8_t dither_upscale_shift;

  int32_t ClipX0, ClipY0, ClipX1, ClipY1;  // drawing area, inclusive
  int32_t OffsX, OffsY;

  bool dtd;  // dithering (E1h bit 9)
  bool dfe;  // drawing to the displayed field (E1h bit 10)

  uint32_t MaskSetOR;    // 0 or 0x8000
  uint32_t MaskEvalAND;  // 0 or 0x8000

  bool TexDisable, TexDisableAllowChange;

  uint8_t tww, twh, twx, twy;

  uint32_t TexPageX;  // halfwords, multiple of 64
  uint32_t TexPageY;  // 0 or 256
  uint32_t SpriteFlip;
  uint32_t abr;
  uint32_t TexMode;  // 0 4-bit, 1 8-bit, 2/3 15-bit

  uint32_t DataReadBuffer;
  uint32_t DataReadBufferEx;

  bool IRQPending;

  uint8_t InCmd;     // 0 none, 1 poly-line, 2 quad, 4 CPU-to-VRAM, 8 VRAM-to-CPU
  uint8_t InCmd_CC;  // opcode owning the poly-line or quad state

  TriangleVertex InQuad_F3Vertices[3];
  uint32_t InQuad_clut;
  bool InQuad_invalidW;
  uint32_t killQuadPart;

  uint16_t UVOffsets[2];
  uint8_t UVFlags;

  LinePoint InPLine_PrevPoint;

  uint32_t FBRW_X, FBRW_Y, FBRW_W, FBRW_H;
  uint32_t FBRW_CurX, FBRW_CurY;

  uint32_t DisplayMode;  // GP1(08h): bits 0-1 hres, 2 vres, 3 PAL, 4 24-bit, 5 interlace, 6 368
  bool DisplayOff;
  uint32_t DisplayFB_XStart, DisplayFB_YStart;
  bool display_possibly_dirty;
  uint32_t display_change_count;

  uint32_t HorizStart, HorizEnd;
  uint32_t VertStart, VertEnd;
  uint32_t DisplayFB_CurYOffset, DisplayFB_CurLineYReadout;

  bool InVBlank;
  uint32_t LinesPerField;
  uint32_t scanline;
  bool field, field_ram_readout;
  bool PhaseChange;

  uint32_t DotClockCounter;
  uint64_t GPUClockCounter;  // 16 fractional bits
  uint32_t GPUClockRatio;    // GPU clocks per CPU cycle * 65536
  int32_t LineClockCounter;
  int32_t LinePhase;  // 0 active, 1 horizontal blank

  int32_t DrawTimeAvail;
  uint32_t LastTimestamp;

  bool ScanlineZeroReached;
  GPU_ScanoutTarget* ScanoutTarget;
  GPU_ScanoutSurface* ScanoutSurface;
  GPU_ScanoutRect* ScanoutRect;
  int32_t* ScanoutLineWidths;

  bool PalTiming;
  int32_t VisibleLineFirst, VisibleLineLast;

  uint8_t DitherTable[4][4][512];

  uint16_t* vram;
};

struct GPU_FIFO {
  uint32_t data[32];
  uint32_t read_pos;
  uint32_t write_pos;
  uint32_t in_count;
};

using GPU_CommandHandler = void (*)(PS_GPU* g, const uint32_t* cb);

struct GPU_CommandEntry {
  GPU_CommandHandler handler[4][8];  // [abr][TexMode + 4 when MaskEvalAND]
  uint8_t word_count;
  uint8_t fifo_headroom;  // words beyond 16 the FIFO accepts with this opcode at its head
  bool runs_without_draw_time;
};

extern PS_GPU GPU;
extern GPU_FIFO GPU_BlitterFIFO;
extern const std::array<GPU_CommandEntry, 256> Commands;
extern uint64_t kestrun_gpu_census[16];

bool GPU_Init(bool pal_timing, int32_t first_visible_line, int32_t last_visible_line,
              uint8_t upscale_shift);
void GPU_Destroy();
void GPU_Power();

void GPU_Write(const void* ignored, uint32_t address, uint32_t value);
uint32_t GPU_Read(const void* ignored, uint32_t address);
bool GPU_DMACanWrite();
void GPU_WriteDMA(uint32_t word, uint32_t address);
uint32_t GPU_ReadDMA();
void GPU_ReplayBegin();

uint32_t kestrun_gpu_fifo_depth();
void kestrun_gpu_grant_drawtime();

uint16_t* GPU_get_vram();
bool GPU_Rescale(uint8_t scale);
uint8_t GPU_get_upscale_shift();
void GPU_set_dither_upscale_shift(uint8_t shift);
bool GPU_get_display_possibly_dirty();
void GPU_set_display_possibly_dirty(bool dirty);
uint32_t GPU_get_display_change_count();
void GPU_set_display_change_count(uint32_t count);
void GPU_set_visible_scanlines(int32_t first, int32_t last);
uint32_t GPU_GetScanlineNum();

// Display timing and scanout.
uint32_t GPU_Update(uint32_t timestamp);
void GPU_ResetTS();
void GPU_StartFrame(GPU_ScanoutTarget* target);
void GPU_RecalcClockRatio();
void GPU_InvalidateScanoutCache();
uint32_t GPU_FlushDeferredScanout();

// State save: one "GPU" section of the device-core serializer. 1 on success, 0 on failure.
int GPU_StateAction(StateBuffer* sm, int load, int data_only);
void GPU_RestoreStateP1(bool load);
void GPU_RestoreStateP2(bool load);
void GPU_RestoreStateP3();

// Shared routines of the draw-state commands, used by the primitive families.
void SetTPage(PS_GPU* g, uint32_t tpage);
void Update_CLUT_Cache_TM0(PS_GPU* g, uint32_t clut);
void Update_CLUT_Cache_TM1(PS_GPU* g, uint32_t clut);
void Calc_UVOffsets_Adjust_Verts(PS_GPU* g, TriangleVertex* vertices, int32_t count);

// Hooks the device provides (weak, empty defaults live in the core so it links on its own).
void IRQ_Assert(int line, bool asserted);
void PSX_RequestMLExit();
void TIMER_AddDotClocks(uint32_t count);
int32_t TIMER_Update(int32_t timestamp);
void PSX_SetEventNT(int32_t event, int32_t timestamp);
void TIMER_SetHRetrace(bool status);
void TIMER_ClockHRetrace();
void TIMER_SetVBlank(bool status);
void FrontIO_GPULineHook();

}  // extern "C"

// Command states held in InCmd.
inline constexpr uint8_t kInCmdNone = 0;
inline constexpr uint8_t kInCmdPolyLine = 1;
inline constexpr uint8_t kInCmdQuad = 2;
inline constexpr uint8_t kInCmdFBWrite = 4;
inline constexpr uint8_t kInCmdFBRead = 8;

inline constexpr uint32_t kVramWidth = 1024;
inline constexpr uint32_t kVramHeight = 512;

// Census counter indices.
enum GpuCensus : int {
  kCensusWordsAccepted = 0,
  kCensusWordsDropped = 1,
  kCensusDispatches = 2,
  kCensusPolygons = 3,
  kCensusQuadContinuations = 4,
  kCensusLines = 5,
  kCensusPolyLineContinuations = 6,
  kCensusSprites = 7,
  kCensusTransfers = 8,
  kCensusFills = 9,
  kCensusDrawState = 10,
  kCensusNopOrCache = 11,
  kCensusOther = 12,
  kCensusLastOther = 13,
  kCensusEmptySlot = 14,
  kCensusHeldBack = 15,
};

// The generated name of the handler in one slot of `Commands`, or null for an empty slot.
const char* gpuHandlerName(uint32_t opcode, uint32_t abr, uint32_t slot);

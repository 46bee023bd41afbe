// The record op format, word by word, shared by the record planner (C++) and the record shaders
// (GLSL include). Only #define lines: both languages read this file as it is.
#ifndef KESTRUN_RECORD_OP_LAYOUT
#define KESTRUN_RECORD_OP_LAYOUT

#define REC_OP_WORDS 40
#define REC_QUAD_BYTES 32

// Op kinds (low byte of word 0).
#define REC_KIND_POLYGON 0
#define REC_KIND_SPRITE 1
#define REC_KIND_LINE 2
#define REC_KIND_FILL 3
#define REC_KIND_COPY 4
#define REC_KIND_UPLOAD 5
#define REC_KIND_DEPTH 6

// Word 0 flags.
#define REC_F_TEXTURED 0x100u
#define REC_F_MODULATED 0x200u
#define REC_F_GOURAUD 0x400u
#define REC_F_SEMI 0x1000u
#define REC_F_MASK_CHECK 0x2000u
#define REC_F_MASK_SET 0x4000u
#define REC_F_BLEND_SHIFT 16
#define REC_F_DEPTH_SHIFT 18
#define REC_F_ROW_SKIP 0x100000u
#define REC_F_SKIP_ODD 0x200000u
#define REC_F_FLIP_X 0x400000u
#define REC_F_FLIP_Y 0x800000u
#define REC_F_READ_BACK 0x1000000u
#define REC_F_DEPTH_TESTED 0x2000000u
#define REC_F_DEPTH_KIND1 0x4000000u
#define REC_F_DEPTH_PARITY 0x8000000u
#define REC_F_DEPTH_MODEL 0x10000000u
#define REC_F_DEPTH_MODES 0x1E000000u
#define REC_F_OUTLINE 0x20000000u
#define REC_F_FONT_SHIFT 30

// Words of drawn primitives.
#define REC_W_FLAGS 0
#define REC_W_COLOUR 1
#define REC_W_WINDOW_MASK_U 2
#define REC_W_WINDOW_BASE_U 3
#define REC_W_WINDOW_MASK_V 4
#define REC_W_WINDOW_BASE_V 5
#define REC_W_CLUT 6
#define REC_W_BASE 7          // 7..11: red, green, blue, U, V at scaled (0, 0)
#define REC_W_DDX 12          // 12..16
#define REC_W_DDY 17          // 17..21
#define REC_W_PART0 22        // 22..30, then 31..39: row shift, left x, right x, left step, right step
#define REC_W_PART_WORDS 9
#define REC_W_SHIFT_X 12      // sprites and placed copies
#define REC_W_SHIFT_Y 13
#define REC_W_REMAP_X 10
#define REC_W_REMAP_Y 11
#define REC_W_WEIGHTS 15
#define REC_W_X 22            // sprite vertex, transfer destination or upload rectangle
#define REC_W_Y 23
#define REC_W_U 24            // sprite texel, copy source or upload width
#define REC_W_V 25
#define REC_W_POOL 26

#endif

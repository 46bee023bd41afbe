#include "fixture.h"
/* Routines at fixed offsets from 0x80010000 that drive the devices through their registers the
   way a game does and leave what they read in FIXTURE_RESULTS. The tests call them one by one
   with ra at `halt`. */

#define RESULT(n) (FIXTURE_RESULTS + 4 * (n))
#define IO 0x1F80
#define MDEC0 0x1820
#define MDEC1 0x1824
#define GP0 0x1810
#define GP1 0x1814
#define GPUSTAT 0x1814

#define STATUS_TO(n) lw t1, GPUSTAT(t0); KEEP(t1, n)

    .section .text.start
    .globl _start
_start:
halt:                               /* 0x000 */
    j     halt

    .org 0x020
/* put_words: a1 words from a0 to the MDEC data port. */
put_words:
    lw    t2, 0(a0)
    addiu a0, a0, 4
    sw    t2, MDEC0(t0)
    addiu a1, a1, -1
    bnez  a1, put_words
    jr    ra

    .org 0x060
/* wait_idle: polls MDEC status bit 29 (busy); v0 = polls left, 0 when it never cleared. */
wait_idle:
    li    v0, 1000
1:  lw    t2, MDEC1(t0)
    srl   t2, t2, 29
    andi  t2, t2, 1
    beqz  t2, 2f
    addiu v0, v0, -1
    bnez  v0, 1b
2:  jr    ra

    .org 0x100
/* mdec_by_port: tables and a two-block luma decode fed through the data port, the 32 output words
   read back from it into RESULT(8..39); polls left after each table in RESULT(0), RESULT(1), after
   the decode in RESULT(2); the final status in RESULT(3). */
mdec_by_port:
    addiu sp, sp, -8
    sw    ra, 4(sp)
    lui   t0, IO
    PUT(0x80000000, MDEC1)
    PUT(0, MDEC1)
    PUT(0x40000001, MDEC0)
    la    a0, quant
    li    a1, 32
    jal   put_words
    jal   wait_idle
    KEEP(v0, 0)
    PUT(0x60000000, MDEC0)
    la    a0, idct
    li    a1, 32
    jal   put_words
    jal   wait_idle
    KEEP(v0, 1)
    PUT(0x28000004, MDEC0)          /* decode, 8-bit unsigned luma, 4 words */
    la    a0, codes
    li    a1, 4
    jal   put_words
    la    a0, RESULT(8)
    li    a1, 32
1:  lw    t1, MDEC0(t0)
    sw    t1, 0(a0)
    addiu a1, a1, -1
    addiu a0, a0, 4
    bnez  a1, 1b
    jal   wait_idle
    KEEP(v0, 2)
    lw    t1, MDEC1(t0)
    KEEP(t1, 3)
    lw    ra, 4(sp)
    addiu sp, sp, 8
    jr    ra

    .org 0x400
/* mdec_by_dma: the same through DMA channels 0 and 1, commands through the data port; output into
   RESULT(40..71), the final status in RESULT(4), channel 1's control in RESULT(5). */
#define DMA(channel, address, blocks, control) \
    la t1, address; sw t1, 0x1080 + 16 * channel(t0); li t1, blocks; sw t1, 0x1084 + 16 * channel(t0); \
    li t1, control; sw t1, 0x1088 + 16 * channel(t0)
mdec_by_dma:
    lui   t0, IO
    PUT(0x80000000, MDEC1)
    PUT(0x60000000, MDEC1)          /* DMA input and output requests */
    PUT(0x40000001, MDEC0)
    DMA(0, quant, 0x00010020, 0x01000201)
    PUT(0x60000000, MDEC0)
    DMA(0, idct, 0x00010020, 0x01000201)
    PUT(0x28000004, MDEC0)
    DMA(1, RESULT(40), 0x00010020, 0x01000200)
    DMA(0, codes, 0x00010004, 0x01000201)
    lw    t1, MDEC1(t0)
    KEEP(t1, 4)
    lw    t1, 0x1098(t0)
    KEEP(t1, 5)
    jr    ra

    .org 0x600
/* otc_control: DMA channel 6's control register read back after each write, into RESULT(100..104);
   the table's top word after a start without the trigger in RESULT(105), after a clear
   RESULT(106), its lowest word RESULT(107). */
#define OTC_TOP 0x80101010
otc_control:
    lui   t0, IO
    la    t1, OTC_TOP
    sw    zero, 0(t1)
    sw    t1, 0x10E0(t0)
    li    t1, 4
    sw    t1, 0x10E4(t0)
    PUT(0, 0x10E8)
    lw    t1, 0x10E8(t0)
    KEEP(t1, 100)
    PUT(0xEEFFFFFF, 0x10E8)         /* every bit but start and trigger */
    lw    t1, 0x10E8(t0)
    KEEP(t1, 101)
    PUT(0x01000002, 0x10E8)         /* start without the trigger */
    lw    t1, 0x10E8(t0)
    KEEP(t1, 102)
    la    t2, OTC_TOP
    lw    t1, 0(t2)
    KEEP(t1, 105)
    PUT(0x11000002, 0x10E8)         /* start and trigger */
    lw    t1, 0x10E8(t0)
    KEEP(t1, 103)
    la    t2, OTC_TOP
    lw    t1, 0(t2)
    KEEP(t1, 106)
    lw    t1, -12(t2)
    KEEP(t1, 107)
    PUT(0x10000000, 0x10E8)         /* the trigger alone */
    lw    t1, 0x10E8(t0)
    KEEP(t1, 104)
    jr    ra

    .org 0x700
/* gpu_dma_request: GPUSTAT in each DMA direction, idle (RESULT(80..83)), during a VRAM-to-CPU
   transfer with nothing queued (RESULT(84), RESULT(85)) and with 16 words queued behind it
   (RESULT(86..88)). */
gpu_dma_request:
    lui   t0, IO
    PUT(0x04000000, GP1)
    STATUS_TO(80)
    PUT(0x04000001, GP1)
    STATUS_TO(81)
    PUT(0x04000002, GP1)
    STATUS_TO(82)
    PUT(0x04000003, GP1)
    STATUS_TO(83)
    PUT(0xC0000000, GP0)            /* VRAM to CPU, 2x1 at 0,0 */
    PUT(0x00000000, GP0)
    PUT(0x00010002, GP0)
    PUT(0x04000003, GP1)
    STATUS_TO(84)
    PUT(0x04000002, GP1)
    STATUS_TO(85)
    li    a1, 16
1:  sw    zero, GP0(t0)
    addiu a1, a1, -1
    bnez  a1, 1b
    PUT(0x04000002, GP1)
    STATUS_TO(86)
    PUT(0x04000001, GP1)
    STATUS_TO(87)
    PUT(0x04000003, GP1)
    STATUS_TO(88)
    PUT(0x01000000, GP1)
    PUT(0x04000000, GP1)
    jr    ra

    .org 0x900
/* texture_disable: GPUSTAT after texture-page words with bit 11 under both GP1(09h) settings, by
   GP0(E1h) and by a textured triangle's page word, into RESULT(90..95). */
#define TRIANGLE_WITH_PAGE(page) \
    PUT(0x25000000, GP0); sw zero, GP0(t0); sw zero, GP0(t0); sw zero, GP0(t0); \
    PUT((page) << 16, GP0); sw zero, GP0(t0); sw zero, GP0(t0)
texture_disable:
    lui   t0, IO
    PUT(0x09000001, GP1)
    PUT(0xE1000800, GP0)
    STATUS_TO(90)
    PUT(0x09000000, GP1)
    PUT(0xE1000800, GP0)
    STATUS_TO(91)
    PUT(0x09000001, GP1)
    PUT(0xE1000800, GP0)
    STATUS_TO(92)
    PUT(0x09000000, GP1)
    TRIANGLE_WITH_PAGE(0x800)
    STATUS_TO(93)
    PUT(0x09000001, GP1)
    TRIANGLE_WITH_PAGE(0x800)
    STATUS_TO(94)
    PUT(0xE1000000, GP0)
    STATUS_TO(95)
    PUT(0x09000000, GP1)
    jr    ra

    .data
    .align 2
/* Both quantisation tables: the luma table ramps, the chroma table is flat. */
quant:
    .byte  2, 16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37
    .byte 19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40
    .byte 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58
    .byte 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83
    .fill 64, 1, 16
/* The inverse DCT's matrix: round(32768 a(u) cos((2k + 1) u pi / 16)), a(0) = 1/sqrt(2). */
idct:
    .hword 23170, 23170, 23170, 23170, 23170, 23170, 23170, 23170
    .hword 32138, 27246, 18205, 6393, -6393, -18205, -27246, -32138
    .hword 30274, 12540, -12540, -30274, -30274, -12540, 12540, 30274
    .hword 27246, -6393, -32138, -18205, 18205, 32138, 6393, -27246
    .hword 23170, -23170, -23170, 23170, 23170, -23170, -23170, 23170
    .hword 18205, -32138, 6393, 27246, -27246, -6393, 32138, -18205
    .hword 12540, -30274, 30274, -12540, -12540, 30274, -30274, 12540
    .hword 6393, -18205, 27246, -32138, 32138, -27246, 18205, -6393
/* Two luma blocks: a DC term and two AC terms, then a DC term, a run of three and a negative term;
   each ends with the end-of-block code. */
codes:
    .hword 0x0428, 0x000A, 0x07FB, 0xFE00
    .hword 0x0C40, 0x0C05, 0x03F0, 0xFE00

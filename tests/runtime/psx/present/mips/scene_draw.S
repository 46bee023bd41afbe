#include "fixture.h"
/* A title-shaped draw section at fixed offsets from the load address 0x80010000. The scene record
 * holds a GTE rotation (five words, 4.12) and a translation (three words); the logic moves it,
 * the draw section reads it, transforms the four corners of one quad with RTPS, stores the screen
 * words into the quad's packet and links two packets (a draw-mode setting and the quad) into an
 * ordering table of four slots. It returns the table's head, slot 3, in v0. The scene sits at
 * 0x200 and the table at 0x240. */
    .set noreorder
    .section .text.start
    .globl _start
_start:
halt:                           /* 0x000: the return sentinel */
    j     halt
    nop

    .org 0x040
draw_section:
    la    t0, scene
    lw    t1, 0(t0)             /* the rotation into control registers 0-4 */
    lw    t2, 4(t0)
    lw    t3, 8(t0)
    lw    t4, 12(t0)
    lw    t5, 16(t0)
    ctc2  t1, $0
    ctc2  t2, $1
    ctc2  t3, $2
    ctc2  t4, $3
    ctc2  t5, $4
    lw    t1, 20(t0)            /* the translation into 5-7 */
    lw    t2, 24(t0)
    lw    t3, 28(t0)
    ctc2  t1, $5
    ctc2  t2, $6
    ctc2  t3, $7
    li    t1, 160 << 16         /* screen centre and projection distance */
    ctc2  t1, $24
    li    t1, 120 << 16
    ctc2  t1, $25
    li    t1, 1000
    ctc2  t1, $26
    la    t6, corners
    la    t7, pkt_quad + 8      /* the first vertex word */
    li    t8, 4
1:  lw    t1, 0(t6)             /* VXY0 */
    lw    t2, 4(t6)             /* VZ0 */
    mtc2  t1, $0
    mtc2  t2, $1
    nop
    nop
    .word 0x4A180001            /* RTPS */
    swc2  $14, 0(t7)            /* SXY2 into the packet */
    addiu t6, t6, 8
    addiu t8, t8, -1
    bne   t8, zero, 1b
    addiu t7, t7, 4
    la    t0, ot                /* clear: ot[0] ends the list, ot[i] links to ot[i-1] */
    li    t1, 0x00FFFFFF
    sw    t1, 0(t0)
    addiu t2, t0, 0
    and   t2, t2, t1
    sw    t2, 4(t0)
    addiu t2, t0, 4
    and   t2, t2, t1
    sw    t2, 8(t0)
    addiu t2, t0, 8
    and   t2, t2, t1
    sw    t2, 12(t0)
    la    t3, pkt_quad          /* the quad into slot 1 */
    lw    t4, 4(t0)
    lui   t5, 0x0500
    and   t4, t4, t1
    or    t4, t4, t5
    sw    t4, 0(t3)
    and   t4, t3, t1
    sw    t4, 4(t0)
    la    t3, pkt_mode          /* the draw mode into slot 3 */
    lw    t4, 12(t0)
    lui   t5, 0x0100
    and   t4, t4, t1
    or    t4, t4, t5
    sw    t4, 0(t3)
    and   t4, t3, t1
    sw    t4, 12(t0)
    jr    ra
    addiu v0, t0, 12

/* The data at fixed offsets too, where the tests find it. */
    .org 0x200
scene:
    .word 0x00001000, 0x00000000, 0x00001000, 0x00000000, 0x00001000
    .word 0, 0, 1000
    .org 0x240
ot:
    .space 16
    .org 0x260
corners:
    .word 0xFFF0FFF0, 0, 0xFFF00010, 0, 0x0010FFF0, 0, 0x00100010, 0
    .org 0x2A0
pkt_mode:
    .word 0
    .word 0xE1000000
    .org 0x2B0
pkt_quad:
    .word 0
    .word 0x2840A040
    .word 0, 0, 0, 0
    .org 0x300

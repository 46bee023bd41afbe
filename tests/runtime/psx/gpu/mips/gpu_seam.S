#include "fixture.h"
/* GP0 through both roads: a fill, the drawing area and a flat triangle written to the GP0 port,
 * then an ordering-table chain of a triangle and a fill sent by DMA channel 2 as a linked list.
 * Every frame ends with a display-frame call; the drawing is done once. The same words, in the
 * same order, are in gpu_seam.gp0. */
    .set noreorder

    TITLE_ENTRY
main:
    lui   s0, 0x1F80
    la    t0, port_words
    li    t1, 10                /* words in port_words */
1:  lw    t2, 0(t0)
    addiu t1, t1, -1
    sw    t2, 0x1810(s0)
    bne   t1, zero, 1b
    addiu t0, t0, 4
    la    t0, node2             /* link node1 to node2 */
    li    t1, 0x00FFFFFF
    and   t0, t0, t1
    lui   t1, 0x0400            /* node1 carries 4 words */
    or    t0, t0, t1
    la    t1, node1
    sw    t0, 0(t1)
    la    t0, node1             /* DMA 2: linked list from node1, toward the GPU */
    sw    t0, 0x10A0(s0)
    sw    zero, 0x10A4(s0)
    li    t1, 0x01000401
    sw    t1, 0x10A8(s0)
frame:
    jal   display_frame
    move  a0, zero
    b     frame
    nop

    .data
    .align 2
port_words:
    .word 0x02204060, 0x00000000, 0x00400040    /* fill 64x64 at 0,0 */
    .word 0xE3000000, 0xE407FFFF, 0xE5000000    /* drawing area 0,0-1023,511, offset 0 */
    .word 0x2000FF00, 0x000A000A, 0x000A0064, 0x0064000A  /* green triangle */
node1:
    .word 0                                     /* 4 words, then node2: linked by main */
    .word 0x200000FF, 0x00C800C8, 0x00C8012C, 0x012C00C8  /* red triangle */
node2:
    .word (3 << 24) | 0xFFFFFF                  /* end of the list */
    .word 0x02FF0000, 0x01000080, 0x00200020    /* blue fill 32x32 at 128,256 */

#include "fixture.h"
/* The synthetic title's ordering-table drawing (synth_draw.S) alone: every frame it clears and
 * fills its table and sends it by DMA, then ends the frame with a display-frame call. */
    .set noreorder

    .section .text.start
    .globl _start
_start:
    la    gp, _gp
    jal   main
    nop
    break 0

/* The display-frame call sits at a fixed place, entry + 0x80, so the title runtime finds it. */
    .org  0x80
    .globl display_frame
display_frame:
    jr    ra
    move  v0, zero

    .text
main:
frame:
    jal   synth_draw
    nop
    jal   display_frame
    move  a0, zero
    b     frame
    nop

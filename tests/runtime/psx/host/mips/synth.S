#include "fixture.h"
/* The synthetic title: a crt0 that clears .bss and calls main, a main loop that counts its frames,
 * turns the display on, draws one fill per frame through the GP0 port and an ordering table by DMA
 * (synth_draw.S), spends some guest time and ends each frame with
 * a display-frame call (a VSync wait the host serves as the frame boundary). A word the runtime
 * writes (KEEP_PART: 0 off) has it draw a part that later frames keep (synth_keep_part); another
 * (FILL_STEP) shifts the frame count the fill takes its red from. */
    .set noreorder

#define KEEP_PART 0x80170010
#define FILL_STEP 0x80170014

    .section .text.start
    .globl _start
_start:
    la    t0, __bss_start
    la    t1, _end
1:  sltu  t2, t0, t1
    beq   t2, zero, 2f
    nop
    sw    zero, 0(t0)
    b     1b
    addiu t0, t0, 4
2:  la    gp, _gp
    jal   main
    nop
    break 0

/* The display-frame call sits at a fixed place, entry + 0x80, so the title runtime finds it. */
    .org  0x80
    .globl synth_display_frame
synth_display_frame:
    jr    ra
    move  v0, zero

    .text
main:
    addiu sp, sp, -8
    sw    ra, 4(sp)
    lui   s0, 0x1F80
    lui   t1, 0x0300            /* GP1 03h: display on */
    sw    t1, 0x1814(s0)
    la    s1, frames
    jal   synth_sound_start     /* the title's sound, in synth_sound.S */
    nop
loop:
    jal   synth_pad_poll
    nop
    lw    t3, 0(s1)
    nop                         /* the load's delay slot */
    addiu t3, t3, 1
    sw    t3, 0(s1)
    lui   t1, 0x0200            /* GP0 02h: fill with a colour from the frame count */
    li    t5, FILL_STEP
    lw    t8, 0(t5)
    nop                         /* the load's delay slot */
    sllv  t4, t3, t8            /* shifted FILL_STEP bits left (0 unless the runtime asks) */
    andi  t4, t4, 0xFF
    or    t1, t1, t4
    sw    t1, 0x1810(s0)
    sw    zero, 0x1810(s0)      /* at 0,0 */
    li    t5, KEEP_PART
    lw    t6, 0(t5)
    li    t7, 2
    li    t1, (240 << 16) | 320 /* 320 x 240 */
    bne   t6, t7, 1f
    nop
    li    t1, (208 << 16) | 320 /* 320 x 208: the rows below keep what was drawn there */
1:  sw    t1, 0x1810(s0)
    jal   synth_draw            /* the frame's ordering table, in synth_draw.S */
    nop
    jal   synth_keep_part
    nop
    jal   synth_scene_frame     /* the moving scene, while the runtime has it on (synth_scene.S) */
    nop
    li    t4, 3000              /* the frame's game logic */
3:  addiu t4, t4, -1
    bne   t4, zero, 3b
    nop
    jal   synth_scene_logic
    nop
    jal   synth_scene_fields    /* v0: the fields a frame lasts, 0 for as few as the frame takes */
    nop
    jal   synth_display_frame
    move  a0, v0
    b     loop
    nop

/* The kept part, while the runtime asks for it (KEEP_PART 1): a flat triangle (64, 255, 192) with
 * corners 150,216, 174,216 and 150,240, below everything else the frame draws, over the frame's
 * fill. With KEEP_PART 2 it is drawn no more, and the frame's fill leaves it be. */
synth_keep_part:
    li    t0, KEEP_PART
    lw    t1, 0(t0)
    li    t2, 1
    bne   t1, t2, 9f
    lui   t3, 0x1F80
    li    t4, 0x20C0FF40
    sw    t4, 0x1810(t3)
    li    t4, (216 << 16) | 150
    sw    t4, 0x1810(t3)
    li    t4, (216 << 16) | 174
    sw    t4, 0x1810(t3)
    li    t4, (240 << 16) | 150
    sw    t4, 0x1810(t3)
9:  jr    ra
    nop

    .bss
    .globl frames
frames:
    .word 0

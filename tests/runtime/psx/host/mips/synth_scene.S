#include "fixture.h"
/* The synthetic title's moving scene, drawn only while the runtime turns it on (interpolated
 * frames): a scene record of a GTE rotation (five words, 4.12) and a translation, one quad whose
 * corners the draw section transforms with RTPS, and an ordering table of four slots into which
 * it links a draw-mode packet and the quad. The draw section only builds the table and returns its
 * head; the frame routine sends it by DMA. The logic moves the quad once a frame, and a frame then
 * lasts two fields. Everything sits in a block at a fixed RAM address the runtime knows. */
    .set noreorder

#define SCENE_BLOCK 0x80170000
#define CADENCE     0x00        /* fields a frame lasts; 0: the scene is off (written by the runtime) */
#define DRAW_ENTRY  0x04        /* the draw section's address (written here, read by the runtime) */
#define READY       0x08
#define SCENE       0x20        /* rotation (5 words), translation (3 words) */
#define OT          0x40        /* four slots */
#define PKT_MODE    0x60        /* header, draw mode, drawing area and offset: four words */
#define PKT_QUAD    0x80        /* header, colour word, four vertex words */

    .text
/* v0 = fields the frame lasts, for the display-frame call (0 with the scene off). */
    .globl synth_scene_fields
synth_scene_fields:
    li    t0, SCENE_BLOCK
    jr    ra
    lw    v0, CADENCE(t0)

/* Called at the top of each frame: draws the scene and sends its table. */
    .globl synth_scene_frame
synth_scene_frame:
    li    t0, SCENE_BLOCK
    lw    t1, CADENCE(t0)
    nop
    beq   t1, zero, 9f
    lw    t2, READY(t0)
    nop
    bne   t2, zero, 1f
    nop
    li    t3, 0x00001000        /* first frame: identity rotation, the quad 1000 ahead */
    sw    t3, SCENE+0(t0)
    sw    zero, SCENE+4(t0)
    sw    t3, SCENE+8(t0)
    sw    zero, SCENE+12(t0)
    sw    t3, SCENE+16(t0)
    sw    zero, SCENE+20(t0)
    sw    zero, SCENE+24(t0)
    li    t3, 1000
    sw    t3, SCENE+28(t0)
    li    t3, 0xE1000000
    sw    t3, PKT_MODE+4(t0)
    li    t3, 0xE3000000        /* drawing area 0,0 - 255,239: the displayed buffer */
    sw    t3, PKT_MODE+8(t0)
    li    t3, 0xE403BCFF
    sw    t3, PKT_MODE+12(t0)
    li    t3, 0xE5000000        /* drawing offset 0,0 */
    sw    t3, PKT_MODE+16(t0)
    li    t3, 0x280080F8        /* orange: no other primitive of the frame draws it */
    sw    t3, PKT_QUAD+4(t0)
    la    t3, synth_scene_draw
    sw    t3, DRAW_ENTRY(t0)
    li    t3, 1
    sw    t3, READY(t0)
1:  addiu sp, sp, -8
    sw    ra, 4(sp)
    jal   synth_scene_draw
    nop
    lw    ra, 4(sp)
    addiu sp, sp, 8
    lui   t3, 0x1F80            /* DMA 2: linked list from the head, toward the GPU */
    sw    v0, 0x10A0(t3)
    sw    zero, 0x10A4(t3)
    li    t5, 0x01000401
    sw    t5, 0x10A8(t3)
9:  jr    ra
    nop

/* Called before the display-frame call: the scene's logic moves the quad 8 pixels a frame. */
    .globl synth_scene_logic
synth_scene_logic:
    li    t0, SCENE_BLOCK
    lw    t1, CADENCE(t0)
    nop
    beq   t1, zero, 9f
    lw    t2, SCENE+20(t0)
    nop
    addiu t2, t2, 8
    slti  t3, t2, 101
    bne   t3, zero, 1f
    nop
    li    t2, -100
1:  sw    t2, SCENE+20(t0)
9:  jr    ra
    nop

/* The draw section: reads the scene, transforms the quad and links the table; v0 = its head. It
 * touches no device, so it can be run again on a throwaway machine state. */
    .globl synth_scene_draw
synth_scene_draw:
    li    t0, SCENE_BLOCK
    lw    t1, SCENE+0(t0)
    lw    t2, SCENE+4(t0)
    lw    t3, SCENE+8(t0)
    lw    t4, SCENE+12(t0)
    lw    t5, SCENE+16(t0)
    ctc2  t1, $0
    ctc2  t2, $1
    ctc2  t3, $2
    ctc2  t4, $3
    ctc2  t5, $4
    lw    t1, SCENE+20(t0)
    lw    t2, SCENE+24(t0)
    lw    t3, SCENE+28(t0)
    ctc2  t1, $5
    ctc2  t2, $6
    ctc2  t3, $7
    li    t1, 160 << 16
    ctc2  t1, $24
    li    t1, 120 << 16
    ctc2  t1, $25
    li    t1, 1000
    ctc2  t1, $26
    la    t6, corners
    addiu t7, t0, PKT_QUAD+8
    li    t8, 4
1:  lw    t1, 0(t6)
    lw    t2, 4(t6)
    mtc2  t1, $0
    mtc2  t2, $1
    nop
    nop
    .word 0x4A180001            /* RTPS */
    swc2  $14, 0(t7)
    addiu t6, t6, 8
    addiu t8, t8, -1
    bne   t8, zero, 1b
    addiu t7, t7, 4
    addiu t9, t0, OT            /* clear: ot[0] ends the list, ot[i] links to ot[i-1] */
    li    t1, 0x00FFFFFF
    sw    t1, 0(t9)
    and   t2, t9, t1
    sw    t2, 4(t9)
    addiu t2, t9, 4
    and   t2, t2, t1
    sw    t2, 8(t9)
    addiu t2, t9, 8
    and   t2, t2, t1
    sw    t2, 12(t9)
    addiu t3, t0, PKT_QUAD      /* the quad into slot 1 */
    lw    t4, 4(t9)
    lui   t5, 0x0500
    and   t4, t4, t1
    or    t4, t4, t5
    sw    t4, 0(t3)
    and   t4, t3, t1
    sw    t4, 4(t9)
    addiu t3, t0, PKT_MODE      /* the draw mode into slot 3 */
    lw    t4, 12(t9)
    lui   t5, 0x0400
    and   t4, t4, t1
    or    t4, t4, t5
    sw    t4, 0(t3)
    and   t4, t3, t1
    sw    t4, 12(t9)
    jr    ra
    addiu v0, t9, 12

    .data
    .align 2
corners:
    .word 0xFFF0FFF0, 0, 0xFFF00010, 0, 0x0010FFF0, 0, 0x00100010, 0

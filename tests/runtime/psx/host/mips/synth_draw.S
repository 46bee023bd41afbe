#include "fixture.h"
/* The title-shaped drawing of the synthetic title, once per frame: clear an ordering table of
 * eight slots (each entry links to the one below, slot 0 ends the list), link packets into its
 * slots the way a game does (each new packet goes in front of what the slot held), and send the
 * table to the GPU by DMA channel 2 in linked-list mode, from slot 7 down. The packets: the draw
 * environment, a 4-bit texture and its CLUT uploaded, flat and gouraud triangles and quads, a
 * textured sprite through the CLUT, a poly-line, a fill and a copy of the texture's words. All of
 * it lands in the displayed 256 x 240 at VRAM 0,0, over the frame's pulsing fill, so a screenshot
 * shows every kind:
 *   flat triangle 16,16   gouraud triangle 112,16   sprite 208,32   copy 232,64 (4 x 16)
 *   gouraud quad 16,112   flat quad 112,112          fill 208,112 (32 x 64)
 *   poly-line 16,192 - 128,208 - 240,200
 * tests/runtime/psx/gpu/ot_frame.gp0 lists the same words in the order the walk feeds them. */
    .set noreorder

    .text
    .globl synth_draw
synth_draw:
    la    t0, ot                /* clear: ot[0] ends the list, ot[i] links to ot[i-1] */
    li    t1, 0x00FFFFFF
    sw    t1, 0(t0)
    li    t2, 1
1:  sll   t3, t2, 2
    addu  t3, t0, t3            /* &ot[i] */
    addiu t4, t3, -4            /* &ot[i-1] */
    and   t4, t4, t1
    sw    t4, 0(t3)
    addiu t2, t2, 1
    sltiu t5, t2, 8
    bne   t5, zero, 1b
    nop
    la    t2, links             /* link each (packet, slot) pair in turn */
    la    t6, links_end
2:  lw    t3, 0(t2)             /* packet */
    lw    t4, 4(t2)             /* slot */
    nop                         /* load delay */
    sll   t4, t4, 2
    addu  t4, t0, t4            /* &ot[slot] */
    lw    t5, 0(t4)
    lw    t7, 0(t3)             /* packet header: keep its count, take the slot's next */
    lui   t8, 0xFF00
    and   t7, t7, t8
    and   t5, t5, t1
    or    t7, t7, t5
    sw    t7, 0(t3)
    and   t5, t3, t1
    sw    t5, 0(t4)             /* the slot now links to the packet */
    addiu t2, t2, 8
    bne   t2, t6, 2b
    nop
    lui   t3, 0x1F80            /* DMA 2: linked list from ot[7], toward the GPU */
    addiu t4, t0, 28
    sw    t4, 0x10A0(t3)
    sw    zero, 0x10A4(t3)
    li    t5, 0x01000401
    jr    ra
    sw    t5, 0x10A8(t3)

    .data
    .align 2
ot:
    .space 32
/* (packet, slot) in the order they are linked; within a slot the last linked is drawn first. */
links:
    .word pkt_clut, 7, pkt_texture, 7, pkt_env, 7
    .word pkt_gouraud_tri, 5, pkt_flat_tri, 5
    .word pkt_gouraud_quad, 4, pkt_flat_quad, 4
    .word pkt_sprite, 3
    .word pkt_polyline, 2
    .word pkt_fill, 1
    .word pkt_copy, 0
links_end:

/* Each packet: a header (word count in the top byte, the link filled in by synth_draw), words. */
pkt_env:
    .word 4 << 24
    .word 0xE100000A            /* texture page 640,0, 4-bit */
    .word 0xE3000000            /* drawing area 0,0 - 255,239: the displayed picture */
    .word 0xE403BCFF
    .word 0xE5000000            /* drawing offset 0,0 */
pkt_texture:
    .word 35 << 24
    .word 0xA0000000, 0x00000280, 0x00100004  /* 4 x 16 halfwords (16 x 16 texels) at 640,0 */
    .rept 16
    .word 0x76543210, 0xFEDCBA98
    .endr
pkt_clut:
    .word 11 << 24
    .word 0xA0000000, 0x01000280, 0x00010010  /* 16 colours at 640,256 */
    .word 0x03E0001F, 0x7FFF7C00, 0x02100200, 0x42104000
    .word 0x001003E0, 0x7C1F03FF, 0x7FE00210, 0x56B52D6B
pkt_flat_tri:
    .word 4 << 24
    .word 0x2000C0FF, 0x00100010, 0x00100060, 0x00600010
pkt_gouraud_tri:
    .word 6 << 24
    .word 0x300000FF, 0x00100070, 0x0000FF00, 0x001000C0, 0x00FF0000, 0x00600070
pkt_flat_quad:
    .word 5 << 24
    .word 0x2840A040, 0x00700070, 0x007000C0, 0x00B00070, 0x00B000C0
pkt_gouraud_quad:
    .word 8 << 24
    .word 0x38FF00FF, 0x00700010, 0x0000FFFF, 0x00700060, 0x00FFFF00, 0x00B00010, 0x00808080, 0x00B00060
pkt_sprite:
    .word 4 << 24
    .word 0x64808080, 0x002000D0, 0x40280000, 0x00100010  /* 16 x 16 through the CLUT at 640,256 */
pkt_polyline:
    .word 5 << 24
    .word 0x4800FFFF, 0x00C00010, 0x00D00080, 0x00C800F0, 0x55555555
pkt_fill:
    .word 3 << 24
    .word 0x02203040, 0x007000D0, 0x00400020  /* 32 x 64 at 208,112 */
pkt_copy:
    .word 4 << 24
    .word 0x80000000, 0x00000280, 0x004000E8, 0x00100004  /* the texture's 4 x 16 from 640,0 to 232,64 */

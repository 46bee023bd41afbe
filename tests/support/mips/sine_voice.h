/* A voice that sounds as long as a title runs: one looping ADPCM block holding a 28-sample sine,
 * uploaded into sound RAM at byte 0x1000 by DMA channel 4 and played on voice 0 at pitch 1.0, so
 * 44,100 / 28 = 1,575 Hz. Both test titles play it, so that both can be heard. */
#pragma once

#ifdef __ASSEMBLER__
/* Switches the SPU on and keys the voice on; `block` is the address of SINE_VOICE_BLOCK in RAM.
 * Uses t0..t3. */
.macro SINE_VOICE_START block
    lui   t0, 0x1F80
    ori   t0, t0, 0x1C00        /* the SPU's registers */
    li    t1, 0xC000            /* on, unmuted */
    sh    t1, 0x1AA(t0)
    li    t1, 0x3FFF            /* main volume */
    sh    t1, 0x180(t0)
    sh    t1, 0x182(t0)
    li    t1, 0x1000 / 8        /* sound RAM from byte 0x1000 */
    sh    t1, 0x1A6(t0)
    lui   t2, 0x1F80
    la    t3, \block
    sw    t3, 0x10C0(t2)        /* DMA 4: address, one block of four words, RAM to SPU */
    li    t3, 0x00010004
    sw    t3, 0x10C4(t2)
    li    t3, 0x01000201
    sw    t3, 0x10C8(t2)
    li    t1, 0x3FFF            /* voice 0: volumes, pitch 1.0, start, an envelope that holds */
    sh    t1, 0x000(t0)
    sh    t1, 0x002(t0)
    li    t1, 0x1000
    sh    t1, 0x004(t0)
    li    t1, 0x1000 / 8
    sh    t1, 0x006(t0)
    li    t1, 0x00FF
    sh    t1, 0x008(t0)
    li    t1, 0x1FC0
    sh    t1, 0x00A(t0)
    li    t1, 1                 /* key on */
    sh    t1, 0x188(t0)
.endm

/* The block: header (shift 0, filter 0, loop start + loop end + repeat), then 28 nibbles, low
 * first. */
.macro SINE_VOICE_BLOCK
    .hword 0x0700, 0x4320, 0x7765, 0x4567, 0xE023, 0xABCD, 0xA999, 0xEDCB
.endm
#endif

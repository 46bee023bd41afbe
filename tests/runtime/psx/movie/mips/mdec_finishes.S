#include "fixture.h"
/* Drives one MDEC decode the way a game does, from a job the test leaves in RAM: both MDEC DMA
   channels stopped, reset, both quantisation tables and the IDCT matrix through the data port,
   DMA requests on, the decode command through the data port, its codes by DMA channel 0; the
   output either by DMA channel 1 (waiting for its start bit to clear) or through the data port in
   stripes, waiting for the output FIFO to hold data before each and, when the job asks, uploading
   each stripe to VRAM by DMA channel 2 before the next. Nothing is bounded here: a decode that
   never finishes keeps the guest waiting, as it would a game. A job may instead read while the
   decode command is busy, as a reader that does not know the output's length does: it takes a
   word whenever the output FIFO holds one and stops once the command is over.

   Job (a0):  0 decode command          4 codes address       8 DMA0 block control
             12 DMA1 block control, 0 to read through the data port
             16 output address         20 output words       24 words per stripe
             28 tables: 32 quantisation words, then 32 IDCT words
             32 bit 0: start DMA1 before DMA0; bit 1: port reads stop when the command is over
             36 stripe upload size (height << 16 | width in halfwords), 0 for none; stripe n
                goes to x = n * width, y = 0
   Results: 0 the status word, 1 DMA0's control, 2 DMA1's control. */

#define IO 0x1F80
#define MDEC0 0x1820
#define MDEC1 0x1824
#define DPCR 0x10F0
#define GP0 0x1810
#define GP1 0x1814

    .section .text.start
    .globl _start
_start:
halt:                               /* 0x000 */
    j     halt

    .org 0x020
/* put_words: a2 words from a1 (advanced past them) to the data port. */
put_words:
    lw    t2, 0(a1)
    addiu a1, a1, 4
    sw    t2, MDEC0(t0)
    addiu a2, a2, -1
    bnez  a2, put_words
    jr    ra

    .org 0x060
/* start_in, start_out: DMA channel 0 from the codes, channel 1 into the output. */
start_in:
    lw    t1, 4(a0)
    sw    t1, 0x1080(t0)
    lw    t1, 8(a0)
    sw    t1, 0x1084(t0)
    PUT(0x01000201, 0x1088)
    jr    ra
start_out:
    lw    t1, 16(a0)
    sw    t1, 0x1090(t0)
    lw    t1, 12(a0)
    sw    t1, 0x1094(t0)
    PUT(0x01000200, 0x1098)
    jr    ra

    .org 0x100
decode:
    addiu sp, sp, -8
    sw    ra, 4(sp)
    lui   t0, IO
    lw    t1, DPCR(t0)
    ori   t1, t1, 0x888             /* channels 0, 1 and 2 enabled */
    sw    t1, DPCR(t0)
    sw    zero, 0x1088(t0)          /* whatever an earlier decode left pending is abandoned */
    sw    zero, 0x1098(t0)
    PUT(0x80000000, MDEC1)
    PUT(0x40000001, MDEC0)
    lw    a1, 28(a0)
    li    a2, 32
    jal   put_words
    PUT(0x60000000, MDEC0)
    li    a2, 32
    jal   put_words
    PUT(0x60000000, MDEC1)          /* DMA input and output requests */
    lw    t1, 0(a0)
    sw    t1, MDEC0(t0)
    lw    t3, 12(a0)                /* DMA1 block control: 0 reads through the port */
    lw    t1, 32(a0)
    andi  t1, t1, 1
    beqz  t1, 1f
    jal   start_out
    jal   start_in
    b     2f
1:  jal   start_in
    beqz  t3, by_port
    jal   start_out
2:  lw    t1, 0x1098(t0)            /* until DMA1 has moved every word */
    srl   t1, t1, 24
    andi  t1, t1, 1
    bnez  t1, 2b
    b     done

by_port:
    lw    a1, 16(a0)
    lw    a2, 20(a0)
    move  t4, zero                  /* the next stripe's x in VRAM */
    lw    t5, 32(a0)
    andi  t5, t5, 2                 /* the reading stops when the command is over */
    PUT(0x04000002, GP1)            /* GPU DMA direction: CPU to GP0 */
3:  lw    t1, MDEC1(t0)             /* until the output FIFO holds data */
    bgez  t1, 4f
    beqz  t5, 3b
    sll   t1, t1, 2                 /* busy (bit 29) to the sign */
    bltz  t1, 3b
    b     done
4:  move  t6, a1                    /* this stripe */
    lw    a3, 24(a0)
5:  beqz  t5, 6f
    lw    t1, MDEC1(t0)
    sll   t2, t1, 2
    bgez  t2, 7f                    /* the command is over: nothing more comes */
    bltz  t1, 5b                    /* busy with nothing to read yet */
6:  lw    t1, MDEC0(t0)
    sw    t1, 0(a1)
    addiu a1, a1, 4
    addiu a3, a3, -1
    bnez  a3, 5b
7:  lw    t1, 36(a0)
    beqz  t1, 9f
    PUT(0xA0000000, GP0)            /* copy the stripe to VRAM at (x, 0) */
    sw    t4, GP0(t0)
    lw    t1, 36(a0)
    sw    t1, GP0(t0)
    andi  t1, t1, 0xFFFF
    addu  t4, t4, t1
    sw    t6, 0x10A0(t0)
    lw    t1, 24(a0)                /* in blocks of 16 words */
    srl   t1, t1, 4
    sll   t1, t1, 16
    ori   t1, t1, 16
    sw    t1, 0x10A4(t0)
    PUT(0x01000201, 0x10A8)
8:  lw    t1, 0x10A8(t0)            /* until the upload has ended */
    srl   t1, t1, 24
    andi  t1, t1, 1
    bnez  t1, 8b
9:  lw    t1, 24(a0)
    sll   t2, t1, 2
    addu  a1, t6, t2                /* the next stripe, however much of this one came */
    subu  a2, a2, t1
    bgtz  a2, 3b

done:
    lw    t1, 0x1088(t0)            /* until DMA0 has moved every word */
    srl   t1, t1, 24
    andi  t1, t1, 1
    bnez  t1, done
    lw    t1, MDEC1(t0)
    KEEP(t1, 0)
    lw    t1, 0x1088(t0)
    KEEP(t1, 1)
    lw    t1, 0x1098(t0)
    KEEP(t1, 2)
    lw    ra, 4(sp)
    addiu sp, sp, 8
    jr    ra

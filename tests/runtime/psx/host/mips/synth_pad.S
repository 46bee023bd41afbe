#include "fixture.h"
/* The synthetic title's pad driver: once a frame it clocks the pad through SIO0 with the digital
 * pad's poll (01 42 00 00 00), keeps the word it got in a log, and counts input phases, a new phase
 * each time Start is newly pressed. Its state sits at a fixed place the title runtime reads. */
    .set noreorder

#define PAD_STATE 0x80180000
#define PHASE_LO 0       /* the two-word phase counter */
#define PHASE_HI 4
#define POLLS 8          /* frames polled */
#define PREVIOUS 12      /* the word of the previous poll */
#define REPLY 16         /* the five reply bytes */
#define LOG 32           /* one halfword a frame, 512 frames, then it wraps */

    .text
    .globl synth_pad_poll
synth_pad_poll:
    lui   t0, 0x1F80
    li    t1, 0x000D            /* JOY_MODE: 8 data bits, baud factor 1 */
    sh    t1, 0x1048(t0)
    li    t1, 0x0088            /* JOY_BAUD */
    sh    t1, 0x104E(t0)
    li    t1, 0x0003            /* JOY_CTRL: transmit enable, select port 1 */
    sh    t1, 0x104A(t0)
    li    t8, PAD_STATE
    move  t3, zero
1:  li    t4, 0x01              /* the poll: 01 42 00 00 00 */
    beq   t3, zero, 5f
    nop
    li    t4, 0x42
    li    t5, 1
    beq   t3, t5, 5f
    nop
    move  t4, zero
5:  sb    t4, 0x1040(t0)        /* send a byte */
    li    t6, 20000
2:  lhu   t7, 0x1044(t0)        /* wait for its reply (JOY_STAT bit 1) */
    nop                         /* load delay */
    andi  t7, t7, 2
    bne   t7, zero, 3f
    addiu t6, t6, -1
    bne   t6, zero, 2b
    nop
3:  lbu   t7, 0x1040(t0)
    addu  t4, t8, t3
    sb    t7, REPLY(t4)
    addiu t3, t3, 1
    sltiu t4, t3, 5
    bne   t4, zero, 1b
    nop
    sh    zero, 0x104A(t0)      /* deselect */

    lbu   t1, REPLY+3(t8)       /* the word: buttons 0-7, then 8-15 */
    lbu   t2, REPLY+4(t8)
    nop
    sll   t2, t2, 8
    or    t1, t1, t2
    lw    t3, POLLS(t8)         /* log[polls % 512] = word */
    nop
    andi  t4, t3, 511
    sll   t4, t4, 1
    addu  t4, t4, t8
    sh    t1, LOG(t4)
    addiu t3, t3, 1
    sw    t3, POLLS(t8)

    lw    t2, PREVIOUS(t8)      /* Start newly pressed (active low): a new phase */
    nop
    sw    t1, PREVIOUS(t8)
    nor   t3, t1, zero
    and   t3, t3, t2
    andi  t3, t3, 0x0008
    beq   t3, zero, 4f
    nop
    lw    t3, PHASE_LO(t8)
    lw    t4, PHASE_HI(t8)
    nop
    addiu t5, t3, 1
    sltu  t6, t5, t3
    addu  t4, t4, t6
    sw    t5, PHASE_LO(t8)
    sw    t4, PHASE_HI(t8)
4:  jr    ra
    nop

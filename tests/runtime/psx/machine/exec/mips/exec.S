#include "fixture.h"
/* Routines at fixed offsets from the load address 0x80010000, called one by one by the execution
   tests. Every routine returns with jr ra; `halt` is the return sentinel the tests put in ra. */
    .set noreorder
    .section .text.start
    .globl _start
_start:
halt:                           /* 0x000 */
    j     halt
    nop

    .org 0x020
add_two:                        /* v0 = a0 + a1 */
    jr    ra
    addu  v0, a0, a1

    .org 0x040
count_down:                     /* two instructions per count, then v0 = 0 */
1:  bnez  a0, 1b
    addiu a0, a0, -1
    jr    ra
    move  v0, zero

    .org 0x080
spin:
    j     spin
    nop

    .org 0x0C0
vsync:                          /* served natively while a VSync is bound */
    jr    ra
    li    v0, -1

    .org 0x100
wait_twice:                     /* VSync(0) twice, then v0 = 7 */
    addiu sp, sp, -8
    sw    ra, 4(sp)
    jal   vsync
    move  a0, zero
    jal   vsync
    move  a0, zero
    lw    ra, 4(sp)
    addiu sp, sp, 8
    jr    ra
    li    v0, 7

    .org 0x180
doubled:                        /* the guest's own routine: v0 = 2 * a0 */
    jr    ra
    addu  v0, a0, a0

    .org 0x1C0
calls_doubled:                  /* v0 = doubled(a0) + 100 */
    addiu sp, sp, -8
    sw    ra, 4(sp)
    jal   doubled
    nop
    addiu v0, v0, 100
    lw    ra, 4(sp)
    jr    ra
    addiu sp, sp, 8

    .org 0x240
gp0_write:                      /* eight instructions, then two GP0 stores of a0 in a new block */
    lui   t0, 0x1F80
    nop
    nop
    nop
    nop
    nop
    b     1f
    nop
1:  sw    a0, 0x1810(t0)
    sw    a0, 0x1810(t0)
    jr    ra
    nop

    .org 0x2C0
break_here:
    break 0x123
    jr    ra
    move  v0, zero

    .org 0x300
read_timer:                     /* v0 = timer 1's counter; a write to GP1 after it */
    lui   t0, 0x1F80
    lw    v0, 0x1110(t0)
    sw    zero, 0x1814(t0)
    jr    ra
    nop

    .org 0x340
syscall_three:
    li    a0, 3
    syscall
    jr    ra
    nop

    .org 0x380
store_word:                     /* *(a0) = a1: the observed store */
    sw    a1, 0(a0)
    jr    ra
    nop

    .org 0x3C0
load_word:                      /* v0 = *(a0) */
    lw    v0, 0(a0)
    jr    ra
    nop

    .org 0x400
smc_twice:                      /* two blocks that each store into themselves */
    lui   t0, 0x8001
    sw    zero, 0x040C(t0)      /* the delay slot below, rewritten with its own value */
    b     1f
    nop
1:  lui   t0, 0x8001
    sw    zero, 0x041C(t0)
    b     2f
    nop
2:  jr    ra
    nop

    .org 0x440
timer_steps:                    /* root counter 2 read three times in one block, to a0[0..2] */
    lui   t0, 0x1F80
    lw    t1, 0x1120(t0)
    lw    t2, 0x1120(t0)        /* the next instruction */
    nop
    nop
    lw    t3, 0x1120(t0)        /* three instructions later */
    sw    t1, 0(a0)
    sw    t2, 4(a0)
    sw    t3, 8(a0)
    jr    ra
    nop

    .org 0x480
patched:                        /* v0 = 1 until patch_it rewrites the delay slot */
    jr    ra
    li    v0, 1

    .org 0x4A0
patch_it:                       /* a data store of a0 over patched's delay slot, on the same page */
    lui   t0, 0x8001
    sw    a0, 0x0484(t0)
    jr    ra
    nop

    .org 0x4C0
tail_doubled:                   /* a tail call: a jump with a known target, no link */
    j     doubled
    nop

    .org 0x500
latch_walk:                     /* a0 rounds of a call by JAL, a call by JALR and a jump table */
    addiu sp, sp, -16
    sw    ra, 12(sp)
    sw    s0, 8(sp)
    move  s0, a0
1:  jal   walk_leaf
    li    a0, 0
    la    t9, walk_leaf
    jalr  t9
    li    a0, 1
    jal   walk_switch
    andi  a0, s0, 3
    addiu s0, s0, -1
    bnez  s0, 1b
    nop
    lw    s0, 8(sp)
    lw    ra, 12(sp)
    jr    ra
    addiu sp, sp, 16

/* The walk's stores are SWLs at a word's last byte, which store the whole word: translated code
   leaves SWL to the store callbacks, so the owner ledger books every one under the writer latch. */
walk_leaf:                      /* walk_words[a0] = a0 */
    la    t0, walk_words
    sll   t1, a0, 2
    addu  t0, t0, t1
    jr    ra
    swl   a0, 3(t0)

walk_switch:                    /* case a0 of four stores a0 into walk_words[2 + a0] */
    la    t0, walk_table
    sll   t1, a0, 2
    addu  t0, t0, t1
    lw    t0, 0(t0)
    nop
    jr    t0
    nop
walk_case0:
    la    t0, walk_words
    jr    ra
    swl   a0, 11(t0)
walk_case1:
    la    t0, walk_words
    jr    ra
    swl   a0, 15(t0)
walk_case2:
    la    t0, walk_words
    jr    ra
    swl   a0, 19(t0)
walk_case3:
    la    t0, walk_words
    jr    ra
    swl   a0, 23(t0)

    .org 0x600
walk_table:
    .word walk_case0, walk_case1, walk_case2, walk_case3
walk_words:                     /* 0x610 */
    .space 24

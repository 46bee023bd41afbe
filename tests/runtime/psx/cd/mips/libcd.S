#include "fixture.h"
/* The game side of the native CD library tests: a data-ready callback and a trampoline that calls
   a library entry point the way the game does (jal to its address), plus the entry points
   themselves, which the native library serves once bound. Results go to FIXTURE_RESULTS:
   0 callback calls, 1 pause after this many calls (0: never), 2 the callback's a0. */
    .set noreorder

#define RESULT(n) (FIXTURE_RESULTS + 4 * (n))
#define ENTRY_COMMAND 0x80010320

    .section .text.start
    .globl _start
_start:
halt:                               /* 0x000 */
    j     halt
    nop

    .org 0x020
ready:                              /* the data-ready callback */
    addiu sp, sp, -8
    sw    ra, 4(sp)
    lui   t0, %hi(RESULT(0))
    sw    a0, %lo(RESULT(2))(t0)
    lw    t1, %lo(RESULT(0))(t0)
    lw    t2, %lo(RESULT(1))(t0)
    addiu t1, t1, 1
    sw    t1, %lo(RESULT(0))(t0)
    beq   t2, zero, 1f
    nop
    bne   t1, t2, 1f
    nop
    li    a0, 0x09                  /* pause: the read is over */
    move  a1, zero
    li    t9, ENTRY_COMMAND
    jalr  t9
    move  a2, zero
1:  lw    ra, 4(sp)
    jr    ra
    addiu sp, sp, 8

    .org 0x080
trampoline:                         /* calls the entry point in t9 with a0..a3 as given */
    addiu sp, sp, -8
    sw    ra, 4(sp)
    jalr  t9
    nop
    lui   t0, %hi(RESULT(3))
    sw    v0, %lo(RESULT(3))(t0)
    lw    ra, 4(sp)
    jr    ra
    addiu sp, sp, 8

    /* The library's entry points: read, readSync, command, control, control (alias),
       controlFire, sync, searchFile, getSector. Unbound, each returns 0xDEAD. */
    .org 0x300
    .rept 9
    li    v0, 0xDEAD
    jr    ra
    nop
    nop
    .endr

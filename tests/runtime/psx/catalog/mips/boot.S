#include "fixture.h"
/* A stand-in boot executable for a synthetic title: counts in the result table forever. */
    .set noreorder
    .section .text.start
    .globl _start
_start:
    lui   t0, %hi(FIXTURE_RESULTS)
    move  t1, zero
1:  addiu t1, t1, 1
    j     1b
    sw    t1, %lo(FIXTURE_RESULTS)(t0)

    .data
title:
    .asciz "kestrun synthetic title"

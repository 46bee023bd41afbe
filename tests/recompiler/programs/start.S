#include "fixture.h"
/* Runs the workloads into the result table, then stops with BREAK. */
    .set noreorder
    .section .text.start
    .globl _start
_start:
    lui   a0, %hi(FIXTURE_RESULTS)
    jal   run_workloads
    ori   a0, a0, %lo(FIXTURE_RESULTS)
    break
    nop

/* The reference image is never started: the test jumps into its routines. */
#include "fixture.h"
    .section .text.start
    .globl _start
_start:
    break 0

#include "fixture.h"
/* Entry of the port-reading fixture: halt at 0x000 (the tests' return sentinel), the reader at
   0x020. */
    .set noreorder
    .section .text.start
    .globl _start
_start:
halt:
    j     halt
    nop
    .org 0x020
    j     cdread_file
    nop

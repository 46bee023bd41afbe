/* Entry of a workload program: the return sentinel the bench puts in ra, then a jump to the
   program's main function (its seed in a0, its checksum back in v0). */
    .set noreorder
    .section .text.start
    .globl _start
_start:
halt:                           /* 0x80010000 */
    j     halt
    nop
entry:                          /* 0x80010008 */
    j     workload_main
    nop

/* Shared definitions for guest fixtures written in assembly (.S) or C. */
#pragma once

/* Register names for assembly sources. */
#ifdef __ASSEMBLER__
#define zero $0
#define at $1
#define v0 $2
#define v1 $3
#define a0 $4
#define a1 $5
#define a2 $6
#define a3 $7
#define t0 $8
#define t1 $9
#define t2 $10
#define t3 $11
#define t4 $12
#define t5 $13
#define t6 $14
#define t7 $15
#define s0 $16
#define s1 $17
#define s2 $18
#define s3 $19
#define s4 $20
#define s5 $21
#define s6 $22
#define s7 $23
#define t8 $24
#define t9 $25
#define k0 $26
#define k1 $27
#define gp $28
#define sp $29
#define fp $30
#define ra $31

/* The title-shaped entry: _start calls main and stops; the display-frame call sits at a fixed
 * place, entry + 0x80, where the title runtime finds it. Leaves the assembler in .text. */
.macro TITLE_ENTRY
    .section .text.start
    .globl _start
_start:
    la    gp, _gp
    jal   main
    nop
    break 0
    .org  0x80
    .globl display_frame
display_frame:
    jr    ra
    move  v0, zero
    .text
.endm

/* KEEP stores the word in `reg` at result n (t9 scratch); PUT writes a constant to the I/O
 * register at `port` from the base in t0 (t1 scratch). */
#define KEEP(reg, n) lui t9, %hi(FIXTURE_RESULTS + 4 * (n)); sw reg, %lo(FIXTURE_RESULTS + 4 * (n))(t9)
#define PUT(value, port) li t1, value; sw t1, port(t0)
#endif

/* Fixtures write their results to a table at this RAM address for the test to compare. */
#define FIXTURE_RESULTS 0x80100000

#include "fixture.h"
/* Routines at fixed offsets from 0x80010000 that call the BIOS the way games do: jump to 0xA0,
   0xB0 or 0xC0 with the function number in t1. The tests call them one by one with ra at `halt`
   and read their results from FIXTURE_RESULTS. */
    .set noreorder

#define BIOS(vector, fn) li t0, vector; jalr t0; li t1, fn
#define RESULT(n) (FIXTURE_RESULTS + 4 * (n))

    .section .text.start
    .globl _start
_start:
halt:                               /* 0x000 */
    j     halt
    nop

    .org 0x020
hello:                              /* printf and puts */
    addiu sp, sp, -8
    sw    ra, 4(sp)
    la    a0, fmt_hello
    li    a1, 42
    la    a2, str_guest
    BIOS(0xA0, 0x3F)
    la    a0, str_puts
    BIOS(0xB0, 0x3F)
    lw    ra, 4(sp)
    jr    ra
    addiu sp, sp, 8

    .org 0x080
heap:                               /* InitHeap, malloc twice, free the first, malloc reuses it */
    addiu sp, sp, -16
    sw    ra, 12(sp)
    sw    s0, 8(sp)
    lui   a0, 0x8018
    li    a1, 0x1000
    BIOS(0xA0, 0x39)
    li    a0, 100
    BIOS(0xA0, 0x33)
    move  s0, v0
    li    a0, 100
    BIOS(0xA0, 0x33)
    lui   t2, %hi(RESULT(0))
    sw    s0, %lo(RESULT(0))(t2)
    sw    v0, %lo(RESULT(1))(t2)
    move  a0, s0
    BIOS(0xA0, 0x34)
    li    a0, 64
    BIOS(0xA0, 0x33)
    lui   t2, %hi(RESULT(2))
    sw    v0, %lo(RESULT(2))(t2)
    lw    s0, 8(sp)
    lw    ra, 12(sp)
    jr    ra
    addiu sp, sp, 16

    .org 0x140
events:                             /* a ready-mode event and a callback-mode event */
    addiu sp, sp, -16
    sw    ra, 12(sp)
    sw    s0, 8(sp)
    sw    s1, 4(sp)
    li    a0, 0xF0000010
    li    a1, 4
    li    a2, 0x2000
    BIOS(0xB0, 0x08)                /* OpenEvent */
    move  s0, v0
    move  a0, s0
    BIOS(0xB0, 0x0C)                /* EnableEvent */
    li    a0, 0xF0000011
    li    a1, 4
    li    a2, 0x1000
    la    a3, event_handler
    BIOS(0xB0, 0x08)
    move  s1, v0
    move  a0, s1
    BIOS(0xB0, 0x0C)
    li    a0, 0xF0000010
    li    a1, 4
    BIOS(0xB0, 0x07)                /* DeliverEvent(class, 4) */
    move  a0, s0
    BIOS(0xB0, 0x0B)                /* TestEvent: 1 */
    lui   t2, %hi(RESULT(0))
    sw    v0, %lo(RESULT(0))(t2)
    move  a0, s0
    BIOS(0xB0, 0x0B)                /* TestEvent again: 0 */
    lui   t2, %hi(RESULT(1))
    sw    v0, %lo(RESULT(1))(t2)
    li    a0, 0xF0000011
    li    a1, 4
    BIOS(0xB0, 0x07)                /* runs event_handler */
    lw    s1, 4(sp)
    lw    s0, 8(sp)
    lw    ra, 12(sp)
    jr    ra
    addiu sp, sp, 16

    .org 0x240
event_handler:                      /* counts its runs in RESULT(2) */
    lui   t2, %hi(RESULT(2))
    lw    t3, %lo(RESULT(2))(t2)
    nop                             /* load delay */
    addiu t3, t3, 1
    jr    ra
    sw    t3, %lo(RESULT(2))(t2)

    .org 0x280
install_irq:                        /* SysEnqIntRP(0, element); unmask IRQ0 */
    addiu sp, sp, -8
    sw    ra, 4(sp)
    move  a0, zero
    la    a1, irq_element
    BIOS(0xC0, 0x02)
    li    t2, 1
    lui   t3, 0x1F80
    sw    t2, 0x1074(t3)            /* I_MASK */
    lw    ra, 4(sp)
    jr    ra
    addiu sp, sp, 8

    .org 0x2C0
irq_handler:                        /* counts, acknowledges IRQ0, and clobbers what a handler may */
    lui   t2, %hi(RESULT(3))
    lw    t3, %lo(RESULT(3))(t2)
    nop
    addiu t3, t3, 1
    sw    t3, %lo(RESULT(3))(t2)
    sw    a0, %lo(RESULT(4))(t2)
    lui   t3, 0x1F80
    li    t4, 0xFFFFFFFE
    sw    t4, 0x1070(t3)            /* I_STAT: acknowledge */
    li    s0, 0x5A5A
    li    v1, 0x77
    li    at, 0x66
    mthi  t4
    jr    ra
    mtlo  t4

    .org 0x340
syscalls:                           /* enter twice, leave once */
    li    a0, 1
    syscall
    lui   t2, %hi(RESULT(0))
    sw    v0, %lo(RESULT(0))(t2)
    li    a0, 1
    syscall
    sw    v0, %lo(RESULT(1))(t2)
    li    a0, 2
    syscall
    jr    ra
    sw    v0, %lo(RESULT(2))(t2)

    .org 0x3C0
custom_exit:                        /* setjmp; B0 0x19 with the buffer; the exit leaves by B0 0x17 */
    addiu sp, sp, -8
    sw    ra, 4(sp)
    la    a0, jmp_buffer
    BIOS(0xA0, 0x13)                /* setjmp: 0 now, 1 when the exit resumes here */
    bnez  v0, 1f
    nop
    la    a0, jmp_buffer
    BIOS(0xB0, 0x19)
    lw    ra, 4(sp)
    jr    ra
    addiu sp, sp, 8
1:  lui   t2, %hi(RESULT(5))
    li    t3, 0xE817
    sw    t3, %lo(RESULT(5))(t2)
    BIOS(0xB0, 0x17)                /* ReturnFromException: never returns */
2:  j     2b
    nop

    .org 0x480
card:                               /* create, write, seek, read back and close a card file */
    addiu sp, sp, -16
    sw    ra, 12(sp)
    sw    s0, 8(sp)
    la    a0, str_save
    li    a1, 0x00010200
    BIOS(0xB0, 0x32)                /* open */
    move  s0, v0
    lui   t2, %hi(RESULT(0))
    sw    v0, %lo(RESULT(0))(t2)
    move  a0, s0
    la    a1, str_guest
    li    a2, 6
    BIOS(0xB0, 0x35)                /* write 6 bytes */
    move  a0, s0
    move  a1, zero
    move  a2, zero
    BIOS(0xB0, 0x33)                /* lseek 0 */
    move  a0, s0
    lui   a1, %hi(RESULT(8))
    addiu a1, a1, %lo(RESULT(8))
    li    a2, 6
    BIOS(0xB0, 0x34)                /* read 6 bytes into RESULT(8) */
    move  a0, s0
    BIOS(0xB0, 0x36)                /* close */
    nop
    lw    s0, 8(sp)
    lw    ra, 12(sp)
    jr    ra
    addiu sp, sp, 16

    .org 0x540
load_exec:                          /* LoadExec("cdrom:\NEXT.EXE;1", 0, 0) */
    la    a0, str_next
    move  a1, zero
    move  a2, zero
    BIOS(0xA0, 0x51)
    lui   t2, %hi(RESULT(0))
    jr    ra
    sw    v0, %lo(RESULT(0))(t2)    /* reached only when refused */

    .org 0x580
sum:                                /* v0 = a0 + a1: the routine an override replaces */
    jr    ra
    addu  v0, a0, a1

    .org 0x5A0
sum_again:
    jr    ra
    addu  v0, a0, a1

    .org 0x5C0
call_sum:                           /* calls sum and sum_again through jal, like game code */
    addiu sp, sp, -8
    sw    ra, 4(sp)
    jal   sum
    nop
    move  a0, v0
    jal   sum_again
    li    a1, 1
    lw    ra, 4(sp)
    jr    ra
    addiu sp, sp, 8

    .org 0x600
verifier_zero:                      /* does not claim */
    jr    ra
    move  v0, zero

    .org 0x620
verifier_five:                      /* claims with 5 */
    jr    ra
    li    v0, 5

    .org 0x640
claiming_handler:                   /* records a0 and acknowledges IRQ0 */
    lui   t2, %hi(RESULT(6))
    sw    a0, %lo(RESULT(6))(t2)
    lui   t3, 0x1F80
    li    t4, 0xFFFFFFFE
    jr    ra
    sw    t4, 0x1070(t3)

    .org 0x680
dma_callback:                       /* counts its runs in RESULT(7) */
    lui   t2, %hi(RESULT(7))
    lw    t3, %lo(RESULT(7))(t2)
    nop
    addiu t3, t3, 1
    jr    ra
    sw    t3, %lo(RESULT(7))(t2)

    .org 0x6C0
element_declines:                   /* a chain element whose verifier returns 0 */
    .word 0, irq_handler, verifier_zero, 0
element_claims:                     /* one whose verifier returns 5 */
    .word 0, claiming_handler, verifier_five, 0

    .org 0x700
self_delivering_handler:            /* counts in RESULT(2), then delivers its own event class */
    addiu sp, sp, -8
    sw    ra, 4(sp)
    lui   t2, %hi(RESULT(2))
    lw    t3, %lo(RESULT(2))(t2)
    nop
    addiu t3, t3, 1
    sw    t3, %lo(RESULT(2))(t2)
    li    a0, 0xF0000012
    li    a1, 4
    BIOS(0xB0, 0x07)
    lw    ra, 4(sp)
    jr    ra
    addiu sp, sp, 8

    .org 0x740
card_block:                         /* a whole block: create, write 8,192 bytes from 0x80120000, */
    addiu sp, sp, -16               /* read them back into 0x80140000, close, list the file */
    sw    ra, 12(sp)
    sw    s0, 8(sp)
    la    a0, str_block
    li    a1, 0x00010200
    BIOS(0xB0, 0x32)                /* open */
    move  s0, v0
    lui   t2, %hi(RESULT(0))
    sw    v0, %lo(RESULT(0))(t2)
    move  a0, s0
    lui   a1, 0x8012
    li    a2, 8192
    BIOS(0xB0, 0x35)                /* write the block */
    move  a0, s0
    move  a1, zero
    move  a2, zero
    BIOS(0xB0, 0x33)                /* lseek 0 */
    move  a0, s0
    lui   a1, 0x8014
    li    a2, 8192
    BIOS(0xB0, 0x34)                /* read it back */
    move  a0, s0
    BIOS(0xB0, 0x36)                /* close */
    nop
    la    a0, str_block
    lui   a1, %hi(RESULT(16))
    addiu a1, a1, %lo(RESULT(16))
    BIOS(0xB0, 0x42)                /* firstfile: the entry at RESULT(16) */
    lui   t2, %hi(RESULT(1))
    sw    v0, %lo(RESULT(1))(t2)
    lw    s0, 8(sp)
    lw    ra, 12(sp)
    jr    ra
    addiu sp, sp, 16

    .data
    .align 2
irq_element:
    .word 0, irq_handler, 0, 0
jmp_buffer:
    .space 48
fmt_hello:
    .asciz "hello %d %s\n"
str_guest:
    .asciz "guest"
str_puts:
    .asciz "line two\n"
str_save:
    .asciz "bu00:SAVE1"
str_block:
    .asciz "bu00:BLOCK"
str_next:
    .asciz "cdrom:\\NEXT.EXE;1"

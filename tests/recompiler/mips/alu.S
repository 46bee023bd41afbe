#include "common.h"
/* ALU, shift and set-less-than edges. */
BEGIN
    lui   t0, 0x7fff
    ori   t0, t0, 0xffff          /* 0x7fffffff */
    lui   t1, 0x8000              /* 0x80000000 */
    addiu t2, zero, -1            /* 0xffffffff */
    add   t3, t0, t0              /* overflow wraps, no trap */
    RESULT(t3)
    addi  t3, t0, 1
    RESULT(t3)
    sub   t3, t1, t0
    RESULT(t3)
    subu  t3, zero, t1
    RESULT(t3)
    slt   t3, t1, t0              /* signed: 1 */
    RESULT(t3)
    sltu  t3, t1, t0              /* unsigned: 0 */
    RESULT(t3)
    slti  t3, t2, 0               /* -1 < 0 */
    RESULT(t3)
    sltiu t3, t0, -1              /* against 0xffffffff: 1 */
    RESULT(t3)
    sltiu t3, t2, -1              /* equal: 0 */
    RESULT(t3)
    sra   t3, t1, 31
    RESULT(t3)
    srl   t3, t1, 31
    RESULT(t3)
    sll   t3, t2, 31
    RESULT(t3)
    addiu t4, zero, 32
    srav  t3, t1, t4              /* shift amount 32 is 0 */
    RESULT(t3)
    addiu t4, zero, 33
    srlv  t3, t1, t4
    RESULT(t3)
    sllv  t3, t2, t4
    RESULT(t3)
    nor   t3, t0, zero
    RESULT(t3)
    xori  t3, t2, 0x8000
    RESULT(t3)
    andi  t3, t2, 0xff
    RESULT(t3)
    andi  t3, t2, 0xffff
    RESULT(t3)
    addu  zero, t0, t0            /* writes to r0 vanish */
    RESULT(zero)
    lui   t5, 0x1234
    sll   t6, t5, 0               /* a move */
    RESULT(t6)
    sll   t6, t2, 24              /* sign extension pair */
    sra   t6, t6, 24
    RESULT(t6)
    ori   t6, zero, 0x80
    sll   t6, t6, 24
    sra   t6, t6, 24
    RESULT(t6)
    addiu t7, zero, 0x7f
    sll   t8, t7, 16
    sra   t9, t8, 16
    RESULT(t9)
    RESULT(t8)
END

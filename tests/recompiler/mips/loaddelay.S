#include "common.h"
/* Load delay slots: the instruction after a load sees the old value. */
BEGIN
    la    s0, data
    addiu t0, zero, 5
    lw    t0, 0(s0)               /* data[0] = 100 */
    addu  t1, t0, zero            /* old t0 = 5 */
    addu  t2, t0, zero            /* new t0 = 100 */
    RESULT(t1)
    RESULT(t2)
    addiu t3, zero, 1
    jal   sub1
    lw    t3, 4(s0)               /* data[1] = 200; sub1 reads t3 first */
    RESULT(v0)
    RESULT(v1)
    addiu t4, zero, 2
    jal   sub2
    lw    t4, 4(s0)               /* sub2's first instruction writes t4: its value stays */
    RESULT(t4)
    RESULT(v0)
    addiu t5, zero, 3
    beq   zero, zero, 1f
    lw    t5, 0(s0)
    nop
1:  addu  v0, t5, zero            /* target reads the loaded register: old value 3 */
    addu  v1, t5, zero
    RESULT(v0)
    RESULT(v1)
    lb    t6, 8(s0)               /* a negative byte */
    nop
    RESULT(t6)
    lbu   t6, 8(s0)
    nop
    RESULT(t6)
    lh    t6, 8(s0)
    nop
    RESULT(t6)
    lhu   t6, 8(s0)
    nop
    RESULT(t6)
    lbu   t7, 8(s0)               /* zero-extended byte sign-extended by shifts */
    nop
    sll   t7, t7, 24
    sra   t7, t7, 24
    RESULT(t7)
END
sub1:
    addu  v0, t3, zero            /* still 1 */
    jr    ra
    addu  v1, t3, zero            /* 200 now */
sub2:
    addiu t4, zero, 77
    jr    ra
    addu  v0, t4, zero
    .data
    .align 4
data: .word 100, 200, 0x8180ff80

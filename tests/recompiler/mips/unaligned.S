#include "common.h"
/* LWL/LWR and SWL/SWR at every alignment. */
BEGIN
    la    s0, source
    la    s1, target
    lui   t9, 0xaabb
    ori   t9, t9, 0xccdd
    addiu s2, zero, 0             /* alignment 0..3 */
1:  addu  t0, s0, s2
    lui   t1, 0x1122              /* the merged-into value */
    ori   t1, t1, 0x3344
    lwl   t1, 3(t0)
    lwr   t1, 0(t0)
    nop
    RESULT(t1)
    lui   t1, 0x1122
    ori   t1, t1, 0x3344
    lwl   t1, 0(t0)               /* halves alone */
    nop
    RESULT(t1)
    lui   t1, 0x1122
    ori   t1, t1, 0x3344
    lwr   t1, 0(t0)
    nop
    RESULT(t1)
    addu  t2, s1, s2
    sw    zero, 0(s1)
    sw    zero, 4(s1)
    swl   t9, 3(t2)
    swr   t9, 0(t2)
    lw    t3, 0(s1)
    lw    t4, 4(s1)
    RESULT(t3)
    RESULT(t4)
    addiu t5, zero, -1
    sw    t5, 0(s1)
    sw    t5, 4(s1)
    swl   t9, 0(t2)               /* one half alone */
    swr   zero, 4(t2)
    lw    t3, 0(s1)
    lw    t4, 4(s1)
    RESULT(t3)
    RESULT(t4)
    addiu s2, s2, 1
    slti  t6, s2, 4
    bnez  t6, 1b
    nop
END
    .data
    .align 4
source: .word 0x03020100, 0x07060504, 0x0b0a0908
target: .word 0, 0, 0

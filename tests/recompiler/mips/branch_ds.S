#include "common.h"
/* A branch in the delay slot of another branch. */
BEGIN
    addiu t0, zero, 0
    addiu t1, zero, 1
    /* taken J with a taken BNE in its slot: the J target runs once, then the BNE target */
    j     1f
    bne   t1, zero, 2f
    addiu t0, t0, 100             /* not reached */
1:  addiu t0, t0, 1               /* runs as the BNE's delay slot */
    addiu t0, t0, 10              /* skipped: the BNE was taken */
2:  addiu t0, t0, 1000
    RESULT(t0)
    /* taken J with a not-taken BNE in its slot: execution goes on after the J target */
    addiu t2, zero, 0
    j     3f
    bne   zero, zero, 4f
    addiu t2, t2, 100
3:  addiu t2, t2, 1
    addiu t2, t2, 10
4:  addiu t2, t2, 1000
    RESULT(t2)
    /* not-taken BEQ with a taken BEQ in its slot: an ordinary branch with its own slot */
    addiu t3, zero, 0
    beq   t1, zero, 5f
    beq   zero, zero, 6f
    addiu t3, t3, 1               /* the second branch's delay slot */
5:  addiu t3, t3, 10
6:  addiu t3, t3, 100
    RESULT(t3)
END

#include "common.h"
/* MULT/DIV edges, including the check sequences compilers put around a division. */
BEGIN
    addiu t0, zero, -1
    mult  t0, t0
    mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    multu t0, t0
    mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    addiu t3, zero, 8
    multu t0, t3                  /* by a power of two */
    mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    lui   t4, 0x8000
    mult  t4, t3
    mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    mult  t3, t4                  /* 0x80000000 is no power of two when signed */
    mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    /* 0x80000000 / -1 with the full compiler check sequence */
    div   zero, t4, t0
    bnez  t0, 1f
    nop
    break 7
1:  addiu at, zero, -1
    bne   t0, at, 2f
    lui   at, 0x8000
    bne   t4, at, 2f
    nop
    break 6
2:  mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    /* division by zero: the short check sequence, taken to its BREAK in the real code, is
       removed; the console results remain */
    addiu t5, zero, -7
    bnez  zero, 3f
    div   zero, t5, zero
    break 7
3:  mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    addiu t5, zero, 7
    div   zero, t5, zero
    mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    divu  zero, t5, zero
    mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    addiu t5, zero, -7
    addiu t6, zero, 2
    div   zero, t5, t6
    mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    divu  zero, t5, t6
    mflo  t1
    mfhi  t2
    RESULT(t1)
    RESULT(t2)
    mthi  t5
    mtlo  t6
    mfhi  t1
    mflo  t2
    RESULT(t1)
    RESULT(t2)
END

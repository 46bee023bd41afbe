#include "common.h"
/* MTC0/MFC0 and RFE. */
BEGIN
    lui   t0, 0x0000
    ori   t0, t0, 0x003c          /* KUo IEo KUp IEp set */
    mtc0  t0, $12
    nop
    rfe
    mfc0  t1, $12
    nop
    RESULT(t1)                    /* 0x3f */
    addiu t2, zero, -1
    mtc0  t2, $13                 /* only bits 8 and 9 of Cause are writable */
    nop
    mfc0  t3, $13
    nop
    RESULT(t3)
    mtc0  t2, $14                 /* EPC is read-only */
    nop
    mfc0  t4, $14
    nop
    RESULT(t4)
    mtc0  t2, $3                  /* others are stored */
    nop
    mfc0  t5, $3
    nop
    RESULT(t5)
    mtc0  zero, $13
    ori   t6, zero, 0x0401        /* IEc and a hardware interrupt mask bit */
    mtc0  t6, $12                 /* makes the host check interrupts */
    nop
    addiu t7, zero, 5
    RESULT(t7)
END

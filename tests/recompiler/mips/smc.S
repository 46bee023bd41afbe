#include "common.h"
/* Self-modifying code: a store into its own block, into another block, and a host overwrite
   (SYSCALL hands over to the host, which patches the code through the map). */
BEGIN
    la    s0, patch_own
    la    s1, other
    lui   t9, 0x2402              /* addiu v0, zero, imm */
    jal   other                   /* build the other block first */
    nop
    RESULT(v0)
    ori   t8, t9, 22
    sw    t8, 0(s1)               /* rewrite the other block */
    jal   other
    nop
    RESULT(v0)
    ori   t8, t9, 33
    la    s0, patch_own           /* a known address inside this very block */
    sw    t8, 0(s0)               /* rewrite an instruction of this block, further on */
    nop
patch_own:
    addiu v0, zero, 3
    RESULT(v0)
    syscall                       /* the host rewrites `other` to return 44 */
    jal   other
    nop
    RESULT(v0)
    ori   t8, t9, 11
    sw    t8, 0(s1)               /* restore the original word */
    jal   other
    nop
    RESULT(v0)
END
other:
    addiu v0, zero, 11
    jr    ra
    nop

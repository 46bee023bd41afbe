#define BASE 0x80078C90  /* the first address, for AT */
#include "fixture.h"
#include "shaped.h"
/* The retail-shaped title's boot module, read from the disc to 0x80078C90 by the boot prefix:
 * exactly 189 sectors. Its first word, the table-of-contents entry word, points inside the
 * module: it opens the root app scene record {enter, update, present} the boot prefix names.
 * The routines the boot module's overrides replace sit at their addresses as tracing stubs. The
 * scene's present routine draws: it selects its draw context (SHAPED_SCENE_VIEW) through the view
 * derivation and links one packet (SHAPED_SCENE_PACKET) into the current ordering table's first
 * entry, clearing the picture and drawing a square at the x the context's word +0 holds. */
    .set noreorder

#define SCENE_ENTER (BASE + 0x40)
#define SCENE_UPDATE (BASE + 0x50)
#define SCENE_PRESENT (BASE + 0x60)
#define CURRENT_TABLE 0x8005B68C

    .section .text.start
    .globl _start
_start:                             /* the root app scene record */
    .word SCENE_ENTER, SCENE_UPDATE, SCENE_PRESENT
    STUB SCENE_ENTER
    STUB SCENE_UPDATE

    AT(SCENE_PRESENT)
    addiu sp, sp, -24
    sw    ra, 20(sp)
    lui   a0, SHAPED_SCENE_VIEW >> 16
    jal   0x80014540                    /* the view derivation selects the scene's draw context */
    ori   a0, a0, SHAPED_SCENE_VIEW & 0xFFFF
    lw    ra, 20(sp)
    addiu sp, sp, 24
    lui   t1, SHAPED_SCENE_PACKET >> 16
    ori   t1, t1, SHAPED_SCENE_PACKET & 0xFFFF
    lui   t2, 0xE300                    /* the drawing area: the displayed 256 x 240, no offset */
    sw    t2, 4(t1)
    lui   t2, 0xE403
    ori   t2, t2, 0xBCFF
    sw    t2, 8(t1)
    lui   t2, 0xE500
    sw    t2, 12(t1)
    lui   t2, 0x0200                    /* clear the picture to black */
    sw    t2, 16(t1)
    sw    zero, 20(t1)
    lui   t2, 0x00F0
    ori   t2, t2, 0x0100
    sw    t2, 24(t1)
    lui   t2, 0x6000                    /* a 32 x 32 square at y 32, x from the view's word +0 */
    ori   t2, t2, 0xC0FF
    sw    t2, 28(t1)
    lui   t2, %hi(SHAPED_SCENE_VIEW)
    lw    t2, %lo(SHAPED_SCENE_VIEW)(t2)
    lui   t3, 0x0020
    andi  t2, t2, 0xFF
    or    t2, t2, t3
    sw    t2, 32(t1)
    ori   t2, t3, 0x0020
    sw    t2, 36(t1)
    lui   t0, %hi(CURRENT_TABLE)
    lw    t0, %lo(CURRENT_TABLE)(t0)    /* the table's first entry */
    lui   t5, 0x00FF
    ori   t5, t5, 0xFFFF
    lw    t3, 0(t0)                     /* the packet takes the entry's link, the entry the packet */
    lui   t4, 0x0900
    and   t3, t3, t5
    or    t3, t3, t4
    sw    t3, 0(t1)
    and   t1, t1, t5
    jr    ra
    sw    t1, 0(t0)

    STUB 0x8007EB68                 /* static component initialisation */
    STUB 0x8008ADA4                 /* boot objects: channel animation */
    STUB 0x8008BB48                 /* boot objects: update */
    STUB 0x8008E5BC                 /* boot logo update */
    AT(BASE + 189 * 2048)

#define BASE 0x80078C90  /* the first address, for AT */
#include "fixture.h"
#include "shaped.h"
/* The retail-shaped title's boot module, read from the disc to 0x80078C90 by the boot prefix:
 * exactly 189 sectors. Its first word, the table-of-contents entry word, points inside the
 * module: it opens the root app scene record {enter, update, present} the boot prefix names.
 * The routines the boot module's overrides replace sit at their addresses as tracing stubs. */
    .set noreorder

#define SCENE_ENTER (BASE + 0x40)
#define SCENE_UPDATE (BASE + 0x50)
#define SCENE_PRESENT (BASE + 0x60)

    .section .text.start
    .globl _start
_start:                             /* the root app scene record */
    .word SCENE_ENTER, SCENE_UPDATE, SCENE_PRESENT
    STUB SCENE_ENTER
    STUB SCENE_UPDATE
    STUB SCENE_PRESENT
    STUB 0x8007EB68                 /* static component initialisation */
    STUB 0x8008ADA4                 /* boot objects: channel animation */
    STUB 0x8008BB48                 /* boot objects: update */
    STUB 0x8008E5BC                 /* boot logo update */
    AT(BASE + 189 * 2048)

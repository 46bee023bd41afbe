/* Addresses the retail-shaped test title shares between its guest code (assembly) and the host
 * side: where the tracing stubs keep their trace, and where the fixture's own code and data sit
 * in the part of the resident executable no routine of the game's layout uses. */
#pragma once

/* The trace: a count word, then 32-byte records {routine, a0, a1, a2, a3, ra} (the last two
 * words unused). Records past SHAPED_TRACE_CAP are counted but not kept. */
#define SHAPED_TRACE 0x801C0000
#define SHAPED_TRACE_CAP 2048

/* The fixture's own routines and data. */
#define SHAPED_AREA 0x80068000
/* shaped_stub: records {t9, a0..a3, ra} and returns with v0 = 0. A stub is "lui t9, hi;
 * j SHAPED_STUB; ori t9, t9, lo". */
#define SHAPED_STUB SHAPED_AREA
/* The display fields the present routine asks for each frame, set by the update routine. */
#define SHAPED_FIELDS (SHAPED_AREA + 0x1000)
/* The result of the boot module's read (v0 of the disc-file routine). */
#define SHAPED_BOOT_READ (SHAPED_AREA + 0x1004)
/* The frame at which the update routine opens a menu screen, a cut in the middle of the stretch
 * of four-field frames. */
#define SHAPED_CUT_FRAME 90
/* Frames the update routine counted. */
#define SHAPED_UPDATES (SHAPED_AREA + 0x1008)
/* Frames the present routine counted. */
#define SHAPED_PRESENTS (SHAPED_AREA + 0x100C)

/* The packet the root app scene's present routine writes and links each frame (heap RAM past
 * the trace, which neither image covers). */
#define SHAPED_SCENE_PACKET 0x801D8000
/* The draw context the root app scene selects through the view derivation each frame: word +0 is
 * the x of what it draws, which the update routine moves. */
#define SHAPED_SCENE_VIEW 0x801D8100

/* The boot module's file record: its first word is the module's LBA less the base LBA. */
#define SHAPED_BOOT_FILE 0x80050008
#define SHAPED_BASE_LBA 35000

#ifdef __ASSEMBLER__
/* Places what follows at a guest address; each source defines BASE, its first address, before
 * including this header. */
#define AT(address) .org (address) - BASE

/* A tracing stub at the address: records {address, a0..a3, ra} and returns v0 = 0. */
.macro STUB address
    AT(\address)
    lui   t9, (\address) >> 16
    j     SHAPED_STUB
    ori   t9, t9, (\address) & 0xFFFF
.endm
#endif

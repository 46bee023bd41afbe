#include "fixture.h"
/* The synthetic title's ordering-table drawing (synth_draw.S) alone: every frame it clears and
 * fills its table and sends it by DMA, then ends the frame with a display-frame call. */
    .set noreorder

    TITLE_ENTRY
main:
frame:
    jal   synth_draw
    nop
    jal   display_frame
    move  a0, zero
    b     frame
    nop

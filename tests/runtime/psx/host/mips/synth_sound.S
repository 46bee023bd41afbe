#include "fixture.h"
#include "sine_voice.h"
/* The synthetic title's sound: the sine voice (sine_voice.h). */
    .set noreorder

    .text
    .globl synth_sound_start
synth_sound_start:
    SINE_VOICE_START synth_sine
    jr    ra
    nop

    .data
    .align 2
synth_sine:
    SINE_VOICE_BLOCK

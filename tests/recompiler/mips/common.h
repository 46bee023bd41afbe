/* Fixture conventions: s7 walks the result table; RESULT stores one register there. */
#include "fixture.h"
#define RESULT(r) sw r, 0(s7); addiu s7, s7, 4
#define BEGIN .set noreorder; .section .text.start; .globl _start; _start: lui s7, %hi(FIXTURE_RESULTS); addiu s7, s7, %lo(FIXTURE_RESULTS)
#define END break 0; nop

#define BASE 0x80010000  /* the first address, for AT */
#include "fixture.h"
#include "shaped.h"
#include "sine_voice.h"
/* The retail-shaped test title's resident executable: text from 0x80010000 over the whole
 * resident code range, every game routine the native boot, frame driver, display frame and
 * disc and GPU overrides call present at its own address (most as tracing stubs), the
 * process-state record, the frame-buffer record, the two ordering tables and the boot module's
 * file record. Items are placed in address order with AT; add a routine or a word by putting it
 * at its place in that order. */
    .set noreorder
    .set noat

/* In a routine that has saved its ra: records {address, a0..a3, caller's ra}. */
.macro TRACE address
    move  t8, ra
    lui   t9, (\address) >> 16
    jal   trace_record
    ori   t9, t9, (\address) & 0xFFFF
.endm

/* A routine a native override replaces: the guest bytes only return. */
.macro REPLACED address
    AT(\address)
    jr    ra
    nop
.endm

.macro WORD address, value
    AT(\address)
    .word \value
.endm

/* crt0 data: the RAM-top word, the stack size, the heap words and the .bss span. */
#define STACK_WORD (SHAPED_AREA + 0x1100)
#define STACK_SIZE_WORD (SHAPED_AREA + 0x1104)
#define HEAP_WORDS (SHAPED_AREA + 0x1110)
#define HEAP 0x000E0000
#define BSS_BEGIN 0x8006E000
#define BSS_END 0x8006E400
#define LIBC_INIT (SHAPED_AREA + 0x200)
#define FRAME_BUFFER_RECORD (SHAPED_AREA + 0x1200)
#define GPU_DRIVER (SHAPED_AREA + 0x1300)
#define GPU_DRIVER_SEND (SHAPED_AREA + 0x240)
#define RECTANGLE (SHAPED_AREA + 0x1400)
#define SCRATCH_TABLE (SHAPED_AREA + 0x1500)
#define SHAPED_ENTER (SHAPED_AREA + 0x280)
#define SHAPED_UPDATE (SHAPED_AREA + 0x300)
#define SHAPED_SOUND (SHAPED_AREA + 0x600)
#define SHAPED_SINE (SHAPED_AREA + 0x700)
#define SHAPED_PRESENT 0x80010278
#define ROOT_SCENE 0x8004E0DC
#define MENU_SCREEN 0x8009F8A4

    .section .text.start
    .globl _start
_start:                             /* crt0 of the shape the native boot scans */
    lui   v0, BSS_BEGIN >> 16
    ori   v0, v0, BSS_BEGIN & 0xFFFF
    lui   v1, BSS_END >> 16
    ori   v1, v1, BSS_END & 0xFFFF
1:  sw    zero, 0(v0)
    addiu v0, v0, 4
    sltu  at, v0, v1
    bne   at, zero, 1b
    nop
    lui   t0, %hi(STACK_WORD)
    lw    t0, %lo(STACK_WORD)(t0)
    nop
    addiu t0, t0, -16
    lui   t2, 0x8000
    or    sp, t0, t2
    lui   a0, HEAP >> 16
    ori   a0, a0, HEAP & 0xFFFF
    sll   a0, a0, 3
    srl   a0, a0, 3
    lui   t3, %hi(STACK_SIZE_WORD)
    lw    t3, %lo(STACK_SIZE_WORD)(t3)
    lui   t0, %hi(STACK_WORD)
    lw    t0, %lo(STACK_WORD)(t0)
    nop
    subu  a1, t0, t3
    subu  a1, a1, a0
    lui   at, %hi(HEAP_WORDS)
    sw    a1, %lo(HEAP_WORDS)(at)
    sw    a0, %lo(HEAP_WORDS + 4)(at)
    lui   gp, 0x8006
    addiu gp, gp, 0x7FF0
    jal   LIBC_INIT
    addiu a0, a0, 4
    break 0

/* The first state's present routine: the root app scene draws into the current ordering table,
 * then the display-frame routine ends the frame for the scripted field count. */
    AT(SHAPED_PRESENT)
    addiu sp, sp, -24
    sw    ra, 20(sp)
    TRACE SHAPED_PRESENT
    lui   t0, %hi(SHAPED_PRESENTS)
    lw    t1, %lo(SHAPED_PRESENTS)(t0)
    nop
    addiu t1, t1, 1
    sw    t1, %lo(SHAPED_PRESENTS)(t0)
    lui   t0, %hi(ROOT_SCENE)
    lw    t0, %lo(ROOT_SCENE)(t0)
    nop
    lw    t0, 8(t0)
    nop
    jalr  t0
    nop
    lui   t0, %hi(SHAPED_FIELDS)
    lw    a0, %lo(SHAPED_FIELDS)(t0)
    jal   0x800272AC
    nop
    lw    ra, 20(sp)
    addiu sp, sp, 24
    jr    ra
    nop

    STUB 0x800110A8                 /* arena: free a block */
    STUB 0x80011B74                 /* arena: take the first candidate */
    STUB 0x80011BC0                 /* arena: next candidate */
    STUB 0x80011BF8                 /* boot prefix 15 */
    STUB 0x8001231C                 /* the load-queue pump */
    STUB 0x80012E90                 /* boot prefix 16 */

    AT(0x800134FC)                  /* boot prefix 19: reads the boot module to a1 */
    addiu sp, sp, -24
    sw    ra, 20(sp)
    TRACE 0x800134FC
    move  a2, a1
    move  a1, zero
    jal   0x80027790                /* the disc-file routine */
    addiu a3, zero, 189
    lui   t0, %hi(SHAPED_BOOT_READ)
    sw    v0, %lo(SHAPED_BOOT_READ)(t0)
    lw    ra, 20(sp)
    addiu sp, sp, 24
    jr    ra
    nop

    STUB 0x800138A4                 /* boot prefix 18 */
    STUB 0x80013CA4                 /* boot prefix 17 */
    REPLACED 0x80014540             /* view derivation: only returns */
    STUB 0x80017388                 /* display frame: last call */
    STUB 0x80018B08                 /* draw-context selection */
    STUB 0x80018F3C                 /* component routines */
    STUB 0x80019A60
    STUB 0x8001ACC0
    STUB 0x8001C448
    STUB 0x8001C690
    STUB 0x8001C7FC
    STUB 0x8001D3B0
    STUB 0x8001D48C
    STUB 0x8001D6B4
    STUB 0x8001E0A8
    STUB 0x8002128C
    STUB 0x80021798
    STUB 0x80021A1C
    REPLACED 0x800272AC             /* display frame */
    REPLACED 0x80027790             /* disc-file read */
    STUB 0x80027F00                 /* boot prefix 8 */
    STUB 0x80028C94                 /* boot prefix 14 */
    STUB 0x80028F28                 /* texture scroll */
    STUB 0x8002AABC                 /* boot prefix 13 */
    STUB 0x8002D488                 /* boot prefix 4 */
    STUB 0x8002E7A8                 /* boot prefix 1 */
    STUB 0x8002E9EC                 /* boot prefix 3 */
    STUB 0x8002EB60                 /* boot prefix 5 */
    STUB 0x8002ED68                 /* boot prefix 10, 12; display frame */
    STUB 0x8002EDD0                 /* GPU transfer: first call */
    STUB 0x8002EF7C                 /* boot prefix 11 */

    AT(0x8002F254)                  /* display frame: clear the next table (a0, a1 entries) */
    addiu sp, sp, -24
    sw    ra, 20(sp)
    TRACE 0x8002F254
    jal   0x80030220
    nop
    lw    ra, 20(sp)
    addiu sp, sp, 24
    jr    ra
    nop

    AT(0x8002F35C)                  /* display frame: send the table from its last entry a0 */
    addiu sp, sp, -24
    sw    ra, 20(sp)
    TRACE 0x8002F35C
    lui   t0, 0x1F80
    lui   t1, 0x0300                /* GP1 03h: display on */
    sw    t1, 0x1814(t0)
    sw    a0, 0x10A0(t0)            /* DMA 2: linked list from a0, toward the GPU */
    sw    zero, 0x10A4(t0)
    lui   t1, 0x0100
    ori   t1, t1, 0x0401
    sw    t1, 0x10A8(t0)
    lw    ra, 20(sp)
    addiu sp, sp, 24
    jr    ra
    nop
    STUB 0x8002F598                 /* display frame: the display record */
    REPLACED 0x80030220             /* ordering-table clear */
    REPLACED 0x8003126C             /* GPU time-out arm */
    REPLACED 0x800312A0             /* GPU time-out check */
    REPLACED 0x8003165C             /* GPU transfer */
    STUB 0x800318EC                 /* boot prefix 2 */
    STUB 0x8003194C                 /* GPU transfer: second call */
    REPLACED 0x800320EC             /* VSync wait */
    STUB 0x8003342C                 /* boot prefix 7 */
    STUB 0x80033494                 /* boot prefix 6 */
    STUB 0x8003351C                 /* boot prefix 9 */
    STUB 0x800338E8                 /* display frame: first call */
    REPLACED 0x800349AC             /* CD drive ready */
    REPLACED 0x80034B8C             /* CD handshake */
    REPLACED 0x80034C6C             /* CD library: search file */
    REPLACED 0x8003E6B0             /* CD library: sync */
    REPLACED 0x8003EBF8             /* CD library: command */
    STUB 0x800486DC                 /* memory-card start-up */

    AT(0x8004E0B8)                  /* the first process state: enter, update, present */
    .word SHAPED_ENTER, SHAPED_UPDATE, SHAPED_PRESENT
    WORD SHAPED_BOOT_FILE, 35799 - SHAPED_BASE_LBA
    WORD 0x8005B68C, 0x8005B790     /* the current ordering table */
    WORD 0x8005B698, FRAME_BUFFER_RECORD
    AT(0x8005B790)                  /* table A, cleared: each entry links to the one below */
    .word 0x00FFFFFF
    .set entry, 0x8005B790
    .rept 4095
    .word entry & 0xFFFFFF
    .set entry, entry + 4
    .endr
    WORD 0x8005B790 + 0x4000, 0x8005B790 + 0x4010   /* table A's packet cursor reset word */
    WORD 0x8005F79C + 0x4000, 0x8005F79C + 0x4010   /* table B's */
    WORD 0x800637B8, SHAPED_BASE_LBA
    WORD 0x800643E8, 0x00001234     /* argument of the display frame's first call */
    WORD 0x8006794C, GPU_DRIVER

    AT(SHAPED_STUB)
    move  t8, ra
    jal   trace_record
    nop
    jr    t8
    move  v0, zero

/* Records {t9, a0..a3, t8}; keeps a0..a3, t8 and t9. */
trace_record:
    lui   t0, SHAPED_TRACE >> 16
    lw    t1, 0(t0)
    nop
    sltiu t2, t1, SHAPED_TRACE_CAP
    beq   t2, zero, 1f
    addiu t3, t1, 1
    sll   t2, t1, 5
    addu  t2, t2, t0
    sw    t9, 32(t2)
    sw    a0, 36(t2)
    sw    a1, 40(t2)
    sw    a2, 44(t2)
    sw    a3, 48(t2)
    sw    t8, 52(t2)
1:  jr    ra
    sw    t3, 0(t0)

    STUB LIBC_INIT                  /* the C library's heap set-up */
    STUB GPU_DRIVER_SEND            /* the GPU driver's send routine */

/* The first state's enter routine: the title's sound starts. */
    AT(SHAPED_ENTER)
    addiu sp, sp, -24
    sw    ra, 20(sp)
    TRACE SHAPED_ENTER
    jal   SHAPED_SOUND
    nop
    lw    ra, 20(sp)
    addiu sp, sp, 24
    jr    ra
    move  v0, zero

/* Each frame: clear a small table and send a rectangle through the GPU overrides. */
    AT(SHAPED_UPDATE)
    addiu sp, sp, -24
    sw    ra, 20(sp)
    TRACE SHAPED_UPDATE
    lui   t0, %hi(SHAPED_UPDATES)
    lw    t1, %lo(SHAPED_UPDATES)(t0)
    nop
    addiu t1, t1, 1
    sw    t1, %lo(SHAPED_UPDATES)(t0)
    addiu t2, zero, 2               /* the fields of this frame: three from frame 66, four from 81, */
    sltiu t3, t1, 66                /* two again from 101 */
    bne   t3, zero, 1f
    nop
    addiu t2, zero, 3
    sltiu t3, t1, 81
    bne   t3, zero, 1f
    nop
    addiu t2, zero, 4
    sltiu t3, t1, 101
    bne   t3, zero, 1f
    nop
    addiu t2, zero, 2
1:  lui   t3, %hi(SHAPED_FIELDS)
    sw    t2, %lo(SHAPED_FIELDS)(t3)
    addiu t3, zero, SHAPED_CUT_FRAME  /* a menu screen opens for good: a cut */
    bne   t1, t3, 2f
    addiu t2, zero, 1
    lui   t3, %hi(MENU_SCREEN)
    sw    t2, %lo(MENU_SCREEN)(t3)
2:  lui   t0, %hi(SHAPED_SCENE_VIEW)  /* the root scene's view moves 8 pixels a frame */
    lw    t1, %lo(SHAPED_SCENE_VIEW)(t0)
    nop
    addiu t1, t1, 8
    sw    t1, %lo(SHAPED_SCENE_VIEW)(t0)
    lui   a0, SCRATCH_TABLE >> 16
    ori   a0, a0, SCRATCH_TABLE & 0xFFFF
    jal   0x80030220
    addiu a1, zero, 16
    lui   a0, RECTANGLE >> 16
    ori   a0, a0, RECTANGLE & 0xFFFF
    move  a1, zero
    jal   0x8003165C
    move  a2, zero
    lw    ra, 20(sp)
    addiu sp, sp, 24
    jr    ra
    nop

    AT(SHAPED_SOUND)                /* the sine voice (sine_voice.h) */
    SINE_VOICE_START SHAPED_SINE
    jr    ra
    nop
    AT(SHAPED_SINE)
    SINE_VOICE_BLOCK

    WORD SHAPED_FIELDS, 2
    WORD STACK_WORD, 0x00200000
    WORD STACK_SIZE_WORD, 0x00008000
    AT(FRAME_BUFFER_RECORD)         /* display areas of the two buffers, then two bytes */
    .word 0x00000000, 0x00F00140, 0x00F00000, 0x00F00140, 0x00000001, 0x00000000
    AT(GPU_DRIVER)                  /* the send routine at +24 */
    .word 0, 0, 0, 0, 0, 0, GPU_DRIVER_SEND
    AT(RECTANGLE)                   /* a packet word, then width and height */
    .word 0x00100020
    .half 16, 8
    AT(0x8006EA00)                  /* the resident code range ends at 0x8006E9F0 */

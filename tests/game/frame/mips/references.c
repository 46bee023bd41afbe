/* Plain C references of the routines the title replaces natively, compiled to MIPS and placed at
 * the routines' own addresses, with the game routines they call as logging stubs. The override
 * differential runs each against its native override from the same machine state. */

#define AT(address) __attribute__((section(".at_" #address), used, noinline))
#define WORD(address) (*(volatile unsigned *)(address))
#define HALF(address) (*(volatile unsigned short *)(address))

/* The stubs' log: a count, then {routine, a0, a1} records. */
#define LOG 0x801E0000

static void note(unsigned routine, unsigned a0, unsigned a1) {
  unsigned n = WORD(LOG);
  WORD(LOG + 4 + n * 12) = routine;
  WORD(LOG + 8 + n * 12) = a0;
  WORD(LOG + 12 + n * 12) = a1;
  WORD(LOG) = n + 1;
}

__attribute__((section(".text.start"), used)) void _start(void) {}

AT(8002EDD0) void gpu_prepare(unsigned a0, unsigned a1) { note(0x8002EDD0, a0, a1); }

AT(8003194C) void gpu_wait(unsigned a0, unsigned a1) { note(0x8003194C, a0, a1); }

AT(80050000) void gpu_send(unsigned a0) { note(0x80050000, a0, WORD(a0 + 8)); }

static void arm_timeout(void) {
  WORD(0x80067A90) = 0x7FFFFFFF;
  WORD(0x80067A94) = 0;
}

/* The ordering-table clear: from the last entry down, each entry links to the one below it; the
 * last one written ends the list. A count whose low half is 0 clears 65,536 entries. */
AT(80030220) unsigned ot_clear(unsigned base, unsigned count) {
  unsigned n = count & 0xFFFF;
  unsigned address = (base + 4 * count - 4) & 0x1FFFFC;
  unsigned i;
  if (n == 0) n = 0x10000;
  for (i = 0; i < n; ++i) {
    WORD(address) = i + 1 == n ? 0xFFFFFF : (address - 4) & 0xFFFFFC;
    address -= 4;
  }
  arm_timeout();
  return count;
}

/* The GPU transfer of a rectangle record {packet word, width, height} at (x, y). */
AT(8003165C) int gpu_transfer(unsigned rect, unsigned x, unsigned y) {
  unsigned driver;
  ((void (*)(unsigned, unsigned))0x8002EDD0)(0x8004D040, rect);
  arm_timeout();
  ((void (*)(unsigned, unsigned))0x8003194C)(2, 0x8003189C);
  if (HALF(rect + 4) == 0 || HALF(rect + 6) == 0) return -1;
  driver = WORD(0x8006794C);
  WORD(0x800679F8) = (y << 16) | (x & 0xFFFF);
  WORD(0x800679F4) = WORD(rect);
  WORD(0x800679FC) = WORD(rect + 4);
  ((void (*)(unsigned))WORD(driver + 24))(0x800679EC);
  return 0;
}

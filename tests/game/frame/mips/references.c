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

/* The arena's next candidate: pops the queue of blocks the test laid out (0 ends it). */
#define QUEUE 0x80170000

AT(800110A8) void arena_free(unsigned a0, unsigned a1) { note(0x800110A8, a0, a1); }

AT(80011B74) void arena_take(unsigned a0, unsigned a1) { note(0x80011B74, a0, a1); }

AT(80011BC0) unsigned arena_next(unsigned d) {
  unsigned q = WORD(QUEUE);
  note(0x80011BC0, d, q);
  WORD(QUEUE) = q + 4;
  return WORD(q);
}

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

/* The frame-arena pass of the display frame: within the scan-line budget, moves each eligible
 * block down over the arena's first candidate, then counts down the arena's list and frees the
 * entries whose count ran out. The scan-line counter is read from the word at SCAN_LINE, which the
 * test sets to the clock's (at the start of a line, so no line ends during the pass). */
#define ARENA 0x8004E0F0
#define FIRST 0x8004E0FC
#define LIST 0x8004E100
#define SCAN_LINES 0x8004E0E8
#define MOVED_WORDS 0x8004E0EC
#define DISPLAYED 0x8005B690
#define SCAN_LINE 0x80041000

static unsigned scan_line(void) { return WORD(SCAN_LINE) & 0xFFFF; }

static unsigned eligible(void) {
  unsigned a = WORD(ARENA + 12), s, c, f;
  if (a == 0) return 0;
  s = WORD(a + 8);
  if (WORD(a + 4 * s + 28) == 0xFFFFFFFF) return 0;
  c = a + 24 + 4 * s;
  if (WORD(c + 8) != 0) return 0;
  f = HALF(c);
  if ((f & 2) == 0 || (f & 1) != (WORD(DISPLAYED) & 1)) return c;
  return 0;
}

AT(80040000) void arena_pass(void) {
  int budget = (510 - (int)scan_line()) * 112;
  unsigned c, previous = 0, entry;
  while ((c = eligible()) != 0) {
    unsigned h0, v, size, n, kept, d, i;
    budget -= (int)WORD(c + 8);
    if (budget <= 0) break;
    h0 = scan_line();
    WORD(MOVED_WORDS) += WORD(c + 8);
    v = WORD(FIRST);
    ((void (*)(unsigned, unsigned))0x80011B74)(v, ARENA);
    size = WORD(v + 8);
    n = WORD(c + 8);
    kept = WORD(v + 12);
    for (i = 0; i < 6; ++i) WORD(v + 4 * i) = WORD(c + 4 * i);
    WORD(v + 12) = kept;
    WORD(WORD(v + 4)) = v + 24;
    for (i = 0; i < n; ++i) WORD(v + 24 + 4 * i) = WORD(c + 24 + 4 * i);
    d = v + 24 + 4 * size;
    WORD(c + 4 * n + 36) = d;
    WORD(d + 8) = size;
    WORD(d + 4) = 0xFFFFFFFF;
    HALF(d) = 0;
    WORD(d + 12) = v;
    if (v == WORD(FIRST)) WORD(FIRST) = ((unsigned (*)(unsigned))0x80011BC0)(d);
    ((void (*)(unsigned, unsigned))0x800110A8)(d + 24, ARENA);
    WORD(SCAN_LINES) += (unsigned short)(scan_line() - h0);
  }
  for (entry = WORD(LIST); entry != 0;) {
    unsigned short count = (unsigned short)(HALF(entry + 2) - 1);
    unsigned link;
    HALF(entry + 2) = count;
    link = WORD(entry + 20);
    if ((short)count <= 0) {
      WORD(previous != 0 ? previous + 20 : LIST) = link;
      ((void (*)(unsigned, unsigned))0x800110A8)(entry + 24, ARENA);
    } else {
      previous = entry;
    }
    entry = link;
  }
}

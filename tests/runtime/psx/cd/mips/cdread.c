#include "fixture.h"
/* Reads sectors of a file through the CD-ROM ports as a game's own library does: Setmode double
   speed, Setloc, ReadN, then for each sector wait for INT1, acknowledge it, set the request bit
   and move the 2,048 bytes with DMA channel 3; finally Pause. Polls the controller's interrupt
   flags (no BIOS). Results: 0 byte checksum, 1 sectors read, 2 the last status, 3 error code. */

#define CD(n) (*(volatile unsigned char*)(0x1F801800 + (n)))
#define REG(a) (*(volatile unsigned int*)(a))
#define RESULT(n) REG(FIXTURE_RESULTS + 4 * (n))

static unsigned wait_irq(void) {
  unsigned code;
  CD(0) = 1;
  do {
    code = CD(3) & 7;
  } while (code == 0);
  return code;
}

static unsigned ack(void) {
  unsigned status = CD(1);
  CD(0) = 1;
  CD(3) = 0x07;
  CD(0) = 0;
  return status;
}

static unsigned command(unsigned cmd, unsigned p0, unsigned p1, unsigned p2, int count) {
  CD(0) = 0;
  if (count > 0) CD(2) = p0;
  if (count > 1) CD(2) = p1;
  if (count > 2) CD(2) = p2;
  CD(1) = cmd;
  for (;;) {
    unsigned code = wait_irq();
    if (code == 1) { /* a sector announced before the command was answered */
      ack();
      continue;
    }
    if (code != 3) RESULT(3) = 0x100 | cmd;
    return ack();
  }
}

/* a0: BCD minute | second << 8 | frame << 16; a1: sector count; a2: destination. */
unsigned cdread_file(unsigned bcd, unsigned count, unsigned dest) {
  unsigned i, n, sum = 0;
  volatile unsigned char* p;
  REG(0x1F8010F0) |= 0x8000; /* DMA channel 3 enabled */
  command(0x0E, 0x80, 0, 0, 1);
  command(0x02, bcd & 0xFF, (bcd >> 8) & 0xFF, (bcd >> 16) & 0xFF, 3);
  command(0x06, 0, 0, 0, 0);
  for (i = 0; i < count; ++i) {
    if (wait_irq() != 1) {
      RESULT(3) = 0x200 | i;
      break;
    }
    RESULT(2) = ack();
    CD(0) = 0;
    CD(3) = 0x80; /* request the sector */
    REG(0x1F8010B0) = dest + 2048 * i;
    REG(0x1F8010B4) = 0x00010200; /* one block of 512 words */
    REG(0x1F8010B8) = 0x11000000;
    RESULT(1) = i + 1;
  }
  command(0x09, 0, 0, 0, 0);
  for (;;) {
    unsigned code = wait_irq();
    ack();
    if (code == 2) break;
    if (code != 1) {
      RESULT(3) = 0x300 | code;
      break;
    }
  }
  p = (volatile unsigned char*)dest;
  for (n = 0; n < 2048 * count; ++n) sum += p[n];
  RESULT(0) = sum;
  return sum;
}

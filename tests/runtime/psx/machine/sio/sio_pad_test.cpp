/*
 * Drives a serial port model through the bytes of a controller poll and checks its replies,
 * timing, /ACK pulse and interrupt. The port reads time and raises interrupts through callbacks
 * into a fake machine, so nothing moves until a test advances the tick count. A test selects the
 * pad through the control register, writes a byte, advances past the byte time, then reads the
 * reply. A position of -1 means no exchange is running, and the tests use it to see whether one
 * ended or was abandoned.
 */
#include "runtime/psx/machine/sio/sio_pad.h"

#include <gtest/gtest.h>

namespace {

// The port on a clock the test moves by hand.
struct FakeMachine {
  // The callbacks and the button word are bound to this object's address, so an instance must stay
  // where it was built; a copy's port would still read the first one's clock.
  FakeMachine() {
    sio.wire({[](void* c) { return static_cast<FakeMachine*>(c)->ticks; }, this,
              [](void* c) { static_cast<FakeMachine*>(c)->irqs += 1; }, this, &word});
  }
  // Writes a byte, waits past its reply and /ACK pulse, and returns the reply.
  int exchange(std::uint8_t byte) {
    sio.dataWrite(byte);
    // The 96 covers what follows the byte: the poll test sees /ACK low 64 ticks after the reply
    // and released 32 later.
    ticks += sio.byteTicks() + 96;
    sio.service();
    return sio.dataRead();
  }

  Sio0 sio;
  std::uint64_t ticks = 1000;
  int irqs = 0;
  std::uint16_t word = 0xBFF7;  // Start and Cross held
};

constexpr std::uint16_t kSelected = Sio0::kTxEnable | Sio0::kSelect;

TEST(Sio0, ByteTimeFollowsBaudAndModeFactor) {
  // Expected time is baud * 8 * factor, with factor 1, 1, 16 or 64 for modes 0 to 3, and at least
  // 256. Baud 0x88 in mode 2 gives 136 * 8 * 16 = 17408, while baud 1 in mode 1 would give 8 and
  // is raised to 256.
  const struct {
    std::uint16_t baud, mode;
    std::uint64_t ticks;
  } cases[] = {{0x88, 0, 1088}, {0x88, 1, 1088}, {1, 1, 256},  {0, 0, 256},
               {0x88, 2, 17408}, {0x88, 3, 69632}, {2, 2, 256}, {3, 2, 384}};
  for (const auto& c : cases) {
    Sio0 sio;
    sio.baud = c.baud;
    sio.mode = c.mode;
    EXPECT_EQ(sio.byteTicks(), c.ticks) << "baud " << c.baud << " mode " << c.mode;
  }
}

TEST(Sio0, AnswersAFullPollWithTheLatchedWord) {
  FakeMachine m;
  m.sio.baud = 0x88;
  m.sio.ctrlWrite(kSelected | Sio0::kAckIrqEnable);
  const std::uint8_t sent[] = {0x01, 0x42, 0x00, 0x00, 0x00};
  // The last two replies are the button word 0xBFF7, low byte first.
  const int answered[] = {0xFF, 0x41, 0x5A, 0xF7, 0xBF};
  const bool acknowledged[] = {true, true, true, true, false};
  for (int i = 0; i < 5; ++i) {
    const int irqsBefore = m.irqs;
    m.sio.dataWrite(sent[i]);
    EXPECT_EQ(m.sio.dataRead(), 0xFF) << "byte " << i << " read before its time";
    EXPECT_EQ(m.sio.status() & 2u, 0u);
    m.ticks += 1088;
    EXPECT_EQ(m.sio.status() & 3u, 3u) << "byte " << i;
    EXPECT_EQ(m.sio.dataRead(), answered[i]) << "byte " << i;
    EXPECT_EQ(m.sio.dataRead(), 0xFF) << "byte " << i << " read twice";
    m.ticks += 64;
    m.sio.service();
    EXPECT_EQ(m.irqs - irqsBefore, acknowledged[i] ? 1 : 0) << "byte " << i;
    EXPECT_EQ((m.sio.status() >> 7) & 1u, acknowledged[i] ? 1u : 0u) << "/ACK low, byte " << i;
    EXPECT_EQ((m.sio.status() >> 9) & 1u, acknowledged[i] ? 1u : 0u);
    m.ticks += 32;
    EXPECT_EQ(m.sio.status() & 0x80u, 0u) << "/ACK released, byte " << i;
    // Clears the interrupt flag so that the next round's bit 9 can come from its own byte alone.
    m.sio.ctrlWrite(kSelected | Sio0::kAckIrqEnable | Sio0::kAcknowledge);
    EXPECT_EQ(m.sio.status() & 0x200u, 0u);
  }
  EXPECT_EQ(m.sio.position, -1);
}

TEST(Sio0, AckWithoutInterruptEnableRaisesNothing) {
  FakeMachine m;
  m.sio.ctrlWrite(kSelected);
  m.sio.dataWrite(0x01);
  m.ticks += m.sio.byteTicks() + 64;
  EXPECT_EQ(m.sio.status() & 0x280u, 0x80u);  // /ACK low, JOY_STAT bit 9 clear
  EXPECT_EQ(m.irqs, 0);
}

TEST(Sio0, WrongCommandPort2AndDroppedSelectAbandonTheExchange) {
  FakeMachine m;
  m.sio.ctrlWrite(kSelected | Sio0::kAckIrqEnable);
  EXPECT_EQ(m.exchange(0x01), 0xFF);
  // The reply is 0x41 even for a wrong command, since both bytes travel at once; the command takes
  // effect afterwards, by ending the exchange without an /ACK.
  EXPECT_EQ(m.exchange(0x43), 0x41);
  EXPECT_EQ(m.sio.position, -1);
  EXPECT_EQ(m.irqs, 1);  // only the first byte was acknowledged

  FakeMachine port2;
  port2.sio.ctrlWrite(kSelected | Sio0::kPort2 | Sio0::kAckIrqEnable);
  for (std::uint8_t byte : {0x01, 0x42, 0x00}) EXPECT_EQ(port2.exchange(byte), 0xFF);
  port2.ticks += 100;
  port2.sio.service();
  EXPECT_EQ(port2.irqs, 0);

  FakeMachine dropped;
  dropped.sio.ctrlWrite(kSelected | Sio0::kAckIrqEnable);
  dropped.exchange(0x01);
  dropped.exchange(0x42);
  dropped.sio.dataWrite(0x00);
  dropped.sio.ctrlWrite(Sio0::kTxEnable | Sio0::kAckIrqEnable);  // select dropped mid-byte
  EXPECT_EQ(dropped.sio.position, -1);
  // Zero means no /ACK is pending, so the 5000 ticks below bring no late reply.
  EXPECT_EQ(dropped.sio.ackAt, 0u);
  dropped.ticks += 5000;
  EXPECT_EQ(dropped.sio.dataRead(), 0xFF);
  dropped.sio.ctrlWrite(kSelected | Sio0::kAckIrqEnable);
  EXPECT_EQ(dropped.exchange(0x01), 0xFF);
  EXPECT_EQ(dropped.exchange(0x42), 0x41);  // a fresh exchange starts over
}

TEST(Sio0, AcknowledgeAndResetBits) {
  FakeMachine m;
  // Mode and baud start nonzero so that the reset further down has something to clear.
  m.sio.mode = 0x13F;
  m.sio.baud = 0x88;
  m.sio.ctrlWrite(kSelected | Sio0::kAckIrqEnable);
  m.exchange(0x01);
  ASSERT_NE(m.sio.status() & 0x200u, 0u);
  // Acknowledge clears bit 9 and leaves the exchange where it was.
  EXPECT_EQ(m.sio.ctrlWrite(kSelected | Sio0::kAckIrqEnable | Sio0::kAcknowledge), kSelected | Sio0::kAckIrqEnable);
  EXPECT_EQ(m.sio.status() & 0x200u, 0u);
  EXPECT_EQ(m.sio.position, 0);
  EXPECT_EQ(m.exchange(0x42), 0x41);
  // Reset clears the registers and the exchange.
  m.sio.ctrlWrite(Sio0::kReset | kSelected);
  EXPECT_EQ(m.sio.ctrl, 0);
  EXPECT_EQ(m.sio.mode, 0);
  EXPECT_EQ(m.sio.baud, 0);
  EXPECT_EQ(m.sio.position, -1);
  EXPECT_EQ(m.sio.reply, -1);
}

}  // namespace

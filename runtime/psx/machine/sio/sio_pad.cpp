// The pad exchange, byte by byte, with the port selected (JOY_CTRL & 0x2003 == 3):
//   host 01 -> FF  /ACK   (pad addressed)
//   host 42 -> 41  /ACK   (read command; 41 = digital pad, one halfword of data)
//   host xx -> 5A  /ACK
//   host xx -> lo  /ACK   (buttons 0-7, active low)
//   host xx -> hi         (buttons 8-15; the last byte is not acknowledged)
// A byte takes max(reload << factor, 32) * 8 CPU ticks; /ACK follows 64 ticks after the reply and
// stays low for 32.

#include "runtime/psx/machine/sio/sio_pad.h"

#include "brisel/log.h"

namespace {
const brisel::Channel kSio{"sio"};
}  // namespace

std::uint64_t Sio0::byteTicks() const {
  const std::uint64_t reload = baud == 0 ? 1 : baud;
  const unsigned factor = mode & 3;
  const std::uint64_t raw = factor == 2 ? reload << 4 : factor == 3 ? reload << 6 : reload;
  return (raw >= 33 ? raw : 32) * 8;
}

void Sio0::deliverAck(std::uint64_t at) {
  if (ackAt == 0 || at < ackAt) return;
  ackEnd = ackAt + 32;
  ackAt = 0;
  const bool enabled = (ctrl & kAckIrqEnable) != 0;
  if (enabled) {
    interrupt = true;
    if (wiring.raiseIrq != nullptr) wiring.raiseIrq(wiring.irqContext);
  }
  brisel::debug(kSio, "/ACK{}", enabled ? " -> JOY_STAT#9 + I_STAT#7" : " (interrupt disabled)");
}

void Sio0::service() { deliverAck(now()); }

void Sio0::dataWrite(std::uint32_t value) {
  const std::uint8_t byte = static_cast<std::uint8_t>(value);
  const std::uint64_t at = now();
  const std::uint16_t word = wiring.padWord != nullptr ? *wiring.padWord : 0xFFFF;
  bool acknowledge = false;
  reply = 0xFF;
  if ((ctrl & (kPort2 | kSelect | kTxEnable)) == (kSelect | kTxEnable)) {
    switch (position) {
      case -1:
        if (byte == 0x01) {
          position = 0;
          acknowledge = true;
        }
        break;
      case 0:
        reply = 0x41;
        acknowledge = byte == 0x42;
        position = acknowledge ? 1 : -1;
        break;
      case 1:
        reply = 0x5A;
        acknowledge = true;
        position = 2;
        break;
      case 2:
        reply = word & 0xFF;
        acknowledge = true;
        position = 3;
        break;
      default:
        if (position == 3) reply = word >> 8;
        position = -1;
        break;
    }
  }
  const std::uint64_t ticks = byteTicks();
  replyReadyAt = at + ticks;
  ackAt = acknowledge ? at + ticks + 64 : 0;
  brisel::debug(kSio, "tx {:02X} -> rx {:02X} {} (pos {}, ctrl {:04X}, +{} ticks)", byte, reply,
                acknowledge ? "ACK" : "no-ack", position, ctrl, ticks);
}

std::uint8_t Sio0::dataRead() {
  const std::uint64_t at = now();
  deliverAck(at);
  if (reply < 0 || at < replyReadyAt) return 0xFF;
  const std::uint8_t byte = static_cast<std::uint8_t>(reply);
  reply = -1;
  return byte;
}

std::uint32_t Sio0::status() {
  const std::uint64_t at = now();
  deliverAck(at);
  std::uint32_t stat = 0;
  if (at >= replyReadyAt) stat |= 1u << 0;
  if (reply >= 0 && at >= replyReadyAt) stat |= 1u << 1;
  if (ackEnd != 0 && at < ackEnd) stat |= 1u << 7;
  if (interrupt) stat |= 1u << 9;
  return stat;
}

std::uint16_t Sio0::ctrlWrite(std::uint16_t value) {
  const std::uint16_t previous = ctrl;
  ctrl = value & 0x3F2F;
  if ((value & kReset) != 0) {
    mode = 0;
    ctrl = 0;
    baud = 0;
    reply = -1;
    position = -1;
    replyReadyAt = 0;
    interrupt = false;
    ackAt = 0;
    ackEnd = 0;
  }
  if ((value & kAcknowledge) != 0) interrupt = false;
  if (((ctrl ^ previous) & (kSelect | kPort2)) != 0) {
    reply = -1;
    position = -1;
    replyReadyAt = 0;
    ackAt = 0;
    ackEnd = 0;
  }
  return previous;
}

#pragma once
// SIO0, the controller and memory-card serial port, as the game's pad driver sees it. Port 1
// answers the digital-pad poll (01 42 -> FF 41 5A lo hi) with the word the pad service latched;
// port 2 and memory cards are not connected here, so every other exchange reads 0xFF and never
// acknowledges. Byte transfer and the /ACK pulse are timed in emulated CPU ticks (33,868,800 a
// second); a delivered /ACK raises interrupt 7 when the game enabled it.

#include <cstdint>

class Sio0 {
 public:
  // How the port reaches the machine: the emulated CPU clock, the pad word it answers with and
  // interrupt line 7. The Game wires them; tests wire a fake clock.
  struct Wiring {
    std::uint64_t (*ticks)(void* context) = nullptr;
    void* ticksContext = nullptr;
    void (*raiseIrq)(void* context) = nullptr;
    void* irqContext = nullptr;
    const std::uint16_t* padWord = nullptr;
  };

  // JOY_CTRL bits.
  static constexpr std::uint16_t kTxEnable = 1u << 0;
  static constexpr std::uint16_t kSelect = 1u << 1;
  static constexpr std::uint16_t kAcknowledge = 1u << 4;
  static constexpr std::uint16_t kReset = 1u << 6;
  static constexpr std::uint16_t kAckIrqEnable = 1u << 12;
  static constexpr std::uint16_t kPort2 = 1u << 13;

  void wire(const Wiring& with) { wiring = with; }

  void dataWrite(std::uint32_t byte);
  std::uint8_t dataRead();
  std::uint32_t status();
  // Returns the previous control value.
  std::uint16_t ctrlWrite(std::uint16_t value);
  // Delivers a due /ACK.
  void service();
  // Ticks one byte takes at the current baud and mode.
  std::uint64_t byteTicks() const;

  // Register and exchange state, as the "sio" save-state section carries it.
  std::uint16_t mode = 0;  // JOY_MODE, masked 0x013F
  std::uint16_t ctrl = 0;  // JOY_CTRL, masked 0x3F2F
  std::uint16_t baud = 0;  // JOY_BAUD reload value
  std::int32_t reply = -1;     // byte sent back for the last byte written; -1 none pending
  std::int32_t position = -1;  // step of the digital-pad exchange; -1 idle
  bool interrupt = false;      // JOY_STAT bit 9
  std::uint64_t replyReadyAt = 0;
  std::uint64_t ackAt = 0;   // 0: no /ACK pending
  std::uint64_t ackEnd = 0;  // end of the /ACK low pulse; 0 none

 private:
  std::uint64_t now() const { return wiring.ticks != nullptr ? wiring.ticks(wiring.ticksContext) : 0; }
  void deliverAck(std::uint64_t at);

  Wiring wiring;
};

#pragma once
// The SIO0 pad port as the machine's I/O dispatch sees it. Pad and card exchanges arrive with the
// input subsystem; with nothing attached, reads give the idle bus value.

#include <cstdint>

class Sio0 {
 public:
  void service() {}
  std::uint8_t dataRead() { return 0xFF; }
  std::uint32_t status() const { return 0x0005; }  // transmit ready and finished, nothing received
  void dataWrite(std::uint8_t) {}
  void ctrlWrite(std::uint16_t value) { ctrl = value; }

  std::uint16_t mode = 0;
  std::uint16_t ctrl = 0;
  std::uint16_t baud = 0;
};

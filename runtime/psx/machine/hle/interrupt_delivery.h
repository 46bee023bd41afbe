#pragma once
// A native library that answers an interrupt in the guest's place: the interrupt poll asks it
// after the guest's own handlers (the native CD library delivering the data-ready callback is one).

#include <cstdint>

class Core;

namespace psx::hle {

class InterruptDelivery {
 public:
  virtual ~InterruptDelivery() = default;
  virtual bool deliversOnInterrupt() const { return false; }
  // 1 nothing delivered, 2 delivered, 3 delivered and the guest run must stop; 0: not handled.
  virtual std::uint8_t deliverOnInterrupt(Core&) const { return 0; }
};

}  // namespace psx::hle

#pragma once
// What the CD code works with besides the Core: the native library's state, the controller and its
// disc, the XA stream, the machine's clock and kernel, and who hears of landed reads. The Game owns
// all of them and binds this view to its Core, so the CD code reaches them without knowing the
// Game.

#include <cstdint>

class Cd;
class Core;
class Hle;
class PlatformHle;

namespace psx::audio {
class XaStream;
}
namespace psx::frame {
class Timing;
}

namespace psx::cd {

class CdController;
class Disc;

// One whole read that landed in guest memory.
struct StockReadLanding {
  std::uint32_t firstLba = 0;
  std::uint32_t sectorCount = 0;
  std::uint32_t destination = 0;
  std::uint32_t byteCount = 0;
};

// Told of every whole read the native CD library lands (the title runtime is one).
class StockReadListener {
 public:
  virtual ~StockReadListener() = default;
  virtual void stockCdReadLanded(Core&, const StockReadLanding&) {}
};

struct CdMachine {
  Cd* cd = nullptr;
  CdController* cdc = nullptr;
  Disc* disc = nullptr;
  psx::audio::XaStream* xa = nullptr;
  psx::frame::Timing* timing = nullptr;
  Hle* hle = nullptr;
  PlatformHle* platformHle = nullptr;
  StockReadListener* listener = nullptr;
};

}  // namespace psx::cd

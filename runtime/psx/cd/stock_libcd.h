#pragma once
// The title's replacement of the game's CD library, reached through the Game (null when the title
// has none). The stock library delivers nothing from the interrupt path.

#include <cstdint>

class Core;

namespace psx::cd {

class StockLibcd {
 public:
  virtual ~StockLibcd() = default;

  virtual bool deliversOnInterrupt() { return false; }
  // Delivers an owed CD completion from the interrupt path; 3 tells the caller to stop.
  virtual std::uint8_t deliverOnInterrupt(Core&) { return 0; }
};

}  // namespace psx::cd

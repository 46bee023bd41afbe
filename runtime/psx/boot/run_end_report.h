#pragma once
// The report that closes a title run: how far the run got, then what the machine's services
// counted, in a fixed order, and last the title's own report.

#include <cstdint>

class Game;

namespace psx {

struct RunEndReport {
  // Emits the report once; `steps` is the number of host steps the session ran.
  void emit(std::uint64_t steps) const;

  Game& game;
};

}  // namespace psx

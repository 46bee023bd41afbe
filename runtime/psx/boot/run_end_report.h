#pragma once
// The report that closes a window session: how far the run got, then what the machine's services
// counted.

#include <cstdint>

class Game;

namespace psx {

struct RunEndReport {
  static void emit(Game& game, std::uint64_t steps);
};

}  // namespace psx

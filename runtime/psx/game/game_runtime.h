// The interface a title implements so that the host can run it.
#pragma once

namespace psx::game {

class GameRuntime {
 public:
  virtual ~GameRuntime() = default;
};

}  // namespace psx::game

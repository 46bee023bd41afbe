#pragma once
// Work that only prepares what later pictures will need (making the record programs, a driver
// compiling them on the warming device) runs below the normal scheduling priority, so that on a busy
// machine the threads that draw and present the pictures and run the game are not kept waiting
// behind it; it still gets a share of the processors beside other programs. Lowering a thread's
// priority needs no privilege; nothing raises it again.

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace psx::render {

// The niceness of preparing threads.
inline constexpr int kPreparingNice = 10;

// Lowers the calling thread to kPreparingNice (never raises it).
void lowerThisThread();

// The threads a call starts on the calling thread's behalf (a driver's, when it makes a device):
// those that appeared between the construction and `lower` are lowered as lowerThisThread does.
class ThreadsStartedHere {
 public:
  ThreadsStartedHere();
  // How many threads were lowered; those whose name holds `keep` (when given) stay as they are.
  std::size_t lower(std::string_view keep = {});

 private:
  std::vector<pid_t> before_;
};

}  // namespace psx::render

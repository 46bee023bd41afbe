// A program linked with the census wrappers: arms the census from its knobs, moves memory from one
// call site 1,000 times, prints that site's source line and exits normally so the report is
// written.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "runtime/psx/debug/memcensus.h"

namespace {

constexpr int kCopyLine = __LINE__ + 4;
[[gnu::noinline]] void copyMany(char* destination, const char* source, volatile std::size_t* length) {
  for (int i = 0; i < 1000; ++i) {
    // The call whose site the census must name:
    std::memmove(destination, source, *length);
  }
}

}  // namespace

int main() {
  psx::debug::armMemoryCensus();
  static char source[100] = {1};
  static char destination[100];
  volatile std::size_t length = sizeof source;
  copyMany(destination, source, &length);
  std::printf("copy line %d\n", kCopyLine);
  return destination[0] == 1 ? 0 : 1;
}

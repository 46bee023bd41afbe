// Writes the retail-shaped test title's disc: make_shaped_disc <out.chd>.
#include <cstdio>
#include <string>

#include "shaped_title.h"

// Builds the title from two fixture paths set at compile time and writes its disc. Exits with 2 on
// wrong usage, 1 when loading or writing fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_shaped_disc <out.chd>\n");
    return 2;
  }
  const kestrun::shaped::ShapedTitle title(SHAPED_EXE, SHAPED_BOOT_EXE);
  std::string error;
  if (!title.loaded() || !kestrun::shaped::makeShapedDisc(title, argv[1], &error)) {
    std::fprintf(stderr, "make_shaped_disc: %s\n", title.loaded() ? error.c_str() : "the fixtures cannot be read");
    return 1;
  }
  return 0;
}

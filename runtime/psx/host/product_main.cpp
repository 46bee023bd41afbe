// Program entry. The title host is not wired in yet: the program states its usage and exits.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "kestrun";
  std::printf("usage: %s [boot-executable]\n", self);
  std::printf("Runs the title from its disc image; a path runs that PS-X EXE instead.\n");
  return 0;
}

// Writes the synthetic title's disc image: an ISO9660 data track holding SYSTEM.CNF and the boot
// executable, as a CHD.
#include <cstdio>
#include <string>

#include "support/test_support.h"
#include "synth_title.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.chd\n", argc > 0 ? argv[0] : "make_synth_disc");
    return 2;
  }
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  if (!title.loaded()) {
    std::fprintf(stderr, "cannot read %s\n", SYNTH_EXE);
    return 1;
  }
  std::string error;
  if (!kestrun::synth::makeDisc(title.exe(), argv[1], &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}

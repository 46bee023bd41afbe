#pragma once
// The smoke runs of the fuzz targets: seeded mutations of a target's seed (bit flips, random and
// 0xFF bytes, cuts), 1 to maxEdits of them per input, each input handed to the target, and the
// unmutated seed last.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kestrun::test {

template <typename Target>
void runMutations(const std::vector<uint8_t>& seed, int rounds, int maxEdits, unsigned rngSeed, Target target) {
  std::mt19937 rng(rngSeed);
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> input = seed;
    const int edits = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxEdits));
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: input[at] = static_cast<uint8_t>(rng()); break;
        case 2: input[at] = 0xFF; break;
        case 3: input.resize(at); break;
      }
      if (input.empty()) break;
    }
    target(input.data(), input.size());
  }
  target(seed.data(), seed.size());
}

}  // namespace kestrun::test

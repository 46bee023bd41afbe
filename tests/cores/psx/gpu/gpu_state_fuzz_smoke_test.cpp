// A short, seeded run of the state-load fuzz target: mutated field records of a real saved
// state must load or be refused without a crash, a hang or a read outside VRAM.

#include <gtest/gtest.h>

#include <random>

#include "fuzz/gpu_state_fuzz.h"

TEST(GpuStateFuzzSmoke, MutatedStatesLoadOrAreRefused) {
  const std::vector<uint8_t> seed = gpuStateFuzzSeed();
  ASSERT_GT(seed.size(), 500u);
  std::mt19937 rng(2026);
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> input = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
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
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  LLVMFuzzerTestOneInput(seed.data(), seed.size());
}

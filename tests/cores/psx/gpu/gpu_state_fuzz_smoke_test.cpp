// A short, seeded run of the state-load fuzz target: mutated field records of a real saved
// state must load or be refused without a crash, a hang or a read outside VRAM.

#include <gtest/gtest.h>

#include "fuzz/gpu_state_fuzz.h"
#include "support/fuzz_mutations.h"

TEST(GpuStateFuzzSmoke, MutatedStatesLoadOrAreRefused) {
  const std::vector<uint8_t> seed = gpuStateFuzzSeed();
  ASSERT_GT(seed.size(), 500u);
  kestrun::test::runMutations(seed, 400, 8, 2026, LLVMFuzzerTestOneInput);
}

// A short, seeded run of the state-load fuzz target: mutated field records of a playing SPU must
// load and play on, or be refused, without a crash or a touch outside the state.

#include <gtest/gtest.h>

#include "fuzz/spu_state_fuzz.h"
#include "support/fuzz_mutations.h"

TEST(SpuStateFuzzSmoke, MutatedStatesLoadOrAreRefused) {
  const std::vector<uint8_t> seed = spuStateFuzzSeed();
  ASSERT_GT(seed.size(), 10'000u);
  kestrun::test::runMutations(seed, 150, 12, 2027, LLVMFuzzerTestOneInput);
}

#pragma once
// libFuzzer target over the SPU core's state load (also run, seeded, as a gtest smoke test).
// The fuzzed bytes are the field records of an "SPU" section before its sound-RAM record; a load
// must be refused, or leave a core that plays on without touching memory outside its state.

#include <cstddef>
#include <cstdint>
#include <vector>

// The field records of a playing SPU's saved section, sound RAM left out: a seed for mutation.
std::vector<uint8_t> spuStateFuzzSeed();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

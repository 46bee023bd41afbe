#pragma once
// libFuzzer target over the GPU core's state load (also run, seeded, as a gtest smoke test).
// Fuzzed field records are loaded and the core is run a little: a load must be refused or
// leave a core that neither crashes, loops nor reads outside VRAM.

#include <cstddef>
#include <cstdint>
#include <vector>

// An input is one flag byte (bit 0: put a VRAM record first) and the section's field records.
// The seed: no VRAM record, then the field records of a valid saved core after its VRAM record.
std::vector<uint8_t> gpuStateFuzzSeed();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#include "fuzz/gpu_state_fuzz.h"

#include <cstring>

#include "brisel/log.h"
#include "cores/psx/gpu/gpu.h"
#include "cores/psx/state/state_stream.h"

namespace {

constexpr size_t kVramRecord = 1 + 4 + 4 + 1024 * 512 * 2;  // "vram"

void ensureCore() {
  if (GPU_get_vram()) return;
  GPU_Init(false, 0, 239, 0);
  // Refused loads log a line each; thousands of them would only slow the run down.
  brisel::set_sink([](brisel::Level, std::string_view) {});
}

std::vector<uint8_t> saveSection() {
  StateBuffer sm{};
  GPU_StateAction(&sm, 0, 0);
  std::vector<uint8_t> out(sm.data, sm.data + sm.length);
  PSXSS_FreeBuffer(&sm);
  return out;
}

}  // namespace

std::vector<uint8_t> gpuStateFuzzSeed() {
  ensureCore();
  GPU_Power();
  // A core with a transfer under way and some draw state, so the seed covers those fields.
  const uint32_t words[] = {0xE1000000 | 0x2FF, 0xE2000000 | 0x12345, 0xE6000001,
                            0xA0000000, 0x00100010, 0x00040004, 0x11112222};
  for (uint32_t w : words) {
    kestrun_gpu_grant_drawtime();
    GPU_Write(nullptr, 0x1F801810, w);
  }
  GPU_Update(5000);
  const std::vector<uint8_t> all = saveSection();
  // The flag byte takes the place of the VRAM record's last byte.
  std::vector<uint8_t> seed(all.begin() + 36 + static_cast<long>(kVramRecord) - 1, all.end());
  seed[0] = 0;  // no VRAM record
  return seed;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte's low bit asks for a VRAM record (1 MiB of zeros) before the fuzzed records;
  // without it the section leaves VRAM as it is, and an input costs little beyond its own work.
  const bool withVram = (data[0] & 1) != 0;
  ++data;
  --size;
  ensureCore();
  GPU_Power();
  const size_t vramRecord = withVram ? kVramRecord : 0;
  static std::vector<uint8_t> stream;
  stream.assign(36 + vramRecord, 0);
  std::memcpy(stream.data(), "GPU", 3);
  const uint32_t count = static_cast<uint32_t>(vramRecord + size);
  std::memcpy(&stream[32], &count, 4);
  if (withVram) {
    stream[36] = 4;
    std::memcpy(&stream[37], "vram", 4);
    const uint32_t vram_bytes = 1024 * 512 * 2;
    std::memcpy(&stream[41], &vram_bytes, 4);
  }
  stream.insert(stream.end(), data, data + size);

  StateBuffer sm{stream.data(), 0, static_cast<uint32_t>(stream.size()),
                 static_cast<uint32_t>(stream.size()), 0};
  if (GPU_StateAction(&sm, 1, 0) != 1) return 0;

  // Run what a device would: timing, reads, and a few commands through the FIFO.
  for (int i = 0; i < 4; ++i) {
    GPU_ResetTS();
    GPU_Update(2048);
    GPU_Read(nullptr, 0x1F801810);
    GPU_Read(nullptr, 0x1F801814);
  }
  const uint32_t words[] = {0x00000000, 0x55555555, 0x02FFFFFF, 0x00000000, 0x00100010,
                            0x80000000, 0x00000000, 0x00100010, 0x00040004};
  for (uint32_t w : words) GPU_Write(nullptr, 0x1F801810, w);
  GPU_ResetTS();
  GPU_Update(2048);
  return 0;
}

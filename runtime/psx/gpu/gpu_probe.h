#pragma once
// The small values that pass between the GPU device, the draw-state tracker and the record tap:
// the draw registers as the recording needs them, the probe that tells the tap what the software
// core did on one port access, and where a GP0 word came from. Plain data without behaviour.

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/psx/gpu/vertex_place.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::gpu {

// The GPU's draw registers. draw.skipParity is -1 whenever dfe is set and displaySkip otherwise.
struct Gp0DrawRegisters {
  psx::present::RecordDrawState draw;
  bool texDisable = false;             // E1 bit 11, honoured only with the GP1 permission
  bool texDisableAllowChange = false;  // the GP1 permission to change texDisable
  bool flipX = false;                  // E1 bit 12: textured rectangles flipped horizontally
  bool flipY = false;                  // E1 bit 13
  bool dfe = false;                    // E1 bit 10: drawing to the displayed area allowed
  std::int32_t displaySkip = -1;       // interlaced row-skip parity whatever dfe says; -1 when not
  friend bool operator==(const Gp0DrawRegisters&, const Gp0DrawRegisters&) = default;
};

// What the core did on one port access. Valid only during the call that receives it: the spans
// point into the software core.
struct DeviceProbe {
  enum : std::uint8_t { kIdle = 0, kPolyLine = 1, kQuad = 2, kUpload = 3, kRead = 4 };
  std::uint8_t commandState = kIdle;
  std::uint32_t fifoDepth = 0;    // GP0 words waiting in the core's FIFO
  std::uint32_t commandsRun = 0;  // commands the core ran during the access
  bool wordsDropped = false;      // the FIFO was full and dropped at least one word
  Gp0DrawRegisters registers;
  std::uint32_t clutTag = 0;  // texture mode << 16 | CLUT word of the cached CLUT
  std::span<const std::uint16_t> clutCache;  // 256 halfwords
  std::span<const std::uint16_t> vram;       // 1024 x 512 halfwords, row by row
};

// Where a GP0 word came from.
struct Gp0Origin {
  // Guest address of the word (cached segment), or 0 for words not read from guest memory (CPU
  // port writes, host packets, image loads).
  std::uint32_t address = 0;
  // Guest address of the ordering-table node the word belongs to (for host packets the node the
  // packet is attached to); 0 outside an ordering-table walk.
  std::uint32_t packet = 0;
  std::uint32_t writer = 0;  // the ownership ledger's writer id, or a caller-chosen value
  std::optional<psx::cpu::NotedPlace> place;
};

}  // namespace psx::gpu

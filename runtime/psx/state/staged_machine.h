/*
 * Carries decoded values from the read functions of the section table to the apply functions. Each
 * restore fills a new StagedMachine, and putting a machine back fills another. Several members are
 * the machine's own classes held by value, so decoding works on separate objects while the live
 * ones stay as they are.
 */
#pragma once
// What a restore decodes from a state file before it changes anything: one staged value per
// section. Decoding fills and checks them; applying them cannot fail. Payload spans point into the
// file's bytes, which outlive the restore.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/audio/spu_audio.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/stock_libcd.h"
#include "runtime/psx/cd/xa_stream.h"
#include "runtime/psx/machine/core/dma.h"
#include "runtime/psx/frame/frame_presenter.h"
#include "runtime/psx/machine/clock/timing.h"
#include "runtime/psx/machine/gpu-device/host_packets.h"
#include "runtime/psx/gpu/record_tap.h"
#include "runtime/psx/gpu/frame_record.h"
#include "runtime/psx/machine/hle/hle.h"
#include "runtime/psx/machine/sio/sio_pad.h"
#include "runtime/psx/machine/platform/memcard.h"
#include "runtime/psx/render/canvas_windows.h"

namespace psx::state {

struct StagedCpu {
  std::array<std::uint32_t, 32> gpr{};
  std::uint32_t hi = 0;
  std::uint32_t lo = 0;
  std::uint32_t pc = 0;
  std::array<std::uint32_t, 16> cop0{};
  std::uint32_t pendingWork = 0;
};

struct StagedGte {
  // The coprocessor has 32 data and 32 control registers, which makes 64.
  std::array<std::uint32_t, 64> registers{};
  std::uint32_t flags = 0;
};

struct StagedCard {
  // Borrowed from the file's bytes, whereas the slots and the pattern below are held here.
  std::span<const std::uint8_t> image;
  std::array<CardFileSlot, Memcard::kFileSlots> slots{};
  std::string pattern;
  std::uint32_t cursor = 0;
};

struct StagedGpu {
  std::span<const std::uint8_t> stream;
  std::optional<std::uint64_t> clock;
  psx::gpu::HostPackets hostPackets;
  std::span<const std::uint8_t> hostPacketBytes;
  psx::gpu::TapResume tap;
  std::vector<psx::render::CanvasWindows> canvases;
  psx::frame::FramePresenter presenter;
};

// Fields follow the table's order, but reads run in reverse. A read that looks at another
// section's staged value finds it filled only if that section stands later in the table: "cd" sees
// nothing but defaults, "cpu" sees all the others.
struct StagedMachine {
  StagedCpu cpu;
  std::span<const std::uint8_t> ram;
  std::vector<psx::cpu::ImageDescription> images;
  std::span<const std::uint8_t> scratchpad;
  StagedGte gte;
  StagedGpu gpu;
  std::span<const std::uint8_t> spuStream;
  std::span<const std::uint8_t> spuField;
  psx::audio::SpuFieldCadence spuCadence;
  psx::audio::SpuFieldCadence::Field spuNextField;
  bool spuNextKnown = false;
  std::span<const std::uint8_t> mdecStream;
  psx::cd::CdController cdc;
  psx::audio::XaStream xa;
  psx::frame::Timing timing;
  psx::frame::Timing::ClockSnapshot clock;
  psx::dma::DmaRegisters dma;
  Hle hle;
  Sio0 sio;
  // A pressed button reads as a zero bit on this pad, so all ones means nothing is held.
  std::uint16_t padWord = 0xFFFF;
  StagedCard card;
  Cd cd;
};

}  // namespace psx::state

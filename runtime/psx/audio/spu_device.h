#pragma once
// The SPU of one Game: it owns an SPU core state and connects the core to the machine. Guest
// register accesses and DMA channel 4 reach it through psx::audio::spu (spu_bridge.h), its
// interrupt line reaches the machine through IRQ_Assert, and the per-field audio drives it in
// field runs: each display field opens a run with the field's clock budget, guest accesses first
// bring the core up to the guest clock, and the field's end completes the run to its budget.
//
// Exactly one Game's device is bound at a time (the frame loop binds the running one); the core's
// current state is then that device's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "cores/psx/spu/spu.h"
#include "cores/psx/state/blob.h"
#include "runtime/psx/machine/platform/core_device_instance.h"

class Core;

using SpuInstance = psx::platform::CoreDeviceInstance<&SPU_NewState, &SPU_FreeState, &SPU_BindState, &SPU_Power>;

class SpuDevice : public SpuInstance {
 public:
  SpuDevice();

  // The bound device, or null.
  static SpuDevice* bound() { return static_cast<SpuDevice*>(SpuInstance::bound_); }

  // The 30-byte field-run record of a save state.
  void saveField(psx::platform::BlobWriter& out) const;
  bool loadField(psx::platform::BlobReader& in, std::string& error);

  // --- debug counters (kept while the "spu" channel is on) ---
  std::uint64_t loggedWrites = 0;
  std::uint64_t dataPortWrites = 0;
  std::uint64_t voiceWrites = 0;
  std::uint64_t keyOffWrites = 0;
  std::uint64_t mainVolumeWrites = 0;
  std::uint64_t cdVolumeWrites = 0;
  std::uint32_t transferAddress = 0;  // bytes
  std::uint64_t dmaCalls = 0;
  std::uint64_t dmaWords = 0;
  std::optional<std::uint32_t> watchedOffset;  // writes here print a host backtrace

  // --- the field run ---
  // Key-on bits 0-15, 16-31, key-off bits 0-15, 16-31 written since the core last made a sample.
  std::array<std::uint16_t, 4> pending{};
  bool inField = false;
  bool fieldContinues = false;  // the next run starts where the last one's budget ended
  std::uint64_t fieldStart = 0;
  std::int32_t clockBudget = 0;
  std::int32_t clocksRun = 0;
  std::int32_t clocksToNextSample = 0;

  Core* core = nullptr;
};

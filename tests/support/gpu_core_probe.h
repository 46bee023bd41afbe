#pragma once
// The software GPU core driven directly and probed the way the GPU device probes it, so the
// record tap can be tested and measured against the real core without a machine. Also records a
// stream's probes once so the tap can be replayed alone against them (a fake probe that is
// consistent with the core by construction).

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cores/psx/gpu/gpu.h"
#include "runtime/psx/gpu/gpu_probe.h"

namespace kestrun::test {

struct CoreCensusMark {
  std::uint64_t commands = 0;
  std::uint64_t dropped = 0;
};

inline CoreCensusMark coreCensusMark() {
  return {kestrun_gpu_census[kCensusDispatches], kestrun_gpu_census[kCensusWordsDropped]};
}

inline psx::gpu::Gp0DrawRegisters coreRegisters() {
  const PS_GPU& g = GPU;
  psx::gpu::Gp0DrawRegisters r;
  auto& d = r.draw;
  d.areaLeft = g.ClipX0;
  d.areaTop = g.ClipY0;
  d.areaRight = g.ClipX1;
  d.areaBottom = g.ClipY1;
  d.offsetX = g.OffsX;
  d.offsetY = g.OffsY;
  d.pageX = static_cast<std::int32_t>(g.TexPageX);
  d.pageY = static_cast<std::int32_t>(g.TexPageY);
  d.textureMode = static_cast<std::int32_t>(g.TexMode > 2 ? 2 : g.TexMode);
  d.blendMode = static_cast<std::int32_t>(g.abr);
  d.windowMaskX = g.tww;
  d.windowMaskY = g.twh;
  d.windowOffsetX = g.twx;
  d.windowOffsetY = g.twy;
  d.maskSet = g.MaskSetOR != 0;
  d.maskCheck = g.MaskEvalAND != 0;
  const bool interlaced = (g.DisplayMode & 0x24) == 0x24;
  const std::int32_t parity = static_cast<std::int32_t>((g.field_ram_readout + g.DisplayFB_YStart) & 1);
  d.skipParity = interlaced && !g.dfe ? parity : -1;
  r.texDisable = g.TexDisable;
  r.texDisableAllowChange = g.TexDisableAllowChange;
  r.flipX = (g.SpriteFlip & 0x1000) != 0;
  r.flipY = (g.SpriteFlip & 0x2000) != 0;
  r.dfe = g.dfe;
  r.displaySkip = interlaced ? parity : -1;
  return r;
}

inline psx::gpu::DeviceProbe coreProbe(CoreCensusMark mark) {
  psx::gpu::DeviceProbe p;
  switch (GPU.InCmd) {
    case kInCmdPolyLine: p.commandState = psx::gpu::DeviceProbe::kPolyLine; break;
    case kInCmdQuad: p.commandState = psx::gpu::DeviceProbe::kQuad; break;
    case kInCmdFBWrite: p.commandState = psx::gpu::DeviceProbe::kUpload; break;
    case kInCmdFBRead: p.commandState = psx::gpu::DeviceProbe::kRead; break;
    default: p.commandState = psx::gpu::DeviceProbe::kIdle; break;
  }
  p.fifoDepth = kestrun_gpu_fifo_depth();
  p.commandsRun = static_cast<std::uint32_t>(kestrun_gpu_census[kCensusDispatches] - mark.commands);
  p.wordsDropped = kestrun_gpu_census[kCensusWordsDropped] != mark.dropped;
  p.registers = coreRegisters();
  p.clutTag = GPU.CLUT_Cache_Key;
  p.clutCache = std::span<const std::uint16_t>(GPU.CLUT_Cache, 256);
  p.vram = std::span<const std::uint16_t>(GPU_get_vram(), 1024 * 512);
  return p;
}

// Owns the core for one test: initialised and powered on at construction, freed at the end.
class CoreGpu {
 public:
  CoreGpu() {
    if (!GPU_Init(false, 0, 239, 0)) std::abort();
    GPU_Power();
  }
  ~CoreGpu() { GPU_Destroy(); }
  CoreGpu(const CoreGpu&) = delete;
  CoreGpu& operator=(const CoreGpu&) = delete;

  psx::gpu::DeviceProbe gp0(std::uint32_t word) {
    kestrun_gpu_grant_drawtime();
    const CoreCensusMark mark = coreCensusMark();
    GPU_Write(nullptr, 0x1F801810, word);
    return coreProbe(mark);
  }
  psx::gpu::DeviceProbe gp1(std::uint32_t word) {
    const CoreCensusMark mark = coreCensusMark();
    GPU_Write(nullptr, 0x1F801814, word);
    return coreProbe(mark);
  }
  psx::gpu::DeviceProbe read(std::uint32_t& word) {
    const CoreCensusMark mark = coreCensusMark();
    word = GPU_Read(nullptr, 0x1F801810);
    return coreProbe(mark);
  }
  std::span<const std::uint16_t> vram() const { return {GPU_get_vram(), 1024 * 512}; }
};

// A stream's probes as the core gave them, replayable without the core. Each probe's CLUT span
// points at its own copy; every VRAM span at the VRAM as the stream left it.
struct RecordedProbes {
  std::vector<std::uint32_t> words;
  std::vector<psx::gpu::DeviceProbe> probes;
  std::vector<std::uint16_t> cluts;
  std::vector<std::uint16_t> vram;

  static RecordedProbes of(std::span<const std::uint32_t> stream) {
    RecordedProbes r;
    CoreGpu core;
    r.words.assign(stream.begin(), stream.end());
    r.cluts.reserve(stream.size() * 256);
    for (std::uint32_t w : stream) {
      r.probes.push_back(core.gp0(w));
      r.cluts.insert(r.cluts.end(), GPU.CLUT_Cache, GPU.CLUT_Cache + 256);
    }
    r.vram.assign(core.vram().begin(), core.vram().end());
    for (std::size_t i = 0; i < r.probes.size(); ++i) {
      r.probes[i].clutCache = std::span<const std::uint16_t>(r.cluts).subspan(i * 256, 256);
      r.probes[i].vram = r.vram;
    }
    return r;
  }
};

}  // namespace kestrun::test

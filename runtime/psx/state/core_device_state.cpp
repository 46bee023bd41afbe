// The device-core state wrapper and the two sections built on it: "spu" (the SPU core's stream,
// the SPU device's field run and the audio output's field cadence) and "mdec" (the MDEC core's
// stream).

#include "runtime/psx/state/core_device_state.h"

#include <algorithm>

#include "runtime/psx/game/game.h"
#include "runtime/psx/state/sections.h"
#include "runtime/psx/state/staged_machine.h"

namespace psx::state {
namespace {

constexpr std::uint8_t kSpuLayout = 2;
constexpr std::uint32_t kFieldCadenceBytes = 33;
// The largest field the audio output renders: a PAL field's samples and clocks.
constexpr std::uint32_t kMaxFieldSamples = 887;
constexpr std::uint32_t kMaxFieldClocks = 700'000;

// The per-field sample and clock cadence of the audio output: the next field's budget follows
// from its carries, so a restored machine renders the same fields.
void writeFieldCadence(BlobWriter& out, const SpuAudio& audio) {
  out.u32(audio.cadence.rateNum);
  out.u32(audio.cadence.rateDen);
  out.u64(audio.cadence.clockCarry);
  out.u64(audio.cadence.sampleCarry);
  out.u32(audio.nextField.clocks);
  out.u32(audio.nextField.samples);
  out.u8(audio.nextKnown ? 1 : 0);
}

bool readFieldCadence(BlobReader& in, StagedMachine& staged, std::string& error) {
  psx::audio::SpuFieldCadence& cadence = staged.spuCadence;
  cadence.rateNum = in.u32();
  cadence.rateDen = in.u32();
  cadence.clockCarry = in.u64();
  cadence.sampleCarry = in.u64();
  staged.spuNextField.clocks = in.u32();
  staged.spuNextField.samples = in.u32();
  staged.spuNextKnown = in.u8() != 0;
  const std::uint64_t carryLimit = std::max<std::uint64_t>(cadence.rateNum, 1);
  if (!in.ok || cadence.clockCarry >= carryLimit || cadence.sampleCarry >= carryLimit ||
      staged.spuNextField.clocks > kMaxFieldClocks || staged.spuNextField.samples > kMaxFieldSamples) {
    error = "spu section: the audio output's field cadence does not decode";
    return false;
  }
  return true;
}

const char* deviceName(CoreDevice device) { return device == CoreDevice::spu ? "SPU" : "MDEC"; }

void bindDevice(Core& core, CoreDevice device) {
  Game& game = *core.game;
  if (device == CoreDevice::spu) {
    game.spu.core = &core;
    game.spu.bind();
  } else {
    game.mdec.bind();
  }
}

int stateAction(CoreDevice device, StateBuffer* stream, int load) {
  return device == CoreDevice::spu ? SPU_StateAction(stream, load, 0) : MDEC_StateAction(stream, load, 0);
}

}  // namespace

bool CoreDeviceState::save(Core& core, CoreDevice device, std::string& error) {
  error.clear();
  bindDevice(core, device);
  clear();
  if (stateAction(device, &stream, 0) == 0) {
    error = std::string(deviceName(device)) + "_StateAction refused to save";
    return false;
  }
  if (stream.length == 0) {
    error = std::string(deviceName(device)) + "_StateAction wrote 0 bytes";
    return false;
  }
  return true;
}

bool CoreDeviceState::load(Core& core, CoreDevice device, std::span<const std::uint8_t> payload, std::string& error) {
  error.clear();
  if (payload.empty()) {
    error = std::string(deviceName(device)) + " section is empty";
    return false;
  }
  bindDevice(core, device);
  // The core only reads a stream it is handed; the view is never written through.
  StateBuffer view{const_cast<std::uint8_t*>(payload.data()), 0, static_cast<std::uint32_t>(payload.size()),
                   static_cast<std::uint32_t>(payload.size()), 0};
  if (stateAction(device, &view, 1) == 0) {
    error = std::string(deviceName(device)) + "_StateAction could not read its section (" +
            std::to_string(payload.size()) + " bytes offered)";
    return false;
  }
  return true;
}

std::vector<std::uint8_t> CoreDeviceState::bytesOut() const {
  if (stream.data == nullptr) return {};
  return {stream.data, stream.data + stream.length};
}

bool writeSpuSection(Game& game, BlobWriter& out, std::string& error) {
  CoreDeviceState state;
  if (!state.save(game.core, CoreDevice::spu, error)) return false;
  const std::vector<std::uint8_t> stream = state.bytesOut();
  out.u8(kSpuLayout);
  out.run(stream);
  game.spu.saveField(out);
  writeFieldCadence(out, game.spuAudio);
  return true;
}

bool readSpuSection(Game& game, BlobReader& in, StagedMachine& staged, std::string& error) {
  if (!in.expectLayout("spu", kSpuLayout, error)) return false;
  const std::uint32_t length = in.u32();
  staged.spuStream = in.view(length);
  if (!in.decoded("spu", error)) return false;
  staged.spuField = in.view(in.left() >= kFieldCadenceBytes ? in.left() - kFieldCadenceBytes : 0);
  // The field run is tried on the device and put back: the record's own loader judges it.
  BlobWriter live;
  game.spu.saveField(live);
  BlobReader trial(staged.spuField);
  const bool accepted = game.spu.loadField(trial, error);
  BlobReader back(live.bytes);
  std::string unused;
  game.spu.loadField(back, unused);
  return accepted && readFieldCadence(in, staged, error);
}

bool applySpuSection(Game& game, StagedMachine& staged, std::string& error) {
  CoreDeviceState state;
  if (!state.load(game.core, CoreDevice::spu, staged.spuStream, error)) return false;
  BlobReader field(staged.spuField);
  if (!game.spu.loadField(field, error)) return false;
  game.spuAudio.cadence = staged.spuCadence;
  game.spuAudio.nextField = staged.spuNextField;
  game.spuAudio.nextKnown = staged.spuNextKnown;
  return true;
}

bool writeMdecSection(Game& game, BlobWriter& out, std::string& error) {
  CoreDeviceState state;
  if (!state.save(game.core, CoreDevice::mdec, error)) return false;
  out.raw(state.bytesOut());
  return true;
}

bool readMdecSection(Game&, BlobReader& in, StagedMachine& staged, std::string& error) {
  staged.mdecStream = in.view(in.left());
  if (staged.mdecStream.empty()) {
    error = "MDEC section is empty";
    return false;
  }
  return true;
}

bool applyMdecSection(Game& game, StagedMachine& staged, std::string& error) {
  CoreDeviceState state;
  return state.load(game.core, CoreDevice::mdec, staged.mdecStream, error);
}

}  // namespace psx::state

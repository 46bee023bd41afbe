#pragma once
// The parts of one machine that live beside its Core (the clock, the BIOS, the pad port, the card,
// the field digest), and what the machine asks of the session it runs in. Whoever builds the
// machine (the Game) owns the parts and fills this in; machine code reaches its sibling parts
// through `Core::parts` and never sees the session's own types, and libraries above the machine
// find their own session interfaces through it (`sessionOf`).

#include <cstdint>
#include <string>
#include <string_view>

class Core;
struct GuestAddressRange;
class DmaCallbackRegistry;
class Hle;
class Memcard;
class PlatformHle;
class Sio0;

namespace psx::frame {
class Timing;
}
namespace psx::diag {
class FieldDigest;
}
namespace psx::gpu {
struct PacketPoolExtent;
}

namespace psx {

// The session's side: called per slice, per field or per event, never per instruction.
class MachineHost {
 public:
  // Performs a scheduled show of the display whose time has come; never sleeps.
  virtual void showDisplayIfDue() = 0;
  // The display pictures built so far.
  virtual std::uint64_t displayPictures() const = 0;
  // Latches the renderer's fault for a draw list that runs in a circle.
  virtual void refuseDrawList(std::string_view where, std::string_view reason) = 0;
  // The title's memory card path, or empty.
  virtual std::string titleCardPath() const = 0;
  // The title's window of landed code modules (empty: none) and its GPU packet pools.
  virtual GuestAddressRange guestCodeModuleWindow() const = 0;
  virtual psx::gpu::PacketPoolExtent packetPool() = 0;

 protected:
  ~MachineHost() = default;
};

struct MachineParts {
  Core& core;
  psx::frame::Timing& timing;
  Hle& hle;
  Sio0& sio0;
  DmaCallbackRegistry& dmaCallbacks;
  PlatformHle& platformHle;
  Memcard& memcard;
  psx::diag::FieldDigest& fieldDigest;
  const std::uint16_t& padWord;  // the port 1 pad word the SIO0 port reads
  MachineHost& host;
};

// A library above the machine reaches its session through an interface of its own, which the
// session that implements MachineHost also implements; null for a machine without a session or a
// session that does not serve that library. For per-field and per-event work, not per instruction.
template <class Session>
Session* sessionOf(const MachineParts* parts) {
  return parts != nullptr ? dynamic_cast<Session*>(&parts->host) : nullptr;
}

}  // namespace psx

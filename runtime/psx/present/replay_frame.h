#pragma once
// What the frame presenter asks of a title's in-between-frame replayer. The replay of the game's
// draw code arrives with the presentation subsystem; a title that hands out none gets no
// in-between pictures.

#include <cstdint>
#include <span>

class Core;

namespace psx::present {

struct FrameRecord;

class ReplayFrame {
 public:
  struct Interval {
    std::uint64_t shown = 0;
    std::uint64_t previous = 0;
    std::uint32_t fields = 0;
  };

  virtual ~ReplayFrame() = default;
  // Drops the motion samples gathered so far (a save state replaced the machine).
  virtual void forget() {}
  virtual void sealed(Core&, std::uint64_t /*sequence*/, bool /*drawing*/) {}
  virtual bool replays(std::uint64_t /*sequence*/) const { return false; }
  virtual bool covers(const Interval&) const { return false; }
  // The in-between record at a position 1..n-1 between two records; null when none or held back.
  virtual const FrameRecord* at(const FrameRecord& /*shown*/, const FrameRecord& /*previous*/,
                                std::uint32_t /*position*/, std::span<const std::uint16_t> /*vram*/) {
    return nullptr;
  }
};

}  // namespace psx::present

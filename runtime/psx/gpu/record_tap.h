#pragma once
// The record tap: the GP0 stream the GPU device accepts, decoded a second time into the current
// frame record. After every port access the device has handed the word to the software core; it
// then hands the tap the same word, where it came from and a probe of what the core did. The tap
// assembles commands itself, keeps its own draw registers and checks after each access that its
// framing and its registers agree with the core's. While they agree (in step) it records every
// polygon, line, sprite, fill, copy and upload; a draw that samples texels drawn under the same
// texture page is recorded as an upload of the core's result instead. A framing disagreement
// marks the record incomplete until the core is idle again; a register or CLUT disagreement while
// the framing agrees is a broken contract and ends the process.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/psx/gpu/gp0_decode.h"
#include "runtime/psx/gpu/gp0_draw_state.h"
#include "runtime/psx/gpu/gpu_probe.h"
#include "runtime/psx/gpu/texture_feedback.h"
#include "runtime/psx/gpu/frame_record.h"

namespace psx::platform {
class BlobWriter;
class BlobReader;
}  // namespace psx::platform

namespace psx::gpu {

// What a saved tap reads back as, before it is resumed.
struct TapResume {
  std::uint64_t sequence = 0;
  std::uint64_t nextSequence = 0;
  std::optional<psx::present::FrameRecord> record;
  TextureFeedback feedback;
};

class Gp0RecordTap {
 public:
  Gp0RecordTap();
  Gp0RecordTap(const Gp0RecordTap&) = delete;
  Gp0RecordTap& operator=(const Gp0RecordTap&) = delete;

  // After every GP0 word the core was given.
  void onGp0(std::uint32_t word, const Gp0Origin& origin, const DeviceProbe& probe);
  // After a GP1 command other than 0x00 and 0x01, a GPUREAD read and a GPUSTAT read.
  void onDeviceStep(const DeviceProbe& probe);
  // GP1 0x00, before onCommandReset.
  void onSoftReset(const DeviceProbe& probe);
  // GP1 0x00 and 0x01.
  void onCommandReset(const DeviceProbe& probe);
  // After the core's state was replaced by a state load.
  void onStateReplaced(const DeviceProbe& probe);
  // The ordering-table walk names the slot whose words follow (none when it leaves the named
  // tables), with the core's current registers.
  void enterSlot(std::optional<psx::present::OtSlot> slot, bool descending,
                 const psx::present::RecordDrawState& state);
  // Hands the record in progress to out and starts the next; out's old contents are reused.
  void seal(psx::present::FrameRecord& out);
  bool hasPendingWork() const { return !record_.entries.empty() || !record_.complete; }

  void save(psx::platform::BlobWriter& out) const;
  // Refuses what does not decode with one "record tap: " sentence (or the record's own
  // "frame record: " one).
  static bool read(psx::platform::BlobReader& in, TapResume& resume, std::string& error);
  // After the core's state and the tap's saved data were read.
  void resume(TapResume&& saved);

  psx::present::FrameRecord& record() { return record_; }
  const psx::present::FrameRecord& record() const { return record_; }
  bool inStep() const { return inStep_; }
  const Gp0DrawState& drawState() const { return state; }
  std::uint64_t nextSequence() const { return nextSequence_; }

 private:
  enum Framing : std::uint8_t { kCommand = 0, kQuadVertex = 1, kPolyLinePoint = 2, kUploadPixels = 3, kReading = 4 };
  static constexpr std::size_t kPlaced = 16;  // words of a command whose places are kept
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  void resetFraming();
  void desync();
  void resyncIfIdle(const DeviceProbe& probe);
  void notePlace(const Gp0Origin& origin);
  void consumeUploadWord(std::uint32_t word);
  void consumePolyLineWord(std::uint32_t word, const DeviceProbe& probe);
  void finishQuad(const DeviceProbe& probe);
  void executeCommand(const DeviceProbe& probe);
  void verify(const DeviceProbe& probe);
  void checkDrawState(const DeviceProbe& probe) const;
  void recordPolygon(const DeviceProbe& probe);
  void recordLineSegment(const psx::present::RecordVertex& from, const psx::present::RecordVertex& to,
                         std::uint32_t command, std::uint32_t site);
  void recordSprite(const DeviceProbe& probe);
  // The CLUT index of a textured primitive under a texture mode; fatal when the core cached
  // another CLUT.
  std::uint32_t captureClut(std::int32_t mode, std::uint16_t clutWord, const DeviceProbe& probe);
  void settleLast(const DeviceProbe& probe);
  void placeVertex(psx::present::DrawPrimitive& primitive, int vertex, std::size_t positionWord) const;
  std::uint32_t siteOf(std::size_t word) const { return word < kPlaced && places[word] ? sites[word] : 0; }
  std::uint32_t placingSite() const;
  PacketView placedWords() const;
  void stampPacket(psx::present::DrawPrimitive& primitive) const;
  [[noreturn]] void refuseDrawStateDivergence(const DeviceProbe& probe) const;
  [[noreturn]] void refuseClutDivergence(std::uint16_t clutWord, std::int32_t mode, const DeviceProbe& probe) const;

  std::uint64_t nextSequence_ = 2;
  psx::present::FrameRecord record_{1};
  bool inStep_ = true;
  std::uint8_t framing = kCommand;
  std::vector<std::uint32_t> words;
  std::array<std::optional<GtePlace>, kPlaced> places{};
  std::array<std::uint32_t, kPlaced> sites{};
  std::uint32_t expectedWords = 0;
  std::uint32_t commandAddress = 0;
  std::uint32_t commandPacket = 0;
  std::uint32_t commandWriter = 0;
  std::uint8_t opcode = 0;
  std::optional<psx::present::OtSlot> slot;
  std::uint32_t commandRan = 0;
  std::uint32_t quadCommand = 0;
  psx::present::RecordVertex lastPoint;
  std::uint32_t lineSite = 0;
  std::uint32_t lastPointSite = 0;
  std::uint32_t lineCommand = 0;
  std::uint32_t lineAddress = 0;
  std::uint32_t lineWriter = 0;
  std::uint32_t linePacket = 0;
  psx::present::VramUpload upload;
  std::uint32_t halfwordsLeft = 0;
  std::vector<std::uint16_t> uploadPixels;
  std::vector<std::uint16_t> readBack;
  TextureFeedback feedback;
  Gp0DrawState state;
  std::uint32_t lastCommand = 0;
  std::uint32_t lastClutTag = kNone;
  std::uint32_t lastClutIndex = kNone;
  std::uint64_t wordIndex = 0;  // GP0 words seen, for divergence reports
};

}  // namespace psx::gpu

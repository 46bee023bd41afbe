#pragma once
// The CD-ROM controller behind its four byte ports (mirrored over 0x1F801800..0x1F80180F; the
// port is address & 3): index register, 16-byte parameter FIFO, an 8-entry response ring, the
// sector data FIFO, interrupt enable and pending state, the drive (status, position, mode,
// filter, continuous reading) and one command in flight.
//
// Everything is timed in CPU ticks (33,868,800 a second) read through a bound tick source; the
// controller never blocks: the clock asks for its next deadline and calls `service` when emulated
// time reaches it. Sectors come from the disc through two callbacks bound at reset; XA audio
// sectors go to the XA stream. The native CD library drives the same controller for its reads,
// pauses, mode and filter changes. Audio-track playback is not modelled: 0x03..0x05 only
// acknowledge and no INT4 is ever produced.
//
// The ports, responses and commands live in cd_controller.cpp; the drive side (sector events, XA
// routing, the data FIFO, the request register, owed read completions) in cd_drive.cpp.

#include <array>
#include <cstdint>
#include <span>

namespace psx::audio {
class XaStream;
}

namespace psx::cd {

class Disc;

// The port: guest address & 3.
enum class CdcRegister : std::uint8_t { r0 = 0, r1 = 1, r2 = 2, r3 = 3 };

// A queued response's code, which is also its interrupt number (4 is never produced).
enum class CdcResponse : std::uint8_t { dataReady = 1, complete = 2, acknowledge = 3, error = 5 };

// 0: a natively done read completes after the drive time; anything else: at once.
enum class ReadTiming : std::uint8_t { afterDriveTime = 0, atOnce = 1 };

constexpr std::uint64_t kCdTicksPerSecond = 33'868'800;
constexpr std::uint64_t kSectorPeriodDouble = 225'792;
constexpr std::uint64_t kSectorPeriodSingle = 451'584;

class CdController {
 public:
  enum class ReadStop : std::uint8_t { quiet, notify };
  enum class RetireTo : std::uint8_t { executed, complete };
  enum CommandPhase : std::uint8_t { kMoving = 0, kReady = 1, kWaiting = 2, kStart = 255 };

  using TickSource = std::uint64_t (*)(void* context);
  using ReadSectorCallback = bool (*)(Disc* disc, std::uint32_t lba, std::uint8_t* buffer, std::size_t length);
  using SubqCallback = bool (*)(Disc* disc, std::uint32_t lba, std::uint8_t* out);

  struct Response {
    std::uint8_t code = 0;
    std::array<std::uint8_t, 16> bytes{};
    std::int32_t length = 0;
  };

  CdController() { reset(); }
  CdController(const CdController&) = delete;
  CdController& operator=(const CdController&) = delete;

  // --- guest ports ---
  std::uint8_t read(unsigned port);
  void write(unsigned port, std::uint8_t value);
  int dmaRead(std::uint32_t* words, int n);

  // --- the machine ---
  void reset();
  void attach(Disc* d, psx::audio::XaStream* stream) {
    disc = d;
    xaStream = stream;
  }
  void bindTickSource(void* context, TickSource source) {
    tickContext = context;
    tickSource = source;
  }
  bool service();
  bool nextDeadlineTicks(std::uint64_t& tick) const;

  // --- the native library's side ---
  std::uint8_t currentIrqType() const { return queueEmpty() ? 0 : responses[static_cast<std::size_t>(readIndex)].code; }
  int takeCurrentResponse(std::uint8_t* buffer, int capacity);
  bool getlocL(std::uint8_t out[8]) const;
  bool getlocP(std::uint8_t out[8]) const;
  void setMode(std::uint8_t value);
  void setFilter(std::uint8_t file, std::uint8_t channel);
  void beginRead(std::uint32_t lba);
  void issueCommand(std::uint8_t value);
  bool reachNextSector();
  bool serviceDriveEvent();
  bool postDataReadyAfterRead(std::uint32_t lba, std::uint32_t count, std::uint8_t speedMode, ReadTiming timing);
  int sectorPayloadBytes() const { return (mode & 0x20) != 0 ? 2060 : 2048; }
  bool readSector(std::uint32_t lba, std::uint8_t* buffer, std::size_t length) const {
    return readSectorCallback != nullptr && readSectorCallback(disc, lba, buffer, length);
  }

  // --- small steps of the algorithms ---
  bool queueEmpty() const { return readIndex == writeIndex; }
  bool irqLine() const { return !queueEmpty() && (currentIrqType() & interruptEnable & 0x1F) != 0; }
  std::uint64_t now() const { return tickSource != nullptr ? tickSource(tickContext) : 0; }
  bool hasTickSource() const { return tickSource != nullptr; }
  void scheduleCommand(std::uint8_t value);
  void retirePendingCommand(RetireTo to);
  std::uint64_t seekTime(std::uint32_t lba) const;
  // 0 not for the stream, 1 for the stream, 2 an XA audio sector the filter rejects.
  int sectorRoute(const std::uint8_t* sector) const;
  void writeRequestRegister(std::uint8_t value);
  void startContinuousRead();
  void stopContinuousRead(ReadStop how);
  void raise(CdcResponse code, std::span<const std::uint8_t> bytes);
  bool postDataReady();
  std::uint64_t sectorPeriod() const { return (mode & 0x80) != 0 ? kSectorPeriodDouble : kSectorPeriodSingle; }

  // --- fields, in order ---
  std::uint32_t index = 0;
  std::array<std::uint8_t, 16> parameters{};
  std::int32_t parameterCount = 0;
  std::array<std::uint8_t, 2340> dataFifo{};
  std::int32_t dataLength = 0;
  std::int32_t dataPosition = 0;
  std::uint8_t interruptEnable = 0x1F;
  std::uint8_t status = 0x02;
  std::uint32_t position = 0;
  std::uint32_t target = 0;
  std::array<std::uint8_t, 8> header{};
  std::uint8_t headerValid = 0;
  std::uint8_t mode = 0;
  std::uint8_t filterFile = 0;
  std::uint8_t filterChannel = 0;
  std::uint32_t reading = 0;
  std::uint8_t firstSector = 0;
  std::uint8_t dataRequested = 0;
  std::uint8_t sectorWaiting = 0;
  std::uint8_t hostDeliversReady = 0;
  std::uint8_t driveArmed = 0;
  std::uint64_t driveDeadline = 0;
  std::uint8_t commandBusy = 0;
  std::uint8_t command = 0;
  std::uint8_t commandPhase = kStart;
  std::uint8_t latchedParameter = 0;
  std::array<std::uint8_t, 16> commandParameters{};
  std::uint8_t commandParameterCount = 0;
  std::uint64_t commandDeadline = 0;
  std::uint8_t owedCount = 0;
  std::array<std::uint64_t, 4> owedDeadlines{};
  std::uint8_t owedHeld = 0;
  void* tickContext = nullptr;
  TickSource tickSource = nullptr;
  std::array<Response, 8> responses{};
  std::int32_t readIndex = 0;
  std::int32_t writeIndex = 0;
  std::int32_t responsePosition = 0;
  std::uint64_t currentCount = 0;
  std::uint8_t irqPending = 0;
  Disc* disc = nullptr;
  psx::audio::XaStream* xaStream = nullptr;
  ReadSectorCallback readSectorCallback = nullptr;
  SubqCallback subqCallback = nullptr;

 private:
  friend struct CommandTable;

  enum class PhaseAnswer : std::uint8_t { nothing, execute, complete };
  PhaseAnswer serviceCommand(bool completionAllowed);
  void runPhaseAnswer(PhaseAnswer answer);
  void execCommand();
  void completeCommand();
  void finishCommandExecution(std::uint64_t delay);
  void responseBecameCurrent();
  void retireCurrentResponse();
  const Response& resultsEntry() const;
  bool popParameter(std::uint8_t& out);

  // The drive (cd_drive.cpp).
  bool serviceDueSector();
  void serviceReadCompletions();
  void cancelDriveEvent() { driveArmed = 0; }
  void scheduleSectorEvent() { scheduleSectorEventAfter(now()); }
  void scheduleSectorEventAfter(std::uint64_t origin);
  void fillDataFifo(const std::uint8_t* sector);
  bool loadSector(std::uint32_t lba);
  int routeDriveSector(std::uint32_t lba, std::uint8_t* sector);
  void sectorConsumed() {
    dataLength = dataPosition = 0;
    dataRequested = 0;
  }
};

}  // namespace psx::cd

// The drive side of the CD-ROM controller: continuous reads, one sector event per period (451,584
// ticks at single speed, 225,792 at double), XA routing, the data FIFO and the request register,
// and data-ready completions owed for reads the native CD library did itself.
//
// Sector events sit on a fixed grid: each re-arm counts from the deadline just serviced, not from
// when it was serviced, so a late service catches up without drift. A data sector is announced
// (INT1) but only copied when the guest sets the request register's bit 7; with XA-ADPCM on, audio
// sectors between the data sectors go to the XA stream and produce no response.

#include <algorithm>

#include "brisel/log.h"
#include "runtime/psx/cd/cd_controller.h"
#include "runtime/psx/cd/xa_stream.h"

namespace psx::cd {
namespace {

const brisel::Channel kDriveChannel{"cdc"};
const brisel::Channel kCdcPace{"cdcpace"};

constexpr std::size_t kRaw = 2352;
constexpr int kMaxOwed = 4;

}  // namespace

void CdController::startContinuousRead() {
  cancelDriveEvent();
  headerValid = 0;
  reading = 1;
  status |= 0x20;
  firstSector = 1;
  dataRequested = 0;
  sectorWaiting = 0;
  dataLength = dataPosition = 0;
  if (tickSource != nullptr) scheduleSectorEvent();
}

void CdController::stopContinuousRead(ReadStop how) {
  cancelDriveEvent();
  reading = 0;
  status &= static_cast<std::uint8_t>(~0x20);
  firstSector = 0;
  if (how != ReadStop::notify) return;
  sectorWaiting = 0;
  if (!postDataReady()) {
    brisel::error("cdc", "the drive stopped at LBA {} with the response queue full; the guest will not learn the read ended",
                  position);
  }
}

void CdController::scheduleSectorEventAfter(std::uint64_t origin) {
  if (reading == 0 || driveArmed != 0 || tickSource == nullptr) return;
  driveDeadline = origin + sectorPeriod();
  driveArmed = 1;
  brisel::debug(kCdcPace, "armed sector event origin={} deadline={} mode=0x{:02X} first={}", origin, driveDeadline,
                mode, firstSector);
}

int CdController::sectorRoute(const std::uint8_t* sector) const {
  if ((mode & 0x40) == 0 || sector[15] != 2 || (sector[18] & 0x64) != 0x64) return 0;
  if ((mode & 0x08) == 0) return 1;
  return sector[16] == filterFile && sector[17] == filterChannel ? 1 : 2;
}

void CdController::fillDataFifo(const std::uint8_t* sector) {
  int size = 2048;
  int offset = 24;
  if ((mode & 0x10) != 0) {
    size = 2328;
  } else if ((mode & 0x20) != 0) {
    size = 2340;
    offset = 12;
  }
  std::copy_n(sector + offset, size, dataFifo.begin());
  dataLength = size;
  dataPosition = 0;
  brisel::debug(kDriveChannel, "sector file={} chan={} submode=0x{:02X} -> data FIFO {}@{}", sector[16], sector[17], sector[18],
                size, offset);
}

bool CdController::loadSector(std::uint32_t lba) {
  std::uint8_t sector[kRaw];
  if (!readSector(lba, sector, kRaw)) return false;
  fillDataFifo(sector);
  return true;
}

// Reads one sector whole, latches its header and sends XA audio to the stream: 0 unreadable,
// 1 data, 2 XA audio (taken or filtered out).
int CdController::routeDriveSector(std::uint32_t lba, std::uint8_t* sector) {
  if (!readSector(lba, sector, kRaw)) return 0;
  std::copy_n(sector + 12, 8, header.begin());
  headerValid = 1;
  const int route = sectorRoute(sector);
  if (route == 0) return 1;
  if (route == 1 && xaStream != nullptr) xaStream->pushAudioSector(sector, lba);
  return 2;
}

// One sector event; true when it announced a data sector.
bool CdController::serviceDueSector() {
  cancelDriveEvent();
  const std::uint64_t origin = driveDeadline;
  brisel::debug(kCdcPace, "servicing sector event now={} first={} lba={}", now(), firstSector, position);
  if (reading == 0) return false;
  std::uint8_t sector[kRaw];
  auto unreadable = [&](std::uint32_t lba) {
    brisel::error("cdc", "read: no data for LBA {}; data FIFO left empty", lba);
    dataLength = dataPosition = 0;
    stopContinuousRead(ReadStop::notify);
    return false;
  };
  if (firstSector != 0) {
    firstSector = 0;
    const int route = routeDriveSector(position, sector);
    if (route == 0) return unreadable(position);
    status |= 0x20;
    if (route == 2) {
      scheduleSectorEventAfter(origin);
      brisel::debug(kCdcPace, "first sector @ {} was XA audio -> SPU ring", position);
      return false;
    }
    fillDataFifo(sector);
    postDataReady();
    scheduleSectorEventAfter(origin);
    return true;
  }
  if (sectorWaiting != 0) {
    if (hostDeliversReady != 0) return false;
    brisel::debug(kCdcPace, "sector @ {} was left untaken (INT{} current); the head reads past it", position + 1,
                  currentIrqType());
    position += 1;
    sectorWaiting = 0;
  }
  if ((mode & 0x40) != 0) {
    const int route = routeDriveSector(position + 1, sector);
    if (route == 0) return unreadable(position + 1);
    if (route == 2) {
      position += 1;
      scheduleSectorEventAfter(origin);
      return false;
    }
  }
  sectorWaiting = 1;
  postDataReady();
  scheduleSectorEventAfter(origin);
  return true;
}

void CdController::writeRequestRegister(std::uint8_t value) {
  if ((value & 0x80) == 0) {
    dataRequested = 0;
    if (value < 0x40) dataPosition = dataLength;
    return;
  }
  dataRequested = 1;
  if (sectorWaiting != 0 && (dataLength == 0 || dataPosition >= sectorPayloadBytes())) {
    position += 1;
    sectorWaiting = 0;
    if (!loadSector(position)) {
      brisel::error("cdc", "read: no data for LBA {}; data FIFO left empty", position);
      dataLength = dataPosition = 0;
      stopContinuousRead(ReadStop::notify);
      return;
    }
    if (hostDeliversReady != 0) scheduleSectorEvent();
    return;
  }
  if (dataLength > 0 && dataPosition >= dataLength) dataPosition = 0;
}

bool CdController::reachNextSector() {
  if (driveArmed == 0) return false;
  serviceDueSector();
  return true;
}

bool CdController::serviceDriveEvent() {
  if (driveArmed == 0 || tickSource == nullptr) return false;
  const std::uint64_t before = currentCount;
  const std::uint64_t t = now();
  while (driveArmed != 0 && t >= driveDeadline) {
    if (serviceDueSector()) break;
  }
  return currentCount != before;
}

bool CdController::postDataReadyAfterRead(std::uint32_t lba, std::uint32_t count, std::uint8_t speedMode,
                                          ReadTiming timing) {
  if (count == 0 || owedCount >= kMaxOwed) return false;
  if (tickSource == nullptr) return postDataReady();
  std::uint64_t driveTime = 0;
  if (timing == ReadTiming::afterDriveTime) {
    const std::uint64_t period = (speedMode & 0x80) != 0 ? kSectorPeriodDouble : kSectorPeriodSingle;
    driveTime = seekTime(lba) + std::uint64_t{count} * period;
  }
  const std::uint64_t t = now();
  const std::uint64_t from = owedCount > 0 ? std::max(t, owedDeadlines[owedCount - 1]) : t;
  owedDeadlines[owedCount++] = from + driveTime;
  position = lba + count;
  status |= 0x02;
  return true;
}

void CdController::serviceReadCompletions() {
  if (owedCount == 0 || tickSource == nullptr || owedHeld != 0 || !queueEmpty()) return;
  const std::uint64_t t = now();
  if (t < owedDeadlines[0]) return;
  if (!postDataReady()) return;
  std::copy(owedDeadlines.begin() + 1, owedDeadlines.end(), owedDeadlines.begin());
  owedDeadlines[3] = 0;
  owedCount -= 1;
  brisel::debug(kCdcPace, "announced owed read completion now={}, {} more owed", t, owedCount);
}

}  // namespace psx::cd

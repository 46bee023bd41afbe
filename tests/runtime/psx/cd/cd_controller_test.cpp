/*
 * Drives a CdController through its port writes and reads on a clock the tests own, and checks
 * response bytes, tick-exact delays, the data FIFO and sector reads. The fixture hands the
 * controller a pointer to its clock and serves sectors from the disc gDisc points at. A test
 * writes a command, moves the clock, calls service() and then reads the response. It has to
 * acknowledge that response before waiting for the next, because waiting ends at once while one is
 * current. The last test also connects an XaStream and measures the sound that comes out with a
 * Fourier transform.
 */
#include "runtime/psx/cd/cd_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

#include "runtime/psx/cd/xa_stream.h"
#include "support/cd_fixtures.h"
#include "support/log_capture.h"

namespace kestrun::test {
namespace {

using psx::cd::CdController;

// The disc the fake read callback serves.
const DiscBuilder* gDisc = nullptr;
// The callback has no parameter for test context and the Disc argument goes unused, so the sectors
// come through gDisc. An LBA at or past the sector count fails, which is how a test provokes an
// unreadable sector. Longer requests are cut to one raw sector.
bool readFake(psx::cd::Disc*, uint32_t lba, uint8_t* out, size_t length) {
  if (gDisc == nullptr || lba >= gDisc->sectorCount()) return false;
  std::copy_n(gDisc->sector(lba), std::min<size_t>(length, kRawSectorSize), out);
  return true;
}

// A data sector whose user bytes are its LBA's low byte plus the offset's, so every fill is checked.
RawSector patternedSector(uint32_t lba) {
  RawSector s{};
  // Bytes 0 to 11 stay zero. The sum wraps at 256: LBA 10 holds 94 at offset 24, since 70 + 24 =
  // 94, and neighbouring sectors differ by 7 at the same offset.
  for (size_t i = 12; i < kRawSectorSize; ++i) s[i] = uint8_t(lba * 7 + i);
  // Overwrites the pattern with the Mode 2 subheader, which is stored twice, at 16 and at 20.
  // Submode 0x08 marks data, so the sector does not pass for XA audio.
  s[16] = s[20] = 0;
  s[17] = s[21] = 0;
  s[18] = s[22] = 0x08;
  return s;
}

class CdControllerTest : public ::testing::Test {
 protected:
  // The controller keeps the address of clock, so a plain assignment to clock in a test is what it
  // reads next. Tests that reset again also bind the clock again.
  void SetUp() override {
    cdc->reset();
    cdc->bindTickSource(&clock, [](void* c) { return *static_cast<uint64_t*>(c); });
    cdc->readSectorCallback = readFake;
    gDisc = &disc;
    for (uint32_t lba = 0; lba < 64; ++lba) disc.place(lba, patternedSector(lba));
  }
  // gDisc points into the fixture, or at a test's local disc, and must not outlive either.
  void TearDown() override { gDisc = nullptr; }

  // Index 0 has to be selected first, because the index decides what ports 1 to 3 mean. Parameters
  // go in before the opcode, since the opcode write is what starts the command.
  void command(uint8_t opcode, std::initializer_list<uint8_t> params = {}) {
    cdc->write(0, 0);
    for (uint8_t p : params) cdc->write(2, p);
    cdc->write(1, opcode);
  }
  // Runs the clock deadline by deadline until a response is current; returns its tick.
  uint64_t untilResponse(uint64_t limit = 100'000'000) {
    // Does nothing while a response is already current, so an unacknowledged one makes this return
    // the present tick without moving the clock.
    while (cdc->currentIrqType() == 0) {
      uint64_t next = 0;
      // A return of 0 means no deadline is scheduled or the next lies past the limit.
      if (!cdc->nextDeadlineTicks(next) || next > limit) return 0;
      // A deadline may already have passed, and the clock must not run backwards.
      clock = std::max(clock, next);
      cdc->service();
    }
    return clock;
  }
  // Bit 0x20 of port 0 says response bytes remain, so the length is the controller's own and a
  // surplus byte shows up in the comparison.
  std::vector<uint8_t> takeResponse() {
    std::vector<uint8_t> bytes;
    while ((cdc->read(0) & 0x20) != 0) bytes.push_back(cdc->read(1));
    return bytes;
  }
  // Port 3 takes acknowledgements under index 1. Going back to index 0 matters: later writes of an
  // opcode to port 1 or of 0x80 to port 3 rely on it.
  void acknowledge() {
    cdc->write(0, 1);
    cdc->write(3, 0x07);
    cdc->write(0, 0);
  }

  uint64_t clock = 0;
  DiscBuilder disc;
  std::unique_ptr<CdController> cdc = std::make_unique<CdController>();
};

// Each row is checked one tick before its response is due and again on the tick itself. The
// expected delay is 12,315 + 8,500 = 20,815 ticks without parameters and 1,815 more for each one,
// so a three-byte setloc answers after 26,260.
TEST_F(CdControllerTest, CommandsAnswerAtTheirScriptedTicks) {
  struct Row {
    const char* what;
    std::vector<uint8_t> params;
    uint8_t opcode;
    uint8_t status;  // the status byte before the command
    // Counted from the opcode write. The clock stands still while the parameters are written.
    uint64_t firstAt;
    // 3 is an acknowledgement and 5 an error. An error's first byte is the status with bit 0 set,
    // 0x02 becoming 0x03, and its second is the error code.
    uint8_t firstCode;
    std::vector<uint8_t> first;
    uint64_t secondAfter;  // 0: no second response
    std::vector<uint8_t> second;
  };
  const std::vector<Row> rows = {
      {"getstat", {}, 0x01, 0x02, 20'815, 3, {0x02}, 0, {}},
      {"setloc 00:02:00", {0x00, 0x02, 0x00}, 0x02, 0x02, 12'315 + 3 * 1'815 + 8'500, 3, {0x02}, 0, {}},
      {"setloc with two parameters", {0x00, 0x02}, 0x02, 0x02, 12'315 + 2 * 1'815 + 8'500, 5, {0x03, 0x20}, 0, {}},
      {"setmode without its parameter", {}, 0x0E, 0x02, 20'815, 5, {0x03, 0x20}, 0, {}},
      {"refused 0x17", {}, 0x17, 0x02, 20'815, 5, {0x03, 0x20}, 0, {}},
      {"unknown 0x1F", {}, 0x1F, 0x02, 20'815, 5, {0x03, 0x20}, 0, {}},
      {"motor on while on", {}, 0x07, 0x02, 20'815, 5, {0x03, 0x20}, 0, {}},
      {"motor on while off", {}, 0x07, 0x00, 20'815, 3, {0x00}, 3'386'880, {0x02}},
      {"test 0x20", {0x20}, 0x19, 0x02, 12'315 + 1'815 + 8'500, 3, {0x94, 0x09, 0x19, 0xC0}, 0, {}},
      {"test other", {0x04}, 0x19, 0x02, 12'315 + 1'815 + 8'500, 3, {0x02}, 0, {}},
      {"identify", {}, 0x1A, 0x02, 20'815, 3, {0x02}, 33'868, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
      {"stop with the motor on", {}, 0x08, 0x02, 20'815, 3, {0x02}, 33'868, {0x00}},
      {"pause, not reading", {}, 0x09, 0x02, 20'815, 3, {0x02}, 5'000, {0x02}},
      {"getlocl without a header", {}, 0x10, 0x02, 20'815, 5, {0x03, 0x80}, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    clock = 1'000;
    cdc->reset();
    cdc->bindTickSource(&clock, [](void* c) { return *static_cast<uint64_t*>(c); });
    // Set after the reset, so that the command executes with the row's motor state.
    cdc->status = row.status;
    for (uint8_t p : row.params) cdc->write(2, p);
    cdc->write(1, row.opcode);
    EXPECT_EQ(cdc->read(0) & 0x80, 0x80) << "busy from the write on";
    clock = 1'000 + row.firstAt - 1;
    cdc->service();
    EXPECT_EQ(cdc->currentIrqType(), 0);
    EXPECT_EQ(cdc->read(0) & 0x80, 0x80) << "busy until it executes";
    clock += 1;
    EXPECT_TRUE(cdc->service());
    EXPECT_EQ(cdc->currentIrqType(), row.firstCode);
    EXPECT_EQ(cdc->irqPending, 1);
    EXPECT_EQ(cdc->read(0) & 0x80, 0);
    EXPECT_EQ(takeResponse(), row.first);
    acknowledge();
    // The second response is timed from the tick the command executed, not from the opcode write.
    // Acknowledging does not move the clock.
    const uint64_t executed = clock;
    if (row.secondAfter == 0) {
      uint64_t next = 0;
      EXPECT_FALSE(cdc->nextDeadlineTicks(next));
      continue;
    }
    EXPECT_EQ(untilResponse(), executed + row.secondAfter);
    EXPECT_EQ(cdc->currentIrqType(), 2);
    EXPECT_EQ(takeResponse(), row.second);
  }
}

TEST_F(CdControllerTest, SetlocTargetsTheAbsoluteFrameLessTheLeadIn) {
  command(0x02, {0x00, 0x02, 0x00});
  untilResponse();
  EXPECT_EQ(cdc->target, 0u);
  // Without this the next untilResponse() would stop at the old response, and the target would be
  // checked before the second command had run.
  acknowledge();
  command(0x02, {0x01, 0x02, 0x03});
  untilResponse();
  // 4,500 + 150 + 3 - 150 = 4,503.
  EXPECT_EQ(cdc->target, 60u * 75 + 2 * 75 + 3 - 150);
}

// Calls seekTime() directly, so no clock is involved. The far row is 3,000 sectors at 33,868,800 /
// 324,000 ticks each, 313,600, plus a fixed 10,160,640; its product needs 64 bits. The surcharge
// for 5 sectors is four sector periods, 4 x 451,584 or 4 x 225,792. With the motor off the start
// counts as 0: 20 sectors would cost 2,090 ticks, so the 20,000 minimum applies, whereas 880
// sectors from 900 would exceed it.
TEST_F(CdControllerTest, SeekTimesFollowDistanceMotorAndSpeed) {
  struct Case {
    uint8_t status;
    uint8_t mode;
    uint32_t reading;
    uint32_t from;
    uint32_t to;
    uint64_t ticks;
  } cases[] = {
      {0x02, 0x00, 1, 1'000, 4'000, 3'000ull * 33'868'800 / 324'000 + 10'160'640},  // far, motor on
      {0x02, 0x00, 1, 100, 105, 20'000 + 1'806'336},                                 // 5 sectors, single, reading
      {0x02, 0x80, 1, 100, 105, 20'000 + 903'168},                                   // the same at double speed
      {0x02, 0x80, 1, 100, 102, 20'000},                                             // 2 sectors while reading
      {0x02, 0x80, 0, 100, 102, 20'000 + 1'237'952},                                 // motor on, idle, double
      {0x02, 0x00, 0, 100, 102, 20'000 + 2'475'904},                                 // motor on, idle, single
      {0x00, 0x00, 0, 900, 20, 20'000 + 33'868'800},                                 // motor off: from 0
  };
  for (const Case& c : cases) {
    cdc->status = c.status;
    cdc->mode = c.mode;
    cdc->reading = c.reading;
    cdc->position = c.from;
    EXPECT_EQ(cdc->seekTime(c.to), c.ticks) << c.from << " -> " << c.to;
  }
}

TEST_F(CdControllerTest, TheRingKeepsSevenResponsesAndEachAcknowledgeRaisesTheNext) {
  const uint8_t status = 0x02;
  for (int i = 0; i < 8; ++i) cdc->raise(psx::cd::CdcResponse::acknowledge, {&status, 1});
  // Adding 8 keeps the difference positive after the write index wraps: write 1 and read 2 give 7.
  // One of the eight slots stays empty, because equal indices mean an empty ring.
  EXPECT_EQ((cdc->writeIndex - cdc->readIndex + 8) % 8, 7) << "the eighth is dropped";
  // Cleared by hand, so that the flag seen below can only come from the acknowledge.
  cdc->irqPending = 0;
  cdc->write(0, 1);
  cdc->write(3, 0x07);
  EXPECT_EQ(cdc->irqPending, 1) << "the second response became current and is enabled";
  EXPECT_EQ(cdc->currentCount, 2u);
  // Masked codes do not raise it; enabling them later does.
  cdc->irqPending = 0;
  // Index 1 is still selected, so port 2 is the interrupt enable here and not the parameter FIFO.
  // The acknowledge that follows makes the third response current while it is masked.
  cdc->write(2, 0x00);  // interrupt enable off
  cdc->write(3, 0x07);
  EXPECT_EQ(cdc->irqPending, 0);
  cdc->write(2, 0x1F);
  EXPECT_EQ(cdc->irqPending, 1);
  // The last acknowledged response stays readable once the ring is empty.
  for (int i = 0; i < 5; ++i) cdc->write(3, 0x07);
  // Two acknowledges above and five in the loop account for the seven responses.
  EXPECT_EQ(cdc->currentIrqType(), 0);
  cdc->write(0, 0);
  EXPECT_EQ(cdc->read(1), 0x02);
}

// Reads with ReadN from `lba` in `mode`; returns the ticks of the first few INT1 responses.
class CdDriveTest : public CdControllerTest {
 protected:
  // The first response is ReadN's own acknowledgement, which must be cleared before the sector
  // responses can be timed. The read starts at LBA 10, and the caller must have left index 0
  // selected.
  std::vector<uint64_t> readTicks(uint8_t mode, int count) {
    cdc->mode = mode;
    cdc->target = 10;
    cdc->write(1, 0x06);
    untilResponse();
    acknowledge();
    std::vector<uint64_t> ticks;
    for (int i = 0; i < count; ++i) {
      ticks.push_back(untilResponse());
      EXPECT_EQ(cdc->currentIrqType(), 1);
      acknowledge();
    }
    return ticks;
  }
};

// Only differences are compared, because the first tick includes the seek. The periods are
// 33,868,800 ticks divided by 75 and by 150 sectors a second.
TEST_F(CdDriveTest, SectorsArriveOnAFixedGridOfPeriods) {
  const std::pair<uint8_t, uint64_t> speeds[] = {{0x00, 451'584}, {0x80, 225'792}};
  for (auto [mode, period] : speeds) {
    cdc->reset();
    cdc->bindTickSource(&clock, [](void* c) { return *static_cast<uint64_t*>(c); });
    cdc->readSectorCallback = readFake;
    clock = 0;
    const auto ticks = readTicks(mode, 3);
    EXPECT_EQ(ticks[1] - ticks[0], period);
    EXPECT_EQ(ticks[2] - ticks[1], period);
    // A late service catches up without moving the grid.
    clock = ticks[2] + period + period / 2;
    cdc->service();
    uint64_t next = 0;
    ASSERT_TRUE(cdc->nextDeadlineTicks(next));
    // At single speed the service ran 677,376 ticks after the third sector, yet the next deadline
    // is 903,168 after it: two whole periods, not the service time plus one.
    EXPECT_EQ(next, ticks[2] + 2 * period);
  }
}

// A raw sector is 12 bytes of sync, 4 of header, 8 of subheader and then the user data. Mode 0x20
// delivers everything after the sync, 2,352 - 12 = 2,340 bytes. Mode 0x10 starts after the
// subheader, 2,352 - 24 = 2,328, and wins when both bits are set.
TEST_F(CdDriveTest, TheDataFifoIsFilledByMode) {
  struct Case {
    uint8_t mode;
    int size;
    int offset;
  } cases[] = {{0x00, 2048, 24}, {0x10, 2328, 24}, {0x20, 2340, 12}, {0x30, 2328, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    cdc->reset();
    cdc->bindTickSource(&clock, [](void* t) { return *static_cast<uint64_t*>(t); });
    cdc->readSectorCallback = readFake;
    readTicks(c.mode, 1);
    EXPECT_EQ(cdc->dataLength, c.size);
    cdc->write(3, 0x80);  // request the data
    std::vector<uint32_t> words(size_t(c.size) / 4 + 2);
    // Asks for two words more than the FIFO holds. For 2,048 bytes the request is 514 words and
    // the count returned must be 512.
    EXPECT_EQ(cdc->dmaRead(words.data(), int(words.size())), c.size / 4);
    EXPECT_EQ(std::memcmp(words.data(), disc.sector(10) + c.offset, size_t(c.size)), 0);
    EXPECT_EQ(words.back(), 0u) << "words past the FIFO are zero";
    EXPECT_EQ(cdc->dataRequested, 0) << "a used-up FIFO ends the request";
  }
}

TEST_F(CdDriveTest, TheWaitingSectorLoadsOncePastTheRequestThreshold) {
  readTicks(0x20, 2);  // the first sector is in the FIFO, the second waits
  ASSERT_EQ(cdc->sectorWaiting, 1);
  cdc->write(3, 0x80);
  for (int i = 0; i < 2059; ++i) cdc->read(2);
  // Writing the request again is what gives the waiting sector its chance to load. Here it must
  // leave the half-read FIFO and its position alone.
  cdc->write(3, 0x80);
  EXPECT_EQ(cdc->sectorWaiting, 1) << "2,059 bytes read: below the threshold";
  EXPECT_EQ(cdc->dataPosition, 2059);
  cdc->read(2);
  cdc->write(3, 0x80);
  EXPECT_EQ(cdc->sectorWaiting, 0) << "2,060 bytes read: the next sector loads, 280 never read";
  EXPECT_EQ(cdc->position, 11u);
  // Mode 0x20 starts at offset 12, where the pattern for LBA 11 holds 77 + 12 = 89.
  EXPECT_EQ(cdc->read(2), disc.sector(11)[12]);
}

TEST_F(CdDriveTest, AnUnreadableSectorEndsTheReadWithOneMoreDataReady) {
  LogCapture log;
  // The fixture places sectors 0 to 63, so readFake refuses this one.
  cdc->target = 70;  // past the fake disc
  cdc->write(1, 0x06);
  untilResponse();
  acknowledge();
  untilResponse();
  EXPECT_EQ(cdc->currentIrqType(), 1);
  EXPECT_EQ(takeResponse(), std::vector<uint8_t>{0x02}) << "the reading bit is clear";
  EXPECT_EQ(cdc->reading, 0u);
  EXPECT_TRUE(log.contains("read: no data for LBA 70; data FIFO left empty"));
}

TEST_F(CdDriveTest, OwedCompletionsWaitForTheDriveTimeAndTheHold) {
  cdc->mode = 0x80;
  cdc->position = 100;
  ASSERT_TRUE(cdc->postDataReadyAfterRead(102, 4, 0x80, psx::cd::ReadTiming::afterDriveTime));
  // The seek plus four double-speed periods, 903,168 ticks. The position moves past the four
  // sectors at once, 102 + 4 = 106, before the completion is due.
  const uint64_t due = cdc->seekTime(102) + 4 * 225'792;
  EXPECT_EQ(cdc->position, 106u);
  cdc->owedHeld = 1;
  clock = due;
  cdc->service();
  EXPECT_EQ(cdc->currentIrqType(), 0) << "held";
  cdc->owedHeld = 0;
  // Stepping back one tick shows that lifting the hold does not bring the completion forward.
  clock = due - 1;
  cdc->service();
  EXPECT_EQ(cdc->currentIrqType(), 0);
  clock = due;
  EXPECT_TRUE(cdc->service());
  EXPECT_EQ(cdc->currentIrqType(), 1);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(cdc->postDataReadyAfterRead(1, 1, 0, psx::cd::ReadTiming::atOnce));
  EXPECT_FALSE(cdc->postDataReadyAfterRead(1, 1, 0, psx::cd::ReadTiming::atOnce)) << "four are owed already";
  EXPECT_FALSE(cdc->postDataReadyAfterRead(1, 0, 0, psx::cd::ReadTiming::atOnce));
}

// In-place forward transform, unscaled. The length must be a power of two, since both the
// reordering and the doubling of len depend on it.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // Puts the samples in bit-reversed order. j counts with its carry running downwards: for n = 8
  // it goes 4, 2, 6 as i goes 1, 2, 3. Swapping only when i < j keeps a pair from being swapped
  // back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Merges transforms of half of len into transforms of len. Both inputs are copied to u and v
  // first, because the results overwrite them.
  for (size_t len = 2; len <= n; len <<= 1) {
    const auto w = std::polar(1.0, -2 * std::numbers::pi / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (size_t k = 0; k < len / 2; ++k, wk *= w) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

struct Spectrum {
  size_t peakBin = 0;
  double snrDb = 0;
};

// Hann-windowed power spectrum: the strongest bin, and the power within five bins of it against
// everything else.
Spectrum analyse(const std::vector<double>& samples) {
  std::vector<std::complex<double>> a(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // The window falls to zero at the ends, which limits the leakage of a tone that lies between
    // two bins.
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(samples.size()));
    a[i] = samples[i] * w;
  }
  fft(a);
  Spectrum s;
  double best = -1;
  // Bin 0 is the constant offset, and the upper half mirrors the lower for real samples.
  for (size_t k = 1; k < a.size() / 2; ++k) {
    if (std::norm(a[k]) > best) {
      best = std::norm(a[k]);
      s.peakBin = k;
    }
  }
  double signal = 0, noise = 0;
  // Adding 5 to k avoids the unsigned wrap that peakBin - 5 would have for a peak below bin 5.
  for (size_t k = 1; k < a.size() / 2; ++k) {
    (k + 5 >= s.peakBin && k <= s.peakBin + 5 ? signal : noise) += std::norm(a[k]);
  }
  s.snrDb = 10 * std::log10(signal / std::max(noise, 1e-30));
  return s;
}

TEST_F(CdDriveTest, AnXaSineStreamedByTheDrivePlaysAt44100Hz) {
  // Double speed, one audio sector in eight (18.75 a second, what 37,800 Hz stereo needs),
  // data sectors between them that the guest never takes.
  const auto audio = encodeXaSectors(sinePcm(1000, 37800, 2016 * 32, 12000, true), {});
  DiscBuilder xaDisc;
  for (uint32_t i = 0; i < audio.size(); ++i) {
    xaDisc.place(8 * i, audio[i]);
    for (uint32_t k = 1; k < 8; ++k) xaDisc.place(8 * i + k, patternedSector(8 * i + k));
  }
  gDisc = &xaDisc;
  auto stream = std::make_unique<psx::audio::XaStream>();
  stream->reset();
  cdc->attach(nullptr, stream.get());
  stream->attach(nullptr, cdc.get());
  // Paired with releaseSamplePull() below, which runs before the local stream is destroyed. The
  // ASSERT comes after the release, because a failing one leaves the test at once.
  stream->bindSamplePull();
  cdc->mode = 0xC0;  // double speed, XA-ADPCM
  cdc->target = 0;
  cdc->write(1, 0x06);
  std::vector<double> left;
  uint64_t dataReady = 0;
  for (uint64_t n = 0; n < 44100 + 4000; ++n) {
    // Recomputed from n for each sample, so rounding cannot build up.
    clock = n * psx::cd::kCdTicksPerSecond / 44100;
    cdc->service();
    while (cdc->currentIrqType() != 0) {
      dataReady += cdc->currentIrqType() == 1;
      acknowledge();
    }
    int32_t out[2];
    CDC_GetCDAudioSample(out);
    // Output from before the stream is primed is left out of the analysis.
    if (stream->primed != 0) left.push_back(out[0]);
  }
  stream->releaseSamplePull();
  // The loop lasts 48,100 / 44,100 = 1.09 seconds, time for about 20 audio sectors, so 18 leaves
  // room for the start.
  EXPECT_GE(stream->sectorsDecoded, 18u);
  EXPECT_GT(dataReady, 100u) << "the data sectors between were announced";
  ASSERT_GE(left.size(), 16384u + 2048u);
  // Skips the first 2,048 samples and takes 16,384, a power of two as fft() needs.
  const Spectrum s = analyse(std::vector<double>(left.begin() + 2048, left.begin() + 2048 + 16384));
  // 1,000 Hz falls at 371.5, rounded to bin 372. Samples played without conversion from 37,800 Hz
  // would sound at 1,167 Hz, near bin 433.
  EXPECT_NEAR(double(s.peakBin), std::round(1000.0 * 16384 / 44100.0), 1.0);
  EXPECT_GE(s.snrDb, 30.0);
}

}  // namespace
}  // namespace kestrun::test

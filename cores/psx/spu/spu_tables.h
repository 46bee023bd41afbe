#pragma once
// Constant tables of the SPU core: the interpolation table, the block decoder's filters and the
// envelope and sweep steps by rate. Built at compile time and checked by static_asserts.

#include <array>
#include <cstdint>

namespace spu_core {

// The console's interpolation curve, 512 points. A sample at fractional position r / 256
// (r = 0..255) weighs the four samples around it, oldest first, with curve points 255 - r,
// 511 - r, 256 + r and r.
inline constexpr std::array<int16_t, 512> kInterpolationCurve = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3,
    3, 4, 4, 5, 5, 6, 7, 7, 8, 9, 9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 21, 22, 24, 25, 27, 28, 30, 32, 33, 35, 37,
    39, 41, 44, 46, 48, 51, 53, 56, 58, 61, 64, 67, 70, 73, 77, 80,
    84, 87, 91, 95, 99, 103, 107, 111, 116, 120, 125, 130, 135, 140, 145, 150,
    156, 161, 167, 173, 179, 186, 192, 199, 205, 212, 219, 227, 234, 242, 250, 257,
    266, 274, 283, 291, 300, 309, 319, 328, 338, 348, 358, 369, 379, 390, 401, 412,
    424, 436, 448, 460, 473, 485, 498, 512, 525, 539, 553, 567, 582, 597, 612, 627,
    643, 659, 675, 692, 708, 726, 743, 761, 779, 797, 816, 835, 854, 874, 894, 914,
    935, 956, 977, 999, 1020, 1043, 1066, 1089, 1112, 1136, 1160, 1184, 1209, 1234, 1260, 1286,
    1312, 1339, 1366, 1394, 1422, 1450, 1479, 1508, 1537, 1567, 1598, 1628, 1660, 1691, 1723, 1756,
    1789, 1822, 1856, 1890, 1924, 1959, 1995, 2031, 2067, 2104, 2141, 2179, 2217, 2256, 2295, 2334,
    2374, 2415, 2456, 2497, 2539, 2582, 2624, 2668, 2712, 2756, 2801, 2846, 2892, 2938, 2985, 3032,
    3079, 3128, 3176, 3225, 3275, 3325, 3376, 3427, 3479, 3531, 3584, 3637, 3691, 3745, 3799, 3855,
    3910, 3967, 4023, 4081, 4138, 4197, 4255, 4315, 4374, 4435, 4495, 4557, 4619, 4681, 4744, 4807,
    4871, 4935, 5000, 5065, 5131, 5197, 5264, 5332, 5399, 5468, 5536, 5606, 5676, 5746, 5817, 5888,
    5959, 6032, 6104, 6177, 6251, 6325, 6400, 6475, 6550, 6626, 6702, 6779, 6856, 6934, 7012, 7091,
    7170, 7249, 7329, 7409, 7490, 7571, 7653, 7735, 7817, 7900, 7983, 8066, 8150, 8234, 8319, 8404,
    8489, 8575, 8661, 8748, 8834, 8922, 9009, 9097, 9185, 9273, 9362, 9451, 9541, 9630, 9720, 9811,
    9901, 9992, 10083, 10174, 10266, 10358, 10450, 10542, 10635, 10727, 10820, 10913, 11007, 11100, 11194, 11288,
    11382, 11476, 11571, 11665, 11760, 11855, 11950, 12045, 12140, 12236, 12331, 12427, 12522, 12618, 12714, 12809,
    12905, 13001, 13097, 13193, 13289, 13385, 13481, 13577, 13673, 13769, 13865, 13961, 14056, 14152, 14248, 14343,
    14439, 14534, 14630, 14725, 14820, 14915, 15010, 15104, 15199, 15293, 15387, 15481, 15575, 15669, 15762, 15855,
    15948, 16041, 16133, 16226, 16317, 16409, 16500, 16592, 16682, 16773, 16863, 16953, 17042, 17131, 17220, 17308,
    17396, 17484, 17571, 17658, 17744, 17830, 17916, 18001, 18086, 18170, 18254, 18337, 18420, 18502, 18584, 18665,
    18746, 18826, 18905, 18985, 19063, 19141, 19219, 19295, 19372, 19447, 19522, 19597, 19671, 19744, 19816, 19888,
    19959, 20030, 20100, 20169, 20238, 20306, 20373, 20439, 20505, 20570, 20634, 20698, 20760, 20822, 20884, 20944,
    21004, 21063, 21121, 21178, 21235, 21290, 21345, 21399, 21452, 21505, 21556, 21607, 21657, 21706, 21754, 21801,
    21848, 21893, 21938, 21982, 22025, 22066, 22107, 22148, 22187, 22225, 22262, 22299, 22334, 22369, 22402, 22435,
    22467, 22498, 22527, 22556, 22584, 22611, 22637, 22662, 22686, 22709, 22731, 22752, 22772, 22791, 22809, 22826,
    22842, 22857, 22872, 22885, 22897, 22908, 22918, 22927, 22935, 22942, 22948, 22953, 22957, 22960, 22962, 22963,
};

struct FirRow {
  int16_t w[4];  // oldest, older, newer, newest
};

constexpr std::array<FirRow, 256> makeFirTable() {
  std::array<FirRow, 256> t{};
  for (int r = 0; r < 256; ++r) {
    t[r] = FirRow{{kInterpolationCurve[255 - r], kInterpolationCurve[511 - r], kInterpolationCurve[256 + r],
                   kInterpolationCurve[r]}};
  }
  return t;
}

// Rows of four weights by the fractional position's top eight bits.
inline constexpr std::array<FirRow, 256> FIR_Table = makeFirTable();

constexpr bool firRowsAreBalanced() {
  for (int r = 0; r < 256; ++r) {
    const int sum = FIR_Table[r].w[0] + FIR_Table[r].w[1] + FIR_Table[r].w[2] + FIR_Table[r].w[3];
    if (sum < 32639 || sum > 32641) return false;
    for (int i = 0; i < 4; ++i) {
      if (FIR_Table[r].w[i] != FIR_Table[255 - r].w[3 - i]) return false;
    }
  }
  return true;
}
static_assert(firRowsAreBalanced(), "every interpolation row sums to unity and mirrors its partner");
static_assert(FIR_Table[0].w[0] == 4807 && FIR_Table[0].w[1] == 22963 && FIR_Table[0].w[3] == -1);
static_assert(FIR_Table[128].w[0] == 412 && FIR_Table[128].w[1] == 15855 && FIR_Table[128].w[2] == 15948);

// The block decoder's filters: weight of the newest and of the older sample, in 64ths.
struct FilterWeights {
  int32_t newest;
  int32_t older;
};
inline constexpr std::array<FilterWeights, 16> Weights = {
    FilterWeights{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// Envelope and sweep steps by rate (0..255; register rates stop at 127). Below rate 44 the step
// grows, from rate 48 the divider increment shrinks, so slow rates take many samples a step.
struct RateStep {
  int32_t up;        // step when increasing
  int32_t down;      // step when decreasing
  uint32_t divider;  // divider increment
};

constexpr std::array<RateStep, 256> makeRateSteps() {
  std::array<RateStep, 256> t{};
  for (int r = 0; r < 256; ++r) {
    int32_t up = 7 - (r & 3);
    int32_t down = (r & 3) - 8;
    uint32_t d = 0x8000;
    if (r < 44) {
      up *= 1 << ((47 - r) >> 2);
      down *= 1 << ((47 - r) >> 2);
    }
    if (r >= 48) {
      const int shift = (r - 44) >> 2;
      d = shift >= 32 ? 0 : d >> shift;
    }
    t[r] = RateStep{up, down, d};
  }
  return t;
}
inline constexpr std::array<RateStep, 256> kRateSteps = makeRateSteps();
static_assert(kRateSteps[0].up == 7 << 11 && kRateSteps[0].down == -8 << 11);
static_assert(kRateSteps[44].up == 7 && kRateSteps[47].divider == 0x8000 && kRateSteps[48].divider == 0x4000);
static_assert(kRateSteps[127].divider == 0);

// The reverb resampler's taps.
inline constexpr std::array<int32_t, 20> kResampleTaps = {-1,    2,     -10,  35,   -103, 266, -616,
                                                          1332,  -2960, 10246, 10246, -2960, 1332, -616,
                                                          266,   -103,  35,   -10,  2,    -1};

}  // namespace spu_core

namespace spu_core {

// The registers that shape reverb: output volumes, the voices' reverb mask, the work-area start
// and the 32 registers of the network (0x1C0-0x1FE). The device's debug lines name writes to
// them; the network reads them from the register file by these offsets.
struct ReverbRegister {
  uint16_t offset;
  const char* name;
};

inline constexpr std::array<ReverbRegister, 37> kReverbRegisters = {{
    {0x184, "output volume left"},  {0x186, "output volume right"}, {0x198, "voice mask low"},
    {0x19A, "voice mask high"},     {0x1A2, "work area start"},     {0x1C0, "all-pass displacement 1"},
    {0x1C2, "all-pass displacement 2"}, {0x1C4, "IIR coefficient"}, {0x1C6, "comb coefficient 1"},
    {0x1C8, "comb coefficient 2"},  {0x1CA, "comb coefficient 3"},  {0x1CC, "comb coefficient 4"},
    {0x1CE, "wall coefficient"},    {0x1D0, "all-pass coefficient 1"}, {0x1D2, "all-pass coefficient 2"},
    {0x1D4, "same-side IIR destination left"}, {0x1D6, "same-side IIR destination right"},
    {0x1D8, "comb source 1 left"},  {0x1DA, "comb source 1 right"}, {0x1DC, "comb source 2 left"},
    {0x1DE, "comb source 2 right"}, {0x1E0, "same-side IIR source left"}, {0x1E2, "same-side IIR source right"},
    {0x1E4, "cross IIR destination left"}, {0x1E6, "cross IIR destination right"},
    {0x1E8, "comb source 3 left"},  {0x1EA, "comb source 3 right"}, {0x1EC, "comb source 4 left"},
    {0x1EE, "comb source 4 right"}, {0x1F0, "cross IIR source right"}, {0x1F2, "cross IIR source left"},
    {0x1F4, "all-pass address 1 left"}, {0x1F6, "all-pass address 1 right"},
    {0x1F8, "all-pass address 2 left"}, {0x1FA, "all-pass address 2 right"},
    {0x1FC, "input volume left"},   {0x1FE, "input volume right"},
}};

constexpr const ReverbRegister* reverbRegister(uint32_t offset) {
  for (const ReverbRegister& r : kReverbRegisters) {
    if (r.offset == offset) return &r;
  }
  return nullptr;
}

}  // namespace spu_core

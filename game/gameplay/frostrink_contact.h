#pragma once
// Frostrink's contact update for one player, replaced natively: the first active object inside the
// contact disk around the player pushes the player away, has its motion redirected and, when it
// moved fast enough, is consumed and spawns three effects. Each call logs its counts beside the
// run's running totals.

#include <array>
#include <cstdint>

class Core;

namespace jostleton::polar {

inline constexpr std::uint32_t kFrostrinkContactUpdate = 0x800C0888;

struct EffectRecipe {
  std::uint16_t angleA;
  std::uint16_t angleB;
  std::uint16_t at22;
  std::uint16_t at24;
  std::uint16_t at32;
  std::uint16_t at42;
  std::int16_t scale;
  std::uint8_t shift;
  std::uint8_t spare;
};
static_assert(sizeof(EffectRecipe) == 16);

inline constexpr std::array<EffectRecipe, 3> kEffectRecipes = {{
    {0xFE00, 512, 0xFF00, 0xFFE0, 0xFF80, 256, 17, 11, 0},
    {0, 1024, 256, 0xFFD6, 128, 0xFF00, 11, 10, 0},
    {0xFC00, 0, 256, 0xFFB8, 0xFF80, 256, 11, 10, 0},
}};

// Scanned, active, disk-pass, retained, consumed and effects; the session also counts the updates.
struct ContactCounts {
  std::uint64_t scanned = 0;
  std::uint64_t active = 0;
  std::uint64_t diskPass = 0;
  std::uint64_t retained = 0;
  std::uint64_t consumed = 0;
  std::uint64_t effects = 0;

  ContactCounts& operator+=(const ContactCounts& other) {
    scanned += other.scanned;
    active += other.active;
    diskPass += other.diskPass;
    retained += other.retained;
    consumed += other.consumed;
    effects += other.effects;
    return *this;
  }
};

struct ContactStatistics {
  std::uint64_t updates = 0;
  ContactCounts totals;
};

// |dx| and |dz| at most 330 and the squared distance, signed, below 108,900; |-2^31| wraps and
// counts as within.
bool isWithinContactDisk(std::int32_t dx, std::int32_t dz, std::uint32_t squared);
// (t x 98,304 as a signed 32-bit product) >> 8.
std::int32_t contactThreshold(std::uint16_t t);
bool crossesContactThreshold(std::uint16_t t, std::int32_t speed, std::int16_t factor);

void frostrinkContactUpdate(Core* core);

}  // namespace jostleton::polar

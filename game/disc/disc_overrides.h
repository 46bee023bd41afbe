#pragma once
// The game's own disc layer replaced natively: a file read lands within the override call, read
// straight from the disc image, and loaded modules are authenticated as soon as they have landed;
// the load-queue pump, the two CD start-up routines and the loading card's draw-context selection.

#include <cstdint>

class Core;

namespace jostleton {

inline constexpr std::uint32_t kCdFileRead = 0x80027790;
inline constexpr std::uint32_t kLoadPump = 0x8001231C;
inline constexpr std::uint32_t kCdDriveReady = 0x800349AC;
inline constexpr std::uint32_t kCdInitHandshake = 0x80034B8C;
inline constexpr std::uint32_t kLoadingCardContext = 0x80018B08;

// Retires the authenticated images the 2,048 bytes at the address overlap.
void retireImagesForCdSectorWrite(Core& core, std::uint32_t address);

void cdFileRead(Core* core);
void loadPumpDrain(Core* core);
void cdDriveReady(Core* core);
void cdInitHandshake(Core* core);
void loadingCardSkip(Core* core);

}  // namespace jostleton

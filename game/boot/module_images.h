#pragma once
// The modules the game loads from its disc, authenticated as soon as a read of one has landed:
// exact bytes (SHA-256, and the table-of-contents entry word where the module has one) are
// published as a new code image and bound to their logical image, which installs its overrides.

#include <cstdint>
#include <span>

#include "brisel/content.h"
#include "game/runtime/title_data.h"

class Core;

namespace jostleton {

// The first eight digest bytes as a big-endian number: a catalog image's digest prefix.
std::uint64_t digestPrefix(const brisel::content::Sha256Digest& digest);
// The digest prefix of the SHA-256 an authenticated module expects. Throws std::logic_error for a
// module whose expected digest is not 64 hexadecimal characters.
std::uint64_t expectedDigestPrefix(const AuthenticatedModuleSpec& spec);

enum ModuleReadResult : std::uint8_t { notThisModule = 0, authenticatedModule = 1, failedModule = 2 };

bool isModuleImageRead(const AuthenticatedModuleSpec& spec, std::uint32_t lba, std::uint32_t address,
                       std::uint32_t sectors);
// Throws std::logic_error for a spec that fails its own check.
ModuleReadResult completeModuleImageRead(Core& core, const AuthenticatedModuleSpec& spec, std::uint32_t lba,
                                         std::uint32_t address, std::uint32_t sectors);

bool isBootImageRead(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors);
ModuleReadResult completeBootImageRead(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors);
const AuthenticatedModuleSpec& menuImageSpec(Core& core);
bool isMenuImageRead(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors);
ModuleReadResult completeMenuImageRead(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors);

// The five data overlays, tried in table order.
struct NestedModuleImage {
  static constexpr std::size_t specCount = 5;
  static std::span<const AuthenticatedModuleSpec> specs(Core& core);
  static bool isNestedModuleRead(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors);
  // Stops at the first failure; otherwise authenticated when one of them was.
  static ModuleReadResult offer(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors);
};

}  // namespace jostleton

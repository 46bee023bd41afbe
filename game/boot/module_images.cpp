#include "game/boot/module_images.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

#include "brisel/content.h"
#include "brisel/log.h"
#include "game/execution/guest_calls.h"
#include "game/runtime/runtime.h"
#include "game/runtime/session.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton {
namespace {

constexpr std::uint32_t kModulePhysical = 0x1FFFFFFF;
constexpr std::uint32_t kModuleRamEnd = 0x200000;

void checkSpec(const AuthenticatedModuleSpec& spec) {
  const std::uint64_t load = spec.loadAddress & kModulePhysical;
  bool ok = !spec.label.empty() && spec.sectors != 0 && spec.bytes == std::uint64_t{spec.sectors} * 2048 &&
            load <= kModuleRamEnd - 1 && load + spec.bytes <= kModuleRamEnd && spec.expectedDigest.size() == 64;
  if (ok && spec.expectedEntryWord != 0) {
    const std::uint64_t word = spec.expectedEntryWord & kModulePhysical;
    ok = spec.bytes >= 4 && spec.entryWordOffset <= spec.bytes - 4 && load <= word && word < load + spec.bytes;
  }
  if (!ok) throw std::logic_error("Jostleton loaded-module specification is invalid");
}

}  // namespace

std::uint64_t digestPrefix(const brisel::content::Sha256Digest& digest) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | digest[i];
  return prefix;
}

std::uint64_t expectedDigestPrefix(const AuthenticatedModuleSpec& spec) {
  std::uint64_t prefix = 0;
  const std::string_view hex = spec.expectedDigest;
  const auto [end, failure] = std::from_chars(hex.data(), hex.data() + std::min<std::size_t>(hex.size(), 16), prefix, 16);
  if (hex.size() != 64 || failure != std::errc{} || end != hex.data() + 16) {
    throw std::logic_error("Jostleton loaded-module specification is invalid");
  }
  return prefix;
}

bool isModuleImageRead(const AuthenticatedModuleSpec& spec, std::uint32_t lba, std::uint32_t address,
                       std::uint32_t sectors) {
  return lba == spec.lba && address == spec.loadAddress && sectors == spec.sectors;
}

ModuleReadResult completeModuleImageRead(Core& core, const AuthenticatedModuleSpec& spec, std::uint32_t lba,
                                         std::uint32_t address, std::uint32_t sectors) {
  checkSpec(spec);
  if (!isModuleImageRead(spec, lba, address, sectors)) return notThisModule;
  const std::uint32_t load = spec.loadAddress & kModulePhysical;
  const GuestAddressRange range{load, load + static_cast<std::uint32_t>(spec.bytes)};
  runtime::retireAuthenticatedImagesForWrite(core, range);
  const brisel::content::Sha256Digest digest =
      brisel::content::sha256(std::span<const std::uint8_t>(core.ram.data() + load, static_cast<std::size_t>(spec.bytes)));
  const std::string hex = brisel::content::sha256_hex(digest);
  const bool witnessed = spec.expectedEntryWord != 0;
  const std::uint32_t word = witnessed ? core.mem_r32(spec.loadAddress + spec.entryWordOffset) : 0;
  if (hex == spec.expectedDigest && (!witnessed || word == spec.expectedEntryWord)) {
    core.dynarecExecutor().invalidate(range, psx::cpu::ExecutableWriteSource::module_load);
    const psx::cpu::ImageIdentity image = core.imageCatalog().activate(spec.label, range, digestPrefix(digest));
    session(core).execution.bindAuthenticatedImage(spec.image, image, range);
    brisel::info("jostleton-module", "authenticated {} image generation {} at 0x{:08X}: {} sector(s), {} byte(s), {} — sha256 {}",
                 spec.label, image.generation, spec.loadAddress, spec.sectors, spec.bytes,
                 witnessed ? "2 content witnesses (sha256 plus the table-of-contents entry word)"
                           : "1 content witness (sha256 alone; this module's header is a name table, not a pointer table)",
                 spec.expectedDigest);
    return authenticatedModule;
  }
  brisel::error("jostleton-module",
                "completed {} read failed image authentication: sha256 {} entry 0x{:08X} (expected sha256 {} entry "
                "0x{:08X}; this module carries {} content witness)",
                spec.label, hex, word, spec.expectedDigest, spec.expectedEntryWord,
                witnessed ? "2 (sha256 and a table-of-contents entry word)"
                          : "1 (sha256 alone; this module carries no entry word)");
  return failedModule;
}

bool isBootImageRead(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors) {
  return isModuleImageRead(titleData(core).boot, lba, address, sectors);
}

ModuleReadResult completeBootImageRead(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors) {
  return completeModuleImageRead(core, titleData(core).boot, lba, address, sectors);
}

const AuthenticatedModuleSpec& menuImageSpec(Core& core) { return titleData(core).menu; }

bool isMenuImageRead(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors) {
  return isModuleImageRead(menuImageSpec(core), lba, address, sectors);
}

ModuleReadResult completeMenuImageRead(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors) {
  return completeModuleImageRead(core, menuImageSpec(core), lba, address, sectors);
}

std::span<const AuthenticatedModuleSpec> NestedModuleImage::specs(Core& core) { return titleData(core).nested; }

bool NestedModuleImage::isNestedModuleRead(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors) {
  for (const AuthenticatedModuleSpec& spec : specs(core)) {
    if (isModuleImageRead(spec, lba, address, sectors)) return true;
  }
  return false;
}

ModuleReadResult NestedModuleImage::offer(Core& core, std::uint32_t lba, std::uint32_t address, std::uint32_t sectors) {
  ModuleReadResult result = notThisModule;
  for (const AuthenticatedModuleSpec& spec : specs(core)) {
    const ModuleReadResult one = completeModuleImageRead(core, spec, lba, address, sectors);
    if (one == failedModule) return failedModule;
    if (one == authenticatedModule) result = authenticatedModule;
  }
  return result;
}

}  // namespace jostleton

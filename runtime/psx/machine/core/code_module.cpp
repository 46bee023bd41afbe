/*
 * Hashes guest code and activates it in the image catalog under a name that carries the hash.
 * After a CD transfer, publishLanding filters the landed range, asks the catalog whether the
 * window is already covered, and only then hashes and activates it.
 */
#include "runtime/psx/machine/core/code_module.h"

#include "brisel/content.h"
#include "brisel/log.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"

namespace psx::code_module {

namespace {
const brisel::Channel kCodeModuleChannel{"code-module"};
}  // namespace

Digest digest(std::span<const std::uint8_t> bytes) {
  const auto sha = brisel::content::sha256(bytes);
  Digest d;
  d.hex = brisel::content::sha256_hex(sha);
  // Each step shifts the earlier bytes up, so the first digest byte ends as the highest.
  for (int i = 0; i < 8; ++i) d.prefix = (d.prefix << 8) | sha[static_cast<std::size_t>(i)];
  return d;
}

psx::cpu::ImageIdentity activate(Core& core, std::string_view label, GuestAddressRange range, const Digest& digest) {
  return core.imageCatalog().activate(std::string(label) + " SHA-256 " + digest.hex, range, digest.prefix);
}

void publishLanding(Core& core, GuestAddressRange landed) {
  if (core.parts == nullptr) return;
  const GuestAddressRange window = core.parts->host.guestCodeModuleWindow();
  // The window must lie within RAM because the digest below reads the array directly, without
  // address mirroring.
  if (window.end <= window.begin || window.end > Core::kRamSize || landed.end <= landed.begin) return;
  // A landing that only partly overlaps the window is ignored.
  if (landed.begin < window.begin || landed.end > window.end) return;
  if (core.imageCatalog().resolve(window)) return;  // covered already
  // The hash covers the whole window, including bytes the transfer did not touch.
  const Digest d = digest(std::span<const std::uint8_t>(core.ram.data() + window.begin, window.end - window.begin));
  const psx::cpu::ImageIdentity image = activate(core, "guest-code-module", window, d);
  brisel::info(kCodeModuleChannel.name(),
               "activated guest code module 0x{:08X}..0x{:08X} (image {} generation {}) after a CD "
               "transfer landed at "
               "0x{:08X}",
               window.begin | 0x80000000u, window.end | 0x80000000u, image.id, image.generation,
               landed.begin | 0x80000000u);
}

}  // namespace psx::code_module

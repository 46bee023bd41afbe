#pragma once
// Guest code that arrives in RAM as data becomes a code image named after its SHA-256 digest, so
// native overrides can be bound to exactly those bytes. A CD transfer that lands inside the
// title's code-module window publishes the whole window as an image when no active image covers
// it yet; a title with an empty window (the default) publishes nothing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/psx/machine/exec/image_catalog.h"
#include "runtime/psx/machine/core/guest_span.h"

class Core;

namespace psx::code_module {

struct Digest {
  std::string hex;           // SHA-256, lower-case hexadecimal
  std::uint64_t prefix = 0;  // the first eight digest bytes, big-endian
};

Digest digest(std::span<const std::uint8_t> bytes);

// Activates label + " SHA-256 " + hex over the range in the Core's catalog.
psx::cpu::ImageIdentity activate(Core& core, std::string_view label, GuestAddressRange range, const Digest& digest);

// Called after guest RAM received a CD transfer over `landed` (physical addresses).
void publishLanding(Core& core, GuestAddressRange landed);

}  // namespace psx::code_module

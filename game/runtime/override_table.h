#pragma once
// Every native override of the title, one row each: the registration it belongs to, the logical
// image and guest address it replaces, its name and its routine.

#include <cstdint>
#include <span>
#include <string_view>

#include "game/execution/guest_image.h"
#include "runtime/psx/machine/exec/native_dispatcher.h"

class Core;

namespace jostleton {

struct OverrideRow {
  std::string_view group;  // the registration the row belongs to
  runtime::GuestImage image;
  std::uint32_t address;
  std::string_view name;
  psx::cpu::NativeFunction routine;  // null while the override is still to come
};

std::span<const OverrideRow> overrideTable();

// Registers every row that has a routine, in table order.
void registerOverrideTable(Core& core);

}  // namespace jostleton

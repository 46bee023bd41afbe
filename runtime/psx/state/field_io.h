#pragma once
// Field-by-field encoding shared by the save-state sections: one overload per field type, so a
// section lists its fields once (in a walk over the live object) and writes, reads and applies
// them through that one list.

#include <array>
#include <cstdint>
#include <type_traits>

#include "runtime/psx/machine/clock/emulated_time.h"
#include "cores/psx/state/blob.h"

namespace psx::state {

using psx::platform::BlobReader;
using psx::platform::BlobWriter;

// Integers of their own width (signed ones as their bits), booleans as a byte, 128-bit values as
// two u64 (low first), arrays of integers as a byte run: a u32 byte count, then the elements.
template <class T>
void put(BlobWriter& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.u8(value ? 1 : 0);
  } else if constexpr (std::is_same_v<T, psx::frame::u128>) {
    out.u64(static_cast<std::uint64_t>(value));
    out.u64(static_cast<std::uint64_t>(value >> 64));
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
    out.u8(static_cast<std::uint8_t>(value));
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 2) {
    out.u16(static_cast<std::uint16_t>(value));
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 4) {
    out.u32(static_cast<std::uint32_t>(value));
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
    out.u64(static_cast<std::uint64_t>(value));
  } else {
    out.u32(static_cast<std::uint32_t>(sizeof(value)));
    for (const auto& element : value) put(out, element);
  }
}

template <class T>
void get(BlobReader& in, T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    value = in.u8() != 0;
  } else if constexpr (std::is_same_v<T, psx::frame::u128>) {
    const psx::frame::u128 low = in.u64();
    value = low | psx::frame::u128{in.u64()} << 64;
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
    value = static_cast<T>(in.u8());
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 2) {
    value = static_cast<T>(in.u16());
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 4) {
    value = static_cast<T>(in.u32());
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
    value = static_cast<T>(in.u64());
  } else {
    if (in.u32() != sizeof(value) || in.left() < sizeof(value)) in.ok = false;
    for (auto& element : value) get(in, element);
  }
}

// Walks a field list over the live object (writing) or the staged one (reading).
struct PutField {
  BlobWriter& out;
  template <class T>
  void operator()(T& value, const T&) const {
    put(out, value);
  }
};
struct GetField {
  BlobReader& in;
  template <class T>
  void operator()(T& value, const T&) const {
    get(in, value);
  }
};
struct AssignField {
  template <class T>
  void operator()(T& live, const T& staged) const {
    live = staged;
  }
};

}  // namespace psx::state

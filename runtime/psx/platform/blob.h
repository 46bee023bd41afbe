#pragma once
// Little-endian byte streams for save-state records and file headers. The writer only appends
// and never fails; the reader latches a sticky failure when a read runs past the end, after which
// every read gives zeros, so a caller checks once at the end and composes its own sentence.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace psx::platform {

class BlobWriter {
 public:
  void u8(std::uint8_t v) { bytes.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  // A u32 length, then the bytes as they are.
  void run(std::span<const std::uint8_t> data) {
    u32(static_cast<std::uint32_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
  }

  std::vector<std::uint8_t> bytes;
};

class BlobReader {
 public:
  explicit BlobReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t u8() {
    if (!ok || position >= data_.size()) {
      ok = false;
      return 0;
    }
    return data_[position++];
  }
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | u8() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | std::uint32_t{u16()} << 16;
  }
  std::uint64_t u64() {
    const std::uint64_t low = u32();
    return low | std::uint64_t{u32()} << 32;
  }
  // Reads a u32 length and that many bytes into out; the length must equal out's size.
  bool run(std::span<std::uint8_t> out) {
    const std::uint32_t length = u32();
    if (!ok || length != out.size() || left() < length) {
      ok = false;
      return false;
    }
    for (std::uint32_t i = 0; i < length; ++i) out[i] = data_[position + i];
    position += length;
    return true;
  }

  std::size_t left() const { return data_.size() - position; }

  bool ok = true;
  std::size_t position = 0;

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace psx::platform

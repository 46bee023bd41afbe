#pragma once
// Little-endian byte streams for save-state records and file headers. The writer only appends
// and never fails; the reader latches a sticky failure when a read runs past the end, after which
// every read gives zeros, so a caller checks once at the end and composes its own sentence.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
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
  // The bytes as they are, with no count.
  void raw(std::span<const std::uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }
  // A u32 length, then the bytes as they are.
  void run(std::span<const std::uint8_t> data) {
    u32(static_cast<std::uint32_t>(data.size()));
    raw(data);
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
  // Copies out.size() bytes; when fewer remain nothing is copied, the reader fails and the
  // position stays.
  bool raw(std::span<std::uint8_t> out) {
    if (!ok || left() < out.size()) {
      ok = false;
      return false;
    }
    if (!out.empty()) std::memcpy(out.data(), data_.data() + position, out.size());
    position += out.size();
    return true;
  }
  // The next n bytes as a view into the stream (empty, and the reader fails, when fewer remain).
  std::span<const std::uint8_t> view(std::size_t n) {
    if (!ok || left() < n) {
      ok = false;
      return {};
    }
    const std::span<const std::uint8_t> out = data_.subspan(position, n);
    position += n;
    return out;
  }
  // Reads a u32 length and that many bytes into out; the length must equal out's size.
  bool run(std::span<std::uint8_t> out) {
    const std::uint32_t length = u32();
    if (!ok || length != out.size()) {
      ok = false;
      return false;
    }
    return raw(out);
  }

  // Reads the layout byte of a section; false with "<name> section layout <found>, this build
  // writes <expected>" when it is another (or missing).
  bool expectLayout(std::string_view name, std::uint8_t expected, std::string& error) {
    const std::uint8_t found = u8();
    if (ok && found == expected) return true;
    error = std::string(name) + " section layout " + std::to_string(found) + ", this build writes " +
            std::to_string(expected);
    return false;
  }
  // True while no read failed; otherwise "the <name> section is <size> bytes and did not decode
  // (<position> consumed)".
  bool decoded(std::string_view name, std::string& error) const {
    if (ok) return true;
    error = "the " + std::string(name) + " section is " + std::to_string(data_.size()) +
            " bytes and did not decode (" + std::to_string(position) + " consumed)";
    return false;
  }

  std::size_t left() const { return data_.size() - position; }
  std::size_t size() const { return data_.size(); }

  bool ok = true;
  std::size_t position = 0;

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace psx::platform

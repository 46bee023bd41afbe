#pragma once
// The save-state container. A file is a 16-byte header ("PSXSTATE", u16 version 1, u16 0, u32
// section count 1..64) followed by the sections in the order they were added, each a 32-byte
// zero-filled name, a u32 payload length and the payload. A sealed file ends with the section
// "digest": the SHA-256 of every byte before that section's own record (the header counts it), so
// a load finds a damaged file before it changes anything. Files of older builds carry no digest
// and still open, unchecked. StateImage builds the bytes while a machine is captured; StateFile
// checks the bytes of a file that is to be loaded and finds its sections by name. The container
// knows which names a file may carry, nothing of the payloads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace psx::state {

inline constexpr char kStateMagic[8] = {'P', 'S', 'X', 'S', 'T', 'A', 'T', 'E'};
inline constexpr std::uint16_t kStateVersion = 1;
inline constexpr std::uint32_t kMaxSections = 64;
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kNameBytes = 32;
inline constexpr std::size_t kDigestBytes = 32;

class StateImage {
 public:
  // Appends a section; false (nothing changes) for an empty name or one longer than 31
  // characters, a name already added, or a payload of 4 GiB or more.
  bool add(std::string_view name, std::span<const std::uint8_t> payload);
  // Appends the digest section over everything added so far; nothing can be added after it.
  // False when the image is empty or already sealed.
  bool seal();
  std::vector<std::string> names() const { return added; }
  const std::vector<std::uint8_t>& bytes() const { return image; }
  std::vector<std::uint8_t> take() { return std::move(image); }

 private:
  std::vector<std::uint8_t> image;
  std::vector<std::string> added;
  bool sealed = false;
};

class StateFile {
 public:
  struct Entry {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  struct OpenError {
    std::string text;
  };

  StateFile(StateFile&&) = default;
  StateFile& operator=(StateFile&&) = default;
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Checks the bytes and takes them; empty with the reason in `error` when they are no state file
  // or do not hash to the digest they carry. The digest section is not one of the entries.
  static std::optional<StateFile> open(std::vector<std::uint8_t> bytes, OpenError& error);

  std::optional<std::span<const std::uint8_t>> section(std::string_view name) const;
  std::optional<std::span<const std::uint8_t>> titlePayload() const;
  const std::vector<Entry>& entries() const { return list; }
  std::vector<std::string> names() const;
  std::size_t size() const { return file.size(); }
  // Whether the file carried a digest (which open has checked).
  bool sealed() const { return digested; }

 private:
  StateFile() = default;

  std::vector<std::uint8_t> file;
  std::vector<Entry> list;
  bool digested = false;
};

}  // namespace psx::state

// Whether an executable is the one a title expects, and putting it on disk from the title's disc.
// A title runs only from its own, unaltered boot executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/cd/disc.h"

namespace psx::host {

enum class SelectionKind : uint8_t {
  Selected = 0,
  UnsupportedSerial = 1,
  Unreadable = 2,
  NotPsxExe = 3,
  IdentityMismatch = 4,
};

struct SelectionResult {
  SelectionKind kind = SelectionKind::Unreadable;
  const TitleIdentity* identity = nullptr;  // matched by name; null for UnsupportedSerial
  std::string message;
  size_t index = 0;                         // of identity in the titles searched
  std::vector<uint8_t> bytes;               // the image, when Selected and read here
  std::string detail;                       // why, when the message alone does not say it
};

enum class ProvisionOutcome : uint8_t { Present = 0, Extracted = 1, Missing = 2 };

// Pure: checks the bytes claimed to be `serial` against the titles (size, header words, then the
// SHA-256 digest, cheapest first).
SelectionResult selectExecutable(std::string_view serial, std::span<const uint8_t> bytes,
                                 std::span<const TitleIdentity> titles);

// The same for a file; its name is the claimed serial, and a file of the wrong size is not read.
SelectionResult selectExecutableFile(const std::filesystem::path& path,
                                     std::span<const TitleIdentity> titles);

// Reads the identity's executable from the disc (opening it on first use) and checks it.
SelectionResult selectDiscExecutable(psx::cd::Disc& disc, const TitleIdentity& identity);

// Makes sure the title's executable is at `path`, extracting it from the title's disc when it is
// missing or fails its check.
ProvisionOutcome provisionExecutable(const TitleIdentity& identity, const std::filesystem::path& path);

// "0x" and upper-case hexadecimal digits without leading zeros.
std::string hexadecimal(uint32_t word);

}  // namespace psx::host

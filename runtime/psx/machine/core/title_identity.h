#pragma once
// How a title's boot executable is recognised and found: its names, its size and digest, and the
// layout of its program. The catalog lists them; the session, its menus and its journals read the
// running title's.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace psx::host {

struct TitleIdentity {
  std::string_view title;           // display title; a single-title catalog's product name
  std::string_view serial;          // the boot executable's file name
  std::string_view slug;            // directory name for the title's files
  std::uint64_t executableSize = 0;
  std::string_view sha256;          // 64 lower-case hexadecimal characters
  std::uint32_t entry = 0;
  std::uint32_t globalPointer = 0;
  std::uint32_t textAddress = 0;
  std::uint32_t textSize = 0;
  std::uint32_t stackAddress = 0;
  std::uint32_t stackOffset = 0;
  const char* discEnvVar = nullptr;  // the title's own disc variable, may be absent
  std::string_view discExecutable;   // ISO9660 path on the disc, empty when the disc has none

  // root / slug / serial.
  std::filesystem::path defaultExecutable(const std::filesystem::path& root) const {
    return root / std::filesystem::path(slug) / std::filesystem::path(serial);
  }
};

}  // namespace psx::host

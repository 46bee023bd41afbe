// The identity of a synthetic title, worked out from the header of our own boot executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/catalog/title_catalog.h"
#include "support/test_support.h"

namespace kestrun::test {

// The identity holds views: `sha256Hex` and the texts must outlive it.
inline psx::host::TitleIdentity syntheticIdentity(const std::vector<uint8_t>& exe,
                                                  std::string_view sha256Hex,
                                                  std::string_view serial,
                                                  const char* discVariable) {
  psx::host::TitleIdentity identity;
  identity.title = "Synthetic Title";
  identity.serial = serial;
  identity.slug = "synthetic";
  identity.executableSize = exe.size();
  identity.sha256 = sha256Hex;
  identity.entry = getWord(exe, 0x10);
  identity.globalPointer = getWord(exe, 0x14);
  identity.textAddress = getWord(exe, 0x18);
  identity.textSize = getWord(exe, 0x1C);
  identity.stackAddress = getWord(exe, 0x30);
  identity.stackOffset = getWord(exe, 0x34);
  identity.discEnvVar = discVariable;
  identity.discExecutable = serial;
  return identity;
}

}  // namespace kestrun::test

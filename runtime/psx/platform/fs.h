// Whole-file utilities on host paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Fs final {
 public:
  // Creates every missing directory of the path's parent. True for a bare file name.
  static bool ensureParentDirs(const std::string& path);
  // Writes the whole file under a unique temporary name and renames it over the target, so a
  // failed write leaves the previous file as it was. On failure `error` holds the reason.
  static bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t count, std::string& error);
  // The first regular file (links followed) in directory order whose extension, from the last dot
  // of its name and compared without ASCII case, is `extension` (".chd"); empty when none.
  static std::string findFirstWithExtension(const std::string& directory,
                                            const std::string& extension);
};

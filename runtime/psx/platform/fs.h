// Whole-file utilities on host paths.
#pragma once

#include <string>

class Fs final {
 public:
  // The first regular file (links followed) in directory order whose extension, from the last dot
  // of its name and compared without ASCII case, is `extension` (".chd"); empty when none.
  static std::string findFirstWithExtension(const std::string& directory,
                                            const std::string& extension);
};

#pragma once
// The UI's files under the asset root: "assets/ui" below KESTRUN_ASSET_DIR (or below the current
// directory). Each user (the overlay, its fonts, the outline text's font worker, the setup screen)
// makes its own set, opens it once, requires or reads its files and reports once. Every asset is
// read whole through read (or brisel's read_regular_file, where a font is read by path), so that
// nothing at an asset's place (a folder, a pipe, a device, a huge file) holds or ends the run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace psx::platform {

class AssetSet {
 public:
  // Fixes the root; true when it exists (otherwise one error says where it was looked for).
  bool open();
  std::string resolve(const char* name) const;
  // Resolves name into path and counts it; whether the file exists.
  bool require(const char* name, std::string& path);
  // Resolves name into path, counts it as require does and reads it whole, at most `limit` bytes,
  // without waiting on what is there. A file that is there but cannot be read (a folder, a pipe, a
  // device, a larger file, one the user may not read) is named in an error with the reason and
  // listed apart: the caller goes on without it. `why` (when given) says why there is nothing.
  std::optional<std::string> read(const char* name, std::uintmax_t limit, std::string& path,
                                  std::string* why = nullptr);
  // Logs how many of the required files were found, and which are missing.
  void report() const;

  const std::string& root() const { return root_; }
  const std::vector<std::string>& missing() const { return missing_; }
  const std::vector<std::string>& refused() const { return refused_; }
  int found() const { return found_; }
  int requested() const { return requested_; }
  bool rootExists() const { return rootExists_; }

 private:
  std::string root_;
  std::vector<std::string> missing_;
  std::vector<std::string> refused_;  // there, but not readable as the file it should be
  int found_ = 0;
  int requested_ = 0;
  bool rootExists_ = false;
  bool opened_ = false;
};

}  // namespace psx::platform

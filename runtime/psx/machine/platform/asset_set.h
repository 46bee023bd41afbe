#pragma once
// The UI's files under the asset root: "assets/ui" below KESTRUN_ASSET_DIR (or below the current
// directory). Each user (the overlay, its fonts, the outline text's font worker, the setup screen)
// makes its own set, opens it once, requires its files and reports once.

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
  // Logs how many of the required files were found, and which are missing.
  void report() const;

  const std::string& root() const { return root_; }
  const std::vector<std::string>& missing() const { return missing_; }
  int found() const { return found_; }
  int requested() const { return requested_; }
  bool rootExists() const { return rootExists_; }

 private:
  std::string root_;
  std::vector<std::string> missing_;
  int found_ = 0;
  int requested_ = 0;
  bool rootExists_ = false;
  bool opened_ = false;
};

}  // namespace psx::platform

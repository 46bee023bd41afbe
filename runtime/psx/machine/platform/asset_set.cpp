#include "runtime/psx/machine/platform/asset_set.h"

#include <filesystem>
#include <system_error>

#include "brisel/log.h"
#include "runtime/psx/config/config.h"

namespace psx::platform {

namespace {

const brisel::Channel kUi{"ui"};
constexpr const char* kAssetFolder = "assets/ui";

std::string candidate() {
  const std::string dir = psx::config::asset_dir();
  return dir.empty() ? std::string(kAssetFolder) : dir + "/" + kAssetFolder;
}

std::string absolutize(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return absolute.lexically_normal().string();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

bool AssetSet::open() {
  const std::string dir = psx::config::asset_dir();
  root_ = absolutize(candidate());
  opened_ = true;
  rootExists_ = exists(root_);
  if (!rootExists_) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    brisel::error(kUi.name(),
                  "ASSET DIRECTORY NOT FOUND: {} — the overlay has NO fonts and NO menu. KESTRUN_ASSET_DIR={} (cwd {}). "
                  "Set KESTRUN_ASSET_DIR to the directory CONTAINING assets/",
                  root_, dir.empty() ? std::string("<unset, so paths are cwd-relative>") : dir,
                  ec ? "<cwd unavailable: " + ec.message() + ">" : cwd.string());
  }
  return rootExists_;
}

std::string AssetSet::resolve(const char* name) const {
  if (opened_) return root_ + "/" + name;
  return absolutize(candidate() + "/" + name);
}

bool AssetSet::require(const char* name, std::string& path) {
  path = resolve(name);
  ++requested_;
  if (exists(path)) {
    ++found_;
    return true;
  }
  missing_.push_back(path);
  if (rootExists_) brisel::error(kUi.name(), "asset MISSING: {}", path);
  return false;
}

void AssetSet::report() const {
  if (missing_.empty() && rootExists_) {
    brisel::info(kUi.name(), "assets: {} of {} found in {}", found_, requested_, root_);
    return;
  }
  const size_t n = rootExists_ ? missing_.size() : static_cast<size_t>(requested_);
  brisel::error(kUi.name(), "assets: {} of {} found in {} — {} MISSING", found_, requested_, root_, n);
  for (const std::string& path : missing_) brisel::error(kUi.name(), "  missing: {}", path);
}

}  // namespace psx::platform

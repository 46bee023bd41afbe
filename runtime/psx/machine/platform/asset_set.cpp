/*
 * Locates the UI's files under one root and keeps a tally of what was asked for, found, missing or
 * refused. open fixes the root and reports once if it is absent; require and read then resolve
 * names against it and update the tally, which report turns into a summary. Each request lands in
 * exactly one of found, missing and refused, so the three add up to the requested count.
 */
#include "runtime/psx/machine/platform/asset_set.h"

#include <filesystem>
#include <system_error>

#include "brisel/log.h"
#include "brisel/platform.h"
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
  // Without an absolute form the path is used as given, so the lookup still goes ahead relative to
  // the current directory.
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
  // Stored as an absolute path, so a later change of the current directory does not move the root.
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
  // Before open there is no stored root, so the path is worked out afresh from the configuration
  // and the current directory.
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
  // With no root every file would be missing, and open has already logged that one cause. The path
  // is still recorded for report.
  if (rootExists_) brisel::error(kUi.name(), "asset MISSING: {}", path);
  return false;
}

std::optional<std::string> AssetSet::read(const char* name, std::uintmax_t limit, std::string& path,
                                          std::string* why) {
  path = resolve(name);
  ++requested_;
  brisel::platform::ReadFailure failure;
  std::optional<std::string> bytes = brisel::platform::read_regular_file(path, limit, failure);
  if (bytes) {
    ++found_;
    return bytes;
  }
  // A missing file follows the same quiet rule as in require. A refused one is logged regardless
  // of the root, since something does exist at that path.
  if (failure.kind == brisel::platform::ReadFailure::Kind::missing) {
    missing_.push_back(path);
    if (rootExists_) brisel::error(kUi.name(), "asset MISSING: {}", path);
    if (why != nullptr) *why = path + " was not found";
    return std::nullopt;
  }
  refused_.push_back(path);
  brisel::error(kUi.name(), "asset REFUSED: {} cannot be read: {}; the run goes on without it",
                path, failure.reason);
  if (why != nullptr) *why = path + " cannot be read: " + failure.reason;
  return std::nullopt;
}

void AssetSet::report() const {
  if (missing_.empty() && refused_.empty() && rootExists_) {
    brisel::info(kUi.name(), "assets: {} of {} found in {}", found_, requested_, root_);
    return;
  }
  // Without a root the summary counts every request as missing. With one, two missing files and
  // one refused file give "2 MISSING, 1 REFUSED".
  const size_t n = rootExists_ ? missing_.size() : static_cast<size_t>(requested_);
  std::string lacking = n != 0 ? fmt::format("{} MISSING", n) : std::string();
  if (!refused_.empty())
    lacking += fmt::format("{}{} REFUSED", lacking.empty() ? "" : ", ", refused_.size());
  brisel::error(kUi.name(), "assets: {} of {} found in {} — {}", found_, requested_, root_,
                lacking);
  for (const std::string& path : missing_) brisel::error(kUi.name(), "  missing: {}", path);
  for (const std::string& path : refused_) brisel::error(kUi.name(), "  refused: {}", path);
}

}  // namespace psx::platform

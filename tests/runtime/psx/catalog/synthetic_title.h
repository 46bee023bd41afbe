// A synthetic title for the catalog tests: its identity is computed from our own boot executable,
// and its disc is an ISO9660 image holding that executable and a SYSTEM.CNF.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "brisel/config.h"
#include "runtime/psx/catalog/title_catalog.h"
#include "support/test_support.h"

namespace kestrun::test {

constexpr const char* kSyntheticSerial = "KEST_000.01";
constexpr const char* kSyntheticDiscVariable = "KESTRUN_TEST_TITLE_DISC";

// Forgets brisel's cached environment lookups when made and when gone. The disc settings are
// looked up through that cache, so a fixture whose tests change them declares it before its
// ScopedEnv members: each test reads its own values, and the tests after it in the same process do
// not see them.
class FreshEnvironmentLookups final {
 public:
  FreshEnvironmentLookups() { brisel::config::reset_cache(); }
  ~FreshEnvironmentLookups() { brisel::config::reset_cache(); }
  FreshEnvironmentLookups(const FreshEnvironmentLookups&) = delete;
  FreshEnvironmentLookups& operator=(const FreshEnvironmentLookups&) = delete;
};

class SyntheticTitle final {
 public:
  SyntheticTitle();

  const psx::host::TitleIdentity& identity() const { return identity_; }
  psx::host::TitleIdentity& identity() { return identity_; }
  const std::vector<uint8_t>& exe() const { return exe_; }

  // A disc holding `exe` under the serial name (or only other files when `withExe` is false).
  std::filesystem::path makeDisc(const std::filesystem::path& chdPath, std::vector<uint8_t> exe,
                                 bool withExe = true) const;
  std::filesystem::path makeDisc(const std::filesystem::path& chdPath) const {
    return makeDisc(chdPath, exe_);
  }

 private:
  std::vector<uint8_t> exe_;
  std::string sha256_;
  psx::host::TitleIdentity identity_;
};


}  // namespace kestrun::test

#pragma once
// Function reach: every distinct block-entry address the guest executes, grouped by the code image
// that owns it, kept as a JSON report on disk (rewritten every 64 new entries, when the set of
// images changes, and once more at the end).

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace psx::cpu {

class ImageCatalog;

class FunctionReach {
 public:
  FunctionReach(const ImageCatalog& catalog, std::string reportPath);
  ~FunctionReach();
  FunctionReach(const FunctionReach&) = delete;
  FunctionReach& operator=(const FunctionReach&) = delete;

  void observe(std::uint32_t pc);
  void writeReport(bool complete);
  std::string reportJson(bool complete) const;
  const std::string& path() const { return reportPath; }

 private:
  const ImageCatalog& catalog;
  std::string reportPath;
  std::array<std::uint64_t, 8192> seen{};
  std::uint64_t catalogRevision = 0;
  std::map<std::pair<std::string, std::uint64_t>, std::set<std::uint32_t>> images;
  std::uint64_t unflushed = 0;
  std::uint64_t failedWrites = 0;  // the first is logged, the others only counted
  std::uint64_t unownedDispatches = 0;
};

}  // namespace psx::cpu

// Helpers shared by the test programs: temporary directories, child processes, raw CD sectors
// and CHD images made with chdman.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrun::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir final {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int status = -1;     // exit status, or 128 + signal number when killed by a signal
  std::string output;  // standard output and standard error together
};

// Runs a program with the given arguments (no shell), capturing its output.
ProcessResult runProgram(const std::vector<std::string>& argv);

std::vector<uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

constexpr size_t kRawSectorSize = 2352;
constexpr size_t kDataSectorSize = 2048;

// Wraps 2,048-byte user data sectors as raw Mode 2 Form 1 sectors (sync, BCD address counted from
// 00:02:00, subheader); EDC and ECC are left zero, which CHD stores as they are.
std::vector<uint8_t> wrapMode2Form1(const std::vector<uint8_t>& userData);

// Makes a CHD from a raw single-track MODE2/2352 image with chdman. Returns false with chdman's
// output in `error` on failure.
bool makeChd(const std::vector<uint8_t>& rawSectors, const std::filesystem::path& chdPath,
             std::string* error);

}  // namespace kestrun::test

// Helpers shared by the test programs: temporary directories, child processes, raw CD sectors
// and CHD images made with chdman.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// Makes an existing directory one that nothing can be created in or removed from, for any user:
// immutable for root (whom its mode does not stop), mode 0555 for anyone else. Undone when it goes.
// `made()` is false when neither works here.
class ReadOnlyFolder final {
 public:
  explicit ReadOnlyFolder(std::filesystem::path path);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool made() const { return made_; }
  // The system's reason for refusing a new file in the folder ("Permission denied", or for root
  // "Operation not permitted").
  const std::string& refusal() const { return refusal_; }

 private:
  std::filesystem::path path_;
  bool immutable_ = false;
  bool made_ = false;
  std::string refusal_;
};

// Runs `work` in a child process whose files may not grow past `bytes` (a write past it fails as
// on a full disk) and returns the exit status it gave, or -1 when the child did not exit.
int runWithFileSizeLimit(std::uint64_t bytes, const std::function<int()>& work);

// The same in this process while the object lives: a write past `bytes` fails ("File too large")
// as on a full disk. For work that cannot move to a child (a Game with a GPU device and threads);
// the process's other threads must write no regular file meanwhile.
class FileSizeLimit final {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t soft_ = 0;
  void (*handler_)(int) = nullptr;
};

struct ProcessResult {
  int status = -1;     // exit status, or 128 + signal number when killed by a signal
  std::string output;  // standard output and standard error together
};

// Runs a program with the given arguments (no shell), capturing its output.
ProcessResult runProgram(const std::vector<std::string>& argv);

// The system-clock time of the stamp ("[2026-12-17T07:46:29.251Z]") of the first log line in the
// output that holds the text; none when no line does.
std::optional<std::chrono::system_clock::time_point> lineTime(const std::string& output,
                                                              const std::string& text);

// Kills a worker at random points. First a child runs `unit` (round 0, step 0) once and exits, five
// times; the median time that takes, from fork to reaping, is T. Then `rounds` times: a child runs
// `unit` (round, step 0, 1, 2, ...) without end and is killed with SIGKILL after a random delay
// below 4T (fixed seed), and `check` looks at what it left. So kills land before, inside and after
// a unit's work on any build, however slow. Every round runs: the caller picks a number that fits
// its test's time limit on a busy machine, and only a fatal failure stops the rounds early. A
// child whose parent died ends after a minute.
void killAtRandomPoints(int rounds, std::uint32_t seed, const std::function<void(int round, int step)>& unit,
                        const std::function<void(int round)>& check);

// The id of a process that has ended and been reaped: one no live process holds, as the id in
// the name of a temporary that a killed writer left (until the system hands the id out again).
pid_t goneProcessId();

std::vector<uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

constexpr size_t kRawSectorSize = 2352;
constexpr size_t kDataSectorSize = 2048;

// Wraps 2,048-byte user data sectors as raw Mode 2 Form 1 sectors (sync, BCD address counted from
// 00:02:00, subheader); EDC and ECC are left zero, which CHD stores as they are.
std::vector<uint8_t> wrapMode2Form1(const std::vector<uint8_t>& userData);

struct ChdOptions {
  uint32_t hunkBytes = 0;   // 0: chdman's default (eight frames of 2,448 bytes)
  std::string compression;  // chdman's -c argument, e.g. "none" or "cdzl"; empty: its default
  std::string trackType = "MODE2/2352";  // the cue sheet's track type
};

// The chdman program the helpers run.
std::string chdmanProgram();

// Makes a CHD from a raw single-track MODE2/2352 image with chdman. Returns false with chdman's
// output in `error` on failure. chdman makes compressed images that it cannot open again from
// fewer than about a hundred frames: give small images more, or no compression.
bool makeChd(const std::vector<uint8_t>& rawSectors, const std::filesystem::path& chdPath,
             std::string* error, const ChdOptions& options = {});

// Makes an ISO9660 image (genisoimage, 8.3 names as given) of the files under `root`. Returns
// false with genisoimage's output in `error` on failure.
bool makeIso(const std::filesystem::path& root, const std::filesystem::path& isoPath,
             std::string* error);

struct DiscFile {
  std::string path;  // relative, "/"-separated, ISO9660 level-1 names ("DATA/BIG.BIN")
  std::vector<uint8_t> bytes;
};

// A data disc: an ISO9660 image of these files, wrapped as raw Mode 2 Form 1 sectors and made
// into a single-track CHD. Work files go beside `chdPath`.
bool makeDataDisc(const std::vector<DiscFile>& files, const std::filesystem::path& chdPath,
                  std::string* error, const ChdOptions& options = {});

// Reads and writes 32-bit little-endian words of an image.
// A loopback TCP port that was free a moment ago.
std::uint16_t freeLoopbackPort();

uint32_t getWord(const std::vector<uint8_t>& bytes, size_t at);
void putWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value);

// An 8-bit RGB picture read from a binary PPM ("P6", maxval 255); empty when the file is not one.
struct PpmPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};
PpmPicture readPpm(const std::filesystem::path& path);

}  // namespace kestrun::test

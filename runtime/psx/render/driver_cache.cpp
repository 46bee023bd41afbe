#include "runtime/psx/render/driver_cache.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "brisel/log.h"

namespace psx::render {
namespace {

constexpr const char* kCacheChannel = "render";
// Room the cache's folder must have: its index (about 1.3 MB, mapped) and a few programs beside it.
constexpr off_t kRoomBytes = 4 << 20;
// The index of the driver's cache of many files, which it maps: a 64-bit total of the cache's size
// and 65,536 keys of 20 bytes. The driver makes it with ftruncate, so its pages have no blocks yet,
// and a write to one on a full disk is a SIGBUS in a driver thread that blocks every signal: the
// process ends with no line at all.
constexpr off_t kIndexBytes = 8 + 65536 * 20;

std::string g_switchedOff;  // why this process switched the cache off; set once, before any device

// A boolean of the driver's environment, as it reads one: 1, true, y or yes (any case) is on, 0,
// false, n or no off, anything else (an empty value too) the default, off.
bool driverSwitchOn(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  for (const char* yes : {"1", "true", "y", "yes"})
    if (::strcasecmp(value, yes) == 0) return true;
  return false;
}

// As the driver makes a folder of its cache: one level, mode 0700; something there that is no
// folder is refused. The reason when it cannot.
std::optional<std::string> madeFolder(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return std::nullopt;
    return "\"" + path + "\" is not a folder";
  }
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return std::nullopt;
  return "\"" + path + "\" cannot be made (" + std::strerror(errno) + ")";
}

// Whether the folder takes a file of kRoomBytes (its blocks given, not only a name).
std::optional<std::string> roomIn(const std::string& folder) {
  std::string probe = folder + "/.kestrun-probe-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return folder + " cannot be written (" + std::strerror(errno) + ")";
  const int failed = ::posix_fallocate(fd, 0, kRoomBytes);
  ::close(fd);
  ::unlink(probe.c_str());
  if (failed == 0) return std::nullopt;
  if (failed == ENOSPC || failed == EDQUOT)
    return folder + " has no room for it (" + std::strerror(failed) + ")";
  if (failed == EOPNOTSUPP || failed == EINVAL)
    return std::nullopt;  // no way to ask: taken for room
  return folder + " cannot be written (" + std::strerror(failed) + ")";
}

// Gives every page of the cache's index its blocks before the driver maps it, so that the disk
// filling later (during the start, say) cannot end the process: the driver uses an index of the
// size it expects as it finds it. Made when missing; one of another size (another driver version's,
// which the driver sizes itself), a link or anything but a regular file is left to the driver. The
// reason when there is no room for it (what this made is removed again).
std::optional<std::string> indexGiven(const std::string& folder) {
  const std::string index = folder + "/index";
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  bool made = true;
  int fd = ::open(index.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = ::open(index.c_str(), kFlags);
  }
  if (fd < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_size != 0 && status.st_size != kIndexBytes)) {
    ::close(fd);
    return std::nullopt;
  }
  const int failed = ::posix_fallocate(fd, 0, kIndexBytes);
  ::close(fd);
  if (failed == 0) return std::nullopt;
  if (made) ::unlink(index.c_str());
  if (failed == ENOSPC || failed == EDQUOT)
    return folder + " has no room for it (" + std::strerror(failed) + ")";
  return std::nullopt;  // no way to give it its blocks: left as the driver makes it
}

std::string unusable() {
  // Its switch: the newer name when it is set at all, else the older.
  const char* named = std::getenv("MESA_SHADER_CACHE_DISABLE") != nullptr
                          ? "MESA_SHADER_CACHE_DISABLE"
                          : "MESA_GLSL_CACHE_DISABLE";
  if (driverSwitchOn(named)) return std::string("it is off: ") + named;
  if (::geteuid() != ::getuid()) return "the driver keeps none for a program run as another user";
  // Its kind, as it picks one: a single file, a database, else many files with a mapped index.
  const bool manyFiles =
      !driverSwitchOn("MESA_DISK_CACHE_SINGLE_FILE") && !driverSwitchOn("MESA_DISK_CACHE_DATABASE");
  const char* cacheName = driverSwitchOn("MESA_DISK_CACHE_SINGLE_FILE") ? "mesa_shader_cache_sf"
                          : manyFiles                                   ? "mesa_shader_cache"
                                                                        : "mesa_shader_cache_db";
  // Its folder: the one named (the newer name when set at all, an empty value too), else under the
  // user's cache folder, else under the home folder of the user's password entry.
  const char* base = std::getenv("MESA_SHADER_CACHE_DIR");
  const char* baseName = "MESA_SHADER_CACHE_DIR";
  if (base == nullptr) {
    base = std::getenv("MESA_GLSL_CACHE_DIR");
    baseName = "MESA_GLSL_CACHE_DIR";
  }
  if (base == nullptr) {
    base = std::getenv("XDG_CACHE_HOME");
    baseName = "XDG_CACHE_HOME";
  }
  std::string folder;
  if (base != nullptr) {
    if (*base == '\0')
      return std::string("the driver finds no folder for it (") + baseName + " is set but empty)";
    if (auto why = madeFolder(base)) return *why;
    folder = std::string(base) + "/" + cacheName;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> text(16384);
    if (::getpwuid_r(::getuid(), &entry, text.data(), text.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr)
      return "the driver finds no folder for it (no home folder)";
    const std::string cache = std::string(found->pw_dir) + "/.cache";
    if (auto why = madeFolder(cache)) return *why;
    folder = cache + "/" + cacheName;
  }
  if (auto why = madeFolder(folder)) return *why;
  if (auto why = roomIn(folder)) return *why;
  if (manyFiles)
    if (auto why = indexGiven(folder)) return *why;
  return {};
}

}  // namespace

std::string driverCacheUnusable() {
  if (!g_switchedOff.empty()) return "switched off for this run, since " + g_switchedOff;
  return unusable();
}

void switchOffUnusableDriverCache() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why = unusable();
    // Off already, or never the driver's to use: nothing to switch.
    if (why.empty() || why.starts_with("it is off") || why.starts_with("the driver keeps none"))
      return;
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    brisel::warn(kCacheChannel, "the GPU driver's shader cache is switched off for this run: {}",
                 why);
    g_switchedOff = std::move(why);
  });
}

}  // namespace psx::render

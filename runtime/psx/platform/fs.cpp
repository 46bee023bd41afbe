/*
 * Finds, prepares and writes host files through std::filesystem and POSIX calls, reporting
 * filesystem errors by return value. The functions share no state. The write does not create
 * directories, so a path whose parent may be missing needs ensureParentDirs first.
 */
#include "runtime/psx/platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "brisel/log.h"

namespace {

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string Fs::findFirstWithExtension(const std::string& directory, const std::string& extension) {
  namespace fs = std::filesystem;
  const std::string want = lowered(extension);
  std::string first;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  // A directory that cannot be opened skips the loop and gives an empty result; an error midway
  // keeps the match found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    if (!fs::is_regular_file(it->path(), statusError) || statusError) continue;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    // A name that is only an extension (".chd") has none.
    if (dot == std::string::npos || dot == 0 || lowered(name.substr(dot)) != want) continue;
    if (first.empty()) {
      first = it->path().string();
      continue;
    }
    // A second match is enough to warn, so the walk stops here.
    brisel::warn("fs", "multiple {} candidates in {}; using {}", extension, directory, first);
    break;
  }
  return first;
}

bool Fs::ensureParentDirs(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // create_directories returns false for a directory that already exists, so only ec tells
  // failure.
  return !ec;
}

bool Fs::writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t count, std::string& error) {
  // Being in the target's directory keeps the rename within one filesystem; mkstemp fills in the
  // X's in place.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    error = fmt::format("cannot create a temporary file beside {}: {}", path, std::strerror(errno));
    return false;
  }
  std::size_t done = 0;
  // A write may be partial: if 4 of 10 bytes are taken, the next starts at offset 4.
  while (done < count) {
    const ssize_t n = ::write(fd, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Data is synced before the rename, so the target name never refers to unsynced contents.
  const bool synced = done == count && ::fsync(fd) == 0;
  const int closeStatus = ::close(fd);
  if (!synced || closeStatus != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

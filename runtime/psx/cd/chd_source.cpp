/*
 * Lets libchdr read a disc image through a descriptor that is already open, by way of a core_file
 * whose callbacks size, read, seek and close it. The callbacks share a small heap record holding
 * the descriptor and the read position. Opening by path only obtains the descriptor and passes it
 * on. From then on the descriptor is owned here or by libchdr, on failure too, so the caller must
 * not close it.
 */
#include "runtime/psx/cd/chd_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "runtime/psx/machine/platform/fs.h"

namespace psx::cd {
namespace {

// What a core_file's argument points at: the descriptor and the position libchdr reads from.
struct Source {
  int fd = -1;
  std::uint64_t at = 0;
};

Source& sourceOf(core_file* file) { return *static_cast<Source*>(file->argp); }

// All ones stands for a failed fstat; sourceSeek tests for it.
std::uint64_t sourceSize(core_file* file) {
  struct stat status {};
  if (::fstat(sourceOf(file).fd, &status) != 0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(status.st_size);
}

// Counts whole items, as fread does, but advances by bytes: with 10 bytes left, asking for three
// items of 4 returns 2 and moves the position by 10.
std::size_t sourceRead(void* into, std::size_t size, std::size_t count, core_file* file) {
  Source& source = sourceOf(file);
  if (size == 0 || count == 0) return 0;
  const std::size_t wanted = size * count;
  std::size_t got = 0;
  while (got < wanted) {
    const ssize_t read = ::pread(source.fd, static_cast<char*>(into) + got, wanted - got,
                                 static_cast<off_t>(source.at + got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  source.at += got;
  return got / size;
}

int sourceSeek(core_file* file, std::int64_t offset, int whence) {
  Source& source = sourceOf(file);
  std::int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<std::int64_t>(source.at);
  } else if (whence == SEEK_END) {
    const std::uint64_t size = sourceSize(file);
    if (size == ~std::uint64_t{0}) return -1;
    base = static_cast<std::int64_t>(size);
  } else if (whence != SEEK_SET) {
    return -1;
  }
  // Refuses a position before the start and leaves the old one: from 100, an offset of -101 fails
  // and -100 gives 0. Positions past the end are accepted.
  if (offset < -base) return -1;
  source.at = static_cast<std::uint64_t>(base + offset);
  return 0;
}

int sourceClose(core_file* file) {
  Source* source = static_cast<Source*>(file->argp);
  const int closed = ::close(source->fd);
  delete source;
  delete file;
  return closed;
}

}  // namespace

chd_error openChdDescriptor(int fd, chd_file** chd) {
  *chd = nullptr;
  auto* source = new (std::nothrow) Source{fd, 0};
  auto* file = new (std::nothrow) core_file{source, &sourceSize, &sourceRead, &sourceClose, &sourceSeek};
  // One test covers either allocation failing, since deleting null does nothing.
  if (source == nullptr || file == nullptr) {
    delete source;
    delete file;
    ::close(fd);
    return CHDERR_OUT_OF_MEMORY;
  }
  // From here libchdr owns the file: it closes it with the handle, or at once when the open fails.
  const chd_error opened = chd_open_core_file(file, CHD_OPEN_READ, nullptr, chd);
  if (opened != CHDERR_NONE) *chd = nullptr;
  return opened;
}

chd_error openChd(const std::string& path, chd_file** chd, std::string& reason) {
  *chd = nullptr;
  const int fd = Fs::openToRead(path, reason);
  if (fd < 0) return CHDERR_FILE_NOT_FOUND;
  reason.clear();
  return openChdDescriptor(fd, chd);
}

}  // namespace psx::cd

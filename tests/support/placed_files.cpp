/*
 * Makes the unreadable kinds of file on disk, gives the refusal text expected for them, and runs a
 * reader under a time limit. The reader runs in a forked child that sends its text back through a
 * pipe; the parent collects it until end of file or the deadline, then reaps the child. A result
 * counts only if the pipe reached its end and the child exited with status 0.
 */
#include "support/placed_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace kestrun::test {

std::string boundedReaderReason(Placed kind, std::uint64_t limit) {
  if (kind == Placed::hugeFile)
    return "it holds " + std::to_string(kHugeFileBytes) + " bytes, more than the " + std::to_string(limit) + " expected";
  return "it is not a regular file (a device, pipe or socket)";
}

void place(Placed kind, const std::filesystem::path& path) {
  // A failed removal is not reported here: what is still at the path, such as a folder with files
  // in it, makes the creation below fail, and that throws.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  bool made = false;
  switch (kind) {
    case Placed::pipe: made = ::mkfifo(path.c_str(), 0600) == 0; break;
    // Making a device node normally needs privileges, hence the fallback to a link below.
    case Placed::device:
      made = ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;  // /dev/zero's numbers
      if (!made) {
        std::error_code error;
        std::filesystem::create_symlink("/dev/null", path, error);
        made = !error;
      }
      break;
    case Placed::endlessLink: {
      std::error_code error;
      std::filesystem::create_symlink("/dev/zero", path, error);
      made = !error;
      break;
    }
    case Placed::hugeFile: {
      // The temporary stream creates an empty file and closes it at the end of the statement;
      // resize_file then extends it without writing data.
      made = static_cast<bool>(std::ofstream(path, std::ios::binary));
      std::error_code error;
      if (made) std::filesystem::resize_file(path, kHugeFileBytes, error);
      made = made && !error;
      break;
    }
  }
  if (!made) throw std::runtime_error("cannot place a file of that kind at " + path.string());
}

std::optional<std::string> inChildWithin(std::chrono::milliseconds budget, const std::function<std::string()>& work) {
  int ends[2];
  // Close-on-exec keeps a program started meanwhile from inheriting the write end, which would
  // hold back the end of file the parent waits for.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(ends[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A reader that takes in an endless device or a huge file whole runs out of memory here, at
    // 2 GiB, rather than the machine's (the sanitizers' shadow memory counts too, so not under them).
    const rlimit data{std::uint64_t{2} << 30, std::uint64_t{2} << 30};
    ::setrlimit(RLIMIT_DATA, &data);
#endif
    const std::string text = work();
    std::size_t sent = 0;
    // A write to a pipe may take only part of the text, so the loop goes on from what was sent.
    while (sent < text.size()) {
      const ssize_t wrote = ::write(ends[1], text.data() + sent, text.size() - sent);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) ::_exit(2);
      sent += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::string text;
  bool ended = false;
  // The pipe is drained before the child is waited for: a child with more text than the pipe holds
  // blocks in write until someone reads.
  for (;;) {
    // The time left is worked out anew each round, so neither interrupted calls nor a trickle of
    // output extends the budget.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{ends[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Zero bytes means every write end is closed, so the child has finished or died; the exit
      // status tells which.
      ended = got == 0;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  // Without the kill, waitpid below could wait forever on a stuck reader.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // An empty text from a child that exited cleanly is still a result, distinct from nullopt.
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace kestrun::test

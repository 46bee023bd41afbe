#include "brisel/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace brisel::platform {
namespace {

std::mutex override_mutex;
std::filesystem::path app_private_directory;

bool valid_application_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool usable_base(std::string_view base) { return !base.empty() && base.front() == '/'; }

std::optional<std::filesystem::path> child_directory(std::string_view base, std::string_view name) {
  if (!valid_application_name(name) || !usable_base(base)) return std::nullopt;
  std::string joined(base);
  if (joined.back() != '/') joined.push_back('/');
  joined += name;
  return std::filesystem::path(joined);
}

// The XDG variable of the kind joined with the name, else the fallback base joined with it.
std::optional<std::filesystem::path> resolve(std::string_view name, std::string_view xdg,
                                             const std::optional<std::filesystem::path>& fallback) {
  if (auto path = child_directory(xdg, name)) return path;
  if (!fallback) return std::nullopt;
  return child_directory(fallback->native(), name);
}

std::optional<std::filesystem::path> home_child(std::string_view home, std::string_view first,
                                                std::string_view suffix = {}) {
  auto base = child_directory(home, first);
  if (!base) return std::nullopt;
  return std::filesystem::path(base->native() + std::string(suffix));
}

std::string_view environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// A name no other writer picks: the process id and a per-process random stream.
constexpr std::size_t kSuffixLetters = 10;

std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random(std::random_device{}() ^
                                      (std::uint64_t{static_cast<unsigned>(getpid())} << 32));
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out = std::to_string(getpid()) + "-";
  std::uint64_t bits = random() ^ counter.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kSuffixLetters; ++i) {
    out.push_back(kAlphabet[bits % 36]);
    bits /= 36;
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Never writes through a planted link or into a file someone else made. Readable too, for a file
// that is updated in place after it took its target's place.
int create_exclusively(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// "{what} {path}: {the system's reason}".
std::string failure(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Writes the data, flushes it to the disk when asked to and closes the file (always). The error
// names the path and the reason.
bool fill_and_close(int fd, const std::string& path, std::string_view data, bool durable, std::string& error) {
  if (!write_all(fd, data)) {
    error = failure("could not write", path, errno);
    ::close(fd);
    return false;
  }
  const bool synced = !durable || ::fsync(fd) == 0;
  const int syncError = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    error = failure("could not flush", path, synced ? errno : syncError);
    return false;
  }
  return true;
}

// A fresh temporary beside the target, made exclusively; -1 with the error when none could be.
int create_temporary(const std::filesystem::path& target, std::string& temporary, std::string& error) {
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = target.native() + "." + unique_suffix() + ".tmp";
    fd = create_exclusively(temporary);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) error = failure("could not create", temporary, errno);
  return fd;
}

// Renames the temporary over the target unless the target has meanwhile become something no
// file may replace; the temporary is removed when it is not renamed.
bool take_place(const std::string& temporary, const std::filesystem::path& target, std::string& error) {
  if (std::string why = unreplaceable_reason(target); !why.empty()) {
    ::unlink(temporary.c_str());
    error = target.string() + ": " + why;
    return false;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    error = failure("could not replace", target.string(), errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// The writer's process id when the name is one of write_file_atomically's temporaries:
// "<target>.<pid>-<ten letters or digits>.tmp" with a non-empty target.
std::optional<pid_t> temporary_owner(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  if (name.size() <= kTail.size() || name.substr(name.size() - kTail.size()) != kTail) {
    return std::nullopt;
  }
  name.remove_suffix(kTail.size());
  if (name.size() < kSuffixLetters + 1) return std::nullopt;
  for (const char c : name.substr(name.size() - kSuffixLetters)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  name.remove_suffix(kSuffixLetters);
  if (name.back() != '-') return std::nullopt;
  name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_is_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::optional<std::filesystem::path> resolve_user_data_directory(std::string_view name,
                                                                 Environment environment) {
  return resolve(name, environment.config_home, home_child(environment.home, ".config"));
}

std::optional<std::filesystem::path> resolve_data_directory(std::string_view name,
                                                            Environment environment) {
  return resolve(name, environment.data_home, home_child(environment.home, ".local", "/share"));
}

std::optional<std::filesystem::path> resolve_cache_directory(std::string_view name,
                                                             Environment environment) {
  return resolve(name, environment.cache_home, home_child(environment.home, ".cache"));
}

std::optional<std::filesystem::path> resolve_state_directory(std::string_view name,
                                                             Environment environment) {
  return resolve(name, environment.state_home, home_child(environment.home, ".local", "/state"));
}

std::optional<std::filesystem::path> resolve_runtime_directory(std::string_view name,
                                                               Environment environment) {
  return resolve(name, environment.runtime_dir,
                 std::filesystem::path("/run/user/" + std::to_string(getuid())));
}

std::optional<std::filesystem::path> user_data_directory(std::string_view name) {
  {
    std::lock_guard lock(override_mutex);
    if (!app_private_directory.empty()) return app_private_directory;
  }
  Environment environment;
  environment.home = environment_value("HOME");
  environment.config_home = environment_value("XDG_CONFIG_HOME");
  return resolve_user_data_directory(name, environment);
}

bool set_user_data_directory(const std::filesystem::path& path) {
  if (!path.empty() && !path.is_absolute()) return false;
  std::lock_guard lock(override_mutex);
  app_private_directory = path;
  return true;
}

bool ensure_user_data_directory(const std::filesystem::path& path, std::string& error) {
  if (path.empty() || !path.is_absolute()) {
    error = "directory must be an absolute path";
    return false;
  }
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec && status.type() != std::filesystem::file_type::not_found) {
    error = ec.message();
    return false;
  }
  if (std::filesystem::exists(status)) {
    if (!std::filesystem::is_directory(status)) {
      error = "path exists but is not a directory";
      return false;
    }
  } else {
    std::filesystem::create_directories(path, ec);
    if (ec) {
      error = ec.message();
      return false;
    }
  }
  if (::chmod(path.c_str(), 0700) != 0) {
    error = "could not apply private directory permissions";
    return false;
  }
  return true;
}

void flush_directory_of(const std::filesystem::path& target) {
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string unreplaceable_reason(const std::filesystem::path& target) {
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0) return {};  // missing, or the write says why
  if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) return {};
  return S_ISDIR(status.st_mode) ? "it is a directory" : "it is not a regular file (a device, pipe or socket)";
}

namespace {

// The temporary a replacement of the target is written to, once the target may be replaced and
// what a writer of it killed part-way left behind is gone; -1 with the error otherwise.
int begin_replacement(const std::filesystem::path& target, std::string& temporary, std::string& error) {
  if (std::string why = unreplaceable_reason(target); !why.empty()) {
    error = target.string() + ": " + why;
    return -1;
  }
  remove_stale_temporaries_of(target);
  return create_temporary(target, temporary, error);
}

bool write_replacing(const std::filesystem::path& target, std::string_view data, bool durable, std::string& error) {
  std::string temporary;
  const int fd = begin_replacement(target, temporary, error);
  if (fd < 0) return false;
  if (!fill_and_close(fd, temporary, data, durable, error)) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (!take_place(temporary, target, error)) return false;
  if (durable) flush_directory_of(target);
  return true;
}

}  // namespace

bool write_file_atomically(const std::filesystem::path& target, std::string_view data, std::string& error) {
  return write_replacing(target, data, true, error);
}

bool replace_file(const std::filesystem::path& target, std::string_view data, std::string& error) {
  return write_replacing(target, data, false, error);
}

int open_replacing_descriptor(const std::filesystem::path& target, std::string_view head,
                              std::string& error) {
  std::string temporary;
  const int fd = begin_replacement(target, temporary, error);
  if (fd < 0) return -1;
  if (!write_all(fd, head)) {
    error = failure("could not write", temporary, errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    return -1;
  }
  if (!take_place(temporary, target, error)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::FILE* open_replacing(const std::filesystem::path& target, std::string_view head,
                          std::string& error) {
  const int fd = open_replacing_descriptor(target, head, error);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    error = failure("could not stream to", target.string(), errno);
    ::close(fd);
    ::unlink(target.c_str());
  }
  return stream;
}

std::optional<std::filesystem::path> save_target(const std::filesystem::path& path,
                                                 std::string& why) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return path;  // nothing there yet, or the write says why
  std::filesystem::path target = path;
  if (S_ISLNK(status.st_mode)) {
    std::error_code ec;
    target = std::filesystem::canonical(path, ec);
    if (ec) {
      std::error_code unread;
      const std::filesystem::path named = std::filesystem::read_symlink(path, unread);
      why = ec == std::errc::no_such_file_or_directory && !unread
                ? "it is a link to " + named.string() + ", which does not exist"
                : "it is a link that leads to no file (" + ec.message() + ")";
      return std::nullopt;
    }
  }
  if (::stat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink > 1) {
    why = "it has " + std::to_string(status.st_nlink) +
          " names (hard links), and a save, which replaces the file, would part it from the others";
    return std::nullopt;
  }
  return target;
}

int open_appending(const std::filesystem::path& path, std::string& error) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int cause = errno;
    struct stat status {};
    if (cause == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      // A link there was made by someone else: what it leads to is not this program's to write.
      std::error_code unread;
      const std::filesystem::path target = std::filesystem::read_symlink(path, unread);
      error = "it is a link (to " + (unread ? std::string("somewhere it cannot read") : target.string()) +
              "), and nothing is written through a link";
      return -1;
    }
    // A pipe opened to write without a reader answers ENXIO instead of waiting for one.
    error = cause == EISDIR  ? "it is a directory"
            : cause == ENXIO ? "it is not a regular file (a device, pipe or socket)"
                             : std::strerror(cause);
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = "it is not a regular file (a device, pipe or socket)";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void fail_writes_past_file_size_limit() {
  struct sigaction now {};
  if (::sigaction(SIGXFSZ, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL)
    ::signal(SIGXFSZ, SIG_IGN);
}

void close_on_exec_all() {
  std::error_code ec;
  std::vector<int> open;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* last = nullptr;
    const long fd = std::strtol(name.c_str(), &last, 10);
    if (last != name.c_str() && *last == '\0' && fd > 2) open.push_back(static_cast<int>(fd));
  }
  // The listing's own descriptor is closed by now and fails harmlessly.
  for (const int fd : open) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

namespace {

// Lock-free words, so that a signal handler may read and clear them; 0 is a free slot.
std::atomic<pid_t> g_dependents[16];

void end_dependents_at_exit() { end_dependents(); }

}  // namespace

bool add_dependent(pid_t child) {
  static const bool atExit = std::atexit(&end_dependents_at_exit) == 0;
  (void)atExit;
  for (std::atomic<pid_t>& slot : g_dependents) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, child)) return true;
  }
  return false;
}

void remove_dependent(pid_t child) {
  for (std::atomic<pid_t>& slot : g_dependents) {
    pid_t held = child;
    slot.compare_exchange_strong(held, 0);
  }
}

void end_dependents() noexcept {
  for (std::atomic<pid_t>& slot : g_dependents) {
    const pid_t child = slot.exchange(0);
    if (child > 0) ::kill(child, SIGKILL);
  }
}

std::thread thread_without_interrupts(std::function<void()> work) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int signal : {SIGALRM, SIGINT, SIGTERM}) sigaddset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::thread thread(std::move(work));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

namespace {
std::atomic<std::int64_t> g_ran_last_look_ns{-1};
std::atomic<std::int64_t> g_ran_counted_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
constexpr std::int64_t kRanMostPerLookNs = kRanMostPerLookMs * 1'000'000;

// The stretches the clock left out, the latest kLeftOutKept of them: where each ended on the steady
// clock, how much of it was left out (all of it but the look's most, taken as its first part) and
// how much was left out up to its end, all of them counted. A slot is written by the look that
// found its stretch; `end` last, so a reader that finds it finds the rest with it.
constexpr std::size_t kLeftOutKept = 64;
struct LeftOut {
  std::atomic<std::int64_t> end{-1};
  std::atomic<std::int64_t> length{0};
  std::atomic<std::int64_t> total{0};
};
LeftOut g_left_out[kLeftOutKept];
std::atomic<std::uint64_t> g_left_outs{0};
std::atomic<std::int64_t> g_left_out_ns{0};

std::int64_t steady_ns(std::chrono::steady_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// Counts the clock up to a look at `look` (steady nanoseconds); the clock then.
std::int64_t count_to(std::int64_t look) {
  std::int64_t last = g_ran_last_look_ns.load();
  // Whoever moves the last look on counts the gap: looks from several threads count it once.
  while (look > last) {
    if (g_ran_last_look_ns.compare_exchange_weak(last, look)) {
      if (last >= 0) {
        const std::int64_t gap = look - last;
        g_ran_counted_ns.fetch_add(std::min(gap, kRanMostPerLookNs));
        if (gap > kRanMostPerLookNs) {
          const std::int64_t length = gap - kRanMostPerLookNs;
          const std::int64_t total = g_left_out_ns.fetch_add(length) + length;
          LeftOut& slot = g_left_out[g_left_outs.fetch_add(1) % kLeftOutKept];
          slot.end.store(-1);
          slot.length.store(length);
          slot.total.store(total);
          slot.end.store(look);
        }
      }
      break;
    }
  }
  return g_ran_counted_ns.load();
}

std::int64_t steady_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
}  // namespace

std::int64_t ran_ns() { return count_to(steady_now_ns()); }

std::int64_t ran_ms() { return ran_ns() / 1'000'000; }

std::int64_t ran_ns_at(std::chrono::steady_clock::time_point when) {
  const std::int64_t now = steady_now_ns();
  const std::int64_t ran = count_to(now);
  const std::int64_t at = steady_ns(when);
  if (at >= now) return ran;
  // What was left out up to `at`: the total after the latest stretch that ended by then, or, where
  // `at` lies in a stretch, up to there.
  std::int64_t leftOutThen = 0;
  for (const LeftOut& slot : g_left_out) {
    const std::int64_t end = slot.end.load();
    if (end < 0) continue;
    const std::int64_t length = slot.length.load();
    const std::int64_t total = slot.total.load();
    if (end <= at) {
      leftOutThen = std::max(leftOutThen, total);
    } else if (end - length - kRanMostPerLookNs < at) {
      leftOutThen = total - std::min(length, end - at);
      break;
    }
  }
  const std::int64_t leftOutSince = std::max<std::int64_t>(g_left_out_ns.load() - leftOutThen, 0);
  return ran - std::max<std::int64_t>((now - at) - leftOutSince, 0);
}

bool run_within(std::chrono::milliseconds budget, std::function<void()> work) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool returned = false;
  };
  const auto outcome = std::make_shared<Outcome>();
  std::thread worker = thread_without_interrupts([outcome, work = std::move(work)] {
    work();
    const std::lock_guard lock(outcome->mutex);
    outcome->returned = true;
    outcome->done.notify_all();
  });
  // The budget is counted on the running clock, which this wait keeps going: it looks at it often
  // enough that every moment the process runs is counted.
  constexpr std::chrono::milliseconds kLookEvery{kRanMostPerLookMs / 5};
  const std::int64_t from = ran_ms();
  std::unique_lock lock(outcome->mutex);
  for (;;) {
    const std::int64_t left = budget.count() - (ran_ms() - from);
    if (left <= 0) {
      if (outcome->returned) break;
      worker.detach();
      return false;
    }
    if (outcome->done.wait_for(lock, std::min(kLookEvery, std::chrono::milliseconds(left)),
                               [&] { return outcome->returned; }))
      break;
  }
  lock.unlock();
  worker.join();
  return true;
}

std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::FILE* list = std::fopen((it->path() / "children").c_str(), "re");
    if (list == nullptr) continue;
    long pid = 0;
    while (std::fscanf(list, "%ld", &pid) == 1) children.push_back(static_cast<pid_t>(pid));
    std::fclose(list);
  }
  return children;
}

bool write_new_file(const std::filesystem::path& path, std::string_view data, std::string& error) {
  const int fd = create_exclusively(path.native());
  if (fd < 0) {
    error = failure("could not create", path.native(), errno);
    return false;
  }
  return fill_and_close(fd, path.native(), data, true, error);
}

int open_regular_file(const std::filesystem::path& path, ReadFailure& failure) {
  const auto fail = [&](ReadFailure::Kind kind, std::string reason) {
    failure = {kind, std::move(reason)};
    return -1;
  };
  const auto systemFailure = [&](int error) {
    switch (error) {
      case ENOENT:
      case ENOTDIR: return fail(ReadFailure::Kind::missing, "no such file");
      case EACCES:
      case EPERM: return fail(ReadFailure::Kind::unopened, "permission denied");
      default: return fail(ReadFailure::Kind::unopened, std::strerror(error));
    }
  };
  const auto notRegular = [&](const struct stat& status) {
    return fail(ReadFailure::Kind::refused,
                S_ISDIR(status.st_mode) ? "it is a directory"
                                        : "it is not a regular file (a device, pipe or socket)");
  };
  if (path.empty()) return systemFailure(ENOENT);
  // What is not a regular file is never opened (opening a device may act on it, a terminal
  // included); what is there once it is open is looked at again, in case it was replaced between.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return systemFailure(errno);
  if (!S_ISREG(status.st_mode)) return notRegular(status);
  // Non-blocking, so a pipe put there meanwhile is refused below instead of holding the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return systemFailure(errno);
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return systemFailure(error);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return notRegular(status);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit,
                                             ReadFailure& failure) {
  const auto tooLarge = [&](std::uintmax_t size) {
    failure = {ReadFailure::Kind::refused, "it holds " + std::to_string(size) + " bytes, more than the " +
                                               std::to_string(limit) + " expected"};
    return std::nullopt;
  };
  const int fd = open_regular_file(path, failure);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    failure = {ReadFailure::Kind::unopened, std::strerror(errno)};
    ::close(fd);
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(status.st_size) > limit) {
    ::close(fd);
    return tooLarge(static_cast<std::uintmax_t>(status.st_size));
  }
  // The size is a hint only: a file may grow while it is read, and some report none.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      failure = {ReadFailure::Kind::failed, std::string("reading failed part way through: ") + std::strerror(error)};
      return std::nullopt;
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > limit) {
      ::close(fd);
      return tooLarge(bytes.size() + static_cast<std::size_t>(got));
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

namespace {

// Removes the stale temporaries of the directory whose target name passes the filter.
std::vector<std::filesystem::path> remove_stale(const std::filesystem::path& directory,
                                                const std::function<bool(std::string_view)>& ofTarget) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    const std::filesystem::path filename = path.filename();
    const std::string_view name = filename.native();
    const std::optional<pid_t> owner = temporary_owner(name);
    if (!owner || !ofTarget(name) || process_is_alive(*owner)) continue;
    std::error_code kind_error;
    if (it->is_symlink(kind_error) || !it->is_regular_file(kind_error)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

}  // namespace

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& directory) {
  return remove_stale(directory, [](std::string_view) { return true; });
}

std::vector<std::filesystem::path> remove_stale_temporaries_of(const std::filesystem::path& target) {
  const std::string prefix = target.filename().native() + ".";
  const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
  return remove_stale(directory, [&prefix](std::string_view name) {
    // "<target>.<pid>-<suffix>.tmp": the pid's digits follow the prefix directly.
    return name.starts_with(prefix) && name.size() > prefix.size() && name[prefix.size()] >= '1' &&
           name[prefix.size()] <= '9' && name.find('.', prefix.size()) == name.size() - 4;
  });
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

namespace {
// Taken while the program's static objects are made, before main: a launcher that ran before it
// and exec'd it (a script that built it first, say) is not the program's time.
const std::chrono::steady_clock::time_point kProgramStarted = std::chrono::steady_clock::now();
}  // namespace

std::chrono::steady_clock::time_point program_started() { return kProgramStarted; }

}  // namespace brisel::platform

extern "C" {

const char* brisel_platform_user_data_directory(const char* name) {
  thread_local std::string result;
  if (name == nullptr) return nullptr;
  auto path = brisel::platform::user_data_directory(name);
  if (!path) return nullptr;
  result = path->native();
  return result.c_str();
}

bool brisel_platform_set_user_data_directory(const char* path) {
  return brisel::platform::set_user_data_directory(path ? std::filesystem::path(path)
                                                        : std::filesystem::path());
}

bool brisel_platform_ensure_user_data_directory(const char* name) {
  if (name == nullptr) return false;
  auto path = brisel::platform::user_data_directory(name);
  if (!path) return false;
  std::string ignored;
  return brisel::platform::ensure_user_data_directory(*path, ignored);
}

}

#include "brisel/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>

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
std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random(std::random_device{}() ^
                                      (std::uint64_t{static_cast<unsigned>(getpid())} << 32));
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out = std::to_string(getpid()) + "-";
  std::uint64_t bits = random() ^ counter.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < 10; ++i) {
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

// Makes the rename itself durable. Best effort: the new content is already in place, and a
// directory that cannot be opened for reading can still hold the file.
void flush_directory(const std::filesystem::path& target) {
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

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

bool write_file_atomically(const std::filesystem::path& target, std::string_view data,
                           std::string& error) {
  std::string temporary;
  int fd = -1;
  // O_EXCL with O_NOFOLLOW: never write through a planted link or into another writer's file.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = target.native() + "." + unique_suffix() + ".tmp";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = "could not create " + temporary;
    return false;
  }
  const auto fail = [&](std::string message) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    error = std::move(message);
    return false;
  };
  if (!write_all(fd, data)) return fail("could not write " + temporary);
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  fd = -1;
  if (!synced || !closed) return fail("could not flush " + temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return fail("could not replace " + target.string());
  }
  flush_directory(target);
  return true;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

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

#pragma once

// Where a user's files for an application live (XDG base directories with the home directory as
// fallback), private directory creation, and file writes that a reader never sees half-done.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::platform {

// Environment values a resolver reads; empty when the variable is unset. Passed by value so the
// resolvers are pure functions of their arguments.
struct Environment {
  std::string_view home;         // HOME
  std::string_view config_home;  // XDG_CONFIG_HOME
  std::string_view data_home;    // XDG_DATA_HOME
  std::string_view cache_home;   // XDG_CACHE_HOME
  std::string_view runtime_dir;  // XDG_RUNTIME_DIR
  std::string_view state_home;   // XDG_STATE_HOME
};

// The override when one is set, else resolve_user_data_directory over HOME and XDG_CONFIG_HOME.
std::optional<std::filesystem::path> user_data_directory(std::string_view name);

// An absolute path becomes the override for every application name; an empty path clears it;
// a relative path is refused.
bool set_user_data_directory(const std::filesystem::path& path);

// Creates the directory (with its parents) when missing and gives it mode 0700.
bool ensure_user_data_directory(const std::filesystem::path& path, std::string& error);

// Writes a uniquely named temporary file beside the target, flushes it to the disk and renames
// it over the target, so a reader sees the old or the new content, never a mixture. Concurrent
// writers to one target never share a temporary; the last rename wins. On failure the target is
// untouched and the temporary is removed. Temporaries of the target left by dead writers are
// removed first.
bool write_file_atomically(const std::filesystem::path& target, std::string_view data,
                           std::string& error);

// Creates the file (it must not exist; a link there is not followed) with mode 0600, writes the
// data and flushes it to the disk. On failure the error says "could not create", "could not
// write" or "could not flush" and the path; a file that was created stays.
bool write_new_file(const std::filesystem::path& path, std::string_view data, std::string& error);

// Why reading a file whole failed: the path names nothing (`missing`), the system would not open
// it (`unopened`), it names something that is not a regular file or is too large (`refused`;
// nothing was read), or reading it failed (`failed`). `reason` says so in a few words, such as
// "it is a directory".
struct ReadFailure {
  enum class Kind { missing, unopened, refused, failed } kind = Kind::failed;
  std::string reason;
};

// The whole content of a regular file of at most `limit` bytes, links followed. A directory, a
// device, a pipe or a socket is refused before anything is read (a pipe without a writer never
// holds the caller), and so is a larger file.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit,
                                             ReadFailure& failure);

// Removes from the directory (not from its subdirectories) the temporaries that
// write_file_atomically leaves when its process dies part-way: regular files named
// "<target>.<pid>-<suffix>.tmp" whose process is gone. Files of live processes (this one
// included) and every other name stay. Returns the removed paths; a missing directory gives none.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& directory);
// The same for the temporaries of one target ("<target>.<pid>-<suffix>.tmp" beside it);
// write_file_atomically calls it before it writes.
std::vector<std::filesystem::path> remove_stale_temporaries_of(const std::filesystem::path& target);

// The target of /proc/self/exe.
std::optional<std::filesystem::path> executable_path();

// Each resolver: the XDG directory of its kind joined with the name, else a fallback under HOME
// (the runtime kind falls back to /run/user/<uid>). Relative XDG values are ignored. None for an
// invalid application name or when no absolute base exists.
std::optional<std::filesystem::path> resolve_user_data_directory(std::string_view name,
                                                                 Environment environment);
std::optional<std::filesystem::path> resolve_data_directory(std::string_view name,
                                                            Environment environment);
std::optional<std::filesystem::path> resolve_cache_directory(std::string_view name,
                                                             Environment environment);
std::optional<std::filesystem::path> resolve_state_directory(std::string_view name,
                                                             Environment environment);
std::optional<std::filesystem::path> resolve_runtime_directory(std::string_view name,
                                                               Environment environment);

}  // namespace brisel::platform

extern "C" {
// The path in a per-thread string valid until this thread calls again; null when none.
const char* brisel_platform_user_data_directory(const char* name);
bool brisel_platform_set_user_data_directory(const char* path);
bool brisel_platform_ensure_user_data_directory(const char* name);
}

#pragma once

// Where a user's files for an application live (XDG base directories with the home directory as
// fallback), private directory creation, and file writes that a reader never sees half-done.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Flushes the directory that holds the target, which makes a rename onto it durable. Best effort:
// the renamed file is already in place, and a directory that cannot be opened for reading can
// still hold it.
void flush_directory_of(const std::filesystem::path& target);

// Why a write may not take the target's place: empty when nothing is there, or a regular file or
// a link (which the new file replaces; it is never written through); else "it is a directory" or
// "it is not a regular file (a device, pipe or socket)". Never opens the path, so a pipe cannot
// hold the caller.
std::string unreplaceable_reason(const std::filesystem::path& target);

// Writes a uniquely named temporary file beside the target, flushes it to the disk and renames
// it over the target, so a reader sees the old or the new content, never a mixture. Concurrent
// writers to one target never share a temporary; the last rename wins. A target that is neither
// missing nor a regular file or a link is refused. On failure the target is untouched, the
// temporary is removed and the error names the path and the system's reason. Temporaries of the
// target left by dead writers are removed first.
bool write_file_atomically(const std::filesystem::path& target, std::string_view data,
                           std::string& error);
// The same without waiting for the disk: for pictures and dumps that are written often and that a
// crash of the machine may lose, but that no reader ever sees half-written.
bool replace_file(const std::filesystem::path& target, std::string_view data, std::string& error);

// A file that takes the target's place as soon as its first bytes are written, then grows (a
// capture written while it runs): made like write_file_atomically's temporary, given `head`, and
// renamed over the target, so the target is never seen empty or without its head. The stream is
// positioned after the head. Null on failure, with the reason; nothing is left behind then.
std::FILE* open_replacing(const std::filesystem::path& target, std::string_view head, std::string& error);
// The same as a descriptor open for reading and writing (close-on-exec), for a file that is also
// updated in place as it grows; -1 on failure.
int open_replacing_descriptor(const std::filesystem::path& target, std::string_view head,
                              std::string& error);

// Where a save of a file the user keeps, and may have linked elsewhere (a memory card, the
// settings), goes: the path itself, or, when it is a symbolic link, the file the link leads to
// (through every link on the way), so that the save replaces that file in its own folder and the
// link stays a link. Refused, with the reason, when the link leads to no file, and when the file
// has more than one name (a hard link): a save replaces the file, which would part it from its
// other names.
std::optional<std::filesystem::path> save_target(const std::filesystem::path& path,
                                                 std::string& why);

// Opens a file to append to, making it (mode 0644) when missing. Never blocks: a pipe without a
// reader is refused rather than waited on, and so is anything else that is not a regular file.
// Never writes through a symbolic link at the path (this program makes none there): one is refused
// as "it is a link (to <target>)". The descriptor, close-on-exec; -1 on failure, with the reason.
int open_appending(const std::filesystem::path& path, std::string& error);

// A file size limit (ulimit -f) ends a process with SIGXFSZ at its first write past the limit,
// before a word is said (a log file left empty, a save cut off). After this such a write fails
// instead (EFBIG, "File too large") and is said like a full disk, by whichever writer made it. A
// handler or an ignore the program chose is left as it is. Safe to call again.
void fail_writes_past_file_size_limit();

// Marks every open descriptor above standard error close-on-exec, whoever opened it (libraries
// included), so a program this process starts next inherits none of them.
void close_on_exec_all();

// The processes this process started that have not been reaped yet.
std::vector<pid_t> child_processes();

// Dependents: processes this one started that must not outlive it (a program that shows an error
// box, say), at most 16 at a time. end_dependents kills each with SIGKILL; it is safe in a signal
// handler, and the program calls it on its ways out that skip its orderly end. It also runs at
// exit. add_dependent is false when no room is left.
bool add_dependent(pid_t child);
void remove_dependent(pid_t child);
void end_dependents() noexcept;

// Starts `work` on a thread that takes no SIGINT, SIGTERM or SIGALRM: the process's alarm and
// interrupts go to the threads that run the run, whose place a report of them is to show. The
// caller's own mask is left as it was.
std::thread thread_without_interrupts(std::function<void()> work);

// Runs `work` on a thread of its own (which takes no SIGINT, SIGTERM or SIGALRM) and waits at most
// `budget` of the process's running time (ran_ms: the time it was stopped is not counted) for it.
// False when it had not returned by then: it is left to run on, or to wait for good, so it must
// own everything it touches.
bool run_within(std::chrono::milliseconds budget, std::function<void()> work);

// How long this process has run, in milliseconds from its first look at this clock: the steady
// clock's time between two looks, each gap counted up to kRanMostPerLookMs. The time the process
// did not run (stopped by SIGSTOP or Ctrl+Z, the machine suspended, or starved of the processor)
// makes a longer gap and is left out, so a budget measured with it tells a stopped or starved
// process from a stuck one. It counts only while some thread looks at it at least that often: a
// wait measured with it looks at every turn, and the watchdog looks throughout a run. Lock-free
// and safe in a signal handler.
inline constexpr std::int64_t kRanMostPerLookMs = 250;
std::int64_t ran_ms();
// The same clock in nanoseconds, for meters finer than a millisecond.
std::int64_t ran_ns();
// Where the running clock stood (in nanoseconds) at a moment of the steady clock a caller noted
// earlier (or now): the time between then and now, less what of it the clock left out. The last
// 64 stretches left out are known; one that came before a moment counts no more for it.
std::int64_t ran_ns_at(std::chrono::steady_clock::time_point when);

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

// The whole content of a regular file of at most `limit` bytes, links followed: every file a
// program reads whole that outside hands may have put in place (assets, settings, markers) is
// read through here. A directory, a device, a pipe or a socket is refused without being opened,
// and nothing at the path ever holds the caller (a pipe put there meanwhile is refused too); a
// larger file is refused before it is read, and one that grows past the limit while it is read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit,
                                             ReadFailure& failure);

// What read_regular_file opens, for a file that is read in parts and that no size cap fits (a disc
// image): a regular file, links followed, opened without waiting (a pipe put there meanwhile is
// refused, never waited on) and handed back as a descriptor (close-on-exec, blocking again) that
// the caller closes. What is not a regular file is refused without being opened. -1 on failure,
// with the kind (never `failed`) and the reason in read_regular_file's words.
int open_regular_file(const std::filesystem::path& path, ReadFailure& failure);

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

// When the program started, on the steady clock: before its main, as its static objects were made
// (what ran in the process before it was exec'd, a launcher's build say, is not counted).
std::chrono::steady_clock::time_point program_started();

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

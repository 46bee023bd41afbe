#pragma once
// Launch settings (the environment, then ./.env), where this run's settings file lives, and the
// environment audit that names KESTRUN_* variables no knob reads.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psx::config {

inline constexpr std::string_view kSettingsFileName = "settings.ini";
// The launch settings' file, in the working directory, and the most of it that is read: it is read
// through brisel's bounded reader, so a pipe, a device, a link to one or a larger file there is
// refused with a warning (once a run) and counts as no file.
inline constexpr const char* kEnvFile = "./.env";
inline constexpr std::uintmax_t kMaxEnvFileBytes = 1 << 20;

// The first non-empty value: every name's environment value first (trimmed), then every name's
// first ./.env line. Empty when none.
std::string launch_setting(std::initializer_list<const char*> names);

// Records the names as launch settings for the audit without reading them.
void note_launch_names(std::initializer_list<const char*> names);

struct EnvAudit {
  std::vector<std::string> set;             // NAME=value entries beginning with KESTRUN_, sorted
  std::vector<std::string> declared;        // names a registered console variable reads
  std::vector<std::string> title_supplied;  // names asked for through launch_setting
  std::vector<std::string> unknown;         // everything else
};

EnvAudit audit_environment();

// This run's settings file: KESTRUN_SETTINGS, else settings.ini in the per-user directory of
// the program when a window is shown, else none.
void load_settings();
bool save_settings();
// settings.ini in the per-user directory of the program, whether or not this run uses it (a hidden
// run does not); none when there is no such directory.
std::optional<std::filesystem::path> user_settings_path();
// Adds a call made at the end of every load_settings (the first load comes before the knob report
// at start): a unit whose knobs hold ranges brings the values of every layer into them there, so
// that reports list the values in force.
void after_settings_load(void (*hook)());

namespace detail {
// The trimmed value of the first line of a ./.env text that counts for the name ("NAME=..."
// after trimming), or none when no line does.
std::optional<std::string> env_file_value(std::string_view content, std::string_view name);
}  // namespace detail

}  // namespace psx::config

#include "runtime/psx/config/launch.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_set>

#include "brisel/config.h"
#include "brisel/cvar.h"
#include "brisel/log.h"
#include "brisel/platform.h"
#include "brisel/text.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/diagnostics.h"

namespace {
const brisel::Channel kLaunchChannel{"cfg"};
}  // namespace

namespace psx::config {
namespace {

struct LaunchKeys {
  std::mutex lock;
  std::set<std::string, std::less<>> names;
};

// Never destroyed: the audit may run at exit.
LaunchKeys& launchKeys() {
  static LaunchKeys* keys = new LaunchKeys;
  return *keys;
}

// The launch settings of ./.env; empty when there is none. Anything but a regular file of at most
// kMaxEnvFileBytes is refused without being waited on or read, with a warning naming it and why,
// once a run, and counts as empty.
std::string readEnvFile() {
  brisel::platform::ReadFailure failure;
  std::optional<std::string> text = brisel::platform::read_regular_file(kEnvFile, kMaxEnvFileBytes, failure);
  if (text) return std::move(*text);
  if (failure.kind != brisel::platform::ReadFailure::Kind::missing) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> said;
    std::lock_guard guard(lock);
    std::error_code unknown;
    if (said.insert(std::filesystem::absolute(kEnvFile, unknown).string() + '\n' + failure.reason).second)
      brisel::warn(kLaunchChannel.name(), "{} cannot be read: {}; no launch settings are read from it", kEnvFile,
                   failure.reason);
  }
  return {};
}

struct SettingsFile {
  std::filesystem::path path;
  bool fromKnob = false;
};

std::optional<SettingsFile> settingsFile() {
  const std::string configured = detail::settings_path_text();
  if (!configured.empty()) return SettingsFile{configured, true};
  if (!show_window()) return std::nullopt;
  const std::optional<std::filesystem::path> path = user_settings_path();
  if (!path) return std::nullopt;
  return SettingsFile{*path, false};
}

// The settings text; none, with a warning, when the path names something that is not a readable
// file of a sensible size. A missing file is a first run and says nothing.
std::optional<std::string> readSettings(const std::filesystem::path& path) {
  constexpr std::uintmax_t kMaxBytes = 1 << 20;
  brisel::platform::ReadFailure failure;
  std::optional<std::string> text = brisel::platform::read_regular_file(path, kMaxBytes, failure);
  if (!text && failure.kind != brisel::platform::ReadFailure::Kind::missing) {
    brisel::warn(kLaunchChannel.name(), "settings file {}: {}; no settings are read from it", path.string(),
                 failure.reason);
  }
  return text;
}

// The settings text without its overlong values, each named in a warning, as is every name no
// setting of this program claims (such a line stays: the next save writes it back unchanged).
std::string screenSettings(std::string_view text, std::string_view source) {
  constexpr std::size_t kMaxValueBytes = 4096;
  std::string kept;
  kept.reserve(text.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string_view line = brisel::text::trim(raw);
    const std::size_t equals = line.find('=');
    if (!line.empty() && line.front() != '#' && equals != std::string_view::npos) {
      const std::string_view name = brisel::text::trim(line.substr(0, equals));
      const std::string_view value = brisel::text::trim(line.substr(equals + 1));
      if (value.size() > kMaxValueBytes) {
        brisel::warn(kLaunchChannel.name(), "{}: the value of {} holds {} bytes, more than {}; ignored", source,
                     brisel::text::printable(name), value.size(), kMaxValueBytes);
        continue;
      }
      if (!name.empty() && brisel::cvar::find(name) == nullptr) {
        brisel::warn(kLaunchChannel.name(), "{}: '{}' is not a setting of this program; it is kept in the file but not used",
                     source, brisel::text::printable(name));
      }
    }
    kept.append(raw);
    kept.push_back('\n');
  }
  return kept;
}

}  // namespace

namespace detail {

std::optional<std::string> env_file_value(std::string_view content, std::string_view name) {
  while (!content.empty()) {
    const size_t end = content.find('\n');
    const std::string_view line = brisel::text::trim(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return std::string(brisel::text::trim(line.substr(name.size() + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace detail

void note_launch_names(std::initializer_list<const char*> names) {
  LaunchKeys& keys = launchKeys();
  std::lock_guard guard(keys.lock);
  for (const char* name : names) {
    if (name && *name) keys.names.emplace(name);
  }
}

std::string launch_setting(std::initializer_list<const char*> names) {
  std::vector<std::string_view> wanted;
  for (const char* name : names) {
    if (name && *name) wanted.emplace_back(name);
  }
  if (wanted.empty()) return {};
  note_launch_names(names);
  for (std::string_view name : wanted) {
    const std::string value(brisel::text::trim(brisel::config::text(name)));
    if (!value.empty()) return value;
  }
  const std::string content = readEnvFile();
  for (std::string_view name : wanted) {
    std::optional<std::string> value = detail::env_file_value(content, name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

EnvAudit audit_environment() {
  // Every knob unit must be linked in for its names to count as declared.
  detail::link_diagnostic_knobs();
  std::unordered_set<std::string> declared;
  brisel::cvar::enumerate([&declared](brisel::cvar::VarBase& var) { declared.insert(var.env_name()); });
  std::set<std::string, std::less<>> keys;
  {
    LaunchKeys& launch = launchKeys();
    std::lock_guard guard(launch.lock);
    keys = launch.names;
  }
  EnvAudit audit;
  for (const std::string& entry : brisel::config::active()) {
    if (!entry.starts_with("KESTRUN_")) continue;
    audit.set.push_back(entry);
    std::string name = entry.substr(0, entry.find('='));
    if (declared.contains(name)) {
      audit.declared.push_back(std::move(name));
    } else if (keys.contains(name)) {
      audit.title_supplied.push_back(std::move(name));
    } else {
      audit.unknown.push_back(std::move(name));
    }
  }
  return audit;
}

namespace {

std::vector<void (*)()>& settingsLoadHooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}

void loadSettingsFile() {
  const std::optional<SettingsFile> file = settingsFile();
  if (!file) {
    brisel::info(kLaunchChannel.name(), "settings: none; a hidden run without KESTRUN_SETTINGS keeps its settings in memory");
    return;
  }
  brisel::info(kLaunchChannel.name(), "settings: {}", file->path.string());
  // A settings file linked elsewhere is saved into the file the link leads to; the start says so,
  // or why nothing will be saved there.
  std::string refusal;
  std::filesystem::path saved = file->path;
  if (const std::optional<std::filesystem::path> target =
          brisel::platform::save_target(file->path, refusal)) {
    saved = *target;
    if (saved != file->path)
      brisel::info(kLaunchChannel.name(), "settings file {} is a link: settings are saved to {}",
                   file->path.string(), saved.string());
  } else {
    brisel::warn(kLaunchChannel.name(), "settings file {}: {}; settings are not saved to it",
                 file->path.string(), refusal);
  }
  // Only this file's own temporaries: the folder (the link's target's above all) may be shared
  // with other programs, whose temporaries may be named the same way.
  for (const std::filesystem::path& target : {file->path, saved}) {
    for (const std::filesystem::path& stale : brisel::platform::remove_stale_temporaries_of(target))
      brisel::info(kLaunchChannel.name(), "removed {}, left by a write that did not finish",
                   stale.string());
  }
  const std::optional<std::string> text = readSettings(file->path);
  if (!text) return;
  brisel::cvar::detail::load_text(screenSettings(*text, file->path.string()), file->path.string());
}

}  // namespace

std::optional<std::filesystem::path> user_settings_path() {
  const std::optional<std::filesystem::path> program = brisel::platform::executable_path();
  if (!program) return std::nullopt;
  const std::optional<std::filesystem::path> directory =
      brisel::platform::user_data_directory(program->stem().string());
  if (!directory) return std::nullopt;
  return *directory / kSettingsFileName;
}

void load_settings() {
  loadSettingsFile();
  for (void (*hook)() : settingsLoadHooks()) hook();
}

void after_settings_load(void (*hook)()) { settingsLoadHooks().push_back(hook); }

bool save_settings() {
  const std::optional<SettingsFile> file = settingsFile();
  if (!file) {
    brisel::info(kLaunchChannel.name(), "settings not saved: this run has no settings file");
    return false;
  }
  if (!file->fromKnob) {
    const std::filesystem::path directory = file->path.parent_path();
    std::string error;
    if (!brisel::platform::ensure_user_data_directory(directory, error)) {
      brisel::error(kLaunchChannel.name(), "could not make the settings directory {}: {}", directory.string(), error);
      return false;
    }
  }
  // Through a link, the file it leads to is replaced in its own folder and the link stays.
  std::string error;
  const std::optional<std::filesystem::path> target =
      brisel::platform::save_target(file->path, error);
  if (!target || !brisel::cvar::save_file(target->c_str(), error)) {
    brisel::error(kLaunchChannel.name(), "could not write settings file {}: {}", file->path.string(), error);
    return false;
  }
  return true;
}

}  // namespace psx::config

/*
 * Keeps a process-wide registry of configuration variables and routes text from the settings file,
 * the environment and --set into their layers. Text may arrive before the variable it names, so
 * file and --set values wait in pending maps until register_var applies them. Registration works
 * in a fixed order, file, environment, then --set, and the last two share one layer, so a valid
 * --set value replaces the environment's. One mutex guards the maps and the prefix, but not later
 * reads of a variable's value.
 */
#include "brisel/cvar.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "brisel/config.h"
#include "brisel/log.h"
#include "brisel/name_map.h"
#include "brisel/platform.h"
#include "brisel/text.h"

namespace brisel::cvar {
namespace {

// Starts with '#', so load_text_locked skips it when a saved file is read back.
constexpr std::string_view kHeader =
    "# brisel::cvar runtime configuration. Layers: default < this file < environment < --set.\n";

using brisel::detail::NameMap;

struct Registry {
  std::mutex lock;
  std::string prefix;
  NameMap<VarBase*> variables;
  // File values whose variable isn't registered; register_var consumes them, and unregister_var
  // puts a variable's settings value back.
  NameMap<std::string> pending_file;
  NameMap<std::string> pending_set;
  // File entries that no variable has claimed. save_file writes them out again, so saving doesn't
  // lose settings of code that hasn't registered its variables.
  std::map<std::string, std::string, std::less<>> unclaimed_file;

  Registry() { variables.max_load_factor(1.0f); }
};

// Never destroyed: variables are registered from static initialisers of any unit and read
// from at-exit handlers.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// An alias is used as it stands, without the prefix. Otherwise prefix "APP_" and name
// "log.max-size" give "APP_LOG_MAX_SIZE"; digits, capitals and other characters pass through.
std::string derived_env_name(const Registry& r, const VarBase& var) {
  if (!var.alias().empty()) return var.alias();
  std::string name = r.prefix;
  for (char c : var.name()) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c == '-' || c == '.') {
      c = '_';
    }
    name += c;
  }
  return name;
}

// Rejections leave the layer as it was.
void apply_reporting(VarBase& var, std::string_view text, Layer layer, std::string_view source) {
  if (var.apply(text, layer)) return;
  brisel::warn("cvar", "{}: \"{}\" is not a valid value for {}; ignored", source,
               brisel::text::printable(text), var.name());
}

// Caller holds the registry lock.
VarBase* find_locked(Registry& r, std::string_view name) {
  auto it = r.variables.find(name);
  return it == r.variables.end() ? nullptr : it->second;
}

// Ends the process on an unknown or null name, so the C accessors need no error result. The lock
// is released before the reference returns, so the variable must stay registered while it is used.
VarBase& require_registered(const char* name) {
  VarBase* var = name ? find(name) : nullptr;
  if (!var) {
    brisel::error("cvar", "'{}' is not a registered CVar", name ? name : "(null)");
    std::abort();
  }
  return *var;
}

}  // namespace

VarBase::VarBase(std::string name, Options options)
    : name_(std::move(name)), run_only_(options.run_only), alias_(options.env_alias) {}

// Doesn't unregister. The registry stores a bare pointer, so a variable that ends before the
// process must go through unregister_var first.
VarBase::~VarBase() = default;

// Scans from Runtime downwards; the default layer needs no test because its mark cannot be
// cleared.
Layer VarBase::layer() const noexcept {
  for (size_t i = kLayerCount - 1; i > 0; --i) {
    if (has_value_[i]) return static_cast<Layer>(i);
  }
  return Layer::Default;
}

// Drops just the mark: the old value stays stored, but layer() now passes over it.
void VarBase::clear(Layer layer) noexcept {
  if (layer != Layer::Default) has_value_[static_cast<size_t>(layer)] = false;
}

namespace detail {

// Folds ASCII letters by hand, so the locale plays no part. " On " gives true, blank text gives
// false, and "2" gives no value.
std::optional<bool> parse_bool(std::string_view text) {
  std::string lowered(brisel::text::trim(text));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true") return true;
  if (lowered.empty() || lowered == "0" || lowered == "off" || lowered == "no" ||
      lowered == "false") {
    return false;
  }
  return std::nullopt;
}

std::optional<long> parse_long(std::string_view text) {
  const std::string trimmed(brisel::text::trim(text));
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(trimmed.c_str(), &end, 0);
  // Requires the whole text to be used: "12abc" is rejected, while "0x10" gives 16 and "010" gives
  // 8.
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  const std::string trimmed(brisel::text::trim(text));
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  // "nan", "inf" and a number past a double's range name no setting.
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

template <>
std::optional<std::string> parse<std::string>(std::string_view text) {
  return std::string(brisel::text::trim(text));
}

std::string format(bool value) { return value ? "true" : "false"; }
std::string format(long value) { return std::to_string(value); }

std::string format(double value) {
  std::string text = std::to_string(value);
  if (text.find('.') != std::string::npos) {
    while (text.size() > 1 && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

std::string format(const std::string& value) { return value; }

// Caller holds the registry lock.
void load_text_locked(Registry& r, std::string_view text, std::string_view source) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = brisel::text::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first '=', so the value may contain more: "a = b=c" gives a the value "b=c".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      brisel::warn("cvar", "{}: ignoring line without '=': {}", source,
                   brisel::text::printable(line));
      continue;
    }
    const std::string_view name = brisel::text::trim(line.substr(0, equals));
    const std::string_view value = brisel::text::trim(line.substr(equals + 1));
    if (name.empty()) continue;
    if (VarBase* var = find_locked(r, name)) {
      if (var->run_only()) {
        brisel::warn("cvar", "{}: {} is run-only; ignored", source, brisel::text::printable(name));
      } else {
        apply_reporting(*var, value, Layer::Settings, source);
      }
      continue;
    }
    // Stored twice because the copies end differently: the pending one is applied at registration,
    // the unclaimed one feeds save_file. A later line for the same name replaces the earlier one.
    r.pending_file.insert_or_assign(std::string(name), std::string(value));
    r.unclaimed_file.insert_or_assign(std::string(name), std::string(value));
  }
}

void load_text(std::string_view text, std::string_view source) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  load_text_locked(r, text, source);
}

}  // namespace detail

void register_var(VarBase& var) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  // try_emplace leaves an existing entry alone, which lets the same variable register again while
  // a different one under that name aborts.
  auto [it, inserted] = r.variables.try_emplace(var.name(), &var);
  if (!inserted && it->second != &var) {
    brisel::error("cvar", "two CVars are both named '{}'", var.name());
    std::abort();
  }
  var.registered_ = true;
  var.env_name_ = derived_env_name(r, var);

  // The pending entry is erased even for a run-only variable, whose file value is dropped
  // unapplied.
  if (auto pending = r.pending_file.find(var.name()); pending != r.pending_file.end()) {
    if (!var.run_only()) apply_reporting(var, pending->second, Layer::Settings, "config file");
    r.pending_file.erase(pending);
  }
  // Once claimed, the setting is saved from the variable's own Settings layer rather than from
  // this raw text.
  if (auto unclaimed = r.unclaimed_file.find(var.name()); unclaimed != r.unclaimed_file.end()) {
    r.unclaimed_file.erase(unclaimed);
  }
  if (brisel::config::present(var.env_name())) {
    // Copied: the cached reference is only good until the lookup cache is cleared.
    const std::string value = brisel::config::text(var.env_name());
    apply_reporting(var, value, Layer::Environment, var.env_name());
  }
  // Must follow the environment step, since both write the same layer: with 5 in the environment
  // and --set 7 the result is 7, and a rejected --set leaves 5.
  if (auto pending = r.pending_set.find(var.name()); pending != r.pending_set.end()) {
    apply_reporting(var, pending->second, Layer::Environment, "--set");
    r.pending_set.erase(pending);
  }
}

void unregister_var(VarBase& var) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.variables.find(var.name());
  // The pointer comparison keeps a different variable registered under the same name in place.
  if (it != r.variables.end() && it->second == &var) r.variables.erase(it);
  // Keeps the settings value so that registering the name again restores it; environment and
  // runtime values are not carried over.
  if (!var.run_only() && var.holds(Layer::Settings)) {
    r.pending_file.insert_or_assign(var.name(), var.layer_string(Layer::Settings));
  }
  var.registered_ = false;
}

VarBase* find(std::string_view name) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return find_locked(r, name);
}

void enumerate(const std::function<void(VarBase&)>& visit) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  for (auto& [name, var] : r.variables) visit(*var);
}

// Affects variables registered from now on; those already registered keep the environment name
// worked out at registration.
void set_prefix(std::string_view prefix) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.prefix = prefix;
}

// The view points into the registry's string, so it must not be kept across set_prefix or
// reset_for_test.
std::string_view prefix() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return r.prefix;
}

// Forgets the pointers without touching the variables, which keep their layer values and their
// registered mark.
void reset_for_test() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.prefix.clear();
  r.pending_file.clear();
  r.pending_set.clear();
  r.unclaimed_file.clear();
  r.variables.clear();
}

void load_file(const char* path) {
  // Read before the registry is locked: a refusal is logged, and nothing at the path is waited on.
  platform::ReadFailure failure;
  const std::optional<std::string> text = platform::read_regular_file(path, kMaxSettingsFileBytes, failure);
  if (!text) {
    if (failure.kind != platform::ReadFailure::Kind::missing)
      brisel::warn("cvar", "settings file {}: {}; no settings are read from it", path, failure.reason);
    return;
  }
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  // One lock spans all lines, so a registration in another thread sees either none of the file or
  // all of it.
  detail::load_text_locked(r, *text, path);
}

bool save_file(const char* path) {
  std::string error;
  return save_file(path, error);
}

// Writes just the Settings layer, so environment, --set and runtime values don't leak into the
// file. The map sorts by name, which keeps the output order stable between saves.
bool save_file(const char* path, std::string& error) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  std::map<std::string, std::string> entries;
  for (auto& [name, var] : r.variables) {
    if (!var->run_only() && var->holds(Layer::Settings)) {
      entries.emplace(name, var->layer_string(Layer::Settings));
    }
  }
  // emplace doesn't overwrite, so a registered variable's current value wins over unclaimed text
  // of the same name.
  for (const auto& [name, value] : r.unclaimed_file) entries.emplace(name, value);

  std::string text(kHeader);
  for (const auto& [name, value] : entries) {
    text += name;
    text += " = ";
    text += value;
    text += '\n';
  }
  return brisel::platform::write_file_atomically(path, text, error);
}

// Run-only variables are accepted here, as the restriction concerns the settings file. For a name
// not yet registered, the last call wins.
void set_arg(std::string_view name, std::string_view value) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (VarBase* var = find_locked(r, name)) {
    apply_reporting(*var, value, Layer::Environment, "--set");
    return;
  }
  r.pending_set.insert_or_assign(std::string(name), std::string(value));
}

}  // namespace brisel::cvar

extern "C" {

// Works from the formatted value, so the variable may be of another type: a long of 1 gives 1,
// while a long of 2 is no boolean word and gives the fallback.
int brisel_cvar_flag(const char* name, int fallback) {
  const auto& var = brisel::cvar::require_registered(name);
  return brisel::cvar::detail::parse_bool(var.effective_string()).value_or(fallback != 0) ? 1 : 0;
}

// A double of 2.5 formats as "2.5", which is no whole number, so the fallback is returned.
long brisel_cvar_number(const char* name, long fallback) {
  const auto& var = brisel::cvar::require_registered(name);
  return brisel::cvar::detail::parse_long(var.effective_string()).value_or(fallback);
}

// The pointer refers to the variable's cached string and lasts until its value is formatted again,
// which the flag and number accessors also do.
const char* brisel_cvar_text(const char* name) {
  return brisel::cvar::require_registered(name).effective_string().c_str();
}

}

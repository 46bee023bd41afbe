/*
 * Reads settings from environment variables and remembers each answer. One state object, guarded
 * by one mutex, holds the name prefix, the two logging variable names and the cache. A name is
 * looked up in the environment once; a later change to the variable goes unseen until reset_cache
 * or a new prefix empties the cache. Functions that change what the logger's channels depend on
 * re-arm them after the lock is released.
 */
#include "brisel/config.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "brisel/log.h"
#include "brisel/name_map.h"

extern char** environ;

namespace brisel::config {
namespace {

using brisel::detail::NameMap;

struct LookupState {
  std::mutex lock;
  std::string prefix;
  std::string channel_variable = "KESTRUN_DEBUG";
  std::string log_file_variable = "KESTRUN_LOG_FILE";
  // Node-based: a cached value never moves while the cache lives, so references handed out by
  // text() stay valid until the cache is cleared.
  NameMap<std::string> values;
  // Tells an unset variable from one set to nothing, as `values` holds an empty string for both.
  // The two maps are filled and cleared together, so a name found in one is in the other.
  NameMap<bool> presence;

  LookupState() {
    values.max_load_factor(1.0f);
    presence.max_load_factor(1.0f);
  }
};

// Never destroyed: lookups from at-exit handlers and static destructors stay valid.
LookupState& state() {
  static LookupState* s = new LookupState;
  return *s;
}

// Caller holds the lock.
const std::string& lookup_locked(LookupState& s, std::string_view full_name) {
  if (auto it = s.values.find(full_name); it != s.values.end()) return it->second;
  std::string name(full_name);
  const char* value = std::getenv(name.c_str());
  // Has to come before the next line, which moves `name` away.
  s.presence[name] = value != nullptr;
  return s.values.emplace(std::move(name), value ? value : "").first->second;
}

// Copies the value under the lock, so a concurrent reset_cache cannot pull it away.
std::string lookup_copy(std::string_view name, bool* was_present) {
  LookupState& s = state();
  std::lock_guard guard(s.lock);
  std::string full = s.prefix;
  full.append(name);
  std::string value = lookup_locked(s, full);
  *was_present = s.presence.find(full)->second;
  return value;
}

// A configured variable name is used as it stands, without the prefix; the prefix applies only to
// the fallback name.
std::string channel_env_locked(const LookupState& s) {
  return s.channel_variable.empty() ? s.prefix + "BRISEL_DEBUG" : s.channel_variable;
}

std::string log_file_env_locked(const LookupState& s) {
  return s.log_file_variable.empty() ? s.prefix + "BRISEL_LOG_FILE" : s.log_file_variable;
}

}  // namespace

const std::string& text(std::string_view name) {
  LookupState& s = state();
  std::lock_guard guard(s.lock);
  std::string full = s.prefix;
  full.append(name);
  return lookup_locked(s, full);
}

bool present(std::string_view name) {
  bool was_present = false;
  lookup_copy(name, &was_present);
  return was_present;
}

// Any value counts as on except 0, no, off and false in any letter case: "OFF" gives false, while
// "00" and a variable set to nothing give true.
bool flag(std::string_view name) {
  bool was_present = false;
  std::string value = lookup_copy(name, &was_present);
  if (!was_present) return false;
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(value == "0" || value == "no" || value == "off" || value == "false");
}

long number(std::string_view name, long fallback) {
  bool was_present = false;
  const std::string value = lookup_copy(name, &was_present);
  if (value.empty()) return fallback;
  char* end = nullptr;
  // Base 0 takes the base from the text: "0x10" is 16 and "010" is 8. Trailing text is ignored, so
  // "12ab" is 12, and only a value with no leading number gives the fallback.
  long parsed = std::strtol(value.c_str(), &end, 0);
  return end == value.c_str() ? fallback : parsed;
}

std::vector<std::string> active() {
  std::string prefix_copy;
  {
    LookupState& s = state();
    std::lock_guard guard(s.lock);
    prefix_copy = s.prefix;
  }
  std::vector<std::string> entries;
  // Walks the environment itself and not the cache, so it shows current values, including
  // variables that were never looked up. An empty prefix matches every entry.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text_of(*entry);
    if (text_of.starts_with(prefix_copy)) entries.emplace_back(text_of);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string channel_env() {
  LookupState& s = state();
  std::lock_guard guard(s.lock);
  return channel_env_locked(s);
}

const std::string& channel_list() {
  LookupState& s = state();
  std::lock_guard guard(s.lock);
  return lookup_locked(s, channel_env_locked(s));
}

std::string log_file_env() {
  LookupState& s = state();
  std::lock_guard guard(s.lock);
  return log_file_env_locked(s);
}

const std::string& log_file_path() {
  LookupState& s = state();
  std::lock_guard guard(s.lock);
  return lookup_locked(s, log_file_env_locked(s));
}

void set_channel_env(std::string_view name) {
  {
    LookupState& s = state();
    std::lock_guard guard(s.lock);
    if (s.channel_variable == name) return;
    // The cache can stay, because its keys are full variable names and the new name gets its own
    // entry.
    s.channel_variable = name;
  }
  // The logger's lock comes before ours, so re-arm only after releasing it.
  brisel::detail::rearm_channels_from_env();
}

void set_log_file_env(std::string_view name) {
  LookupState& s = state();
  std::lock_guard guard(s.lock);
  s.log_file_variable = name;
}

void set_prefix(std::string_view new_prefix) {
  {
    LookupState& s = state();
    std::lock_guard guard(s.lock);
    if (s.prefix == new_prefix) return;
    s.prefix = new_prefix;
    // Clearing ends the life of every reference that text(), channel_list() and log_file_path()
    // have handed out.
    s.values.clear();
    s.presence.clear();
  }
  brisel::detail::rearm_channels_from_env();
}

// The view points at the stored prefix itself, so it holds only until set_prefix changes it.
std::string_view prefix() {
  LookupState& s = state();
  std::lock_guard guard(s.lock);
  return s.prefix;
}

void reset_cache() {
  {
    LookupState& s = state();
    std::lock_guard guard(s.lock);
    s.values.clear();
    s.presence.clear();
  }
  brisel::detail::rearm_channels_from_env();
}

}  // namespace brisel::config

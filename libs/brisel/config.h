#pragma once
// The library's single door to the process environment. Every variable is read once, at its
// first lookup, and served from a cache afterwards: hot paths never call getenv, and the whole
// program sees one value per variable for the run.

#include <string>
#include <string_view>
#include <vector>

namespace brisel::config {

// The cached value of prefix+name; empty when unset or empty. The reference stays valid until
// the cache is cleared (reset_cache, set_prefix).
const std::string& text(std::string_view name);
// Whether prefix+name existed at its first lookup (set to nothing counts as present).
bool present(std::string_view name);
// Read as a switch: unset is false; "0", "no", "off", "false" (any case) are false; anything
// else, the empty value included, is true.
bool flag(std::string_view name);
// Read with strtol base 0; an empty or non-numeric value gives the fallback.
long number(std::string_view name, long fallback);
// Every environment entry (NAME=value) beginning with the prefix, read afresh, sorted.
std::vector<std::string> active();

// Name of the variable holding the comma-separated debug-channel list ("KESTRUN_DEBUG").
std::string channel_env();
const std::string& channel_list();
// Name of the variable holding the log-file path ("KESTRUN_LOG_FILE").
std::string log_file_env();
const std::string& log_file_path();

void set_channel_env(std::string_view name);
void set_log_file_env(std::string_view name);
void set_prefix(std::string_view prefix);
std::string_view prefix();
// Forgets every cached value so that later lookups read the environment again.
void reset_cache();

}  // namespace brisel::config

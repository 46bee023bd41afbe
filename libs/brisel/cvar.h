#pragma once
// Typed configuration variables ("CVars") holding one value per source: built-in default,
// settings file, environment, and a runtime layer for changes made during the run. The highest
// layer that holds a value wins. Variables live in static storage next to the code they
// configure and register with one process-wide registry before main; registration reads their
// environment layer.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::cvar {

enum class Layer : uint8_t { Default = 0, Settings = 1, Environment = 2, Runtime = 3 };
inline constexpr size_t kLayerCount = 4;

struct Options {
  bool run_only = false;        // never read from or written to the settings file
  std::string_view env_alias;   // environment name used instead of the derived one
};

class VarBase {
 public:
  VarBase(std::string name, Options options);
  virtual ~VarBase();
  VarBase(const VarBase&) = delete;
  VarBase& operator=(const VarBase&) = delete;

  // Parses the text with the type's rule; on success stores it in the layer and marks it.
  virtual bool apply(std::string_view text, Layer layer) = 0;
  // The formatted value of the layer, or empty when the layer holds none.
  virtual std::string layer_string(Layer layer) const = 0;
  // The formatted effective value; valid until the next call on this variable.
  virtual const std::string& effective_string() const = 0;

  // The highest layer holding a value.
  Layer layer() const noexcept;
  bool holds(Layer layer) const noexcept { return has_value_[static_cast<size_t>(layer)]; }
  // Marks the layer as holding nothing; the default layer cannot be cleared.
  void clear(Layer layer) noexcept;

  const std::string& name() const noexcept { return name_; }
  bool run_only() const noexcept { return run_only_; }
  const std::string& alias() const noexcept { return alias_; }
  // Empty until registration.
  const std::string& env_name() const noexcept { return env_name_; }
  bool registered() const noexcept { return registered_; }

 protected:
  void mark(Layer layer) noexcept { has_value_[static_cast<size_t>(layer)] = true; }

 private:
  friend void register_var(VarBase& var);
  friend void unregister_var(VarBase& var);

  std::string name_;
  bool run_only_;
  std::string alias_;
  std::string env_name_;
  std::array<bool, kLayerCount> has_value_{true, false, false, false};
  bool registered_ = false;
};

namespace detail {
// Parse rules (text trimmed first): bool takes 1/on/yes/true and 0/off/no/false/empty in any
// letter case; long takes what strtol base 0 consumes completely; double what strtod consumes
// completely when it is finite (no nan, no infinity); string takes the trimmed text.
std::optional<bool> parse_bool(std::string_view text);
std::optional<long> parse_long(std::string_view text);
std::optional<double> parse_double(std::string_view text);

std::string format(bool value);
std::string format(long value);
std::string format(double value);
std::string format(const std::string& value);

template <typename T>
std::optional<T> parse(std::string_view text);
template <>
inline std::optional<bool> parse<bool>(std::string_view text) { return parse_bool(text); }
template <>
inline std::optional<long> parse<long>(std::string_view text) { return parse_long(text); }
template <>
inline std::optional<double> parse<double>(std::string_view text) { return parse_double(text); }
template <>
std::optional<std::string> parse<std::string>(std::string_view text);
}  // namespace detail

template <typename T>
class Var final : public VarBase {
 public:
  Var(std::string name, T default_value, Options options = {})
      : VarBase(std::move(name), options) {
    values_[0] = std::move(default_value);
  }

  const T& get() const noexcept { return values_[static_cast<size_t>(layer())]; }
  // The value the layer holds; meaningful only while holds(layer).
  const T& at(Layer layer) const noexcept { return values_[static_cast<size_t>(layer)]; }

  // Stores without parsing or reporting (packaged defaults, choices made in the overlay).
  void set(T value, Layer layer) {
    values_[static_cast<size_t>(layer)] = std::move(value);
    mark(layer);
  }

  bool apply(std::string_view text, Layer layer) override {
    std::optional<T> parsed = detail::parse<T>(text);
    if (!parsed) return false;
    set(std::move(*parsed), layer);
    return true;
  }

  std::string layer_string(Layer layer) const override {
    return holds(layer) ? detail::format(values_[static_cast<size_t>(layer)]) : std::string();
  }

  const std::string& effective_string() const override {
    cached_ = detail::format(get());
    return cached_;
  }

 private:
  std::array<T, kLayerCount> values_{};
  mutable std::string cached_;
};

// Registers the variable and fills its environment layer. Two variables of one name end the
// process; registering the same variable again repeats the steps.
void register_var(VarBase& var);
void unregister_var(VarBase& var);
VarBase* find(std::string_view name);
// Calls the function for every registered variable under the registry lock (it must not call
// back into the registry).
void enumerate(const std::function<void(VarBase&)>& visit);
void set_prefix(std::string_view prefix);
std::string_view prefix();
void reset_for_test();

// Settings file: "name = value" lines under a header comment. It is read through
// platform::read_regular_file: a missing file is no settings; anything but a regular file of at
// most kMaxSettingsFileBytes (a pipe, a device, a link to one, a huge file) is refused with a
// warning naming it and why, without being waited on or read.
inline constexpr std::uintmax_t kMaxSettingsFileBytes = 1 << 20;
void load_file(const char* path);
bool save_file(const char* path);
// The same with the reason of a failure.
bool save_file(const char* path, std::string& error);
// A command-line value at the environment layer (source "--set"), kept pending until the name
// is registered.
void set_arg(std::string_view name, std::string_view value);

namespace detail {
// Reads settings lines from text as load_file does with a file's content; `source` names the
// file in warnings.
void load_text(std::string_view text, std::string_view source);
}  // namespace detail

}  // namespace brisel::cvar

extern "C" {
int brisel_cvar_flag(const char* name, int fallback);
long brisel_cvar_number(const char* name, long fallback);
const char* brisel_cvar_text(const char* name);
}

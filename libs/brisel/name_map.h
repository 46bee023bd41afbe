#pragma once
// Hash maps keyed by name that can be searched with a string_view without building a string.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brisel::detail {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

}  // namespace brisel::detail

#pragma once
// A generation per component address, advanced whenever the game allocates or initialises a
// component there, so that a component freed and re-created at the same address is never blended
// with the one before it.

#include <cstdint>
#include <unordered_map>

namespace jostleton::render {

class ComponentIncarnations {
 public:
  ComponentIncarnations() { generations.max_load_factor(1.0f); }

  void begin(std::uint32_t address) { ++generations[address & 0x1FFFFC]; }
  std::uint32_t generation(std::uint32_t address) const {
    const auto found = generations.find(address & 0x1FFFFC);
    return found == generations.end() ? 0 : found->second;
  }

 private:
  std::unordered_map<std::uint32_t, std::uint32_t> generations;
};

}  // namespace jostleton::render

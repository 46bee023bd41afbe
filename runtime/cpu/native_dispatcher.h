#pragma once
// Native overrides installed at guest addresses. Owned by the Core.

#include <memory>
#include <utility>

#include "runtime/cpu/override_differential.h"

class Core;

namespace psx::cpu {

class NativeDispatcher {
 public:
  explicit NativeDispatcher(Core& machine) : core(machine) {}
  NativeDispatcher(const NativeDispatcher&) = delete;
  NativeDispatcher& operator=(const NativeDispatcher&) = delete;

  void attachDifferential(std::unique_ptr<OverrideDifferential> checker) { differential = std::move(checker); }

  Core& core;
  std::unique_ptr<OverrideDifferential> differential;
};

}  // namespace psx::cpu

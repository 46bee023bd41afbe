#pragma once
// Native overrides installed at guest addresses. Owned by the Core.

class Core;

namespace psx::cpu {

class NativeDispatcher {
 public:
  explicit NativeDispatcher(Core& machine) : core(machine) {}
  NativeDispatcher(const NativeDispatcher&) = delete;
  NativeDispatcher& operator=(const NativeDispatcher&) = delete;

  Core& core;
};

}  // namespace psx::cpu

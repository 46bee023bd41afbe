#pragma once
// One machine's instance of a C-linkage device core that keeps a single current state (the SPU,
// the MDEC): it owns a state made by the core's new function and frees it with the free
// function. Binding makes the instance the process-wide bound one, makes its state the core's
// current state and powers the state on the first time only. A device that begins with its
// instance can be reached from the bound pointer.

#include <type_traits>

namespace psx::platform {

template <auto NewState, auto FreeState, auto BindState, auto PowerState>
class CoreDeviceInstance {
 public:
  using State = std::remove_pointer_t<decltype(NewState())>;

  CoreDeviceInstance() : state(NewState()) {}
  ~CoreDeviceInstance() {
    if (bound_ == this) bound_ = nullptr;
    if (state != nullptr) FreeState(state);
  }
  CoreDeviceInstance(const CoreDeviceInstance&) = delete;
  CoreDeviceInstance& operator=(const CoreDeviceInstance&) = delete;

  // Makes this instance's state the core's current state.
  void makeCurrent() const { BindState(state); }

  void bind() {
    bound_ = this;
    BindState(state);
    if (!powered) {
      PowerState();
      powered = true;
    }
  }

  // Lets go of the binding if it is this instance's.
  void release() {
    if (bound_ == this) bound_ = nullptr;
  }

  static inline CoreDeviceInstance* bound_ = nullptr;
  State* state = nullptr;
  bool powered = false;
};

}  // namespace psx::platform

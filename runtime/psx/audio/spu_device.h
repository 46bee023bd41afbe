#pragma once
// The Game's SPU device. The SPU core arrives with the sound subsystem; binding makes this
// device the process-wide current SPU and powers it on the first time only.

class Core;

class SpuDevice {
 public:
  SpuDevice() = default;
  SpuDevice(const SpuDevice&) = delete;
  SpuDevice& operator=(const SpuDevice&) = delete;
  ~SpuDevice() {
    if (bound == this) bound = nullptr;
  }

  void bind() {
    bound = this;
    if (!powered) {
      powered = true;
      powerOns += 1;
    }
  }

  static inline SpuDevice* bound = nullptr;
  Core* core = nullptr;
  bool powered = false;
  unsigned powerOns = 0;
};

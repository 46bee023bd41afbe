#pragma once
// The geometry coprocessor of one machine. Its register block and commands arrive with the GTE
// work.

class Core;

namespace psx::cpu {

class Gte {
 public:
  explicit Gte(Core& machine) : core(&machine) {}
  Gte(const Gte&) = delete;
  Gte& operator=(const Gte&) = delete;

  Core* core;
};

}  // namespace psx::cpu

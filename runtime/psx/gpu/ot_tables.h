#pragma once

#include <cstdint>
#include <vector>

namespace psx::gpu {

// Ordering tables the title names, so the GPU front end can recognise them. Starts empty.
class OtTables {
 public:
  struct Table {
    std::uint32_t address = 0;
    std::uint32_t entries = 0;
  };

  std::vector<Table> tables;
};

}  // namespace psx::gpu

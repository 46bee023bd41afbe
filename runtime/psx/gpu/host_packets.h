#pragma once

#include <cstdint>
#include <vector>

namespace psx::gpu {

// GP0 packets held by the host on the guest's behalf. Constructed and destroyed with the Core.
class HostPackets {
 public:
  std::vector<std::uint32_t> words;
};

}  // namespace psx::gpu

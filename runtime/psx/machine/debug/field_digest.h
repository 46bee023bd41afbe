#pragma once
// Per-field fingerprints of the machine: while channel "fielddigest" is on, every display field
// logs the clock, a digest of guest RAM, the interrupt registers and the pad word, so two runs can
// be compared line by line. The clock tells it of every completed field.

#include <cstddef>
#include <cstdint>
#include <span>

namespace psx {
struct MachineParts;
}

namespace psx::diag {

class FieldDigest {
 public:
  // Counts the field and, while the channel is on, logs its line.
  void recordField(const psx::MachineParts& parts);
  // FNV-1a's step with the 64-bit prime over whole little-endian 64-bit words; a trailing part
  // word is ignored.
  static std::uint64_t hashWords(std::span<const std::byte> bytes);

  std::uint64_t fields = 0;
};

}  // namespace psx::diag

#pragma once
// The catalog of active guest code images. It holds a pointer to the Core's catalog generation,
// which it bumps whenever the set of images changes.

#include <cstdint>

namespace psx::cpu {

struct ImageIdentity {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
};

class ImageCatalog {
 public:
  explicit ImageCatalog(std::uint64_t* generation) : catalogGeneration(generation) {}
  ImageCatalog(const ImageCatalog&) = delete;
  ImageCatalog& operator=(const ImageCatalog&) = delete;

  std::uint64_t* catalogGeneration;
  std::uint64_t nextId = 1;
  std::uint64_t nextGeneration = 1;
  std::uint64_t revision = 0;
};

}  // namespace psx::cpu

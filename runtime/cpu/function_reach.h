#pragma once
// Records every distinct block-entry address the guest executes, grouped by code image, for a
// JSON report. The recording and the report arrive with the execution engine.

#include <string>
#include <utility>

#include "runtime/cpu/image_catalog.h"

namespace psx::cpu {

class FunctionReach {
 public:
  FunctionReach(ImageCatalog& images, std::string path) : catalog(images), reportPath(std::move(path)) {}
  FunctionReach(const FunctionReach&) = delete;
  FunctionReach& operator=(const FunctionReach&) = delete;

  ImageCatalog& catalog;
  std::string reportPath;
};

}  // namespace psx::cpu

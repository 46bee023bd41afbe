// Every embedded SPIR-V module matches its descriptor: the resource counts SDL is told, and the
// (set, binding) places SDL expects for each stage (vertex: storage buffers in set 0, uniforms in
// set 1; fragment: samplers then storage buffers in set 2, uniforms in set 3).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "runtime/psx/render/shader_code.h"
#include "runtime/psx/render/spirv_reflect.h"

namespace {

using spirv_reflect::Kind;

struct Entry {
  std::string name;
  const psx::render::ShaderCode* code;
  bool fragment;
};

// The named modules, then every record fragment program built.
std::vector<Entry> modules() {
  std::vector<Entry> out = {
    {"fullscreen vertex", &psx::render::kFullscreenVertex, false},
    {"present fragment", &psx::render::kPresentFragment, true},
    {"present scale fragment", &psx::render::kPresentScaleFragment, true},
    {"image fragment", &psx::render::kImageFragment, true},
    {"pane vertex", &psx::render::kPaneVertex, false},
    {"pane fragment", &psx::render::kPaneFragment, true},
    {"record vertex", &psx::render::kRecordVertex, false},
    {"record depth vertex", &psx::render::kRecordDepthVertex, false},
  };
  for (std::size_t i = 0; i < psx::render::kRecordPrograms; ++i) {
    const std::pair<const char*, const psx::render::ShaderCode*> forms[] = {
        {"record program ", &psx::render::kRecordFragments[i]},
        {"record depth program ", &psx::render::kRecordDepthFragments[i]},
        {"record depth-back program ", &psx::render::kRecordDepthBackFragments[i]}};
    for (const auto& [name, code] : forms)
      if (code->code != nullptr) out.push_back({name + std::to_string(i), code, true});
  }
  return out;
}

// Bindings of one kind in one set run 0, 1, ... from the given start.
void expectBindings(const spirv_reflect::Module& module, Kind kind, std::uint32_t set, std::uint32_t count,
                    std::uint32_t start, const std::string& name) {
  std::vector<std::uint32_t> found;
  for (const auto& r : module.resources) {
    if (r.kind != kind) continue;
    EXPECT_EQ(r.set, set) << name;
    found.push_back(r.binding);
  }
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), count) << name;
  for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(found[i], start + i) << name;
}

TEST(ShaderReflection, DescriptorsMatchTheModules) {
  for (const Entry& e : modules()) {
    const psx::render::ShaderCode& code = *e.code;
    ASSERT_NE(code.code, nullptr) << e.name;
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(code.code) % 4, 0u) << e.name;
    const spirv_reflect::Module module = spirv_reflect::read(code.code, code.size);
    ASSERT_TRUE(module.valid) << e.name;
    EXPECT_EQ(module.entryPoints, std::vector<std::string>{"main"}) << e.name;
    for (const auto& r : module.resources) EXPECT_NE(r.kind, Kind::other) << e.name;
    if (e.fragment) {
      EXPECT_TRUE(module.originUpperLeft) << e.name;
      expectBindings(module, Kind::sampler, 2, code.samplers, 0, e.name);
      expectBindings(module, Kind::storageBuffer, 2, code.storageBuffers, code.samplers, e.name);
      expectBindings(module, Kind::uniformBuffer, 3, code.uniformBuffers, 0, e.name);
    } else {
      EXPECT_EQ(code.samplers, 0u) << e.name;
      expectBindings(module, Kind::storageBuffer, 0, code.storageBuffers, 0, e.name);
      expectBindings(module, Kind::uniformBuffer, 1, code.uniformBuffers, 0, e.name);
    }
  }
}

TEST(ShaderReflection, ReaderClassesEveryResourceKind) {
  // A hand-made module: one sampler (set 2, binding 0), one uniform block (set 3, binding 0) and
  // one storage buffer (set 2, binding 1), so the reader itself is checked on every kind.
  const std::uint32_t words[] = {
      0x07230203, 0x00010000, 0, 20, 0,
      (4u << 16) | 71, 1, 34, 2, (4u << 16) | 71, 1, 33, 0,   // %1 set 2 binding 0
      (4u << 16) | 71, 2, 34, 3, (4u << 16) | 71, 2, 33, 0,   // %2 set 3 binding 0
      (4u << 16) | 71, 3, 34, 2, (4u << 16) | 71, 3, 33, 1,   // %3 set 2 binding 1
      (3u << 16) | 71, 10, 2,                                 // %10 Block
      (3u << 16) | 71, 11, 3,                                 // %11 BufferBlock
      (3u << 16) | 27, 12, 13,                                // %12 sampled image
      (4u << 16) | 32, 14, 0, 12, (4u << 16) | 32, 15, 2, 10, (4u << 16) | 32, 16, 2, 11,
      (4u << 16) | 59, 14, 1, 0, (4u << 16) | 59, 15, 2, 2, (4u << 16) | 59, 16, 3, 2,
  };
  const auto module = spirv_reflect::read(reinterpret_cast<const std::uint8_t*>(words), sizeof words);
  ASSERT_TRUE(module.valid);
  expectBindings(module, Kind::sampler, 2, 1, 0, "hand-made");
  expectBindings(module, Kind::uniformBuffer, 3, 1, 0, "hand-made");
  expectBindings(module, Kind::storageBuffer, 2, 1, 1, "hand-made");
  const std::uint32_t bad[] = {0xDEADBEEF, 0, 0, 0, 0};
  EXPECT_FALSE(spirv_reflect::read(reinterpret_cast<const std::uint8_t*>(bad), sizeof bad).valid);
}

}  // namespace

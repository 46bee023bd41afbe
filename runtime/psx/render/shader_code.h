#pragma once
// The SPIR-V modules the program carries, compiled from shaders/ at build time. Each descriptor
// holds the module's bytes and the resource counts SDL needs to create the shader; every entry
// point is "main". Vertex stages keep uniforms in set 1 (storage buffers in set 0); fragment
// stages keep samplers and then storage buffers in set 2 and uniforms in set 3.

#include <cstddef>
#include <cstdint>

namespace psx::render {

struct ShaderCode {
  const std::uint8_t* code = nullptr;
  std::uint32_t size = 0;
  std::uint32_t samplers = 0;
  std::uint32_t uniformBuffers = 0;
  std::uint32_t storageBuffers = 0;
};

extern const std::uint8_t spv_g_fullscreen_vert[];
extern const std::uint32_t spv_g_fullscreen_vert_size;
extern const std::uint8_t spv_g_present_frag[];
extern const std::uint32_t spv_g_present_frag_size;
extern const std::uint8_t spv_g_present_scale_frag[];
extern const std::uint32_t spv_g_present_scale_frag_size;
extern const std::uint8_t spv_g_image_frag[];
extern const std::uint32_t spv_g_image_frag_size;
extern const std::uint8_t spv_g_pane_vert[];
extern const std::uint32_t spv_g_pane_vert_size;
extern const std::uint8_t spv_g_pane_frag[];
extern const std::uint32_t spv_g_pane_frag_size;
extern const std::uint8_t spv_g_record_vert[];
extern const std::uint32_t spv_g_record_vert_size;
extern const std::uint8_t spv_g_record_depth_vert[];
extern const std::uint32_t spv_g_record_depth_vert_size;
extern const std::uint8_t spv_g_record_frag[];
extern const std::uint32_t spv_g_record_frag_size;
extern const std::uint8_t spv_g_record_depth_frag[];
extern const std::uint32_t spv_g_record_depth_frag_size;
extern const std::uint8_t spv_g_record_depth_back_frag[];
extern const std::uint32_t spv_g_record_depth_back_frag_size;

// The present path's modules.
extern const ShaderCode kFullscreenVertex;
extern const ShaderCode kPresentFragment;
extern const ShaderCode kPresentScaleFragment;
extern const ShaderCode kImageFragment;
extern const ShaderCode kPaneVertex;
extern const ShaderCode kPaneFragment;

// The record rasterizer's quad vertex stage, and its form for the depth programs, which also hands
// on the op's depth words.
extern const ShaderCode kRecordVertex;
extern const ShaderCode kRecordDepthVertex;

// The record fragment programs built for one class of ops each (see recordProgram), [0] being the
// general program for any op; each comes plain, with depth and with pushed-back depth, the depth
// forms for the general and the polygon programs only (the others hold no code). Programs
// kRecordSkipFirst on are those from line to sprites again, for ops that skip a field's rows.
inline constexpr std::size_t kRecordSkipFirst = 30;
inline constexpr std::size_t kRecordPrograms = kRecordSkipFirst + 26;
extern const ShaderCode kRecordFragments[kRecordPrograms];
extern const ShaderCode kRecordDepthFragments[kRecordPrograms];
extern const ShaderCode kRecordDepthBackFragments[kRecordPrograms];

}  // namespace psx::render

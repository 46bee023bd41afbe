#include "runtime/psx/render/shader_code.h"

namespace psx::render {

const ShaderCode kFullscreenVertex{spv_g_fullscreen_vert, spv_g_fullscreen_vert_size, 0, 0, 0};
const ShaderCode kPresentFragment{spv_g_present_frag, spv_g_present_frag_size, 1, 1, 0};
const ShaderCode kImageFragment{spv_g_image_frag, spv_g_image_frag_size, 1, 1, 0};
const ShaderCode kPaneVertex{spv_g_pane_vert, spv_g_pane_vert_size, 0, 1, 0};
const ShaderCode kPaneFragment{spv_g_pane_frag, spv_g_pane_frag_size, 1, 1, 0};
const ShaderCode kRecordVertex{spv_g_record_vert, spv_g_record_vert_size, 0, 1, 2};
const ShaderCode kRecordFragment{spv_g_record_frag, spv_g_record_frag_size, 5, 1, 3};
const ShaderCode kRecordDepthFragment{spv_g_record_depth_frag, spv_g_record_depth_frag_size, 5, 1, 3};
const ShaderCode kRecordDepthBackFragment{spv_g_record_depth_back_frag, spv_g_record_depth_back_frag_size, 5, 1, 3};

}  // namespace psx::render

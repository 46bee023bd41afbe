#include "runtime/psx/render/shader_code.h"

namespace psx::render {

extern const std::uint8_t spv_g_record_fill_frag[];
extern const std::uint32_t spv_g_record_fill_frag_size;
extern const std::uint8_t spv_g_record_copy_frag[];
extern const std::uint32_t spv_g_record_copy_frag_size;
extern const std::uint8_t spv_g_record_upload_frag[];
extern const std::uint32_t spv_g_record_upload_frag_size;
extern const std::uint8_t spv_g_record_line_frag[];
extern const std::uint32_t spv_g_record_line_frag_size;
extern const std::uint8_t spv_g_record_line_dst_frag[];
extern const std::uint32_t spv_g_record_line_dst_frag_size;
extern const std::uint8_t spv_g_record_polygon_flat_plain_frag[];
extern const std::uint32_t spv_g_record_polygon_flat_plain_frag_size;
extern const std::uint8_t spv_g_record_polygon_flat_plain_dst_frag[];
extern const std::uint32_t spv_g_record_polygon_flat_plain_dst_frag_size;
extern const std::uint8_t spv_g_record_polygon_flat_clut4_frag[];
extern const std::uint32_t spv_g_record_polygon_flat_clut4_frag_size;
extern const std::uint8_t spv_g_record_polygon_flat_clut4_dst_frag[];
extern const std::uint32_t spv_g_record_polygon_flat_clut4_dst_frag_size;
extern const std::uint8_t spv_g_record_polygon_flat_clut8_frag[];
extern const std::uint32_t spv_g_record_polygon_flat_clut8_frag_size;
extern const std::uint8_t spv_g_record_polygon_flat_clut8_dst_frag[];
extern const std::uint32_t spv_g_record_polygon_flat_clut8_dst_frag_size;
extern const std::uint8_t spv_g_record_polygon_flat_direct_frag[];
extern const std::uint32_t spv_g_record_polygon_flat_direct_frag_size;
extern const std::uint8_t spv_g_record_polygon_flat_direct_dst_frag[];
extern const std::uint32_t spv_g_record_polygon_flat_direct_dst_frag_size;
extern const std::uint8_t spv_g_record_polygon_gouraud_plain_frag[];
extern const std::uint32_t spv_g_record_polygon_gouraud_plain_frag_size;
extern const std::uint8_t spv_g_record_polygon_gouraud_plain_dst_frag[];
extern const std::uint32_t spv_g_record_polygon_gouraud_plain_dst_frag_size;
extern const std::uint8_t spv_g_record_polygon_gouraud_clut4_frag[];
extern const std::uint32_t spv_g_record_polygon_gouraud_clut4_frag_size;
extern const std::uint8_t spv_g_record_polygon_gouraud_clut4_dst_frag[];
extern const std::uint32_t spv_g_record_polygon_gouraud_clut4_dst_frag_size;
extern const std::uint8_t spv_g_record_polygon_gouraud_clut8_frag[];
extern const std::uint32_t spv_g_record_polygon_gouraud_clut8_frag_size;
extern const std::uint8_t spv_g_record_polygon_gouraud_clut8_dst_frag[];
extern const std::uint32_t spv_g_record_polygon_gouraud_clut8_dst_frag_size;
extern const std::uint8_t spv_g_record_polygon_gouraud_direct_frag[];
extern const std::uint32_t spv_g_record_polygon_gouraud_direct_frag_size;
extern const std::uint8_t spv_g_record_polygon_gouraud_direct_dst_frag[];
extern const std::uint32_t spv_g_record_polygon_gouraud_direct_dst_frag_size;
extern const std::uint8_t spv_g_record_sprite_plain_frag[];
extern const std::uint32_t spv_g_record_sprite_plain_frag_size;
extern const std::uint8_t spv_g_record_sprite_plain_dst_frag[];
extern const std::uint32_t spv_g_record_sprite_plain_dst_frag_size;
extern const std::uint8_t spv_g_record_sprite_clut4_frag[];
extern const std::uint32_t spv_g_record_sprite_clut4_frag_size;
extern const std::uint8_t spv_g_record_sprite_clut4_dst_frag[];
extern const std::uint32_t spv_g_record_sprite_clut4_dst_frag_size;
extern const std::uint8_t spv_g_record_sprite_clut8_frag[];
extern const std::uint32_t spv_g_record_sprite_clut8_frag_size;
extern const std::uint8_t spv_g_record_sprite_clut8_dst_frag[];
extern const std::uint32_t spv_g_record_sprite_clut8_dst_frag_size;
extern const std::uint8_t spv_g_record_sprite_direct_frag[];
extern const std::uint32_t spv_g_record_sprite_direct_frag_size;
extern const std::uint8_t spv_g_record_sprite_direct_dst_frag[];
extern const std::uint32_t spv_g_record_sprite_direct_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_flat_plain_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_flat_plain_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_flat_plain_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_flat_plain_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_flat_plain_dst_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_flat_plain_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_flat_plain_dst_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_flat_plain_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_flat_clut4_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_flat_clut4_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_flat_clut4_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_flat_clut4_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_flat_clut4_dst_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_flat_clut4_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_flat_clut4_dst_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_flat_clut4_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_flat_clut8_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_flat_clut8_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_flat_clut8_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_flat_clut8_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_flat_clut8_dst_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_flat_clut8_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_flat_clut8_dst_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_flat_clut8_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_flat_direct_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_flat_direct_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_flat_direct_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_flat_direct_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_flat_direct_dst_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_flat_direct_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_flat_direct_dst_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_flat_direct_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_gouraud_plain_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_gouraud_plain_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_gouraud_plain_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_gouraud_plain_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_gouraud_plain_dst_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_gouraud_plain_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_gouraud_plain_dst_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_gouraud_plain_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_gouraud_clut4_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_gouraud_clut4_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_gouraud_clut4_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_gouraud_clut4_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_gouraud_clut4_dst_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_gouraud_clut4_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_gouraud_clut4_dst_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_gouraud_clut4_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_gouraud_clut8_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_gouraud_clut8_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_gouraud_clut8_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_gouraud_clut8_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_gouraud_clut8_dst_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_gouraud_clut8_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_gouraud_clut8_dst_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_gouraud_clut8_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_gouraud_direct_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_gouraud_direct_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_gouraud_direct_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_gouraud_direct_frag_size;
extern const std::uint8_t spv_g_record_depth_polygon_gouraud_direct_dst_frag[];
extern const std::uint32_t spv_g_record_depth_polygon_gouraud_direct_dst_frag_size;
extern const std::uint8_t spv_g_record_depth_back_polygon_gouraud_direct_dst_frag[];
extern const std::uint32_t spv_g_record_depth_back_polygon_gouraud_direct_dst_frag_size;


const ShaderCode kFullscreenVertex{spv_g_fullscreen_vert, spv_g_fullscreen_vert_size, 0, 0, 0};
const ShaderCode kPresentFragment{spv_g_present_frag, spv_g_present_frag_size, 1, 1, 0};
const ShaderCode kPresentScaleFragment{spv_g_present_scale_frag, spv_g_present_scale_frag_size, 1, 1, 0};
const ShaderCode kImageFragment{spv_g_image_frag, spv_g_image_frag_size, 1, 1, 0};
const ShaderCode kPaneVertex{spv_g_pane_vert, spv_g_pane_vert_size, 0, 1, 0};
const ShaderCode kPaneFragment{spv_g_pane_frag, spv_g_pane_frag_size, 1, 1, 0};
const ShaderCode kRecordVertex{spv_g_record_vert, spv_g_record_vert_size, 0, 1, 2};
const ShaderCode kRecordFragments[kRecordPrograms] = {
    {spv_g_record_frag, spv_g_record_frag_size, 5, 1, 3},
    {spv_g_record_fill_frag, spv_g_record_fill_frag_size, 5, 1, 3},
    {spv_g_record_copy_frag, spv_g_record_copy_frag_size, 5, 1, 3},
    {spv_g_record_upload_frag, spv_g_record_upload_frag_size, 5, 1, 3},
    {spv_g_record_line_frag, spv_g_record_line_frag_size, 5, 1, 3},
    {spv_g_record_line_dst_frag, spv_g_record_line_dst_frag_size, 5, 1, 3},
    {spv_g_record_polygon_flat_plain_frag, spv_g_record_polygon_flat_plain_frag_size, 5, 1, 3},
    {spv_g_record_polygon_flat_plain_dst_frag, spv_g_record_polygon_flat_plain_dst_frag_size, 5, 1, 3},
    {spv_g_record_polygon_flat_clut4_frag, spv_g_record_polygon_flat_clut4_frag_size, 5, 1, 3},
    {spv_g_record_polygon_flat_clut4_dst_frag, spv_g_record_polygon_flat_clut4_dst_frag_size, 5, 1, 3},
    {spv_g_record_polygon_flat_clut8_frag, spv_g_record_polygon_flat_clut8_frag_size, 5, 1, 3},
    {spv_g_record_polygon_flat_clut8_dst_frag, spv_g_record_polygon_flat_clut8_dst_frag_size, 5, 1, 3},
    {spv_g_record_polygon_flat_direct_frag, spv_g_record_polygon_flat_direct_frag_size, 5, 1, 3},
    {spv_g_record_polygon_flat_direct_dst_frag, spv_g_record_polygon_flat_direct_dst_frag_size, 5, 1, 3},
    {spv_g_record_polygon_gouraud_plain_frag, spv_g_record_polygon_gouraud_plain_frag_size, 5, 1, 3},
    {spv_g_record_polygon_gouraud_plain_dst_frag, spv_g_record_polygon_gouraud_plain_dst_frag_size, 5, 1, 3},
    {spv_g_record_polygon_gouraud_clut4_frag, spv_g_record_polygon_gouraud_clut4_frag_size, 5, 1, 3},
    {spv_g_record_polygon_gouraud_clut4_dst_frag, spv_g_record_polygon_gouraud_clut4_dst_frag_size, 5, 1, 3},
    {spv_g_record_polygon_gouraud_clut8_frag, spv_g_record_polygon_gouraud_clut8_frag_size, 5, 1, 3},
    {spv_g_record_polygon_gouraud_clut8_dst_frag, spv_g_record_polygon_gouraud_clut8_dst_frag_size, 5, 1, 3},
    {spv_g_record_polygon_gouraud_direct_frag, spv_g_record_polygon_gouraud_direct_frag_size, 5, 1, 3},
    {spv_g_record_polygon_gouraud_direct_dst_frag, spv_g_record_polygon_gouraud_direct_dst_frag_size, 5, 1, 3},
    {spv_g_record_sprite_plain_frag, spv_g_record_sprite_plain_frag_size, 5, 1, 3},
    {spv_g_record_sprite_plain_dst_frag, spv_g_record_sprite_plain_dst_frag_size, 5, 1, 3},
    {spv_g_record_sprite_clut4_frag, spv_g_record_sprite_clut4_frag_size, 5, 1, 3},
    {spv_g_record_sprite_clut4_dst_frag, spv_g_record_sprite_clut4_dst_frag_size, 5, 1, 3},
    {spv_g_record_sprite_clut8_frag, spv_g_record_sprite_clut8_frag_size, 5, 1, 3},
    {spv_g_record_sprite_clut8_dst_frag, spv_g_record_sprite_clut8_dst_frag_size, 5, 1, 3},
    {spv_g_record_sprite_direct_frag, spv_g_record_sprite_direct_frag_size, 5, 1, 3},
    {spv_g_record_sprite_direct_dst_frag, spv_g_record_sprite_direct_dst_frag_size, 5, 1, 3},
};
const ShaderCode kRecordDepthFragments[kRecordPrograms] = {
    {spv_g_record_depth_frag, spv_g_record_depth_frag_size, 5, 1, 3},
    {},
    {},
    {},
    {},
    {},
    {spv_g_record_depth_polygon_flat_plain_frag, spv_g_record_depth_polygon_flat_plain_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_flat_plain_dst_frag, spv_g_record_depth_polygon_flat_plain_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_flat_clut4_frag, spv_g_record_depth_polygon_flat_clut4_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_flat_clut4_dst_frag, spv_g_record_depth_polygon_flat_clut4_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_flat_clut8_frag, spv_g_record_depth_polygon_flat_clut8_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_flat_clut8_dst_frag, spv_g_record_depth_polygon_flat_clut8_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_flat_direct_frag, spv_g_record_depth_polygon_flat_direct_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_flat_direct_dst_frag, spv_g_record_depth_polygon_flat_direct_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_gouraud_plain_frag, spv_g_record_depth_polygon_gouraud_plain_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_gouraud_plain_dst_frag, spv_g_record_depth_polygon_gouraud_plain_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_gouraud_clut4_frag, spv_g_record_depth_polygon_gouraud_clut4_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_gouraud_clut4_dst_frag, spv_g_record_depth_polygon_gouraud_clut4_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_gouraud_clut8_frag, spv_g_record_depth_polygon_gouraud_clut8_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_gouraud_clut8_dst_frag, spv_g_record_depth_polygon_gouraud_clut8_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_gouraud_direct_frag, spv_g_record_depth_polygon_gouraud_direct_frag_size, 5, 1, 3},
    {spv_g_record_depth_polygon_gouraud_direct_dst_frag, spv_g_record_depth_polygon_gouraud_direct_dst_frag_size, 5, 1, 3},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
};
const ShaderCode kRecordDepthBackFragments[kRecordPrograms] = {
    {spv_g_record_depth_back_frag, spv_g_record_depth_back_frag_size, 5, 1, 3},
    {},
    {},
    {},
    {},
    {},
    {spv_g_record_depth_back_polygon_flat_plain_frag, spv_g_record_depth_back_polygon_flat_plain_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_flat_plain_dst_frag, spv_g_record_depth_back_polygon_flat_plain_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_flat_clut4_frag, spv_g_record_depth_back_polygon_flat_clut4_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_flat_clut4_dst_frag, spv_g_record_depth_back_polygon_flat_clut4_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_flat_clut8_frag, spv_g_record_depth_back_polygon_flat_clut8_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_flat_clut8_dst_frag, spv_g_record_depth_back_polygon_flat_clut8_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_flat_direct_frag, spv_g_record_depth_back_polygon_flat_direct_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_flat_direct_dst_frag, spv_g_record_depth_back_polygon_flat_direct_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_gouraud_plain_frag, spv_g_record_depth_back_polygon_gouraud_plain_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_gouraud_plain_dst_frag, spv_g_record_depth_back_polygon_gouraud_plain_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_gouraud_clut4_frag, spv_g_record_depth_back_polygon_gouraud_clut4_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_gouraud_clut4_dst_frag, spv_g_record_depth_back_polygon_gouraud_clut4_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_gouraud_clut8_frag, spv_g_record_depth_back_polygon_gouraud_clut8_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_gouraud_clut8_dst_frag, spv_g_record_depth_back_polygon_gouraud_clut8_dst_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_gouraud_direct_frag, spv_g_record_depth_back_polygon_gouraud_direct_frag_size, 5, 1, 3},
    {spv_g_record_depth_back_polygon_gouraud_direct_dst_frag, spv_g_record_depth_back_polygon_gouraud_direct_dst_frag_size, 5, 1, 3},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
};

}  // namespace psx::render

/*
 * Turns the compiled SPIR-V modules into the descriptors that SDL shaders are made from. Lists of
 * record programs are written once as macros and expanded several times, first to declare each
 * module's bytes and size, then to fill the three record tables. Those tables share one layout, so
 * the same index means the same class of op in the plain, depth and pushed-back depth forms. The
 * order of names in the lists is therefore the order of indices: adding or moving a name shifts
 * those after it, and kRecordSkipFirst and kRecordPrograms must still match.
 */
#include "runtime/psx/render/shader_code.h"

namespace psx::render {

// The record programs for one class of ops, in program order after the general program (index 0).
// The polygon programs also come in the two depth forms; the others have none.
#define KESTRUN_RECORD_POLYGON_PROGRAMS(X)                                                                      \
  X(polygon_flat_plain) X(polygon_flat_plain_dst) X(polygon_flat_clut4) X(polygon_flat_clut4_dst)               \
  X(polygon_flat_clut8) X(polygon_flat_clut8_dst) X(polygon_flat_direct) X(polygon_flat_direct_dst)             \
  X(polygon_gouraud_plain) X(polygon_gouraud_plain_dst) X(polygon_gouraud_clut4) X(polygon_gouraud_clut4_dst)   \
  X(polygon_gouraud_clut8) X(polygon_gouraud_clut8_dst) X(polygon_gouraud_direct) X(polygon_gouraud_direct_dst)
#define KESTRUN_RECORD_LINE_PROGRAMS(X) X(line) X(line_dst)
// Takes indices 1 to 5: fill, copy, upload, then the two line programs. The line list is nested so
// that it can also be expanded alone for the skip forms, which fill, copy and upload do not have.
#define KESTRUN_RECORD_LEADING_PROGRAMS(X) X(fill) X(copy) X(upload) KESTRUN_RECORD_LINE_PROGRAMS(X)
#define KESTRUN_RECORD_SPRITE_PROGRAMS(X)                                                            \
  X(sprite_plain) X(sprite_plain_dst) X(sprite_clut4) X(sprite_clut4_dst) X(sprite_clut8) X(sprite_clut8_dst) \
  X(sprite_direct) X(sprite_direct_dst)

// The array is declared without a bound, so its length has to come from a second symbol.
#define KESTRUN_DECLARE_MODULE(module)          \
  extern const std::uint8_t spv_g_##module[]; \
  extern const std::uint32_t spv_g_##module##_size;
#define KESTRUN_DECLARE_RECORD(name) KESTRUN_DECLARE_MODULE(record_##name##_frag)
#define KESTRUN_DECLARE_DEPTH_RECORD(name)                 \
  KESTRUN_DECLARE_MODULE(record_depth_##name##_frag) \
  KESTRUN_DECLARE_MODULE(record_depth_back_##name##_frag)
// Pastes the suffix before the stage: `line` becomes record_line_skip_frag, and so
// spv_g_record_line_skip_frag.
#define KESTRUN_DECLARE_SKIP_RECORD(name) KESTRUN_DECLARE_RECORD(name##_skip)
#define KESTRUN_DECLARE_SKIP_DEPTH_RECORD(name) KESTRUN_DECLARE_DEPTH_RECORD(name##_skip)
KESTRUN_RECORD_LEADING_PROGRAMS(KESTRUN_DECLARE_RECORD)
KESTRUN_RECORD_POLYGON_PROGRAMS(KESTRUN_DECLARE_RECORD)
KESTRUN_RECORD_SPRITE_PROGRAMS(KESTRUN_DECLARE_RECORD)
KESTRUN_RECORD_POLYGON_PROGRAMS(KESTRUN_DECLARE_DEPTH_RECORD)
KESTRUN_RECORD_LINE_PROGRAMS(KESTRUN_DECLARE_SKIP_RECORD)
KESTRUN_RECORD_POLYGON_PROGRAMS(KESTRUN_DECLARE_SKIP_RECORD)
KESTRUN_RECORD_SPRITE_PROGRAMS(KESTRUN_DECLARE_SKIP_RECORD)
KESTRUN_RECORD_POLYGON_PROGRAMS(KESTRUN_DECLARE_SKIP_DEPTH_RECORD)

const ShaderCode kFullscreenVertex{spv_g_fullscreen_vert, spv_g_fullscreen_vert_size, 0, 0, 0};
// The numbers after the size are samplers, uniform buffers and storage buffers, in that order.
const ShaderCode kPresentFragment{spv_g_present_frag, spv_g_present_frag_size, 1, 1, 0};
const ShaderCode kPresentScaleFragment{spv_g_present_scale_frag, spv_g_present_scale_frag_size, 1, 0, 0};
const ShaderCode kImageFragment{spv_g_image_frag, spv_g_image_frag_size, 1, 1, 0};
const ShaderCode kPaneVertex{spv_g_pane_vert, spv_g_pane_vert_size, 0, 1, 0};
const ShaderCode kPaneFragment{spv_g_pane_frag, spv_g_pane_frag_size, 1, 1, 0};
const ShaderCode kRecordVertex{spv_g_record_vert, spv_g_record_vert_size, 0, 1, 2};
const ShaderCode kRecordDepthVertex{spv_g_record_depth_vert, spv_g_record_depth_vert_size, 0, 1, 2};

// Every record fragment module has 5 samplers, 1 uniform buffer and 3 storage buffers.
#define KESTRUN_RECORD_MODULE(module) {spv_g_##module, spv_g_##module##_size, 5, 1, 3},
#define KESTRUN_RECORD(name) KESTRUN_RECORD_MODULE(record_##name##_frag)
#define KESTRUN_DEPTH_RECORD(name) KESTRUN_RECORD_MODULE(record_depth_##name##_frag)
#define KESTRUN_DEPTH_BACK_RECORD(name) KESTRUN_RECORD_MODULE(record_depth_back_##name##_frag)
// An empty descriptor, with null code and size 0, that holds the place so that later programs keep
// their index.
#define KESTRUN_NO_DEPTH_FORM(name) {},
#define KESTRUN_SKIP_RECORD(name) KESTRUN_RECORD(name##_skip)
#define KESTRUN_SKIP_DEPTH_RECORD(name) KESTRUN_DEPTH_RECORD(name##_skip)
#define KESTRUN_SKIP_DEPTH_BACK_RECORD(name) KESTRUN_DEPTH_BACK_RECORD(name##_skip)

// With 1 general, 5 leading, 16 polygon and 8 sprite programs, the skip forms start at 30; a skip
// form sits 26 after its plain form, as line at 4 and line_skip at 30. Too many entries would not
// compile, but too few would leave empty descriptors at the end without an error.
const ShaderCode kRecordFragments[kRecordPrograms] = {
    KESTRUN_RECORD_MODULE(record_frag)
    KESTRUN_RECORD_LEADING_PROGRAMS(KESTRUN_RECORD)
    KESTRUN_RECORD_POLYGON_PROGRAMS(KESTRUN_RECORD)
    KESTRUN_RECORD_SPRITE_PROGRAMS(KESTRUN_RECORD)
    KESTRUN_RECORD_LINE_PROGRAMS(KESTRUN_SKIP_RECORD)
    KESTRUN_RECORD_POLYGON_PROGRAMS(KESTRUN_SKIP_RECORD)
    KESTRUN_RECORD_SPRITE_PROGRAMS(KESTRUN_SKIP_RECORD)
};
// Only index 0, the polygons at 6 to 21 and their skip forms at 32 to 47 hold code here.
const ShaderCode kRecordDepthFragments[kRecordPrograms] = {
    KESTRUN_RECORD_MODULE(record_depth_frag)
    KESTRUN_RECORD_LEADING_PROGRAMS(KESTRUN_NO_DEPTH_FORM)
    KESTRUN_RECORD_POLYGON_PROGRAMS(KESTRUN_DEPTH_RECORD)
    KESTRUN_RECORD_SPRITE_PROGRAMS(KESTRUN_NO_DEPTH_FORM)
    KESTRUN_RECORD_LINE_PROGRAMS(KESTRUN_NO_DEPTH_FORM)
    KESTRUN_RECORD_POLYGON_PROGRAMS(KESTRUN_SKIP_DEPTH_RECORD)
    KESTRUN_RECORD_SPRITE_PROGRAMS(KESTRUN_NO_DEPTH_FORM)
};
const ShaderCode kRecordDepthBackFragments[kRecordPrograms] = {
    KESTRUN_RECORD_MODULE(record_depth_back_frag)
    KESTRUN_RECORD_LEADING_PROGRAMS(KESTRUN_NO_DEPTH_FORM)
    KESTRUN_RECORD_POLYGON_PROGRAMS(KESTRUN_DEPTH_BACK_RECORD)
    KESTRUN_RECORD_SPRITE_PROGRAMS(KESTRUN_NO_DEPTH_FORM)
    KESTRUN_RECORD_LINE_PROGRAMS(KESTRUN_NO_DEPTH_FORM)
    KESTRUN_RECORD_POLYGON_PROGRAMS(KESTRUN_SKIP_DEPTH_BACK_RECORD)
    KESTRUN_RECORD_SPRITE_PROGRAMS(KESTRUN_NO_DEPTH_FORM)
};

}  // namespace psx::render

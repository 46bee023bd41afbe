// The program warmer on a GPU device of its own, made by its start: it draws each kind of program
// the renderer warms (a record program, a depth one, the present and the clip programs) and counts
// them; a driver told to keep no shader cache leaves it off, without a device.

#include "runtime/psx/render/program_warmer.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/psx/render/shader_code.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using psx::render::ProgramWarmer;

class ProgramWarmerTest : public ::testing::Test {
 protected:
  ProgramWarmerTest() { EXPECT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError(); }
  ~ProgramWarmerTest() override { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

  static ProgramWarmer::Bindings recordBindings() {
    ProgramWarmer::Bindings b;
    b.filters = {SDL_GPU_FILTER_NEAREST, SDL_GPU_FILTER_NEAREST, SDL_GPU_FILTER_NEAREST, SDL_GPU_FILTER_LINEAR,
                 SDL_GPU_FILTER_NEAREST};
    b.vertexUniformBytes = 48;
    b.fragmentUniformBytes = 192;
    return b;
  }
  static ProgramWarmer::Bindings pictureBindings(SDL_GPUFilter filter, std::uint32_t uniformBytes) {
    ProgramWarmer::Bindings b;
    b.filters[0] = filter;
    b.fragmentUniformBytes = uniformBytes;
    b.quads = false;
    return b;
  }
};

TEST_F(ProgramWarmerTest, DrawsEachKindOfProgramOnADeviceOfItsOwn) {
  kestrun::test::ScopedEnv cache("MESA_SHADER_CACHE_DISABLE", std::nullopt);
  kestrun::test::LogCapture log;
  ProgramWarmer warmer;
  EXPECT_FALSE(warmer.warm({&psx::render::kRecordVertex, &psx::render::kRecordFragments[1],
                            SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, nullptr, nullptr},
                           recordBindings(), 3))
      << "nothing drawn before the device is made";
  ASSERT_TRUE(warmer.start()) << log.all();
  EXPECT_TRUE(warmer.warm({&psx::render::kRecordVertex, &psx::render::kRecordFragments[1],
                           SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, nullptr, nullptr},
                          recordBindings(), 3))
      << log.all();
  psx::render::RenderDevice::DepthTarget depth;
  depth.format = SDL_GPU_TEXTUREFORMAT_D32_FLOAT_S8_UINT;
  depth.state.compare_op = SDL_GPU_COMPAREOP_LESS_OR_EQUAL;
  depth.state.enable_depth_test = true;
  EXPECT_TRUE(warmer.warm({&psx::render::kRecordDepthVertex, &psx::render::kRecordDepthFragments[0],
                           SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, nullptr, &depth},
                          recordBindings(), 4))
      << log.all();
  EXPECT_TRUE(warmer.warm({&psx::render::kFullscreenVertex, &psx::render::kPresentFragment,
                           SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, nullptr, nullptr},
                          pictureBindings(SDL_GPU_FILTER_NEAREST, 64), 4))
      << log.all();
  ProgramWarmer::Bindings clip = pictureBindings(SDL_GPU_FILTER_LINEAR, 32);
  clip.sampledFormat = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
  clip.sampledSize = {960, 720};
  EXPECT_TRUE(warmer.warm({&psx::render::kFullscreenVertex, &psx::render::kImageFragment,
                           SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, nullptr, nullptr},
                          clip, 4))
      << log.all();
  EXPECT_EQ(warmer.warmed(), 4u);
  EXPECT_FALSE(log.contains("compiled on the window's device only")) << log.all();
}

TEST_F(ProgramWarmerTest, ADriverWithoutItsShaderCacheLeavesItOff) {
  struct Case {
    const char* value;
    bool off;
  };
  for (const Case& c : {Case{"1", true}, Case{"TRUE", true}, Case{"yes", true}, Case{"0", false},
                        Case{"false", false}, Case{"", false}}) {
    kestrun::test::ScopedEnv cache("MESA_SHADER_CACHE_DISABLE", std::string(c.value));
    EXPECT_EQ(ProgramWarmer::driverCacheOff(), c.off) << '"' << c.value << '"';
  }
  kestrun::test::ScopedEnv cache("MESA_SHADER_CACHE_DISABLE", std::string("true"));
  kestrun::test::LogCapture log;
  ProgramWarmer warmer;
  EXPECT_FALSE(warmer.start());
  EXPECT_FALSE(warmer.start());
  for (int twice = 0; twice < 2; ++twice)
    EXPECT_FALSE(warmer.warm({&psx::render::kRecordVertex, &psx::render::kRecordFragments[1],
                              SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, nullptr, nullptr},
                             recordBindings(), 1));
  EXPECT_EQ(warmer.warmed(), 0u);
  const std::string lines = log.all();
  const std::string said = "the driver's shader cache is off: MESA_SHADER_CACHE_DISABLE";
  const auto first = lines.find(said);
  EXPECT_NE(first, std::string::npos) << lines;
  EXPECT_EQ(lines.find(said, first + 1), std::string::npos) << "said once\n" << lines;
}

}  // namespace

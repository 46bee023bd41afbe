// The program warmer on a GPU device of its own, made by its start: it draws each kind of program
// the renderer warms (a record program, a depth one, the present and the clip programs) and counts
// them, and draws nothing once released; a driver that keeps no shader cache it can write leaves it
// off, without a device.

#include "runtime/psx/render/program_warmer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "runtime/psx/render/shader_code.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using psx::render::ProgramWarmer;

// Each test gets its own fixture, which holds SDL's video subsystem up around the test body. The
// two static helpers build the bindings for warm(): one shape for record programs and one for
// those drawn with kFullscreenVertex. Fields a helper doesn't set keep their defaults.
class ProgramWarmerTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because a constructor can't make the return that ASSERT needs. The
  // body therefore still runs after a failed init.
  ProgramWarmerTest() { EXPECT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError(); }
  // Runs after the body's locals are destroyed, so a warmer made in a test is gone before its
  // video subsystem is released.
  ~ProgramWarmerTest() override { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

  static ProgramWarmer::Bindings recordBindings() {
    ProgramWarmer::Bindings b;
    // Filters go by slot, so order matters: only slot 3 is linear.
    b.filters = {SDL_GPU_FILTER_NEAREST, SDL_GPU_FILTER_NEAREST, SDL_GPU_FILTER_NEAREST, SDL_GPU_FILTER_LINEAR,
                 SDL_GPU_FILTER_NEAREST};
    b.vertexUniformBytes = 48;
    b.fragmentUniformBytes = 192;
    return b;
  }
  // Sets slot 0 alone and turns quads off; the caller picks the filter and the fragment uniform
  // size, the two things that differ between the present and clip draws.
  static ProgramWarmer::Bindings pictureBindings(SDL_GPUFilter filter, std::uint32_t uniformBytes) {
    ProgramWarmer::Bindings b;
    b.filters[0] = filter;
    b.fragmentUniformBytes = uniformBytes;
    b.quads = false;
    return b;
  }
};

TEST_F(ProgramWarmerTest, DrawsEachKindOfProgramOnADeviceOfItsOwn) {
  // nullopt leaves the variable unset, so a setting inherited from the shell can't make start()
  // fail.
  kestrun::test::ScopedEnv cache("MESA_SHADER_CACHE_DISABLE", std::nullopt);
  // Declared before the warmer, so it is destroyed after it and the cache folder outlives the
  // device.
  const kestrun::test::TempDir dir;
  kestrun::test::ScopedEnv folder("MESA_SHADER_CACHE_DIR", dir.path().string());
  kestrun::test::LogCapture log;
  ProgramWarmer warmer;
  // Same arguments as the first call after start(), so the missing device is the only reason for
  // the refusal.
  EXPECT_FALSE(warmer.warm({&psx::render::kRecordVertex, &psx::render::kRecordFragments[1],
                            SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, nullptr, nullptr},
                           recordBindings(), 3))
      << "nothing drawn before the device is made";
  // Fatal on failure, since every later check needs the device.
  ASSERT_TRUE(warmer.start()) << log.all();
  EXPECT_TRUE(warmer.warm({&psx::render::kRecordVertex, &psx::render::kRecordFragments[1],
                           SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, nullptr, nullptr},
                          recordBindings(), 3))
      << log.all();
  // Passed by address, so it has to live until warm() returns. The compare op takes effect only
  // with the depth test enabled.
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
  // Starts from the picture bindings and adds the sampled texture's format and size; it samples
  // BGRA but draws into an RGBA target.
  ProgramWarmer::Bindings clip = pictureBindings(SDL_GPU_FILTER_LINEAR, 32);
  clip.sampledFormat = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
  clip.sampledSize = {960, 720};
  EXPECT_TRUE(warmer.warm({&psx::render::kFullscreenVertex, &psx::render::kImageFragment,
                           SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, nullptr, nullptr},
                          clip, 4))
      << log.all();
  // Four successful calls: record, depth, present and clip. The refused call before start() adds
  // nothing.
  EXPECT_EQ(warmer.warmed(), 4u);
  EXPECT_FALSE(log.contains("compiled on the window's device only")) << log.all();
  // Released once its work is done, it draws no more.
  warmer.release();
  EXPECT_FALSE(warmer.on());
  EXPECT_FALSE(warmer.warm({&psx::render::kRecordVertex, &psx::render::kRecordFragments[1],
                            SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, nullptr, nullptr},
                           recordBindings(), 3));
  // release() keeps the count, and the refused call leaves it at 4.
  EXPECT_EQ(warmer.warmed(), 4u);
}

TEST_F(ProgramWarmerTest, ADriverWithoutAShaderCacheItCanWriteLeavesItOff) {
  const kestrun::test::TempDir dir;
  const std::string file = (dir / "a-file").string();
  { std::ofstream(file) << "not a folder"; }
  // Not created here: the first row that finds the cache usable, the one with "0", has to bring it
  // into being.
  const std::string folder = (dir / "cache").string();
  // The switches and folders the driver reads, read as it reads them (a variable set empty is set),
  // and what the warmer makes of them. The driver makes one level of folder only: a folder below
  // a file or a missing folder cannot be made, whoever runs the test.
  struct Case {
    std::optional<std::string> disable, olderDisable, cacheDir, olderCacheDir, xdgCache;
    const char* why;  // empty: the cache is usable
  };
  // Newer names win over older ones: with "false" in the newer switch and "true" in the older, the
  // cache stays on.
  const Case cases[] = {
      {"1", {}, folder, {}, {}, "it is off: MESA_SHADER_CACHE_DISABLE"},
      {"TRUE", {}, folder, {}, {}, "it is off: MESA_SHADER_CACHE_DISABLE"},
      {"yes", {}, folder, {}, {}, "it is off: MESA_SHADER_CACHE_DISABLE"},
      {"0", {}, folder, {}, {}, ""},
      {"", {}, folder, {}, {}, ""},
      {{}, "true", folder, {}, {}, "it is off: MESA_GLSL_CACHE_DISABLE"},
      {"false", "true", folder, {}, {}, ""},
      {"", "true", folder, {}, {}, ""},
      {{}, {}, file + "/cache", {}, {}, "cannot be made"},
      {{}, {}, (dir / "missing" / "cache").string(), {}, {}, "cannot be made"},
      {{}, {}, {}, {}, file, "is not a folder"},
      {{}, {}, {}, {}, folder, ""},
      {{}, {}, "", {}, folder, "MESA_SHADER_CACHE_DIR is set but empty"},
      {{}, {}, "", folder, folder, "MESA_SHADER_CACHE_DIR is set but empty"},
      {{}, {}, {}, folder, "", ""},
      {{}, {}, {}, {}, "", "XDG_CACHE_HOME is set but empty"},
  };
  // All five variables are set or unset on each pass, so neither the shell nor the previous row
  // leaks into a result. The folders on disk do carry over from row to row.
  for (const Case& c : cases) {
    const kestrun::test::ScopedEnv disable("MESA_SHADER_CACHE_DISABLE", c.disable);
    const kestrun::test::ScopedEnv older("MESA_GLSL_CACHE_DISABLE", c.olderDisable);
    const kestrun::test::ScopedEnv named("MESA_SHADER_CACHE_DIR", c.cacheDir);
    const kestrun::test::ScopedEnv olderNamed("MESA_GLSL_CACHE_DIR", c.olderCacheDir);
    const kestrun::test::ScopedEnv xdg("XDG_CACHE_HOME", c.xdgCache);
    const std::string why = ProgramWarmer::driverCacheUnusable();
    // Prints "(unset)" for nullopt, which keeps it apart from a variable set to an empty string.
    SCOPED_TRACE(c.disable.value_or("(unset)") + " " + c.olderDisable.value_or("(unset)") + " " +
                 c.cacheDir.value_or("(unset)") + " " + c.olderCacheDir.value_or("(unset)") + " " +
                 c.xdgCache.value_or("(unset)"));
    // Usable rows need an exact comparison, because searching for an empty string succeeds in any
    // message.
    if (*c.why == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
  // No warmer has started yet, so the folder comes from driverCacheUnusable() itself: it creates
  // as well as checks.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cache" / "mesa_shader_cache"))
      << "the cache's folder is made where the driver makes it";

  kestrun::test::ScopedEnv cache("MESA_SHADER_CACHE_DISABLE", std::string("true"));
  // Capture begins after the table, so only lines from the warmer below are counted.
  kestrun::test::LogCapture log;
  ProgramWarmer warmer;
  EXPECT_FALSE(warmer.start());
  // A repeated start must fail again without logging again; with the two warm() calls below, that
  // makes four chances to repeat the message.
  EXPECT_FALSE(warmer.start());
  for (int twice = 0; twice < 2; ++twice)
    EXPECT_FALSE(warmer.warm({&psx::render::kRecordVertex, &psx::render::kRecordFragments[1],
                              SDL_GPU_TEXTUREFORMAT_R8G8_UNORM, nullptr, nullptr},
                             recordBindings(), 1));
  EXPECT_EQ(warmer.warmed(), 0u);
  const std::string lines = log.all();
  const std::string said = "the driver's shader cache: it is off: MESA_SHADER_CACHE_DISABLE";
  const auto first = lines.find(said);
  EXPECT_NE(first, std::string::npos) << lines;
  // Searches from one past the first hit. If there was no hit, npos + 1 wraps to 0 and the whole
  // log is searched again, so only the check above fails.
  EXPECT_EQ(lines.find(said, first + 1), std::string::npos) << "said once\n" << lines;
}

}  // namespace

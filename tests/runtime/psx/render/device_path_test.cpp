// The device path and the present path on a real GPU device (Xvfb and lavapipe): VRAM pictures
// drawn by the software core are shown, read back with a present shot and compared pixel by pixel
// with a CPU model of the present planner and the present shader. Where a sink size is no whole
// multiple of the picture a sample can lie on a texel edge, and the model then takes either texel.
// The record path's pictures of the same VRAM follow the same model at every internal resolution.

#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/render/render_state.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

using psx::present::PresentPlan;

class Bare final : public psx::game::GameRuntime {};

using Picture = kestrun::test::PpmPicture;
using kestrun::test::readPpm;

std::uint8_t unorm(double c) { return static_cast<std::uint8_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); }

// What the present shader draws at pixel (px, py) of a present image that fills the sink, with the
// sample moved by (nudgeX, nudgeY) of the viewport.
std::array<std::uint8_t, 3> modelPixel(const PresentPlan& plan, std::span<const std::uint16_t> vram, int px, int py,
                                       double nudgeX = 0, double nudgeY = 0) {
  const int vx = plan.viewportX, vy = plan.viewportY, vw = plan.viewportWidth, vh = plan.viewportHeight;
  if (px < vx || py < vy || px >= vx + vw || py >= vy + vh) return {0, 0, 0};
  const auto& u = plan.uniforms;
  const double uvx = (px - vx + 0.5) / vw + nudgeX;
  const double uvy = (py - vy + 0.5) / vh + nudgeY;
  int tx = u.disp[0] + static_cast<int>(uvx * u.disp[2]);
  int ty = u.disp[1] + static_cast<int>(uvy * u.disp[3]);
  if (ty < u.fmt[1] || ty >= u.fmt[2] || tx < u.cols[0] || tx >= u.cols[1]) return {0, 0, 0};
  tx = std::clamp(tx, u.disp[0], u.disp[0] + u.disp[2] - 1);
  ty = std::clamp(ty, u.disp[1], u.disp[1] + u.disp[3] - 1);
  double c[3];
  if (u.fmt[0] == 1) {
    const int lx = std::clamp(static_cast<int>(uvx * u.disp[2]), 0, u.disp[2] - 1);
    const int bx = u.disp[0] + 3 * lx;
    for (int k = 0; k < 3; ++k) {
      const int b = bx + k;
      const std::uint16_t word = vram[static_cast<std::size_t>(ty) * 1024 + static_cast<std::size_t>((b >> 1) & 1023)];
      c[k] = ((b & 1) == 0 ? (word & 0xFF) : (word >> 8)) / 255.0;
    }
  } else {
    const std::uint16_t word = vram[static_cast<std::size_t>(ty) * 1024 + static_cast<std::size_t>(tx)];
    for (int k = 0; k < 3; ++k) c[k] = ((word >> (5 * k)) & 31) / 31.0;
  }
  for (int k = 0; k < 3; ++k) {
    const double amount = u.fade[1 + k] / 255.0;
    if (u.fade[0] == 1) c[k] = std::min(c[k] + amount, 1.0);
    if (u.fade[0] == 2) c[k] = std::max(c[k] - amount, 0.0);
  }
  return {unorm(c[0]), unorm(c[1]), unorm(c[2])};
}

// Far below a texel at any size here, far above the GPU's rounding of an interpolated position.
constexpr double kTexelEdge = 1e-5;
constexpr double kNudges[3] = {0.0, -kTexelEdge, kTexelEdge};

bool sameColour(const std::array<std::uint8_t, 3>& want, const std::uint8_t* got) {
  return got[0] == want[0] && got[1] == want[1] && got[2] == want[2];
}

// Whether `got` is what the model draws at present image pixel (px, py), either texel where the
// sample lies on a texel edge.
bool modelMatches(const PresentPlan& plan, std::span<const std::uint16_t> vram, int px, int py,
                  const std::uint8_t* got) {
  for (const double dy : kNudges)
    for (const double dx : kNudges)
      if (sameColour(modelPixel(plan, vram, px, py, dx, dy), got)) return true;
  return false;
}

class DevicePath : public ::testing::Test {
 protected:
  void start(const std::string& sink, const char* path = "device") {
    psx::config::set_runtime("KESTRUN_PRESENT_SINK", sink);
    psx::config::set_runtime("KESTRUN_RENDER_PATH", path);
    game = std::make_unique<Game>(runtime);
    gpuMessagesRef() = 0;
  }
  ~DevicePath() override {
    game.reset();
    psx::config::clear_runtime("KESTRUN_PRESENT_SINK");
    psx::config::clear_runtime("KESTRUN_RENDER_PATH");
    // SDL's validation layer reports through SDL's log; the validation run fails on any of them.
    EXPECT_EQ(gpuMessages(), 0) << "GPU validation messages were logged";
  }

  psx::gpu::GpuDevice& gpu() { return *game->core.gpuDevice; }
  void gp0(std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) gpu().gp0(w, {});
  }
  void gp1(std::uint32_t word) { psx::gpu::gp1Write(game->core, word); }

  // Uploads a w x h block of pixels at (x, y) through GP0 (CPU to VRAM).
  void upload(int x, int y, int w, int h, const std::function<std::uint16_t(int, int)>& pixel) {
    gp0({0xA0000000u, static_cast<std::uint32_t>(y << 16 | x), static_cast<std::uint32_t>(h << 16 | w)});
    std::vector<std::uint16_t> px;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) px.push_back(pixel(c, r));
    if (px.size() % 2) px.push_back(0);
    for (std::size_t i = 0; i < px.size(); i += 2) gpu().gp0(px[i] | static_cast<std::uint32_t>(px[i + 1]) << 16, {});
  }

  // Colour bars over the top half, a 15-bit gradient below, a white frame line on row 0.
  void paintBarsAndGradient(int x0, int y0, int w, int h) {
    static constexpr std::uint16_t kBars[8] = {0x7FFF, 0x03FF, 0x7FE0, 0x03E0, 0x7C1F, 0x001F, 0x7C00, 0x0000};
    upload(x0, y0, w, h, [&](int c, int r) -> std::uint16_t {
      if (r == 0) return 0x7FFF;
      if (r < h / 2) return kBars[c * 8 / w];
      return static_cast<std::uint16_t>((c * 32 / w) | ((r * 32 / h) & 31) << 5 | ((c + r) & 31) << 10 | 0x8000);
    });
  }

  // Builds and shows the picture, then reads back what the window shows.
  Picture buildAndShoot() {
    game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
    game->displayPresenter.show();
    return shoot();
  }
  Picture shoot() {
    const auto path = dir / "present.ppm";
    EXPECT_TRUE(game->renderState->presentShot(path.string().c_str()));
    return readPpm(path);
  }

  // The plan the display build made, for the CPU model.
  PresentPlan planOf(psx::present::PresentInputs in) { return psx::present::planPresent(in); }

  void expectModel(const Picture& shot, const PresentPlan& plan) {
    ASSERT_EQ(shot.width, plan.sinkWidth);
    ASSERT_EQ(shot.height, plan.sinkHeight);
    const std::span<const std::uint16_t> vram = gpu().vram();
    expectPixels(shot, [&](int x, int y, const std::uint8_t* got) { return modelMatches(plan, vram, x, y, got); },
                 [&](int x, int y) { return modelPixel(plan, vram, x, y); });
  }

  // The present image of `plan` fitted into a shot of another size: letterboxed to its aspect,
  // scaled with the nearest texel, black around it.
  void expectFitted(const Picture& shot, const PresentPlan& plan) {
    const int pw = plan.sinkWidth, ph = plan.sinkHeight, w = shot.width, h = shot.height;
    const int fw = w * ph < h * pw ? w : pw * h / ph;
    const int fh = w * ph < h * pw ? ph * w / pw : h;
    const int fx = (w - fw) / 2, fy = (h - fh) / 2;
    const std::span<const std::uint16_t> vram = gpu().vram();
    const auto texel = [](int from, int at, int span, int size, double nudge) {
      return std::clamp(static_cast<int>(std::floor(((at - from + 0.5) / span + nudge) * size)), 0, size - 1);
    };
    const auto inside = [&](int x, int y) { return x >= fx && y >= fy && x < fx + fw && y < fy + fh; };
    expectPixels(
        shot,
        [&](int x, int y, const std::uint8_t* got) {
          if (!inside(x, y)) return sameColour({0, 0, 0}, got);
          for (const double dy : kNudges)
            for (const double dx : kNudges)
              if (modelMatches(plan, vram, texel(fx, x, fw, pw, dx), texel(fy, y, fh, ph, dy), got)) return true;
          return false;
        },
        [&](int x, int y) -> std::array<std::uint8_t, 3> {
          if (!inside(x, y)) return {0, 0, 0};
          return modelPixel(plan, vram, texel(fx, x, fw, pw, 0), texel(fy, y, fh, ph, 0));
        });
  }

  template <typename Matches, typename Wanted>
  void expectPixels(const Picture& shot, const Matches& matches, const Wanted& wanted) {
    int wrong = 0;
    for (int y = 0; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        const std::uint8_t* got = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
        if (matches(x, y, got)) continue;
        if (++wrong <= 5) {
          const auto want = wanted(x, y);
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(got[0]) << "," << int(got[1]) << ","
                        << int(got[2]) << " not " << int(want[0]) << "," << int(want[1]) << "," << int(want[2]);
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  static int& gpuMessagesRef() {
    static int count = 0;
    return count;
  }
  static int gpuMessages() { return gpuMessagesRef(); }
  static void SetUpTestSuite() {
    SDL_SetLogOutputFunction(
        [](void*, int category, SDL_LogPriority priority, const char* message) {
          std::fprintf(stderr, "SDL[%d/%d]: %s\n", category, static_cast<int>(priority), message);
          if (category == SDL_LOG_CATEGORY_GPU && priority >= SDL_LOG_PRIORITY_WARN) gpuMessagesRef() += 1;
        },
        nullptr);
  }

  kestrun::test::TempDir dir;
  kestrun::test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
  Bare runtime;
  std::unique_ptr<Game> game;
};

psx::present::PresentInputs displayInputs(int sinkW, int sinkH, int x, int y, int w, int h, int scan, int offset) {
  psx::present::PresentInputs in;
  in.sinkWidth = sinkW;
  in.sinkHeight = sinkH;
  in.x = x;
  in.y = y;
  in.pictureWidth = w;
  in.pictureHeight = h;
  in.nativeWidth = w;
  in.scanLines = scan;
  in.scanOffset = offset;
  return in;
}

TEST_F(DevicePath, FifteenBitPicturePillarboxed) {
  start("1280x720");
  paintBarsAndGradient(0, 0, 320, 240);
  gp1(0x08000001);  // 320 wide, NTSC, 15-bit
  gp1(0x03000000);  // display on
  const Picture shot = buildAndShoot();
  const PresentPlan plan = planOf(displayInputs(1280, 720, 0, 0, 320, 240, 240, 0));
  EXPECT_EQ(plan.viewportX, 160);
  expectModel(shot, plan);
  EXPECT_EQ(game->renderState->viewport, (std::array<std::int32_t, 4>{160, 0, 960, 720}));

  // The display shot is the guest-visible rectangle at native size.
  const auto path = dir / "shot.ppm";
  ASSERT_TRUE(game->displayPresenter.shot(path.string()));
  const Picture display = readPpm(path);
  const psx::gpu::RgbPicture expected = gpu().picture({0, 0, 320, 240}, false);
  EXPECT_EQ(display.width, 320);
  EXPECT_EQ(display.rgb, expected.rgb);
}

TEST_F(DevicePath, TwentyFourBitPicturesAtByteOffsetsAndAcrossTheRowEnd) {
  start("960x720");
  // Any words: in 24-bit mode the present shader reads them as packed bytes.
  upload(0, 16, 1024, 240, [](int c, int r) { return static_cast<std::uint16_t>(c * 977 + r * 131 + (c ^ r)); });
  gp1(0x08000011);  // 320 wide, 24-bit
  gp1(0x03000000);
  // From column 100 the picture's 480 words lie within the row; from 900 they run past its end
  // and go on at column 0, splitting one pixel's bytes between the last word and the first.
  for (const int x : {100, 900}) {
    SCOPED_TRACE(x);
    gp1(0x05000000 | 16 << 10 | static_cast<std::uint32_t>(x));  // display start (x, 16)
    const Picture shot = buildAndShoot();
    psx::present::PresentInputs in = displayInputs(960, 720, x, 16, 320, 240, 240, 0);
    in.rgb24 = 1;
    const PresentPlan plan = planOf(in);
    EXPECT_EQ(plan.uniforms.disp[0], 2 * x);
    expectModel(shot, plan);
  }
}

TEST_F(DevicePath, CroppedDisplayAreaInATallerScanoutWindow) {
  start("768x576");
  paintBarsAndGradient(64, 0, 256, 256);
  gp1(0x05000000 | 8 << 10 | 64);         // display start (64, 8)
  gp1(0x07000000 | (24 + 224) << 10 | 24);  // 224 visible lines from line 24: 8 below the window top
  gp1(0x08000000);                         // 256 wide
  gp1(0x03000000);
  const Picture shot = buildAndShoot();
  const PresentPlan plan = planOf(displayInputs(768, 576, 64, 8, 256, 224, 240, 8));
  EXPECT_EQ(plan.uniforms.fmt[1], 8);
  expectModel(shot, plan);
  // The rows above and below the picture are black.
  for (int x = 0; x < 768; x += 37) {
    EXPECT_EQ(shot.rgb[static_cast<std::size_t>(x) * 3 + 1], 0);
    EXPECT_EQ(shot.rgb[(static_cast<std::size_t>(575) * 768 + x) * 3], 0);
  }
}

// A scanout window that starts above the first visible line or runs below the picture can put the
// displayed rectangle past VRAM's first or last row: those rows are black like any outside row.
TEST_F(DevicePath, ScanoutWindowReachingPastVramRowsShowsThemBlack) {
  start("768x576");
  paintBarsAndGradient(64, 0, 256, 256);
  paintBarsAndGradient(64, 256, 256, 256);
  gp1(0x08000000);  // 256 wide
  gp1(0x03000000);
  struct Case {
    int y, firstLine, lines;
  };
  // From row 0 with the picture 8 lines into the window: rows -8..-1. From row 300 with 212 lines
  // 14 lines in: rows 512..525.
  for (const Case c : {Case{0, 8, 224}, Case{300, 14, 212}}) {
    SCOPED_TRACE(c.y);
    gp1(0x05000000 | static_cast<std::uint32_t>(c.y) << 10 | 64);
    gp1(0x07000000 | static_cast<std::uint32_t>(16 + c.firstLine + c.lines) << 10 |
        static_cast<std::uint32_t>(16 + c.firstLine));
    const Picture shot = buildAndShoot();
    const PresentPlan plan = planOf(displayInputs(768, 576, 64, c.y, 256, c.lines, 240, c.firstLine));
    EXPECT_TRUE(plan.uniforms.disp[1] < 0 || plan.uniforms.disp[1] + plan.uniforms.disp[3] > 512);
    expectModel(shot, plan);
  }
}

TEST_F(DevicePath, FadesAddAndSubtract) {
  start("960x720");
  paintBarsAndGradient(0, 0, 320, 240);
  gp1(0x08000001);
  gp1(0x03000000);
  game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
  for (const auto& fade : {std::array<std::int32_t, 4>{1, 40, 0, 200}, std::array<std::int32_t, 4>{2, 100, 7, 255}}) {
    psx::present::PresentInputs in = displayInputs(960, 720, 0, 0, 320, 240, 240, 0);
    in.fadeKind = fade[0];
    in.fadeRed = fade[1];
    in.fadeGreen = fade[2];
    in.fadeBlue = fade[3];
    const PresentPlan plan = planOf(in);
    psx::render::RenderDevice& device = game->device;
    SDL_GPUCommandBuffer* cmd = device.acquire();
    game->renderState->buildPresentImage(cmd, plan);
    ASSERT_TRUE(device.submit(cmd, "present build"));
    expectModel(shoot(), plan);
  }
}

// The clip keeps a picture scaled up from its decoded source as that source and draws it only
// when read: what it reads back equals blitting every present image as it is built, across
// changing pictures, display modes and sizes, host pictures in between and the ring wrapping.
TEST_F(DevicePath, ClipFramesKeptAsDecodedPicturesEqualTheBuiltPresentImages) {
  const std::vector<std::uint8_t> host(64 * 48 * 4, 0x5A);
  const auto clipOfAMixedRun = [&](bool blitAtOnce) -> std::vector<std::uint8_t> {
    psx::render::PresentClip::blitAtOnce = blitAtOnce;
    start("960x720");
    game->renderState->clip.enabled = true;
    paintBarsAndGradient(0, 0, 640, 480);
    gp1(0x03000000);
    for (int i = 0; i < 64; ++i) {
      upload(i * 5, i * 3, 16, 16, [i](int c, int r) { return static_cast<std::uint16_t>(i * 1021 + c * 37 + r); });
      // 320 wide, 24-bit, 256 wide, 640x480 interlaced.
      gp1(i % 7 == 3 ? 0x08000011 : i % 5 == 2 ? 0x08000000 : i % 9 == 4 ? 0x08000027 : 0x08000001);
      if (i % 11 == 6) {
        game->displayPresenter.buildHostPicture(host.data(), {64, 48}, 0.75F);
      } else {
        game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
      }
      game->displayPresenter.show();
    }
    psx::render::PresentClip::blitAtOnce = false;
    EXPECT_EQ(game->renderState->clip.frames(), 60);
    const auto frames = game->renderState->clip.read();
    if (!frames) return {};
    EXPECT_EQ(frames->times.size(), 60u);
    return frames->rgba;
  };
  const std::vector<std::uint8_t> kept = clipOfAMixedRun(false);
  game.reset();
  const std::vector<std::uint8_t> blitted = clipOfAMixedRun(true);
  ASSERT_EQ(kept.size(), 60u * 640 * 360 * 4);
  EXPECT_TRUE(kept == blitted);
  // The frames are pictures, not black layers.
  EXPECT_GT(std::count_if(kept.begin(), kept.end(), [](std::uint8_t b) { return b != 0 && b != 255; }), 100'000);
}

// What the window and the present shot show is the last build's picture, at sink sizes that are
// no whole multiple of the picture (samples on texel edges), with and without bars, in 15-bit,
// 24-bit and other widths: after a show, after a build whose show was skipped, and fitted into a
// window resized before the next show, both before and after a repaint scales the picture in.
TEST_F(DevicePath, TheWindowShowsThePictureOfTheLastBuild) {
  const auto presentImage = [&] {
    psx::render::RenderDevice& device = game->device;
    const psx::present::PixelSize size = game->renderState->presentSize;
    SDL_GPUTexture* image = game->renderState->presentTexture();
    SDL_GPUTransferBuffer* buffer =
        device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, size.width * size.height * 4);
    const psx::render::MappedTransfer mapped = device.download(
        image, {0, 0, static_cast<int>(size.width), static_cast<int>(size.height)}, buffer, "present image");
    const bool bgra = device.presentFormat() == SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; mapped.data() != nullptr && i < std::size_t{size.width} * size.height; ++i) {
      const std::uint8_t* p = mapped.data() + i * 4;
      rgb.insert(rgb.end(), {bgra ? p[2] : p[0], p[1], bgra ? p[0] : p[2]});
    }
    device.release(buffer);
    return rgb;
  };
  const auto resize = [&](psx::present::PixelSize size) {
    SDL_Window* window = game->device.sdlWindow();
    ASSERT_TRUE(SDL_SetWindowSize(window, static_cast<int>(size.width), static_cast<int>(size.height)));
    SDL_SyncWindow(window);
    ASSERT_EQ(game->device.sinkSize(), size);
  };
  // The plan of the display the GPU shows now, on the given sink.
  const auto planNow = [&](psx::present::PixelSize sink) {
    const psx::gpu::VramRect rect = psx::present::DisplayPresenter::presentedRect(game->core);
    const psx::present::ScanoutWindow scan = psx::present::DisplayPresenter::scanoutWindow(game->core);
    psx::present::PresentInputs in =
        displayInputs(static_cast<int>(sink.width), static_cast<int>(sink.height), rect.x, rect.y, rect.width,
                      rect.height, scan.lines, scan.firstLine);
    in.rgb24 = gpu().displayArea().is24Bit ? 1 : 0;
    return planOf(in);
  };
  struct Case {
    const char* sink;
    psx::present::PixelSize size, resized;
  };
  const Case cases[] = {{"1000x700", {1000, 700}, {733, 611}},
                        {"777x555", {777, 555}, {1024, 600}},
                        {"1280x720", {1280, 720}, {640, 480}},
                        {"960x720", {960, 720}, {1111, 555}}};
  std::mt19937 random(2026);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sink);
    start(c.sink);
    upload(0, 0, 1024, 512, [&](int, int) { return static_cast<std::uint16_t>(random()); });
    gp1(0x03000000);
    // 320, 256, 512 and 640 wide; 320 wide in 24-bit.
    for (const std::uint32_t mode : {0x08000001u, 0x08000000u, 0x08000002u, 0x08000003u, 0x08000011u}) {
      SCOPED_TRACE(mode);
      expectModel(buildAndShoot(), planNow(c.size));
      gp1(mode);
      const PresentPlan plan = planNow(c.size);
      game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
      EXPECT_EQ(game->renderState->viewport, (std::array<std::int32_t, 4>{plan.viewportX, plan.viewportY,
                                                                          plan.viewportWidth, plan.viewportHeight}));
      expectModel(shoot(), plan);
      resize(c.resized);
      expectFitted(shoot(), plan);
      game->renderState->repaint();
      expectFitted(shoot(), plan);
      resize(c.size);
    }
    // A host picture built after a display picture is what the window shows next.
    const std::vector<std::uint8_t> host(64 * 48 * 4, 0x5A);
    game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
    game->displayPresenter.buildHostPicture(host.data(), {64, 48}, 1.0F);
    game->displayPresenter.show();
    const Picture shot = shoot();
    const std::size_t centre = (static_cast<std::size_t>(shot.height / 2) * shot.width + shot.width / 2) * 3;
    EXPECT_EQ(shot.rgb[centre], 0x5A);
    EXPECT_TRUE(shot.rgb == presentImage());
    game.reset();
  }
}

// ---- The record path ----------------------------------------------------------------------

// The record path's pictures as drawn from records: the present path waits for the record
// programs instead of showing the VRAM while they are made.
class RecordPath : public DevicePath {
 protected:
  RecordPath() { psx::render::RecordRasterizer::programUse = psx::render::RecordRasterizer::ProgramUse::awaited; }
  ~RecordPath() override {
    psx::render::RecordRasterizer::programUse = psx::render::RecordRasterizer::ProgramUse::whenMade;
  }
};

// 8 bits of a 5-bit channel the way the record screenshot expands it.
std::uint8_t expand5(std::uint16_t word, int shift) {
  const int c = (word >> shift) & 31;
  return static_cast<std::uint8_t>(c << 3 | c >> 2);
}

// Seals what the GPU device drew since the last seal into a record the frame presenter shows.
void sealAndShow(Game& game, psx::present::FrameRecord& record) {
  game.core.gpuDevice->sealRecord(record);
  game.framePresenter.current = &record;
}

TEST_F(RecordPath, EveryScaleShowsTheVramAndTheDisplayShotIsTheScaledPicture) {
  start("960x720", "record");
  paintBarsAndGradient(0, 0, 320, 240);
  gp1(0x08000001);
  gp1(0x03000000);
  psx::present::FrameRecord record;
  sealAndShow(*game, record);
  const PresentPlan plan = planOf(displayInputs(960, 720, 0, 0, 320, 240, 240, 0));
  const std::span<const std::uint16_t> vram = gpu().vram();
  for (const std::int32_t scale : {1, 3}) {
    SCOPED_TRACE(scale);
    game->mods.ires = scale;
    kestrun::test::LogCapture log;
    brisel::enable_channels("recordcheck");
    const Picture shot = buildAndShoot();
    brisel::enable_channels("");
    EXPECT_TRUE(game->renderState->recordPresented);
    EXPECT_TRUE(log.contains("scale=" + std::to_string(scale) + " undrawn=-1 display 320x240@0,0 mismatched=0 first=(-1,-1)"))
        << log.all();
    // Nearest sampling of s x s texels per VRAM pixel draws what the device path draws.
    expectModel(shot, plan);

    const auto path = dir / "record.ppm";
    ASSERT_TRUE(game->displayPresenter.shot(path.string()));
    EXPECT_TRUE(log.contains("record picture -> " + path.string() + " (" + std::to_string(320 * scale) + "x" +
                             std::to_string(240 * scale) + " at " + std::to_string(scale) + "x, from 0,0)"))
        << log.all();
    const Picture display = readPpm(path);
    ASSERT_EQ(display.width, 320 * scale);
    ASSERT_EQ(display.height, 240 * scale);
    int wrong = 0;
    for (int y = 0; y < display.height; ++y) {
      for (int x = 0; x < display.width; ++x) {
        const std::uint16_t word = vram[static_cast<std::size_t>(y / scale) * 1024 + static_cast<std::size_t>(x / scale)];
        const std::uint8_t* got = &display.rgb[(static_cast<std::size_t>(y) * display.width + x) * 3];
        if (got[0] != expand5(word, 0) || got[1] != expand5(word, 5) || got[2] != expand5(word, 10)) wrong += 1;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(RecordPath, TheDevicePathAndTwentyFourBitDisplaysDrawNoRecord) {
  struct Case {
    const char* path;
    std::uint32_t mode;
  };
  for (const Case c : {Case{"device", 0x08000001}, Case{"record", 0x08000011}}) {
    SCOPED_TRACE(c.path);
    start("640x480", c.path);
    gp1(c.mode);
    gp1(0x03000000);
    psx::present::FrameRecord record;
    sealAndShow(*game, record);
    game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
    EXPECT_FALSE(game->renderState->recordPresents());
    EXPECT_FALSE(game->renderState->recordPresented);
    EXPECT_EQ(game->renderState->recordRaster, nullptr);
    const auto path = dir / "shot.ppm";
    EXPECT_TRUE(game->displayPresenter.shot(path.string())) << "the display shot comes from the GPU device";
    game.reset();
  }
}

TEST_F(RecordPath, APlanTooLargeForTheDeviceIsShownFromTheVramWithOneWarning) {
  start("320x240", "record");
  gp1(0x08000001);
  gp1(0x03000000);
  psx::present::FrameRecord first, large, next, larger;
  sealAndShow(*game, first);
  game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
  ASSERT_TRUE(game->renderState->recordPresented);

  // Every pixel of a line is a quad of its own: 4,200 lines across VRAM pass 128 MiB of quads.
  const auto longLines = [&](std::uint32_t colour) {
    gp0({0xE3000000, 0xE4000000 | 511 << 10 | 1023});
    for (std::uint32_t i = 0; i < 4200; ++i) gp0({0x40000000 | colour, (i % 512) << 16, (i % 512) << 16 | 1023});
  };
  kestrun::test::LogCapture log;
  brisel::enable_channels("recordcheck");
  longLines(0x0000FF);
  sealAndShow(*game, large);
  ASSERT_EQ(large.sequence, first.sequence + 1);
  const Picture shot = buildAndShoot();
  EXPECT_FALSE(game->renderState->recordPresented);
  expectModel(shot, planOf(displayInputs(320, 240, 0, 0, 320, 240, 240, 0)));

  // The next record follows on from the rebuilt image; a second large one warns no more.
  gp0({0x02FF00FF, 0, 16 << 16 | 16});
  sealAndShow(*game, next);
  game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
  EXPECT_TRUE(game->renderState->recordPresented);
  EXPECT_TRUE(log.contains("seq=" + std::to_string(next.sequence) + " composed=false complete=true entries=1"))
      << log.all();
  longLines(0x00FF00);
  sealAndShow(*game, larger);
  game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
  EXPECT_FALSE(game->renderState->recordPresented);
  brisel::enable_channels("");
  const std::string all = log.all();
  EXPECT_FALSE(std::regex_search(all, std::regex("mismatched=[1-9]"))) << all;
  const std::string warning = "needs more than 128 MiB of GPU storage to draw";
  ASSERT_NE(all.find(warning), std::string::npos) << all;
  EXPECT_EQ(all.find(warning), all.rfind(warning)) << "one warning a run";
}

TEST_F(RecordPath, LoadedCanvasesAreKeptUntilTheNextRecordBuild) {
  start("640x480", "record");
  gp1(0x08000001);
  gp1(0x03000000);
  psx::render::RenderState& render = *game->renderState;
  const std::vector<psx::render::CanvasWindows> windows = {{{0, 0, 320, 240}, {{-5, 7}, {2, 3}}}};
  // Before the first picture and after one: a save taken right after a load keeps what it loaded.
  for (int round = 0; round < 2; ++round) {
    render.restoreRecords(windows, {});
    EXPECT_EQ(render.canvasWindows(), windows) << round;
    psx::present::FrameRecord record;
    sealAndShow(*game, record);
    render.settlePicture();  // the last picture done on the GPU, so this one is built, not dropped
    game->displayPresenter.build(psx::present::PresentCompletion::mainPresent);
    ASSERT_NE(render.recordRaster, nullptr);
    EXPECT_FALSE(render.restoredPicture.has_value());
    EXPECT_TRUE(render.canvasWindows().empty()) << "the plain 4:3 view keeps no widescreen canvas";
  }
}

}  // namespace

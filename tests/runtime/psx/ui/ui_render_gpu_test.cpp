// The GPU painter against the software one: one fixture document, painted by the same tree and
// theme, drawn through UiRenderInterfaceGpu into an offscreen texture (lavapipe under CTest) and
// through SDL's software renderer; each picture checks the other.
#include "runtime/psx/ui/ui_render_gpu.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_sdlrenderer3.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "runtime/psx/ui/ui_images.h"
#include "runtime/psx/ui/ui_library.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "ui_tree/ui_node.h"
#include "ui_tree/ui_painter.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

const char* kFixture = R"(<document>
<div id="panel"><p>Kestrun 0.1</p><button id="go">Resume</button>
<select-button><key>VSync</key><value>On</value></select-button></div>
</document>)";

psx::ui::Theme fixtureTheme() {
  psx::ui::Theme theme;
  psx::ui::Style doc, panel, button;
  doc.background = psx::ui::rgb(0x203040);
  doc.text = psx::ui::rgb(0xffffff);
  doc.size = 22;
  panel.background = psx::ui::rgb(0xa03020);
  panel.padding_x = 12;
  panel.padding_y = 12;
  panel.gap = 8;
  panel.margin_top = 20;
  button.background = psx::ui::rgb(0x30a050);
  button.padding_y = 6;
  theme.rows = {{"document", doc}, {"#panel", panel}, {"#go", button}};
  return theme;
}

// One ImGui context painting a document (the fixture unless told otherwise); the caller brings a
// renderer backend up in it.
class Painted {
 public:
  explicit Painted(const char* document = kFixture, psx::ui::Theme theme = fixtureTheme()) : theme_(std::move(theme)) {
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().IniFilename = nullptr;
    ImFont* font = psx::ui::loadFontData(
        kestrun::test::readText(std::string(KESTRUN_UI_ASSETS) + "/FiraSans-Regular.ttf"), 18,
        false);
    EXPECT_NE(font, nullptr);
    fonts_.faces.emplace_back("regular", font);
    std::string error;
    doc_ = psx::ui::parse_document(document, "fixture.xml", error);
    EXPECT_NE(doc_, nullptr) << error;
  }

  // The painter's pictures.
  std::function<unsigned long long(std::string_view, float&, float&)> images;
  ~Painted() { ImGui::DestroyContext(context_); }

  // Two passes: the first settles every element's size.
  template <class NewFrame>
  ImDrawData* paint(NewFrame backendNewFrame) {
    ImGui::SetCurrentContext(context_);
    psx::ui::Painter painter(theme_, fonts_);
    painter.images = images;
    for (int pass = 0; pass < 2; ++pass) {
      ImGuiIO& io = ImGui::GetIO();
      io.DisplaySize = ImVec2(kWidth, kHeight);
      io.DeltaTime = 1.0f / 60;
      backendNewFrame();
      ImGui::NewFrame();
      painter.paint(*doc_, 1.0f);
      ImGui::Render();
    }
    return ImGui::GetDrawData();
  }

 private:
  ImGuiContext* context_;
  psx::ui::Theme theme_;
  psx::ui::PaintFonts fonts_;
  std::unique_ptr<psx::ui::Node> doc_;
};

// RGBA bytes of a picture drawn by the GPU painter.
std::vector<std::uint8_t> drawOnGpu(SDL_GPUDevice* device, Painted& painted) {
  UiRenderInterfaceGpu gpu(device, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
  EXPECT_TRUE(gpu.ready());
  ImDrawData* data = painted.paint([&] { gpu.newFrame(); });

  SDL_GPUTextureCreateInfo info{};
  info.type = SDL_GPU_TEXTURETYPE_2D;
  info.format = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
  info.usage = SDL_GPU_TEXTUREUSAGE_COLOR_TARGET | SDL_GPU_TEXTUREUSAGE_SAMPLER;
  info.width = kWidth;
  info.height = kHeight;
  info.layer_count_or_depth = 1;
  info.num_levels = 1;
  SDL_GPUTexture* target = SDL_CreateGPUTexture(device, &info);
  SDL_GPUTransferBufferCreateInfo tinfo{SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, kWidth * kHeight * 4, 0};
  SDL_GPUTransferBuffer* readback = SDL_CreateGPUTransferBuffer(device, &tinfo);

  SDL_GPUCommandBuffer* commands = SDL_AcquireGPUCommandBuffer(device);
  gpu.prepare(data, commands);
  SDL_GPUColorTargetInfo colour{};
  colour.texture = target;
  colour.load_op = SDL_GPU_LOADOP_CLEAR;
  colour.store_op = SDL_GPU_STOREOP_STORE;
  colour.clear_color = {0, 0, 0, 1};
  SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(commands, &colour, 1, nullptr);
  gpu.record(data, commands, pass);
  SDL_EndGPURenderPass(pass);
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(commands);
  SDL_GPUTextureRegion region{};
  region.texture = target;
  region.w = kWidth;
  region.h = kHeight;
  region.d = 1;
  SDL_GPUTextureTransferInfo to{};
  to.transfer_buffer = readback;
  SDL_DownloadFromGPUTexture(copy, &region, &to);
  SDL_EndGPUCopyPass(copy);
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(commands);
  SDL_WaitForGPUFences(device, true, &fence, 1);
  SDL_ReleaseGPUFence(device, fence);
  std::vector<std::uint8_t> out(kWidth * kHeight * 4);
  const auto* mapped = static_cast<const std::uint8_t*>(SDL_MapGPUTransferBuffer(device, readback, false));
  std::copy(mapped, mapped + out.size(), out.begin());
  SDL_UnmapGPUTransferBuffer(device, readback);
  SDL_ReleaseGPUTransferBuffer(device, readback);
  SDL_ReleaseGPUTexture(device, target);
  return out;
}

std::vector<std::uint8_t> drawInSoftware() {
  Painted painted;
  SDL_Surface* surface = SDL_CreateSurface(kWidth, kHeight, SDL_PIXELFORMAT_ABGR8888);
  SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
  EXPECT_TRUE(ImGui_ImplSDLRenderer3_Init(renderer));
  ImDrawData* data = painted.paint([] { ImGui_ImplSDLRenderer3_NewFrame(); });
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);
  ImGui_ImplSDLRenderer3_RenderDrawData(data, renderer);
  SDL_RenderPresent(renderer);
  std::vector<std::uint8_t> out(kWidth * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    const auto* row = static_cast<const std::uint8_t*>(surface->pixels) + y * surface->pitch;
    std::copy(row, row + kWidth * 4, out.begin() + y * kWidth * 4);
  }
  ImGui_ImplSDLRenderer3_Shutdown();
  SDL_DestroyRenderer(renderer);
  SDL_DestroySurface(surface);
  return out;
}

void savePng(const std::vector<std::uint8_t>& rgba, const std::filesystem::path& path) {
  SDL_Surface* s = SDL_CreateSurfaceFrom(kWidth, kHeight, SDL_PIXELFORMAT_ABGR8888,
                                         const_cast<std::uint8_t*>(rgba.data()), kWidth * 4);
  EXPECT_TRUE(IMG_SavePNG(s, path.string().c_str())) << SDL_GetError();
  SDL_DestroySurface(s);
}

TEST(UiRenderInterfaceGpu, DrawsWhatTheSoftwarePainterDraws) {
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_GPUDevice* device = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, true, nullptr);
  ASSERT_NE(device, nullptr) << SDL_GetError();
  Painted painted;
  std::vector<std::uint8_t> gpu = drawOnGpu(device, painted);
  std::vector<std::uint8_t> software = drawInSoftware();
  SDL_DestroyGPUDevice(device);

  kestrun::test::TempDir dir;
  savePng(gpu, dir / "gpu.png");
  savePng(software, dir / "software.png");
  ASSERT_EQ(gpu.size(), software.size());

  auto at = [](const std::vector<std::uint8_t>& p, int x, int y) {
    const std::uint8_t* px = &p[(y * kWidth + x) * 4];
    return (px[0] << 16) | (px[1] << 8) | px[2];
  };
  // The document's background at the top, the panel's just inside its corner.
  EXPECT_EQ(at(gpu, 5, 5), 0x203040);
  EXPECT_EQ(at(software, 5, 5), 0x203040);
  EXPECT_EQ(at(gpu, 4, 24), 0xa03020);
  EXPECT_EQ(at(software, 4, 24), 0xa03020);

  double sum = 0;
  int textPixels = 0;
  for (size_t i = 0; i < gpu.size(); i += 4) {
    for (int c = 0; c < 3; ++c) sum += std::abs(int(gpu[i + c]) - int(software[i + c]));
    if (gpu[i] > 200 && gpu[i + 1] > 200 && gpu[i + 2] > 200) ++textPixels;
  }
  const double mean = sum / (kWidth * kHeight * 3);
  EXPECT_LT(mean, 2.0) << "pictures in " << dir.path();
  EXPECT_GT(textPixels, 100) << "the white text is drawn";
  SDL_Quit();
}

// A picture file read through SDL3_image into a texture and drawn where its element stands,
// scaled to the element's width; a file that cannot be read shows nothing and says so once.
TEST(UiImages, APictureFileIsDrawnScaledIntoItsElement) {
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_GPUDevice* device = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, true, nullptr);
  ASSERT_NE(device, nullptr) << SDL_GetError();
  kestrun::test::TempDir dir;
  // 8x6: red on the left half, blue on the right.
  std::vector<std::uint8_t> rgba(8 * 6 * 4);
  for (int i = 0; i < 8 * 6; ++i) {
    const bool left = i % 8 < 4;
    rgba[i * 4 + 0] = left ? 255 : 0;
    rgba[i * 4 + 2] = left ? 0 : 255;
    rgba[i * 4 + 3] = 255;
  }
  SDL_Surface* file = SDL_CreateSurfaceFrom(8, 6, SDL_PIXELFORMAT_ABGR8888, rgba.data(), 8 * 4);
  ASSERT_TRUE(IMG_SavePNG(file, (dir / "pic.png").c_str())) << SDL_GetError();
  SDL_DestroySurface(file);

  {
    kestrun::test::LogCapture log;
    psx::ui::UiImages images(device);
    float width = 0, height = 0;
    const unsigned long long texture = images.find(dir / "pic.png", width, height);
    EXPECT_NE(texture, 0u);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 6);
    EXPECT_EQ(images.find(dir / "pic.png", width, height), texture) << "read once";
    EXPECT_EQ(images.find(dir / "missing.png", width, height), 0u);
    EXPECT_EQ(images.find(dir / "missing.png", width, height), 0u);
    const std::string lines = log.all();
    const std::size_t first = lines.find("missing.png cannot be shown");
    EXPECT_NE(first, std::string::npos) << lines;
    EXPECT_EQ(lines.find("missing.png cannot be shown", first + 1), std::string::npos) << "said once\n" << lines;

    psx::ui::Theme theme;
    psx::ui::Style picture;
    picture.width = 80;
    theme.rows = {{"img", picture}};
    Painted painted("<document><img src=\"pic.png\"/></document>", theme);
    painted.images = [&](std::string_view src, float& w, float& h) { return images.find(dir.path() / std::string(src), w, h); };
    const std::vector<std::uint8_t> drawn = drawOnGpu(device, painted);
    auto at = [&](int x, int y) {
      const std::uint8_t* px = &drawn[(y * kWidth + x) * 4];
      return (px[0] << 16) | (px[1] << 8) | px[2];
    };
    EXPECT_EQ(at(10, 30), 0xff0000);
    EXPECT_EQ(at(70, 30), 0x0000ff);
    EXPECT_EQ(at(100, 30), 0x000000) << "the picture is 80 wide";
    EXPECT_EQ(at(10, 70), 0x000000) << "and 60 high";
  }
  SDL_DestroyGPUDevice(device);
  SDL_Quit();
}

}  // namespace

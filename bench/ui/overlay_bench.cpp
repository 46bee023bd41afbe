// The overlay's cost per picture on a menu of 40 rows over a Game: one newFrame of the open menu,
// which lays it out into ImGui's draw data (target under 0.5 ms), and of the closed menu (target
// under 1 us). The toolkit paints on a GPU device of its own (lavapipe under Xvfb); nothing is
// submitted.
#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/ui/ui_library.h"
#include "runtime/psx/ui/ui_overlay.h"

namespace {

class BenchTitle final : public psx::game::GameRuntime {
 public:
  psx::game::TitleDebugMenu& debugMenu() override { return menu; }
  psx::game::TitleDebugMenu menu;
};

// An asset root holding the build's fonts and a menu of `rows` toggle rows.
std::filesystem::path assetRoot(int rows) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "kestrun_overlay_bench";
  const std::filesystem::path ui = root / "assets/ui";
  std::filesystem::create_directories(ui);
  for (const char* font : psx::ui::UiLibrary::kFontFiles)
    std::filesystem::copy_file(std::filesystem::path(KESTRUN_UI_ASSETS) / font, ui / font,
                               std::filesystem::copy_options::overwrite_existing);
  std::ofstream menu(ui / "menu.xml");
  menu << "<document><div id=\"panel\"><tab-bar><tab>Settings</tab><tab>Debug</tab></tab-bar><pane>";
  for (int i = 0; i < rows; ++i)
    menu << "<select-button toggle=\"" << (i % 2 == 0 ? "aspect" : "ires") << "\"><key>Setting " << i
         << "</key><value></value></select-button>";
  menu << "</pane><pane><p id=\"video_readout\"></p><p id=\"debug_status\"></p></pane></div></document>";
  return root;
}

struct OverlayOnGame {
  OverlayOnGame() {
    SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    psx::config::set_runtime("KESTRUN_ASSET_DIR", assetRoot(40).string());
    device = SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, false, nullptr);
    library = std::make_unique<psx::ui::UiLibrary>(nullptr, device, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM);
    game = std::make_unique<Game>(title);
    game->overlay.init(*library, {960, 720});
  }
  ~OverlayOnGame() {
    game.reset();
    library.reset();
    if (device != nullptr) SDL_DestroyGPUDevice(device);
  }
  BenchTitle title;
  SDL_GPUDevice* device = nullptr;
  std::unique_ptr<psx::ui::UiLibrary> library;
  std::unique_ptr<Game> game;
};

void BM_OverlayNewFrameOpenMenu40Rows(benchmark::State& state) {
  OverlayOnGame bench;
  if (bench.device == nullptr || !bench.game->overlay.hasMenu()) {
    state.SkipWithError("no GPU device or no menu (run under a display with Vulkan)");
    return;
  }
  bench.game->overlay.setVisible(true);
  for (auto _ : state) bench.game->overlay.newFrame({960, 720});
}
BENCHMARK(BM_OverlayNewFrameOpenMenu40Rows)->Unit(benchmark::kMicrosecond);

void BM_OverlayNewFrameClosedMenu(benchmark::State& state) {
  OverlayOnGame bench;
  if (!bench.game->overlay.hasMenu()) {
    state.SkipWithError("no menu");
    return;
  }
  for (auto _ : state) bench.game->overlay.newFrame({960, 720});
}
BENCHMARK(BM_OverlayNewFrameClosedMenu)->Unit(benchmark::kNanosecond);

}  // namespace

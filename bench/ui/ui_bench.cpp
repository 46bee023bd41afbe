// The toolkit's costs on a menu-sized document: parsing 200 rows of markup, painting one frame of
// them into ImGui's draw data (the CPU side of an overlay frame; target under 1 ms), and one
// offscreen frame of the setup screen through SDL's software renderer.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <fstream>
#include <iterator>
#include <string>

#include "runtime/psx/ui/ui_library.h"
#include "ui_tree/ui_node.h"
#include "ui_tree/ui_painter.h"
#include "setup_ui/setup_ui.h"

namespace {

std::string fontBytes() {
  std::ifstream in(std::string(KESTRUN_UI_ASSETS) + "/FiraSans-Regular.ttf", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string menuDocument(int rows) {
  std::string doc = "<document>\n<tab-bar><tab id=\"t1\">Settings</tab><tab id=\"t2\">Debug</tab></tab-bar>\n";
  doc += "<div id=\"rows\">\n";
  for (int i = 0; i < rows; ++i) {
    doc += "<select-button toggle=\"row" + std::to_string(i) + "\" class=\"row\"><key>Setting " +
           std::to_string(i) + " &amp; more</key><value>On</value></select-button>\n";
  }
  doc += "<button id=\"resume\" action=\"resume\">Resume</button>\n</div>\n</document>\n";
  return doc;
}

psx::ui::Theme menuTheme() {
  psx::ui::Theme theme;
  psx::ui::Style doc, row;
  doc.background = psx::ui::rgb(0x101418);
  doc.text = psx::ui::rgb(0xffffff);
  doc.size = 18;
  row.padding_x = 8;
  row.padding_y = 4;
  row.background = psx::ui::rgb(0x202830);
  theme.rows = {{"document", doc}, {".row", row}};
  return theme;
}

void BM_ParseMenuDocument200Rows(benchmark::State& state) {
  const std::string text = menuDocument(200);
  std::string error;
  for (auto _ : state) {
    auto doc = psx::ui::parse_document(text, "menu.xml", error);
    benchmark::DoNotOptimize(doc.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMenuDocument200Rows);

void BM_PaintMenuFrameToDrawData(benchmark::State& state) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  psx::ui::PaintFonts fonts;
  fonts.faces.emplace_back("regular", psx::ui::loadFontData(fontBytes(), 18, false));
  // No renderer: the atlas is built on the CPU and its uploads are left pending.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
  std::string error;
  auto doc = psx::ui::parse_document(menuDocument(200), "menu.xml", error);
  psx::ui::Theme theme = menuTheme();
  psx::ui::Painter painter(theme, fonts);
  int vertices = 0;
  for (auto _ : state) {
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    painter.paint(*doc, 1.0f);
    ImGui::Render();
    vertices = ImGui::GetDrawData()->TotalVtxCount;
    for (ImTextureData* tex : ImGui::GetPlatformIO().Textures)
      if (tex->Status == ImTextureStatus_WantCreate || tex->Status == ImTextureStatus_WantUpdates) {
        tex->SetTexID(static_cast<ImTextureID>(1));
        tex->SetStatus(ImTextureStatus_OK);
      }
  }
  state.counters["vertices"] = vertices;
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_PaintMenuFrameToDrawData)->Unit(benchmark::kMicrosecond);

void BM_SetupFrameOffscreen(benchmark::State& state) {
  setup_ui::Config config;
  config.title = "Kestrun setup";
  config.intro = "Kestrun needs your disc image.";
  config.files = {{"disc", "", "Game disc"}};
  config.adopt_in_place = true;
  setup_ui::Session session(config, {}, {});
  setup_ui::ViewOptions options;
  options.offscreen = true;
  options.font_path = std::string(KESTRUN_UI_ASSETS) + "/FiraSans-Regular.ttf";
  setup_ui::View view(session, options);
  if (!view.open()) {
    state.SkipWithError(view.last_error().c_str());
    return;
  }
  for (auto _ : state) view.frame();
}
BENCHMARK(BM_SetupFrameOffscreen)->Unit(benchmark::kMillisecond);

}  // namespace

// Field generation for one glyph cell of 16 x 16 glyph texels (a 64 x 64 field plus margins), as
// the glyph field worker makes it, over the printable ASCII letters of a TrueType and a CFF font.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/psx/msdf/field_generator.h"

namespace {

using namespace psx::render::msdf;

void fieldPerGlyph(benchmark::State& state, const char* path) {
  FontLibrary library;
  auto font = Font::open(library, path);
  if (!font) {
    state.SkipWithError("font missing");
    return;
  }
  FontMetrics metrics;
  font->metrics(metrics);
  std::vector<Shape> shapes;
  for (uint32_t c = '!'; c <= '~'; ++c) {
    Shape s;
    if (font->glyphShape(font->glyphIndex(c), s) && !s.empty()) shapes.push_back(std::move(s));
  }
  GlyphFieldJob job;
  job.width = 16;
  job.height = 16;
  job.inkX0 = 1;
  job.inkY0 = 1;
  job.inkX1 = 15;
  job.inkY1 = 15;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cellField(library, shapes[i], &metrics, job));
    i = (i + 1) % shapes.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_GlyphFieldTrueType(benchmark::State& state) { fieldPerGlyph(state, KESTRUN_FONT_DEJAVU); }
void BM_GlyphFieldCff(benchmark::State& state) { fieldPerGlyph(state, KESTRUN_FONT_CANTARELL); }
BENCHMARK(BM_GlyphFieldTrueType)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlyphFieldCff)->Unit(benchmark::kMicrosecond);

}  // namespace

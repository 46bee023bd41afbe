// kestrun-shaped: the product host over jostleton::Runtime with the retail-shaped test title's
// data. Test-only: its executable and modules are fixtures of the build tree.
#include <cstdlib>
#include <cstring>

#include "brisel/log.h"
#include "runtime/psx/audio/spu_audio.h"
#include "runtime/psx/host/product_host.h"
#include "runtime/psx/render/render_state.h"
#include "shaped_title.h"

int main(int argc, char** argv) {
  // Test seam: a GPU that takes at least this many milliseconds over every picture.
  if (const char* latency = std::getenv("SHAPED_PICTURE_LATENCY_MS")) psx::render::RenderState::pictureLatencyMs = std::atof(latency);
  // Test seam: the record path waits for its programs (made on the game's thread when first
  // needed), so every picture is drawn from its record from the first one on.
  if (const char* await = std::getenv("SHAPED_AWAIT_PROGRAMS"); await != nullptr && std::strcmp(await, "1") == 0)
    psx::render::RecordRasterizer::programUse = psx::render::RecordRasterizer::ProgramUse::awaited;
  // Test seam: the sound device's thread is held for SHAPED_HOLD_FEED_MS after every
  // SHAPED_HOLD_FEED_EVERY-th display field.
  if (const char* hold = std::getenv("SHAPED_HOLD_FEED_MS")) psx::audio::HostAudioOutput::Stream::holdFeedMs = std::atof(hold);
  if (const char* every = std::getenv("SHAPED_HOLD_FEED_EVERY"))
    psx::audio::HostAudioOutput::Stream::holdFeedEvery = std::atoi(every);
  const kestrun::shaped::ShapedTitle title(SHAPED_EXE, SHAPED_BOOT_EXE);
  if (!title.loaded()) {
    brisel::error("shaped", "the retail-shaped title's fixtures {} and {} cannot be read", SHAPED_EXE, SHAPED_BOOT_EXE);
    return 2;
  }
  const std::unique_ptr<psx::host::TitleCatalog> catalog = kestrun::shaped::makeShapedCatalog(title);
  psx::host::ProductHost host(*catalog);
  return host.run(argc, argv);
}

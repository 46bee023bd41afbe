// kestrun-synth: the product host over a catalog holding the synthetic title. Test-only: its
// executable is a fixture of the build tree. Built with SYNTH_PICKER it is kestrun-synth-picker,
// whose catalog holds the synthetic title twice ("synthetic" and "synthetic-two", titled "Synthetic
// Title" and "Synthetic Title 2"), so it starts with the title selector.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "brisel/log.h"
#include "runtime/psx/audio/spu_audio.h"
#include "runtime/psx/host/product_host.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/render_state.h"
#include "synth_title.h"

int main(int argc, char** argv) {
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  if (!title.loaded()) {
    brisel::error("synth", "the synthetic title's executable {} cannot be read", SYNTH_EXE);
    return 2;
  }
  // Test seam: the GPU refuses every submission, for the draw-fault path.
  const char* refuse = std::getenv("SYNTH_REFUSE_SUBMISSIONS");
  psx::render::RenderDevice::refuseSubmissions = refuse != nullptr && std::strcmp(refuse, "1") == 0;
  // Test seam: the GPU is still drawing the last picture when the run ends, past the fence budget.
  const char* slowEnd = std::getenv("SYNTH_SLOW_TEARDOWN_FENCE");
  psx::render::RenderDevice::slowFencesWhileEnding =
      slowEnd != nullptr && std::strcmp(slowEnd, "1") == 0;
  // Test seam: how long the display server may take to show the window.
  if (const char* show = std::getenv("SYNTH_SHOW_WITHIN_MS"))
    psx::render::RenderWindow::showWithinMs = std::atoi(show);
  // Test seam: the start picture's first present after the window appeared is held this long.
  if (const char* hold = std::getenv("SYNTH_HOLD_START_PRESENT_MS"))
    psx::render::StartScreen::holdPresentMs = std::atoi(hold);
  // Test seam: how long an error box waits for an answer.
  if (const char* box = std::getenv("SYNTH_ERROR_BOX_SECONDS")) psx::render::RenderWindow::errorBoxSeconds = std::atoi(box);
  // Test seam: a GPU that takes at least this many milliseconds over every picture.
  if (const char* latency = std::getenv("SYNTH_PICTURE_LATENCY_MS")) psx::render::RenderState::pictureLatencyMs = std::atof(latency);
  // Test seam: the game thread stalls for SYNTH_STALL_MS every SYNTH_STALL_EVERY frames.
  if (const char* every = std::getenv("SYNTH_STALL_EVERY"))
    kestrun::synth::stallEvery = std::atoi(every);
  if (const char* stall = std::getenv("SYNTH_STALL_MS")) kestrun::synth::stallMs = std::atof(stall);
  // Test seam: the game thread crashes as frame SYNTH_CRASH_AT begins.
  if (const char* crash = std::getenv("SYNTH_CRASH_AT"))
    kestrun::synth::crashAt = static_cast<std::uint32_t>(std::atoi(crash));
  // Test seam: the sound device's thread is held for SYNTH_HOLD_FEED_MS after every
  // SYNTH_HOLD_FEED_EVERY-th display field.
  if (const char* hold = std::getenv("SYNTH_HOLD_FEED_MS")) psx::audio::HostAudioOutput::Stream::holdFeedMs = std::atof(hold);
  if (const char* every = std::getenv("SYNTH_HOLD_FEED_EVERY"))
    psx::audio::HostAudioOutput::Stream::holdFeedEvery = std::atoi(every);
  // Where it is held: "mix" (in SDL's mix of the stream); else where it hands the device what it
  // mixed.
  if (const char* at = std::getenv("SYNTH_HOLD_FEED_AT")) {
    using HoldAt = psx::audio::HostAudioOutput::Stream::HoldAt;
    psx::audio::HostAudioOutput::Stream::holdFeedAt =
        std::string_view(at) == "mix" ? HoldAt::mix : HoldAt::postmix;
  }
  // Test seam: how long closing the sound device may take before it is left open.
  if (const char* close = std::getenv("SYNTH_SOUND_CLOSE_MS"))
    psx::audio::HostAudioOutput::Stream::closeBudgetMs = std::atoi(close);
  // Test seam: a driver that takes at least this many milliseconds over every record program.
  if (const char* delay = std::getenv("SYNTH_PROGRAM_DELAY_MS"))
    psx::render::RecordRasterizer::programDelayMs = std::atof(delay);
  // Test seam: the guest draws a part once (once it is drawn at the scale) and keeps it.
  const char* keep = std::getenv("SYNTH_KEEP_PART");
  kestrun::synth::SynthRuntime::keepsPart = keep != nullptr && std::strcmp(keep, "1") == 0;
  // Test seam: the fill's red steps 1 << SYNTH_FILL_STEP a frame (3: every picture looks new).
  if (const char* step = std::getenv("SYNTH_FILL_STEP"))
    kestrun::synth::SynthRuntime::fillStep = static_cast<std::uint32_t>(std::atoi(step));
#ifdef SYNTH_PICKER
  static constexpr const char* kSlugs[] = {"synthetic", "synthetic-two"};
  // Titled as a catalog titles them, as the synthetic title is when it runs alone.
  static constexpr const char* kTitles[] = {"Synthetic Title", "Synthetic Title 2"};
  const std::unique_ptr<psx::host::TitleCatalog> catalog =
      kestrun::synth::makePickerCatalog(title, kSlugs, kestrun::synth::kProvisioningRoot, kTitles);
#else
  const std::unique_ptr<psx::host::TitleCatalog> catalog = kestrun::synth::makeCatalog(title);
#endif
  int status = 0;
  {
    psx::host::ProductHost host(*catalog);
    status = host.run(argc, argv);
  }
  return status;
}

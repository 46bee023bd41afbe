#pragma once
// The render device as the host and the sessions see it: the window title, the presentation flag
// and the draw-fault latch. This build draws headless into a null sink: nothing is brought up and
// every picture is counted but not drawn.

#include <string>

#include "brisel/log.h"
#include "runtime/psx/present/pixel_size.h"

namespace psx::render {

// A draw fault the renderer latched: the session ends and the player is told.
struct DrawFaultLatch {
  bool latched = false;
  std::string sentence;
  std::string detail;

  void latch(std::string what, std::string why) {
    if (latched) return;
    latched = true;
    sentence = std::move(what);
    detail = std::move(why);
  }
};

class RenderDevice {
 public:
  RenderDevice() = default;
  RenderDevice(const RenderDevice&) = delete;
  RenderDevice& operator=(const RenderDevice&) = delete;

  // Tells the player about the latched fault under the window title.
  void reportFaultToPlayer() const {
    brisel::error("render", "{}: {} {}", windowTitle != nullptr ? windowTitle : "kestrun", fault.sentence,
                  fault.detail);
  }

  // Whether a visible window is in use: this build shows none.
  bool shown() const { return false; }

  // The present sink's size: nothing is shown, so the null sink has no pixels.
  psx::present::PixelSize sinkSize() const { return {}; }

  const char* windowTitle = nullptr;  // "kestrun (untitled game)" is used when none is set
  bool presentation = true;
  bool usable = true;
  DrawFaultLatch fault;
};

}  // namespace psx::render

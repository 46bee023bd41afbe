#pragma once
// A Game's presentation state: where its pictures go (the window, or a pane of the selector) and
// its present image. Headless, a picture has no pixels.

#include <cstdint>
#include <utility>

#include "runtime/psx/present/pane_host.h"
#include "runtime/psx/present/pixel_size.h"
#include "runtime/psx/render/render_device.h"

class Game;

namespace psx::render {

class RenderState {
 public:
  RenderState(Game& owner, RenderDevice& renderDevice) : game(owner), device(renderDevice) {}
  RenderState(const RenderState&) = delete;
  RenderState& operator=(const RenderState&) = delete;

  void presentToPane(psx::present::PixelSize size) {
    paneRouted = true;
    paneSize = size;
  }
  void presentToWindow() {
    paneRouted = false;
    paneSize = {};
  }
  void setPaneHost(psx::present::PaneHost host) { paneHost = std::move(host); }
  void bringUp() {}

  Game& game;
  RenderDevice& device;
  psx::present::PixelSize presentImageSize;
  psx::present::PixelSize placement;
  bool paneRouted = false;
  psx::present::PixelSize paneSize;
  psx::present::PaneHost paneHost;
};

}  // namespace psx::render

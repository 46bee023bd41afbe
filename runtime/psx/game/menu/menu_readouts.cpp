/*
 * Looks up the text slots for the video line, the status line and the title's own readouts once,
 * then rewrites the video and title lines on each update. The status line changes only through
 * set_status(). The title slots are found by the ids TitleDebugRows::readoutId() gives, so the
 * debug pane's markup must be in the document before this is constructed.
 */
#include "runtime/psx/game/menu/menu_readouts.h"

#include <cstdio>

#include "brisel/log.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/game/menu/title_debug_rows.h"

namespace psx::ui {

namespace {
const brisel::Channel kReadoutsChannel{"ui"};
}

MenuReadouts::MenuReadouts(Node* document, Game* game) : Component(document), game_(game) {
  if (document == nullptr) return;
  // A readout's text replaces what its element holds: elements holding others are not taken.
  video_ = NodeRef(text_slot(document->find_by_id("video_readout"), "readout"));
  status_ = NodeRef(text_slot(document->find_by_id("debug_status"), "readout"));
  count_ = (video_.get() != nullptr ? 1 : 0) + (status_.get() != nullptr ? 1 : 0);
  std::size_t declared = 0;
  if (game_ != nullptr) {
    declared = game_->runtime.debugMenu().readouts.size();
    for (std::size_t i = 0; i < declared; ++i) {
      if (Node* slot = text_slot(document->find_by_id(TitleDebugRows::readoutId(i)), "readout")) {
        // The index is kept with its slot because readouts without a usable slot are skipped: if
        // only 0 and 2 have one, title_ holds two entries and the second must still read readout
        // 2.
        title_.emplace_back(NodeRef(slot), i);
        ++count_;
      }
    }
  }
  brisel::debug(kReadoutsChannel, "readouts: video={} status={} title {} of {}", video_.get() != nullptr ? "y" : "n",
                status_.get() != nullptr ? "y" : "n", title_.size(), declared);
}

void MenuReadouts::update() {
  psx::render::VideoStatus video;
  // Shown when there is no game to ask; with a game the whole struct is replaced.
  video.scaledWidth = 320;
  video.scaledHeight = 240;
  if (game_ != nullptr) video = psx::render::videoStatus(game_->core);
  char line[192];
  std::snprintf(line, sizeof line, "render %ux%u \u00b7 window %ux%u \u00b7 internal %ux", video.scaledWidth,
                video.scaledHeight, video.presentWidth, video.presentHeight, video.scale);
  set_text(video_.get(), line);
  if (game_ != nullptr) {
    const auto& readouts = game_->runtime.debugMenu().readouts;
    for (const auto& [slot, index] : title_) {
      const psx::game::DebugReadout& readout = readouts[index];
      set_text(slot.get(), std::string(readout.label) + ": " + (readout.text ? readout.text(game_->core) : std::string()));
    }
  }
  Component::update();
}

void MenuReadouts::set_status(const std::string& text) { set_text(status_.get(), text); }

}  // namespace psx::ui

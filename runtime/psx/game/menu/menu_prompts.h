#pragma once
// The menu's button prompts: each glyph element names a PS1 button and shows that button's glyph
// for the device the player used last, redrawn only when the glyph set changes.

#include <cstdint>
#include <vector>

#include "runtime/psx/ui/ui_component.h"

namespace psx::input {
class GlyphSet;
}

namespace psx::ui {

class MenuPrompts : public Component {
 public:
  struct Prompt {
    Node* element;
    std::uint16_t mask;
  };

  MenuPrompts(Node* document, const psx::input::GlyphSet* glyphs);
  void update() override;
  const std::vector<Prompt>& prompts() const { return prompts_; }

 private:
  const psx::input::GlyphSet* glyphs_;
  std::vector<Prompt> prompts_;
  std::uint32_t drawnRevision_ = 0;
  bool drawn_ = false;
};

// The code point as UTF-8; empty for 0.
std::string utf8(std::uint32_t codePoint);

}  // namespace psx::ui

/*
 * Finds the document's glyph elements once, keeps those that name a known button and can hold
 * text, and writes each one's glyph as UTF-8 whenever the glyph set's change counter moves. The
 * constructor fills the list and update() only redraws it, so glyph elements added later are not
 * picked up.
 */
#include "runtime/psx/game/menu/menu_prompts.h"

#include "brisel/log.h"
#include "runtime/psx/input/glyph_set.h"
#include "runtime/psx/input/pad_bindings.h"

namespace psx::ui {

namespace {
const brisel::Channel kPromptsChannel{"ui"};
}

// Values above 0x10FFFF also give an empty string. The lead byte carries the top bits and each
// following byte six more: 0x20AC takes the three-byte branch and becomes E2 82 AC.
std::string utf8(std::uint32_t cp) {
  std::string out;
  if (cp == 0 || cp > 0x10FFFF) return out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

MenuPrompts::MenuPrompts(Node* document, const psx::input::GlyphSet* glyphs) : Component(document), glyphs_(glyphs) {
  if (document == nullptr) return;
  for (Node* glyph : document->find_by_tag("glyph")) {
    const std::string name = attributeText(*glyph, "button", "");
    const std::uint16_t mask = psx::input::buttonNamed(name);
    if (mask == 0) {
      brisel::error(kPromptsChannel.name(), "menu prompt button=\"{}\" names no PSX button; it shows nothing", name);
      continue;
    }
    // Its glyph replaces what it holds: a prompt that holds elements (another prompt, say) is left
    // alone, so that no prompt's text frees an element that another prompt still points at.
    if (text_slot(glyph, "menu prompt") == nullptr) continue;
    prompts_.push_back({glyph, mask});
  }
}

void MenuPrompts::update() {
  if (glyphs_ == nullptr) return;
  // drawn_ forces the first draw: drawnRevision_ starts at 0, so a set whose counter is still 0
  // would otherwise look already drawn.
  if (drawn_ && glyphs_->changes == drawnRevision_) return;
  drawn_ = true;
  drawnRevision_ = glyphs_->changes;
  for (const Prompt& prompt : prompts_) set_text(prompt.element, utf8(glyphs_->glyph(prompt.mask)));
}

}  // namespace psx::ui

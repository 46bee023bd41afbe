#pragma once
// Host input's side of the in-game overlay: the live overlay gets every host event and is asked
// whether a text field has the focus and whether it holds the player's input. The UI implements
// it and the Game attaches its overlay, so input links nothing of the UI.

union SDL_Event;

namespace psx::input {

class OverlayInput {
 public:
  virtual void event(const SDL_Event& event) = 0;
  virtual bool typingText() const = 0;
  virtual bool holdsInput() const = 0;

 protected:
  ~OverlayInput() = default;
};

}  // namespace psx::input

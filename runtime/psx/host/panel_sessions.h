#pragma once
// The title selector's panels: one paused title session per panel, of which only the focused one
// runs, each panel's logo (saved from an earlier run, or read from the title's own title screen
// once it offers one at two steps in a row), and the focus, which wraps around both ways. Once the
// focused panel shows its own picture, the panels never focused are woken one at a time, muted and
// without the player's input, until each has shown a first picture to wait with.
// Confirming discards every preview and makes a fresh window session of the focused title.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/psx/host/picker_content.h"
#include "runtime/psx/host/saved_logo.h"
#include "runtime/psx/host/title_session.h"

class Core;

namespace psx::host {

class PanelSessions final {
 public:
  PanelSessions(const TitleCatalog& catalog, const PickerContent& content, SessionServices& services);
  PanelSessions(const PanelSessions&) = delete;
  PanelSessions& operator=(const PanelSessions&) = delete;

  int count() const { return static_cast<int>(panels.size()); }
  int focused() const { return focused_; }
  TitleSession* session(int i);
  const TitleSession* session(int i) const;
  // The panel's session has shown a picture of its own.
  bool panelReady(int i) const;
  // The presented picture of a ready panel, else zeros.
  PresentedPicture picture(int i) const;
  // The logo the panel shows: none while its booted title draws its own.
  const PanelLogo* logo(int i) const;
  // Takes the title's own logo once it was offered at two steps in a row, and saves it.
  void takeLogo(int i, TitleSession& session);
  // Pauses and silences the focused panel and runs panel i instead; nothing when i is out of range
  // or already focused.
  void focus(int i);
  Core* focusedMachine();
  void step(std::int32_t delta);
  // Boots the focused panel the first time, then steps it, and one step of a panel still without a
  // picture; the display fields the focused panel's step planned.
  std::uint64_t advance();
  // A fresh window session of the focused title; every panel session is discarded.
  std::unique_ptr<TitleSession> confirm();
  std::uint64_t executedInstructions(int i) const;
  std::string summary() const;
  void report() const;

 private:
  // Boots a panel the first time; false when it could not boot (its panel stays empty).
  bool bootOnce(int i);
  // One step of the first panel other than the focused one that has no picture yet.
  void warmOne();

  struct Panel {
    std::unique_ptr<TitleSession> session;
    std::unique_ptr<PanelLogo> logo;
    bool bootTried = false;
    int warmSteps = 0;  // steps taken unfocused towards a first picture
    bool logoTaken = false;
    bool logoSeen = false;
  };

  const TitleCatalog& catalog;
  const PickerContent& content;
  SessionServices& services;
  std::vector<Panel> panels;
  int focused_ = 0;
};

}  // namespace psx::host

// The synthetic title: our own boot executable (crt0, a main loop, a display-frame call) with an
// identity computed from it, and a title runtime that runs it one frame per host step. It drives
// the whole product pipeline end to end without the real title.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game_runtime.h"
#include "runtime/psx/machine/hle/platform_hle.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/input/host_input.h"
#include "runtime/psx/present/motion.h"
#include "runtime/psx/frame/replay_frame.h"
#include "runtime/psx/render/render_device.h"

namespace kestrun::synth {

inline constexpr const char* kSerial = "KEST_000.02";
inline constexpr const char* kDiscVariable = "KESTRUN_SYNTH_DISC";
inline constexpr const char* kProvisioningRoot = "scratch/bin";
// Where the display-frame routine sits, from the entry.
inline constexpr std::uint32_t kDisplayFrameOffset = 0x80;
// The guest's pad state: the two-word phase counter, the count of polls, the previous word, the
// reply bytes and a log of one word a frame (512 frames, then it wraps).
inline constexpr std::uint32_t kPadState = 0x00180000;  // RAM offset
inline constexpr std::uint32_t kPadPolls = kPadState + 8;
inline constexpr std::uint32_t kPadLog = kPadState + 32;
inline constexpr std::uint32_t kPadLogFrames = 512;
// The moving scene's block (synth_scene.S): the fields a frame lasts (the runtime writes 2 while
// interpolated frames are on, else 0), the draw section's address, the scene record and the head
// of its ordering table.
inline constexpr std::uint32_t kSceneBlock = 0x80170000;
inline constexpr std::uint32_t kSceneDrawEntry = kSceneBlock + 0x04;
inline constexpr std::uint32_t kSceneRecord = kSceneBlock + 0x20;
inline constexpr std::uint32_t kSceneTableHead = kSceneBlock + 0x40 + 12;
// The kept part (synth.S): 0 off; 1 the guest draws it this frame; 2 it was drawn at the record
// path's scale and later frames keep it, drawing nothing over it.
inline constexpr std::uint32_t kKeepPart = kSceneBlock + 0x10;
// The bits the frame count is shifted left by before the fill (synth.S) takes its red from it.
inline constexpr std::uint32_t kFillStep = kSceneBlock + 0x14;
// Host turns a frame may take before it is committed without a picture.
inline constexpr int kTurnsPerFrame = 8;
// Test seam: every stallEvery-th frame the game thread stalls for stallMs before the frame runs, as
// on a machine that takes its cores away for a while (the pacer then resynchronises).
inline int stallEvery = 0;
inline double stallMs = 0;
// Test seam: the game thread makes an invalid memory access as frame crashAt begins (0: never).
inline std::uint32_t crashAt = 0;

// The executable and its identity; the identity's texts point into this object.
class SynthTitle final {
 public:
  explicit SynthTitle(const std::filesystem::path& executable);

  bool loaded() const { return !exe_.empty(); }
  const std::vector<std::uint8_t>& exe() const { return exe_; }
  const psx::host::TitleIdentity& identity() const { return identity_; }

 private:
  std::vector<std::uint8_t> exe_;
  std::string sha256_;
  psx::host::TitleIdentity identity_;
};

// The title's debug verbs: "synthsleep <ms>" holds the game thread for up to 10 s, so tests can
// keep a debug command running; "synthhello" and "synthcount <to>" are rows of the overlay's debug
// pane, beside the readout "Pad polls".
class SynthDebugMenu final : public psx::game::TitleDebugMenu {
 public:
  SynthDebugMenu();
};

// The scene's draw section, run again for in-between pictures.
class SynthSceneSection final : public psx::present::ReplaySection {
 public:
  std::optional<std::uint32_t> draw(Core& core, psx::present::GuestRedraw& redraw) const override;
  bool linked(std::uint32_t head) const override { return (head & 0x1FFFFC) == (kSceneTableHead & 0x1FFFFC); }

  std::uint32_t returnSentinel = 0;  // an address the section never runs: its calls return there
};

// Runs the guest's main loop until its display-frame call, then commits the frame.
class SynthRuntime final : public psx::game::GameRuntime {
 public:
  SynthRuntime();
  bool interpolates() const override { return true; }
  psx::present::ReplayFrame* replayFrame(Core&) override { return &replay; }
  psx::game::TitleDebugMenu& debugMenu() override { return menu; }
  psx::cpu::PsxExeLoad admitExecutable(Core& core, std::span<const std::uint8_t> bytes) override;
  void registerOverrides(Game& game) override;
  std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override;
  // The guest's phase counter: it moves on each newly pressed Start.
  std::uint64_t inputPhase(Core& core) const override;
  // Logs the guest's pad log: "synth pad log: N poll(s): hhhh hhhh ...".
  void reportRun(Core& core) const override;
  // One integer setting, "synth_level" 0..25 in steps of 10, for the overlay's title rows.
  std::span<const psx::game::TitleIntSetting> titleIntSettings() const override;
  // The logo the title offers its selector panel at each step (none by default).
  std::optional<psx::host::LogoImage> panelLogo(Core& core) const override {
    return offeredLogo ? offeredLogo(core) : std::nullopt;
  }
  bool showsOwnLogo(Core&) const override { return drawsOwnLogo; }

  std::function<std::optional<psx::host::LogoImage>(Core&)> offeredLogo;
  bool drawsOwnLogo = false;
  // Test seam: the guest draws a part until a picture of a frame that drew it is drawn at the
  // scale, then never again, and keeps it (SYNTH_KEEP_PART=1 in kestrun-synth).
  static inline bool keepsPart = false;
  // Test seam: the fill's red steps by 1 << fillStep a frame, 8 or more a change every picture shows
  // (SYNTH_FILL_STEP in kestrun-synth; 0, the frame count itself, by default).
  static inline std::uint32_t fillStep = 0;

 private:
  psx::hle::StockVSync displayFrame;
  SynthDebugMenu menu;
  // The scene record blends as a GTE rotation and translation.
  psx::present::TransformRule sceneRule{false, false};
  psx::present::MotionTrack sceneTrack;
  SynthSceneSection sceneSection;
  psx::present::ReplayFrame replay;
};

// Makes the title's disc at `chd`: SYSTEM.CNF and `exe` under the serial's name.
bool makeDisc(std::vector<std::uint8_t> exe, const std::filesystem::path& chd, std::string* error);

// The process objects title sessions share, for sessions run in this process: headless, unpaced,
// an uncapped budget and no configured save state.
struct HeadlessServices {
  HeadlessServices();
  HeadlessServices(const HeadlessServices&) = delete;
  HeadlessServices& operator=(const HeadlessServices&) = delete;

  psx::config::Config config;
  psx::render::RenderDevice device;
  psx::input::HostInput input;
  bool quit = false;
  psx::host::RunBudget budget;
  psx::host::SessionServices services;
};

// The catalog of the synthetic title alone, provisioned under "scratch/bin".
std::unique_ptr<psx::host::TitleCatalog> makeCatalog(const SynthTitle& title);

// Where that catalog provisions the title's executable.
inline constexpr const char* kProvisionedExecutable = "scratch/bin/synthetic/KEST_000.02";

// Title sessions of the synthetic title in this process, wired as the product host wires them: a
// catalog (the synthetic title's alone unless one is given), the title's availability with its
// executable named `executable`, and the headless process objects. The catalog is made here, so
// whatever it reads of the environment is set before; sessions are made by `open` or `make`, so
// the process's configuration may be set in between. The title outlives this object.
class SynthSession {
 public:
  explicit SynthSession(const SynthTitle& title, std::string_view executable = kProvisionedExecutable);
  SynthSession(const SynthTitle& title, std::unique_ptr<psx::host::TitleCatalog> titles,
               std::string_view executable = kProvisionedExecutable);
  SynthSession(const SynthSession&) = delete;
  SynthSession& operator=(const SynthSession&) = delete;

  // A new session over these objects, not booted.
  std::unique_ptr<psx::host::TitleSession> make(
      psx::host::TitleSession::Role role = psx::host::TitleSession::Role::Window);
  // Makes the window session held here (in place of the one before) and returns it.
  psx::host::TitleSession& open();
  Game& game() { return *session->game(); }

  std::unique_ptr<psx::host::TitleCatalog> catalog;
  psx::host::TitleAvailability availability;
  HeadlessServices process;
  std::unique_ptr<psx::host::TitleSession> session;
};

// A catalog of several titles, each the synthetic executable under a slug and serial of its own and
// with a runtime of its own; the identities' texts must outlive the catalog.
class SynthCatalog final : public psx::host::TitleCatalog {
 public:
  SynthCatalog(std::vector<psx::host::TitleIdentity> titles, std::filesystem::path root);

  std::string_view productName() const override { return "Kestrun Synth Picker"; }
  std::filesystem::path provisioningRoot() const override { return root_; }
  std::span<const psx::host::TitleIdentity> titles() const override { return titles_; }
  psx::game::GameRuntime& runtime(size_t index) const override { return *runtimes_.at(index); }
  SynthRuntime& synth(size_t index) const { return *runtimes_.at(index); }

 private:
  std::vector<psx::host::TitleIdentity> titles_;
  std::filesystem::path root_;
  std::vector<std::unique_ptr<SynthRuntime>> runtimes_;
};

// The synthetic title under the slugs given (serials KEST_000.20 onwards), each provisioned from
// the synthetic title's disc, and titled as given (by its slug where no title is given).
std::unique_ptr<SynthCatalog> makePickerCatalog(const SynthTitle& title,
                                                std::span<const char* const> slugs,
                                                std::filesystem::path root,
                                                std::span<const char* const> titles = {});

}  // namespace kestrun::synth

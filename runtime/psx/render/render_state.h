#pragma once
// A Game's presentation state on the process's render device. Building a picture uploads the
// software GPU core's whole VRAM (the device path) and draws the displayed rectangle of it into
// the present image through the present shader, which scales, letterboxes, blacks out what lies
// outside the picture and decodes 15-bit or packed 24-bit pixels; a small picture is decoded at
// source size and scaled up only when read, by the show straight into the swapchain image. Showing
// fits the present image into the swapchain image, draws the overlay over it and presents, never
// waiting: without a swapchain image the present is skipped and the guest runs on.

#include <SDL3/SDL.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>

#include "runtime/psx/gpu/pixel_size.h"
#include "runtime/psx/gpu/record_rect.h"
#include "runtime/psx/present/pane_host.h"
#include "runtime/psx/present/scanout_window.h"
#include "runtime/psx/render/pane.h"
#include "runtime/psx/render/present_plan.h"
#include "runtime/psx/render/record_rasterizer.h"
#include "runtime/psx/render/render_device.h"

class Core;

namespace psx::render {

class RenderSession;

// Swapchain acquisitions: skipped for want of an image, presented, and whether the sink is idle.
struct SinkIdleState {
  std::uint64_t skipped = 0;
  std::uint64_t presented = 0;
  bool idle = false;
};

// A picture decoded at source size and where the present image showed it scaled up: the
// present image is the decoded picture drawn over `viewport` of a black image of `present` size.
struct ScaledPicture {
  SDL_GPUTexture* decoded = nullptr;
  psx::present::PixelSize decodedSize;
  psx::present::PixelSize present;
  SDL_Rect viewport{};
};
// The fullscreen triangle over the viewport, sampling the source with the sampler given; the
// scissor is the whole target.
void drawFullscreen(SDL_GPURenderPass* pass, SDL_Rect viewport, psx::present::PixelSize target, SDL_GPUTexture* source,
                    SDL_GPUSampler* sampler);
// Draws the scaled picture into the target (of the picture's present size and the present format)
// in one render pass.
void drawScaledPicture(RenderDevice& device, SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target,
                       const ScaledPicture& picture);

// The last 60 built present images, kept on the GPU as a 640x360 layer each, for a bug report. A
// present image scaled up from a decoded picture is kept as a copy of that small picture instead
// and drawn into its layer, exactly as it was shown, only when the clip is read.
class PresentClip {
 public:
  static constexpr int kFrames = 60;
  static constexpr std::uint32_t kWidth = 640;
  static constexpr std::uint32_t kHeight = 360;

  explicit PresentClip(RenderDevice& renderDevice);
  ~PresentClip();
  PresentClip(const PresentClip&) = delete;
  PresentClip& operator=(const PresentClip&) = delete;

  void record(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* image, psx::present::PixelSize size);
  // Keeps the present image drawn from the scaled picture as a copy of the picture, without
  // reading the present image; false when the clip needs the present image itself for it (then
  // `record` takes it), true also when the clip is off.
  bool keepScaled(SDL_GPUCommandBuffer* cmd, const ScaledPicture& picture);
  // Draws the picture into the layer the next one goes to, without keeping it: a driver compiles
  // the clip's program at its first draw, which is then not in a picture of the game's.
  void drawOnce(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* image, psx::present::PixelSize size);
  // The held frames, oldest first, 640x360 RGBA each, with the times they were built.
  struct Frames {
    std::vector<std::uint8_t> rgba;
    std::vector<std::chrono::steady_clock::time_point> times;
  };
  std::optional<Frames> read();
  // Writes the held frames to `path` as an animation, encoded straight from the GPU's readback.
  bool write(const char* path);
  int frames() const { return count; }

  bool enabled = true;
  // Test seam: every device's clip blits each picture into its layer when it is built.
  static inline bool blitAtOnce = false;

 private:
  bool ensureTexture();
  void blit(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* image, psx::present::PixelSize size, int layer);
  void advance();
  // Reads the held frames back and hands `use` the mapped pixels (oldest first, 640x360 RGBA each)
  // and their times while the mapping lasts; false when nothing could be read.
  bool readMapped(const std::function<void(std::span<const std::uint8_t>,
                                            std::span<const std::chrono::steady_clock::time_point>)>& use);

  RenderDevice& device;
  SDL_GPUTexture* texture = nullptr;
  int next = 0;
  int count = 0;
  std::array<std::chrono::steady_clock::time_point, kFrames> times{};
  // Per layer: the scaled picture still to be drawn into it (decoded null when the layer holds
  // its frame), and the texture its decoded copy is kept in, reused while the size stays.
  std::array<ScaledPicture, kFrames> pending{};
  std::array<SDL_GPUTexture*, kFrames> copies{};
};

// The picture's sizes for the overlay's readouts and the record path's scale. The picture width is
// the widened width while the picture is presented wide, else the display width; the scale is the
// Mods internal resolution, or with 0 the present image height over 240 to the nearest whole
// number, kept within 1..scaleLimit; scaled sizes are the picture width and 240 lines times it.
struct VideoStatus {
  std::uint32_t pictureWidth = 0;
  std::uint32_t scale = 1;
  std::uint32_t scaledWidth = 0;
  std::uint32_t scaledHeight = 0;
  std::uint32_t presentWidth = 0;
  std::uint32_t presentHeight = 0;
  std::uint32_t scaleLimit = 8;
};
VideoStatus videoStatus(Core& core);

// Milliseconds each clip frame shows: the time to the next frame, 1..1000; the last 17.
std::vector<std::uint16_t> clipDelays(std::span<const std::chrono::steady_clock::time_point> times);
// The place of a W x H picture fitted into a box with its aspect kept, centred.
SDL_Rect fitInto(psx::present::PixelSize picture, psx::present::PixelSize box);

// Where a host picture goes in the present image and which part of it is drawn. In a window the
// whole picture fills a centred 4:3 viewport; in a pane it covers the whole present image, cropped
// left and right or top and bottom around its centre. The source is in host-picture pixels.
struct HostPictureLayout {
  SDL_Rect viewport{};
  std::array<float, 4> source{};  // x, y, width, height
};
HostPictureLayout hostPictureLayout(psx::present::PixelSize picture, psx::present::PixelSize present, bool pane);

class RenderState {
 public:
  RenderState(RenderSession& owner, Core& machine, RenderDevice& renderDevice);
  ~RenderState();
  RenderState(const RenderState&) = delete;
  RenderState& operator=(const RenderState&) = delete;

  // Brings the device up and, once, the overlay on it.
  void bringUp();
  // The overlay lays out for the next picture (before any build).
  void newOverlayFrame();
  // Builds the present image of the displayed VRAM rectangle.
  void buildDisplay(psx::gpu::VramRect displayed, psx::present::ScanoutWindow scanout);
  // On the record path outside 24-bit mode, latches the guest projection plan for the displayed
  // rectangle (clamped to VRAM); otherwise nothing.
  void latchDisplay(psx::gpu::VramRect displayed);
  // After a state load: latches the plan again for the rectangle the display presenter shows.
  void latchRestoredDisplay();
  // A new present image (a new size) drops the picture waiting to be scaled into the old one; the
  // builds drop it themselves only once they draw a picture of their own.
  void ensurePresentImage(psx::present::PixelSize size);
  // From the given source texture, else the uploaded VRAM.
  void buildPresentImage(SDL_GPUCommandBuffer* cmd, const psx::present::PresentPlan& plan,
                         SDL_GPUTexture* source = nullptr);
  void finishBuild(bool built);
  // Whether the last picture's build may still be running on the GPU. Never waits: a picture is
  // neither shown nor followed by another while it is, since the window's present would wait for
  // that work on the guest's thread.
  bool pictureInFlight();
  // Waits until that work is done (for captures and host screens, which need that very picture).
  void settlePicture();
  // A picture waits to be shown on the window while its build is still on the GPU: showing it now
  // would make the window's present wait for that work.
  bool showWouldWait() { return showPending && !paneRouted && device.usable && pictureInFlight(); }
  // Shows the pending picture once.
  void show();
  void showPresentImage(SDL_GPUCommandBuffer* cmd);

  // A shown window's start, before the game's first field (render_start.cpp). The window shows the
  // program's own picture (the title, what is being prepared and how much of it is done: see
  // StartScreen) from at once, also before its GPU device is up; meanwhile the device is taken and
  // claims the window, the record programs the first pictures draw with are made and drawn once
  // (the general program among them, so that no picture of the game waits for a compile), the rest
  // of the device and the UI are made, the record image too, and the present path is drawn once
  // from it. The start picture stays, moving, until the game shows a picture of its own (its
  // display on), which takes over the window.
  void beginStart(std::string title);
  // One more step of the start, saying what is being prepared and how much of it is done (0 to 1):
  // the start picture is drawn again when it is due, and the next short piece of the start's work
  // is done.
  void stepStart(std::string doing, double done);
  // The start's own work is over (prepared, or given up): the programs still to come are made one a
  // picture shown again.
  void endStartWork();
  // The start is left before the game's first field (a close, Escape, a signal): the window goes at
  // once, and nothing more is shown.
  void leaveStart();
  // Until the game's first picture takes the window, the start picture keeps moving, its bar full:
  // called at every field turn, it draws it again when it is due.
  void keepStartMoving();
  // What the start's pictures wait for.
  struct StartProgress {
    // The GPU device is up and claims the window; the rest of it and the UI are made.
    bool deviceUp = false;
    bool broughtUp = false;
    std::size_t programsDone = 0;
    std::size_t programsWanted = 0;
    // The present path drawn once from the record image.
    bool pathDrawn = false;
    // The GPU has finished everything the start gave it.
    bool settled = false;
  };
  StartProgress startProgress();
  // Whether the game's first pictures can be drawn at the scale with nothing left to compile or to
  // clear before them: true at once without a start.
  bool startPrepared();
  // A start is under way: from beginStart until the game's first picture takes over the window.
  bool starting() const { return starting_; }
  void recordScreen(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* target, psx::present::PixelSize size);
  void repaint();
  // The pane size while routed to a pane of positive size, else the sink's.
  psx::present::PixelSize presentImageSize();
  // Builds the present image from panes, drawn in order, each blended over the ones before.
  void buildPanes(std::span<const Pane> panes);
  // Builds the present image from a host RGBA picture of the size (width x height x 4 bytes),
  // dimmed by the fade (kept within 0..1).
  void buildImage(const std::uint8_t* rgba, psx::present::PixelSize size, float fade);
  void buildHostImage(SDL_GPUCommandBuffer* cmd, float fade);
  void ensureHostImage(psx::present::PixelSize size);
  // Records the present image into the present clip unless routed to a pane.
  void clipPresent(SDL_GPUCommandBuffer* cmd);
  // The present image (null before the first build), with the last build's picture drawn in.
  SDL_GPUTexture* presentTexture();

  void presentToPane(psx::present::PixelSize size) {
    paneRouted = true;
    paneSize = size;
  }
  void presentToWindow() {
    paneRouted = false;
    paneSize = {};
  }
  void setPaneHost(psx::present::PaneHost host) { paneHost = std::move(host); }

  // Captures: what the window shows (overlay included), and the game's picture at native size.
  // Each logs a failure; with `why` its reason goes there too.
  bool presentShot(const char* path, std::string* why = nullptr);
  bool shot(const char* path, std::string* why = nullptr);
  // The present-sequence capture of the debugger: the next `count` builds as PPM files in `dir`,
  // which is made now; false (nothing armed) with the reason when it cannot be. A capture that
  // fails, or finds a link on the way to the folder, ends the sequence with one line.
  bool preseqArm(int count, const char* dir, std::string& why);
  void preseqCapture();

  RenderSession& session;
  Core& core;  // the session's machine
  RenderDevice& device;
  // The Game's overlay, drawn over every shown picture; none until the Game's wiring hands it over.
  OverlayHook* overlay = nullptr;
  psx::present::PixelSize presentSize;
  std::array<std::int32_t, 4> viewport{};
  SinkIdleState sinkIdle;
  bool paneRouted = false;
  psx::present::PixelSize paneSize;
  psx::present::PaneHost paneHost;
  bool showPending = false;
  std::uint64_t builds = 0;
  psx::gpu::VramRect displayedRect{0, 0, 320, 240};
  PresentClip clip;
  // The fence of the last picture's build while it may be running, and when it went.
  SDL_GPUFence* pictureWork = nullptr;
  double pictureSubmittedMs = 0;
  // Times a build or a settle waited for the last picture's GPU work.
  std::uint64_t pictureWaits = 0;
  // Test seam: a GPU that takes at least this long over every picture's build and show.
  static inline double pictureLatencyMs = 0;

  // The record path: whether it draws this game's pictures; the record half of a build (false
  // when the device path is to build the picture); the development check against the software
  // core; the record picture as an image; the canvases a save state keeps and restores.
  bool recordPresents() const;
  // A capture reads every picture as it is built (the present-sequence capture, the record check).
  bool capturesEveryPicture() const;
  bool presentRecord(psx::present::PresentInputs& in);
  void checkRecord(const psx::present::FrameRecord& record, bool composed, bool ahead, std::int32_t scale);
  bool recordShot(const char* path, std::string* why = nullptr);
  std::vector<CanvasWindows> canvasWindows() const;
  void restoreRecords(std::vector<CanvasWindows> windows, std::vector<psx::present::FrameRecord> records);

  struct RestoredPicture {
    std::vector<CanvasWindows> windows;
    std::vector<psx::present::FrameRecord> records;
  };
  // A record begins: the one before it was sealed and its pictures built (or dropped), and nothing
  // has been drawn since. On the record path, unless the rasterizer's image already holds the state
  // after that record, the software core's VRAM is kept as the state the new record begins on (for
  // the last two records), so that its picture is still drawn at the scale when it does not follow
  // the picture drawn last (see RecordRasterizer::show).
  void recordBegins(std::uint64_t sequence);
  // The VRAM kept for the record, empty when none was.
  std::span<const std::uint16_t> vramAtStart(std::uint64_t sequence) const;

  std::unique_ptr<RecordRasterizer> recordRaster;
  // Makes the record rasterizer, which asks for its programs (see RecordRasterizer for
  // `preparing`).
  void startRecords(bool preparing = false);
  // The renderer's start: the first display build, once the device is up. The present series and
  // the record counts' times are counted from it.
  std::optional<std::chrono::steady_clock::time_point> rendererStart;
  double sinceRendererStartMs() const;
  // When the window appeared (a hidden window: the renderer's start). The present series and the
  // record counts' times are counted from it; 0 while a window to be shown has not appeared.
  std::optional<std::chrono::steady_clock::time_point> seriesStart;
  double sinceSeriesStartMs() const;
  // The picture in the present image is one of the game's to show the player (its display on), or
  // one of the program's own (a host picture, panes): the first such picture takes over the window
  // from the start picture.
  bool pictureToShow = false;
  bool recordPresented = false;
  // The build under way is read by a capture: on the record path it waits for the record programs
  // rather than showing the software core's picture while they are made.
  bool captureBuild = false;
  // The last build fell back to the software core's VRAM while the record programs were being made.
  bool warmingBuild = false;
  // Record-path pictures by how they were drawn: at the scale from frame records; from the software
  // core's VRAM enlarged (an incomplete record, a state loaded, a plan too large); from that VRAM
  // before the record path could draw (no record sealed yet, the record programs still being made).
  struct RecordPictureCounts {
    std::uint64_t atScale = 0;
    std::uint64_t enlarged = 0;
    std::uint64_t warming = 0;
    // Milliseconds from the renderer's start to the first build that found the record programs
    // made, and to the first picture at the scale; -1 before.
    double readyMs = -1;
    double firstAtScaleMs = -1;
  };
  RecordPictureCounts recordPictures;
  // Kind, red, green, blue of the last record build's fade; the record screenshot applies it.
  std::array<std::int32_t, 4> recordFade{};
  std::optional<RestoredPicture> restoredPicture;
  // The build under way shows a state just loaded: it leaves the restored picture held.
  bool showingRestored = false;

 private:
  // Scales the picture waiting in `unscaled` into the present image.
  void scalePresentImage(SDL_GPUCommandBuffer* cmd);
  // Puts the present image (with the overlay) on the window, which takes it over from the start
  // picture (and appears with it where it had none); counted in `sink`.
  void presentOnWindow(SDL_GPUCommandBuffer* cmd, SinkIdleState& sink);
  // The present series begins when the window appeared (with the start picture), once it has.
  void startSeries();
  // The start picture's last showing, for the present series: the game's first interval counts
  // from it.
  void noteStartPicture();
  // The record image made before the game's first record, as recordBegins would make it.
  void primeRecordImage();
  // Draws a picture from the record image through the present path once, as the first pictures at
  // the scale will be drawn, into the present image the next build replaces (and the clip's
  // program into a layer it does not keep).
  void drawPresentPathOnce(SDL_GPUCommandBuffer* cmd);
  // The game's first picture takes over the window: the start is over.
  void endStart();
  bool starting_ = false;
  std::chrono::steady_clock::time_point startBegan_;
  bool startPathDrawn_ = false;
  // The start's last submission, after everything else it gave the GPU, until it is done.
  SDL_GPUFence* startWork_ = nullptr;
  bool startSettled_ = false;
  // The first present on a window that appeared with it (no start picture where the window is no
  // X window): the window shows a picture once it is done.
  SDL_GPUFence* firstShow = nullptr;
  // Submits a picture's build and keeps its fence as the picture's work.
  void submitPicture(SDL_GPUCommandBuffer* cmd, const char* what);

  bool overlayUp = false;
  SDL_GPUTexture* vramTexture = nullptr;
  SDL_GPUTransferBuffer* vramTransfer = nullptr;
  SDL_GPUTexture* presentImage = nullptr;
  // The displayed picture decoded at source size, scaled up into the present image.
  SDL_GPUTexture* decodedImage = nullptr;
  // The last build's picture while it has not been scaled into the present image: a show or a
  // present shot at the present image's size and format draws it straight into its target (the
  // copy it would make of the present image), and anything else that reads the present image
  // scales it in first.
  std::optional<ScaledPicture> unscaled;
  psx::present::PixelSize decodedSize;
  SDL_GPUTexture* hostImage = nullptr;
  SDL_GPUTransferBuffer* hostTransfer = nullptr;
  psx::present::PixelSize hostSize;
  SDL_GPUTexture* shotTexture = nullptr;
  SDL_GPUTransferBuffer* shotTransfer = nullptr;
  psx::present::PixelSize shotSize;
  int captureRemaining = 0;
  int captureIndex = 0;
  std::string captureDir;
  bool warnedPlanTooLarge = false;
  struct RecordStart {
    std::uint64_t sequence = 0;
    std::vector<std::uint16_t> vram;
  };
  std::array<RecordStart, 2> recordStarts;
};

// Writes RGBA (or BGRA) pixels as RGB24 and logs how much of the picture is not black.
bool writePresentShot(const char* channel, const char* path, const std::uint8_t* pixels,
                      psx::present::PixelSize size, bool bgra, std::string* why = nullptr);
// The VRAM rectangle as a picture, one row of VRAM words (columns wrap), and the raw VRAM.
bool vramRegion(Core& core, const char* path, psx::gpu::VramRect rect, std::string* why = nullptr);
void vramWords(Core& core, std::int32_t x, std::int32_t y, std::span<std::uint16_t> out);
bool vramRaw(Core& core, const char* path, std::string* why = nullptr);
// Logs a capture's failure on its channel and hands the reason to the caller who asked; false.
bool captureFailed(const char* channel, std::string* why, std::string reason);

}  // namespace psx::render

#pragma once
// The record rasterizer: draws frame records with the record shaders into a scaled copy of VRAM
// (1024 x 512 halfwords at scale s, one R8G8 texel per halfword) and up to two canvases beside it
// (a widescreen buffer with margins, or a crop band), keeps that image in step with the emulated
// VRAM from one record to the next, composes in-between pictures on alternate targets and says
// which picture is presented.

#include <SDL3/SDL.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/psx/gpu/record_raster_setup.h"
#include "runtime/psx/gpu/depth_test.h"
#include "runtime/psx/gpu/frame_record.h"
#include "runtime/psx/render/canvas_windows.h"
#include "runtime/psx/render/gpu_work.h"
#include "runtime/psx/render/pipeline_builder.h"
#include "runtime/psx/render/program_warmer.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/render/shader_code.h"

namespace psx::present {
struct OutlineAtlas;
}

namespace psx::render {

// What the present path asks to show: the displayed VRAM rectangle, the per-side canvas margin
// (0: no widescreen canvas) and a crop band of numerator / denominator of the height.
struct RecordView {
  psx::gpu::RecordRect rect;
  std::int32_t margin = 0;
  std::int32_t cropNumerator = 0;
  std::int32_t cropDenominator = 0;

  bool crops() const { return cropDenominator > 0 && cropNumerator > 0 && cropNumerator < cropDenominator; }
};

// What was presented: a texture and the picture's rectangle in that texture's plane (native
// pixels), the part inside the guest's widened buffer, and the texels per native pixel.
struct RecordPicture {
  SDL_GPUTexture* texture = nullptr;
  psx::gpu::RecordRect rect;
  psx::gpu::RecordRect inner;
  std::int32_t scale = 1;
};

class RecordRasterizer {
 public:
  // One drawable surface: draw target, sampled copy, alternate target, snapshot, and a
  // depth-stencil texture made when a plan first needs depth.
  struct Plane {
    SDL_GPUTexture* target = nullptr;
    SDL_GPUTexture* sampled = nullptr;
    SDL_GPUTexture* alternate = nullptr;
    SDL_GPUTexture* snapshot = nullptr;
    SDL_GPUTexture* depth = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t scale = 0;
    std::int32_t originX = 0;
    std::int32_t originY = 0;
  };
  struct Canvas {
    psx::gpu::RecordCanvas key;
    std::int32_t leftMargin = 0;
    std::int32_t rightMargin = 0;
    Plane plane;
    std::uint64_t stamp = 0;
  };
  struct Buffer {
    SDL_GPUBuffer* buffer = nullptr;
    std::uint32_t capacity = 0;
  };
  struct TextureCopy {
    SDL_GPUTexture* source = nullptr;
    psx::gpu::RecordRect rect;  // source plane's native pixels
    SDL_GPUTexture* destination = nullptr;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t scale = 1;
  };

  // The largest storage buffer a plan may need; lavapipe's bound for one storage-buffer range.
  static constexpr std::uint64_t kMaxStorageBytes = 128ull << 20;
  // Test seam: pretend the device refuses D24S8 depth-stencil targets.
  static inline bool refuseD24 = false;
  // Test seam: how an op's own class program is used (when made, as a run does; waited for, so
  // every program is drawn with, and the present path waits for the general programs too; never,
  // the general program drawing everything).
  enum class ProgramUse { whenMade, awaited, generalOnly };
  static inline ProgramUse programUse = ProgramUse::whenMade;
  // Test seam: a driver that takes at least this long over every record program it makes.
  static inline double programDelayMs = 0;

  // What the owner draws of the pictures at the scale once they come, warmed (on the builder's
  // thread) once the first record program was.
  using AlsoWarm = std::function<void(ProgramWarmer& warmer, std::int32_t scale)>;
  // Asks for the programs at once; they are made behind the guest, one at a time between the
  // pictures shown (pictureShown). Each is drawn once on a device of its own first (see
  // ProgramWarmer), except while a start that prepares its programs before the game's first field
  // (`preparing`) draws them on this device itself.
  explicit RecordRasterizer(RenderDevice& device, AlsoWarm alsoWarm = {}, bool preparing = false);
  ~RecordRasterizer();
  RecordRasterizer(const RecordRasterizer&) = delete;
  RecordRasterizer& operator=(const RecordRasterizer&) = delete;

  void useOutline(const psx::present::OutlineAtlas* atlas, const std::array<std::uint32_t, 4>& faces);
  MappedTransfer download(const RecordPicture& picture);
  // Draws a plan into the draw targets (alternate: the alternate targets); false, drawing
  // nothing, when its storage buffers would pass kMaxStorageBytes. Waits for the general programs
  // the plan draws with when they are not made yet.
  bool execute(SDL_GPUCommandBuffer* cmd, const psx::gpu::RecordRasterPlan& plan, bool alternate);

  // Whether the programs the first pictures draw with are made: those of the transfers and of the
  // ops of the records foreseen. Until they are, the caller shows its pictures another way (or
  // waits for them, as a capture does); once they are, it stays so (ops of a class first drawn
  // later: see pipeline). And whether the general programs of the depth states are made: until
  // then, pictures are planned without depth, in the console's own order.
  bool ready();
  bool depthReady();
  // Whether the warming device is up (see ProgramWarmer): made by the builder's thread when it
  // first warms a program, and released once the builder has been idle (releaseWarmerWhenIdle).
  // While the builder may use it, only the builder's thread reads it: for tests.
  bool warmsElsewhere() const { return warmer_->on(); }
  // A start that prepares its programs before the game's first field also foresees the general
  // program, which draws every kind of op, so that no picture of the game waits for a compile.
  void foreseeStart();
  // Once the game runs, where the driver keeps its compiles: the programs of every kind of op that
  // draws whole rows are made behind the pictures (each warmed elsewhere first), so that the
  // general program stands in for them only in the first pictures.
  void foreseeAfterStart();
  // While a start prepares the programs and shows nothing the builder would hold up, it makes them
  // one after another rather than one a picture (and warms none: the start draws each on this
  // device); paced again, the programs asked for later are warmed.
  void makeUnpaced(bool unpaced);
  // The programs ready() waits for, and how many of them are done (made and drawn with once).
  struct Foreseeing {
    std::size_t done = 0;
    std::size_t wanted = 0;
  };
  Foreseeing foreseeing() const;
  // The programs made so far, those foreseen and those asked for since.
  std::size_t programsMade() const { return builder_->madeCount(); }
  // Once the builder has had nothing to make for this long after the first pictures' programs were
  // ready, the warming device is released: the programs first asked for later are compiled by the
  // window's device at their first draw. (A test seam as well.)
  static inline double warmerIdleMs = 5000;
  // A picture was put on the window (or a pane): the programs are made between pictures.
  void pictureShown();
  // The scale the image will be drawn at, for the programs made before it exists.
  void expectScale(std::int32_t scale);
  // Asks for the general programs of the depth states behind the guest (once), for a title that
  // orders its drawing by depth; they come sooner when foreseen.
  void askForDepth();
  // Asks, to be made soon, for the programs of the ops of a record the caller shows another
  // way while the rasterizer is not ready, so that its first pictures draw with their own programs
  // (a general program draws many times slower than an op's own on a driver without a GPU).
  void foresee(const psx::present::FrameRecord& record, std::int32_t scale,
               const psx::present::DepthTest* depth);
  // Draws nothing, once, with each program foreseen that was made since (see the definition), and
  // clears a texture of the image still due; the rasterizer is ready once they all were.
  void warmUp(SDL_GPUCommandBuffer* cmd);

  // A fresh VRAM image at the scale, cleared: the state of a VRAM that holds nothing but zeros,
  // before the record of this sequence. Made
  // before the title draws, it keeps the first picture at the scale from taking the whole VRAM
  // (nothing is drawn with the programs).
  // With `clearNow` off its textures are cleared one at a time by warmUp (a start shows its
  // pictures between them).
  void prime(SDL_GPUCommandBuffer* cmd, std::int32_t scale, std::uint64_t sequence,
             bool clearNow = true);
  // A record was sealed and its pictures built or dropped. Unless the image was drawn up to it,
  // where it wrote is marked: a later record drawn over the software core's VRAM as it began takes
  // from there only what the records since the image's state wrote, and keeps the rest at the
  // scale.
  void noteSealed(const psx::present::FrameRecord& record);

  // The per-field entry: true when an in-between picture was composed. `begun` is the software
  // core's VRAM as the record began (empty when it was not kept): a record that does not follow the
  // one drawn last is drawn over it, at the scale, rather than the software core's picture taken as
  // it is now.
  bool show(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record,
            const psx::present::FrameRecord* inBetween, bool final, bool ahead, std::span<const std::uint16_t> vram,
            std::int32_t scale, const RecordView& view, const psx::present::DepthTest* depth,
            std::span<const std::uint16_t> begun = {});
  void update(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record, bool ahead,
              std::span<const std::uint16_t> vram, std::int32_t scale, const RecordView& view,
              std::span<const std::uint16_t> begun = {});
  std::vector<CanvasWindows> canvasWindows() const;
  void restore(std::vector<CanvasWindows> windows, std::vector<psx::present::FrameRecord> records);

  void ensureImage(std::int32_t scale);
  void releaseImage();
  Plane& plane(std::size_t i) { return i == 0 ? vram_ : canvases_[i - 1].plane; }
  const Plane& plane(std::size_t i) const { return i == 0 ? vram_ : canvases_[i - 1].plane; }
  std::size_t canvasCount() const { return canvases_.size(); }
  const Canvas& canvas(std::size_t i) const { return canvases_[i]; }
  void copyTexture(SDL_GPUCommandBuffer* cmd, const TextureCopy& copy);
  // The copies in one copy pass.
  void copyTextures(SDL_GPUCommandBuffer* cmd, std::span<const TextureCopy> copies);
  SDL_GPUTextureFormat depthFormat() const { return depthFormat_; }
  std::int32_t scale() const { return scale_; }
  bool inStep() const { return inStep_; }
  // Whether the image is the state after this record, so that the next one is drawn on top of it.
  bool drewUpTo(std::uint64_t sequence) const { return inStep_ && lastAdvanced_ == sequence && vram_.target != nullptr; }

  GpuWork work;
  bool measure = false;
  RecordPicture picture;
  RecordPicture pictureCopy;
  std::uint64_t replays = 0;
  std::uint64_t resyncs = 0;
  // The last show took the software core's VRAM as it is for its picture (an incomplete record, a
  // record whose start was not kept, a state loaded): what the record drew is the 1x picture
  // enlarged there.
  bool tookVram = false;
  // Set when a plan was too large to draw; the caller shows that frame another way.
  bool refused = false;

 private:
  void makePlane(Plane& plane, std::int32_t width, std::int32_t height, std::int32_t scale);
  void releasePlane(Plane& plane);
  void capture(SDL_GPUCommandBuffer* cmd, const psx::gpu::RecordCapture& capture);
  // Where the shaders step polygon edges: the target's first row in scaled VRAM and the scaled VRAM
  // width, for plane quads and for crop quads.
  struct EdgeSpace {
    std::int32_t originY = 0;
    std::int32_t width = 0;
  };
  void drawQuads(SDL_GPURenderPass* pass, const psx::gpu::RecordRasterPlan& plan,
                 std::span<const psx::gpu::RecordQuad> quads, std::uint32_t firstQuad, bool depth,
                 const EdgeSpace (&spaces)[2]);
  void joinLineRuns(const psx::gpu::RecordRasterPlan& plan);
  // The texels a batch drawn (into the alternate targets) may have written in a plane, in
  // texelRects_; in the VRAM image, marked stale where they differ from the other textures.
  void writtenTexels(std::span<const psx::gpu::RecordQuad> quads, const psx::gpu::RecordRect& written,
                     std::size_t planeIndex, bool alternate);
  void ensureBuffer(Buffer& buffer, std::uint32_t size);
  void ensureIndices(SDL_GPUCopyPass* copy);
  void ensureTransfer(SDL_GPUTransferBuffer*& buffer, std::uint32_t& capacity, SDL_GPUTransferBufferUsage usage,
                      std::uint32_t size);

  psx::gpu::RecordCanvas viewShape(const RecordView& view) const;
  Canvas* canvasFor(const RecordView& view);
  std::span<const psx::gpu::RecordCanvas> canvasShapes(const psx::present::HorizontalMargins& beyond);
  void adoptWindows(const psx::gpu::RecordRasterPlan& plan, const psx::present::RecordWindows& windows);
  psx::gpu::RecordRect copiedRect(std::size_t k, const psx::present::HorizontalMargins& beyond) const;
  void showCanvas(SDL_GPUCommandBuffer* cmd, const RecordView& view, const psx::present::RecordWindows& windows);
  Canvas& addCanvas(SDL_GPUCommandBuffer* cmd, const psx::gpu::RecordCanvas& key,
                    const psx::present::RecordWindows& windows);
  void evict(std::size_t i);
  void bringSnapshotUp(SDL_GPUCommandBuffer* cmd);
  void seedCanvas(SDL_GPUCommandBuffer* cmd, Canvas& canvas, bool clear);
  void clearTexture(SDL_GPUCommandBuffer* cmd, SDL_GPUTexture* texture);
  // Clears the VRAM image's textures still due after prime: one, or all of them.
  void clearDue(SDL_GPUCommandBuffer* cmd, bool all);
  void advance(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record, bool ahead,
               std::span<const std::uint16_t> vram, std::span<const std::uint16_t> begun);
  // Takes the software core's VRAM into the VRAM image and the canvases' buffers: all of it, or
  // only the parts given.
  void takeVram(SDL_GPUCommandBuffer* cmd, std::span<const std::uint16_t> vram,
                std::span<const psx::gpu::RecordRect> parts = {});
  // The general programs the plans draw with, made here when they are not made yet.
  void awaitPrograms(bool depth);
  void apply(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record);
  void redrawRestored(SDL_GPUCommandBuffer* cmd, std::span<const std::uint16_t> vram, const RecordView& view);
  bool drawInBetween(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& inBetween, std::int32_t scale,
                     const RecordView& view);
  void present(const RecordView& view, bool alternate, const psx::present::RecordWindows* windows);
  void selectField(SDL_GPUCommandBuffer* cmd, const psx::present::FrameRecord& record);

  // One pipeline per depth state and fragment program: the fragment stages that state draws with
  // (plain, depth or pushed-back depth), whether it writes colour, and its depth-stencil state.
  struct PipelineState {
    const ShaderCode* fragments = nullptr;
    bool colour = true;
    bool depth = false;
    RenderDevice::DepthTarget target;
  };
  SDL_GPUGraphicsPipeline* pipeline(std::size_t state, std::size_t program);
  // What the builder's slot makes, and its draw on the warmer (on the builder's thread).
  ProgramWarmer::Program programOf(std::size_t slot) const;
  void warm(std::size_t slot);

  RenderDevice& device_;
  std::array<PipelineState, 9> states_{};
  // Used on the builder's thread only, and released after it ended.
  std::unique_ptr<ProgramWarmer> warmer_;
  // Since when the builder had nothing to make, until the warming device went.
  std::optional<std::chrono::steady_clock::time_point> builderIdleSince_;
  // The builder warms nothing while a start prepares the programs (set by the constructor's
  // `preparing`, cleared by makeUnpaced(false)); and it warms nothing any more once the warming
  // device went (or was never made) for good.
  std::atomic<bool> warmHeld_{false};
  bool warmerGone_ = false;
  // Whether the programs of ops first drawn after the start are made at all: only where the driver
  // keeps its compiles for the window's device to find (a driver compiling one at its first draw,
  // on the thread that runs the device's queue, would hold the pictures behind it for as long);
  // elsewhere the general program draws those ops.
  bool ownProgramsLater_ = true;
  void releaseWarmerWhenIdle();
  std::atomic<std::int32_t> warmScale_{1};
  AlsoWarm alsoWarm_;  // the builder's once it runs
  std::uint64_t picturesShown_ = 0;
  std::unique_ptr<PipelineBuilder> builder_;
  // The programs ready() waits for (their builder slots, with the flags of an op a state-0 program
  // draws), whether each was drawn with once (warmUp), and whether they all were.
  struct Foreseen {
    std::size_t slot = 0;
    std::uint32_t flags = 0;
    bool warm = false;
    // The pictures shown when it was first found made: drawn once a picture later, by when the
    // driver has written what the warmer compiled to its cache.
    std::optional<std::uint64_t> madeAt;
  };
  void foresee(std::size_t slot, std::uint32_t flags);
  std::vector<Foreseen> foreseen_;
  bool ready_ = false;
  bool depthAsked_ = false;
  std::uint32_t clearsDue_ = 0;  // a bit per texture of the VRAM image: target, sampled, alternate, snapshot
  // Per depth state, whether its general program has drawn (so a driver has compiled it).
  std::array<bool, 9> generalDrawn_{};
  psx::gpu::RecordRasterPlan warmPlan_;
  bool warming_ = false;
  SDL_GPUTextureFormat depthFormat_ = SDL_GPU_TEXTUREFORMAT_INVALID;
  psx::gpu::RecordPlanner planner_;
  std::int32_t scale_ = 0;
  Plane vram_;
  // Marked tiles of a grid (a bit per tile), handed out as rectangles: the runs of marked tiles in
  // each tile row, a run joining the rectangle of the same columns that ends on the row above.
  class TileRuns {
   public:
    // A grid of the shape given, clear; one of the same shape keeps what is marked on it.
    void reset(std::int32_t width, std::int32_t height, std::int32_t tile);
    void mark(const psx::gpu::RecordRect& rect);
    void markAll();
    void clear();
    // Leaves on other (a grid of the same shape) only the marks both hold, and clears them here.
    void moveShared(TileRuns& other);
    // Whether a tile the rectangle touches is marked; clearing the marks of the tiles wholly inside it.
    bool any(const psx::gpu::RecordRect& rect) const;
    void clearInside(const psx::gpu::RecordRect& rect);
    // Appends the rectangles cut to clip, and clears the marks.
    void take(std::vector<psx::gpu::RecordRect>& out, const psx::gpu::RecordRect& clip);

   private:
    std::int32_t tile_ = 1;
    std::int32_t columns_ = 0;
    std::int32_t rows_ = 0;
    std::int32_t words_ = 0;
    std::vector<std::uint64_t> bits_;
    std::vector<std::size_t> above_, below_;
  };
  // Where the VRAM image's draw target may differ from its snapshot, in tiles of native pixels;
  // everywhere else the two hold the same texels, so bringing the snapshot up to date copies only
  // these tiles.
  TileRuns snapshotStale_;
  // The same for the VRAM image's alternate target: where the draws and in-betweens since it was
  // last brought up made the two differ.
  TileRuns alternateStale_;
  std::vector<psx::gpu::RecordRect> staleRects_;
  // Copies a grid's marked tiles (of the VRAM image, in units of scale texels) from one texture to
  // another, cut to clip, and clears the marks.
  void copyStale(SDL_GPUCommandBuffer* cmd, TileRuns& stale, const psx::gpu::RecordRect& clip, SDL_GPUTexture* from,
                 SDL_GPUTexture* to, std::int32_t scale);
  // Copies the rectangles (in units of scale texels) from one texture to another.
  void copyRects(SDL_GPUCommandBuffer* cmd, std::span<const psx::gpu::RecordRect> rects, SDL_GPUTexture* from,
                 SDL_GPUTexture* to, std::int32_t scale);
  // Per plane, so a grid keeps its shape from batch to batch.
  std::array<TileRuns, 3> copyTiles_;
  // Where the VRAM image's sampled copy may be behind its draw target, in copy tiles of texels,
  // kept from one plan to the next; and the tiles a batch may sample.
  TileRuns sampledStale_;
  TileRuns sampledReads_;
  // Where the records sealed after `writtenBase_` (the image's state when marking began) up to
  // `writtenLast_` wrote, in tiles of native pixels; not known after a gap or an incomplete record.
  TileRuns writtenSince_;
  std::uint64_t writtenBase_ = 0;
  std::uint64_t writtenLast_ = 0;
  bool writtenKnown_ = false;
  std::vector<psx::gpu::RecordRect> writtenParts_;
  // The quads of a batch that read their own texels (blending or the mask check) and are small: each
  // brings up exactly its rectangle where it touches a stale tile, instead of the whole tiles.
  std::vector<psx::gpu::RecordRect> ownReads_;
  void bringSampledUp(SDL_GPUCommandBuffer* cmd, const psx::gpu::RecordRasterPlan& plan, std::size_t batch);
  void bringSampledUpWholly(SDL_GPUCommandBuffer* cmd);
  std::vector<Canvas> canvases_;
  std::array<psx::gpu::RecordCanvas, 2> shapes_{};
  std::uint64_t stampCounter_ = 0;
  std::uint64_t lastAdvanced_ = 0;
  std::uint64_t lastApplied_ = 0;
  bool inStep_ = false;
  bool applied_ = false;
  bool restorePending_ = false;
  std::optional<psx::gpu::RecordReadBack> readBack_;
  const psx::present::DepthTest* depthTest_ = nullptr;
  std::vector<CanvasWindows> restoredWindows_;
  std::vector<psx::present::FrameRecord> restoredRecords_;

  // The plan's quads as drawn, a line's runs of pixels joined, and each batch's range of them.
  struct JoinedRange {
    std::uint32_t quadBegin = 0;
    std::uint32_t quadEnd = 0;
  };
  std::array<std::vector<psx::gpu::RecordQuad>, 3> joined_;
  std::vector<std::array<JoinedRange, 3>> joinedRanges_;
  // A batch's joined quads of one plane.
  std::span<const psx::gpu::RecordQuad> batchQuads(std::size_t batch, std::size_t plane) const {
    const JoinedRange range = joinedRanges_[batch][plane];
    return std::span(joined_[plane]).subspan(range.quadBegin, range.quadEnd - range.quadBegin);
  }
  std::vector<psx::gpu::RecordRect> texelRects_;
  std::vector<TextureCopy> copies_;
  // What an execute onto the alternate targets copied into the sampled copies.
  std::vector<TextureCopy> alternateCopies_;
  Buffer quadBuffer_, opBuffer_, clutBuffer_, poolBuffer_;
  // The two triangles of each of kIndexedQuads quads, four vertices apart: a draw shades each
  // vertex once instead of six per quad.
  SDL_GPUBuffer* indexBuffer_ = nullptr;
  SDL_GPUTransferBuffer* upload_ = nullptr;
  std::uint32_t uploadCapacity_ = 0;
  SDL_GPUTransferBuffer* downloadBuffer_ = nullptr;
  std::uint32_t downloadCapacity_ = 0;
  SDL_GPUTexture* captureTexture_ = nullptr;
  std::int32_t captureWidth_ = 0;
  std::int32_t captureHeight_ = 0;
  SDL_GPUTexture* fieldTexture_ = nullptr;
  std::int32_t fieldWidth_ = 0;
  std::int32_t fieldHeight_ = 0;
  std::vector<TextureCopy> fieldRows_;  // the doubled rows of the last field, kept for its storage
  std::int32_t originRow_ = 0;
  // The outline text's field atlas and index map, made again only when the atlas generation moves,
  // and what the fragment stage is told about them and the button faces: the tail of the fragment
  // parameters, pushed as it is while there is an atlas.
  struct OutlineUniform {
    std::int32_t outline[4];
    std::int32_t faces[4];
    std::int32_t fontPlaces[4][4];
    std::int32_t fontSizes[4][4];
  };
  // The fragment stage's parameters, in the shaders' layout.
  struct FragmentParams {
    std::int32_t plane[4];
    std::int32_t ui[4];
    OutlineUniform outline;
  };
  void loadOutlineAtlas(const psx::present::OutlineAtlas& atlas);
  SDL_GPUTexture* outlineFields_ = nullptr;
  SDL_GPUTexture* outlineIndices_ = nullptr;
  std::uint64_t outlineGeneration_ = 0;
  OutlineUniform outlineUniform_{};
};

}  // namespace psx::render

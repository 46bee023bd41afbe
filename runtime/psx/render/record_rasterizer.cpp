#include "runtime/psx/render/record_rasterizer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "brisel/log.h"
#include "runtime/psx/gpu/texture_feedback.h"
#include "runtime/psx/machine/platform/watchdog.h"
#include "runtime/psx/present/outline_text.h"
#include "runtime/psx/render/render_window.h"

namespace psx::render {

using psx::gpu::RecordCanvas;
using psx::gpu::RecordQuad;
using psx::gpu::RecordRasterPlan;
using psx::gpu::RecordRect;
using psx::present::FrameRecord;
using psx::present::HorizontalMargins;
using psx::present::RecordWindows;

namespace {

constexpr const char* kRasterizerChannel = "render";
constexpr SDL_GPUTextureFormat kTexelFormat = SDL_GPU_TEXTUREFORMAT_R8G8_UNORM;
constexpr SDL_GPUTextureUsageFlags kDrawn = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;

struct VertexParams {
  float size[4];
  std::int32_t origin[4];
  std::int32_t widths[4];
};
static_assert(sizeof(VertexParams) == 48);

std::uint32_t round4(std::size_t bytes) { return static_cast<std::uint32_t>(std::max<std::size_t>((bytes + 3) / 4 * 4, 16)); }

psx::present::PixelSize scaledSize(std::int32_t width, std::int32_t height, std::int32_t scale) {
  return {static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

RenderDevice::DepthTarget depthState(SDL_GPUTextureFormat format, SDL_GPUCompareOp depthCompare, bool depthWrite,
                                     bool stencil, SDL_GPUCompareOp stencilCompare, SDL_GPUStencilOp pass,
                                     std::uint8_t compareMask, std::uint8_t writeMask) {
  RenderDevice::DepthTarget t;
  t.format = format;
  t.state.compare_op = depthCompare;
  t.state.enable_depth_test = true;
  t.state.enable_depth_write = depthWrite;
  t.state.enable_stencil_test = stencil;
  SDL_GPUStencilOpState op{};
  op.fail_op = SDL_GPU_STENCILOP_KEEP;
  op.depth_fail_op = SDL_GPU_STENCILOP_KEEP;
  op.pass_op = pass;
  op.compare_op = stencilCompare;
  t.state.front_stencil_state = op;
  t.state.back_stencil_state = op;
  t.state.compare_mask = compareMask;
  t.state.write_mask = writeMask;
  return t;
}

constexpr std::int32_t kStaleTile = 16;  // native pixels a side
// Native pixels a side of the tiles the writes of records not drawn here are marked in: what a
// record drawn over the software core's VRAM takes from there is these tiles around the writes.
constexpr std::int32_t kWrittenTile = 4;
constexpr std::int32_t kCopyTile = 32;   // texels a side
constexpr std::size_t kCopyRects = 64;   // a batch's copies of tiles at most, else one of its bounds
constexpr std::uint32_t kIndexedQuads = 16384;  // 16-bit indices
// A quad reading its own texels brings up just its rectangle when it spans at most this many texels
// a side; larger ones bring up the stale copy tiles they touch.
constexpr std::int32_t kOwnReadSide = 4 * kCopyTile;

// The fragment program drawing an op: the one built for its class, or the general one. Lines,
// polygons and sprites that skip a field's rows have programs of their own (copies and uploads
// never skip rows, fills test it as they go).
std::size_t recordProgram(std::uint32_t flags) {
  const std::uint32_t kind = flags & 0xFFu;
  const std::size_t destination = (flags & (REC_F_SEMI | REC_F_MASK_CHECK)) != 0 ? 1 : 0;
  const std::size_t skip = (flags & REC_F_ROW_SKIP) != 0 ? kRecordSkipFirst - 4 : 0;
  switch (kind) {
    case REC_KIND_FILL: return 1;
    case REC_KIND_COPY: return 2;
    case REC_KIND_UPLOAD: return 3;
    case REC_KIND_LINE: return skip + 4 + destination;
    case REC_KIND_POLYGON:
    case REC_KIND_SPRITE: {
      if ((flags & (REC_F_READ_BACK | REC_F_OUTLINE)) != 0) return 0;
      const std::uint32_t mode = (flags >> REC_F_DEPTH_SHIFT) & 3u;
      const std::size_t texture = (flags & REC_F_TEXTURED) == 0 ? 0 : 1 + std::min(mode, 2u);
      const std::size_t first = kind == REC_KIND_SPRITE ? 22 : (flags & REC_F_GOURAUD) != 0 ? 14 : 6;
      return skip + first + 2 * texture + destination;
    }
    default: return 0;
  }
}

// The integer part of a 32.32 edge (words at, at + 1) stepped (words step, step + 1) to row yi,
// with the shaders' 64-bit wrapping arithmetic.
std::int32_t edgeX(const psx::gpu::RecordOp& op, std::size_t at, std::size_t step, std::int32_t yi) {
  const std::uint64_t edge = static_cast<std::uint64_t>(op[at + 1]) << 32 | op[at];
  const std::uint64_t delta = static_cast<std::uint64_t>(op[step + 1]) << 32 | op[step];
  const std::uint64_t x = edge + delta * static_cast<std::uint64_t>(static_cast<std::int64_t>(yi));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 32));
}

// Whether a polygon part's left edge leaves -width ... width - 1 on a row of its quad: the rows are
// consecutive and the edge moves one way, so the first and last rows tell.
bool leftEdgeWraps(const psx::gpu::RecordOp& op, const RecordQuad& q, std::int32_t originY, std::int32_t width) {
  if (q.y1 <= q.y0 || q.x1 <= q.x0) return false;
  const std::size_t part = REC_W_PART0 + (q.param == 0 ? 0 : REC_W_PART_WORDS);
  const std::uint32_t top = static_cast<std::uint32_t>(q.y0) + static_cast<std::uint32_t>(originY) - op[part];
  const std::uint32_t bottom = top + static_cast<std::uint32_t>(q.y1 - q.y0 - 1);
  const auto inside = [&](std::uint32_t row) {
    const std::int32_t x = edgeX(op, part + 1, part + 5, static_cast<std::int32_t>(row));
    return x >= -width && x < width;
  };
  return !inside(top) || !inside(bottom);
}

}  // namespace

RecordRasterizer::RecordRasterizer(RenderDevice& device, AlsoWarm alsoWarm, bool preparing)
    : device_(device), alsoWarm_(std::move(alsoWarm)) {
  SDL_GPUDevice* gpu = device_.gpu();
  depthFormat_ = !refuseD24 && SDL_GPUTextureSupportsFormat(gpu, SDL_GPU_TEXTUREFORMAT_D24_UNORM_S8_UINT,
                                                            SDL_GPU_TEXTURETYPE_2D,
                                                            SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET)
                     ? SDL_GPU_TEXTUREFORMAT_D24_UNORM_S8_UINT
                     : SDL_GPU_TEXTUREFORMAT_D32_FLOAT_S8_UINT;
  using C = SDL_GPUCompareOp;
  const C always = SDL_GPU_COMPAREOP_ALWAYS, lessEqual = SDL_GPU_COMPAREOP_LESS_OR_EQUAL,
          equal = SDL_GPU_COMPAREOP_EQUAL, notEqual = SDL_GPU_COMPAREOP_NOT_EQUAL;
  const SDL_GPUStencilOp replace = SDL_GPU_STENCILOP_REPLACE, zero = SDL_GPU_STENCILOP_ZERO;
  states_[0] = {kRecordFragments, true, false, {}};
  const PipelineState rows[8] = {
      {kRecordFragments, true, true, depthState(depthFormat_, always, false, false, always, SDL_GPU_STENCILOP_KEEP, 0, 0)},
      {kRecordDepthFragments, true, true, depthState(depthFormat_, lessEqual, false, true, always, replace, 0xFF, 0xFF)},
      {kRecordDepthBackFragments, false, true, depthState(depthFormat_, always, true, true, equal, zero, 0xFF, 0xFF)},
      {kRecordDepthFragments, true, true, depthState(depthFormat_, always, true, true, always, zero, 0xFF, 0xFF)},
      {kRecordDepthFragments, true, true, depthState(depthFormat_, lessEqual, false, true, notEqual, replace, 0x7F, 0x80)},
      {kRecordDepthFragments, true, true, depthState(depthFormat_, always, false, true, equal, replace, 0x7F, 0x80)},
      {kRecordDepthBackFragments, false, true, depthState(depthFormat_, lessEqual, true, true, equal, replace, 0x80, 0x7F)},
      {kRecordDepthFragments, false, true, depthState(depthFormat_, always, false, true, equal, zero, 0x80, 0x80)},
  };
  std::copy(std::begin(rows), std::end(rows), states_.begin() + 1);
  // The programs are made behind the guest, and each is drawn once on a device of its own before
  // this device draws with it (see ProgramWarmer), unless the run waits for its programs anyway or
  // a start prepares them: a start draws them on this device itself, whose pictures nobody sees
  // until it is over. That device is made by the builder's thread when it first warms a program.
  warmer_ = std::make_unique<ProgramWarmer>();
  warmHeld_.store(preparing, std::memory_order_relaxed);
  if (programUse == ProgramUse::whenMade) {
    const std::string why = ProgramWarmer::driverCacheUnusable();
    ownProgramsLater_ = why.empty();
    if (!ownProgramsLater_)
      brisel::info(
          "render",
          "the driver keeps no shader cache here ({}): the ops of a kind first drawn after the "
          "record programs were prepared are drawn with the general program, since compiling a "
          "program of their own would hold the pictures behind it",
          why);
  }
  builder_ = std::make_unique<PipelineBuilder>(
      states_.size() * kRecordPrograms,
      [this](std::size_t slot, RenderDevice::CreateFailure& failure) {
        if (programDelayMs > 0)
          std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(programDelayMs));
        const ProgramWarmer::Program p = programOf(slot);
        return device_.makePipeline(*p.vertex, *p.fragment, p.colour, p.blend, nullptr, p.depth, failure);
      },
      [this](std::size_t slot) { warm(slot); });
  // Until the programs the first pictures draw with are made, the present path shows its pictures
  // from the software core's VRAM (the guest never waits for a compile): the programs of the
  // transfers, over which the first picture at the scale takes what the records before it wrote,
  // then those of the records shown meanwhile (foresee). The general program, which draws any op
  // but is many times slower for a driver to compile, comes after them; ops first drawn later wait
  // for their own programs rather than for that compile (see pipeline).
  for (const std::uint32_t flags :
       {std::uint32_t{REC_KIND_UPLOAD}, std::uint32_t{REC_KIND_FILL}, std::uint32_t{REC_KIND_COPY}})
    foresee(recordProgram(flags), flags);
  canvases_.reserve(2);
  snapshotStale_.reset(1024, 512, kStaleTile);
  alternateStale_.reset(1024, 512, kStaleTile);
  writtenSince_.reset(1024, 512, kWrittenTile);
}

bool RecordRasterizer::ready() {
  if (clearsDue_ != 0) return false;
  if (ready_) return true;
  // As a run draws, each has been drawn with once; otherwise made is enough.
  for (const Foreseen& f : foreseen_)
    if (programUse == ProgramUse::whenMade ? !f.warm : builder_->made(f.slot) == nullptr)
      return false;
  ready_ = true;
  return true;
}

// The general program draws every op no program of its own draws, a polygon that reads back what
// it draws over, say (drawn once as such, over no texel, so that a driver compiles it): the start
// waits for it and the transfers' programs alone, whatever else the first pictures draw.
void RecordRasterizer::foreseeStart() { foresee(0, REC_KIND_POLYGON | REC_F_READ_BACK); }

// Where the driver keeps what it compiles, the programs of every kind of op that draws whole rows
// are asked for once the game runs: its first pictures draw with several of them, which nothing can
// tell beforehand, and the general program, their stand-in meanwhile, draws several times slower.
// The builder makes them one a picture, each drawn first on the warming device, so that the
// window's device finds it compiled. Where the driver keeps nothing, each would be compiled again
// in the pictures' queue, and the general program goes on drawing their ops instead.
void RecordRasterizer::foreseeAfterStart() {
  if (!ownProgramsLater_) return;
  const std::uint32_t line = REC_KIND_LINE;
  const std::uint32_t flat = REC_KIND_POLYGON;
  const std::uint32_t gouraud = REC_KIND_POLYGON | REC_F_GOURAUD;
  const std::uint32_t sprite = REC_KIND_SPRITE;
  for (const std::uint32_t kind : {flat, gouraud, sprite, line}) {
    const std::uint32_t textures = kind == line ? 1 : 4;
    for (std::uint32_t texture = 0; texture < textures; ++texture) {
      const std::uint32_t mode =
          texture == 0 ? 0 : REC_F_TEXTURED | (texture - 1) << REC_F_DEPTH_SHIFT;
      for (const std::uint32_t blend : {0u, std::uint32_t{REC_F_SEMI}}) {
        const std::size_t slot = recordProgram(kind | mode | blend);
        if (states_[0].fragments[slot].code != nullptr) builder_->request(slot);
      }
    }
  }
}

RecordRasterizer::Foreseeing RecordRasterizer::foreseeing() const {
  Foreseeing counts;
  counts.wanted = foreseen_.size();
  for (const Foreseen& f : foreseen_)
    if (programUse == ProgramUse::whenMade ? f.warm : builder_->made(f.slot) != nullptr)
      counts.done += 1;
  return counts;
}

void RecordRasterizer::askForDepth() {
  if (depthAsked_) return;
  depthAsked_ = true;
  for (std::size_t i = 1; i < states_.size(); ++i) builder_->request(i * kRecordPrograms);
}

void RecordRasterizer::foresee(const FrameRecord& record, std::int32_t scale,
                               const psx::present::DepthTest* depth) {
  if (ready_) return;
  const RecordRasterPlan& plan = planner_.plan(record, std::max(scale, 1), {}, std::nullopt, false, depth);
  for (std::size_t k = 0; k < plan.ops.size(); ++k) {
    const std::uint32_t flags = plan.ops[k][REC_W_FLAGS];
    foresee(recordProgram(flags), flags);
    if ((flags & REC_F_DEPTH_MODES) == 0) continue;
    // Depth-ordered drawing: the general programs of the depth states (drawing over no texel
    // would need a depth target; they are counted as drawn with once made). The op's depth
    // companion follows it.
    for (std::size_t i = 1; i < states_.size(); ++i) foresee(i * kRecordPrograms, 0);
    ++k;
  }
}

void RecordRasterizer::foresee(std::size_t slot, std::uint32_t flags) {
  if (states_[slot / kRecordPrograms].fragments[slot % kRecordPrograms].code == nullptr ||
      std::any_of(foreseen_.begin(), foreseen_.end(),
                  [&](const Foreseen& f) { return f.slot == slot; }))
    return;
  foreseen_.push_back({slot, flags, false});
  builder_->requestSoon(slot);
}

// A driver that compiles a program's code for the targets it draws into at its first draw
// (lavapipe does) would do so in the first picture drawn with it: each program foreseen is drawn
// once, with the targets and textures the pictures bind, over no texel, a picture after it was made
// (and warmed, so the driver finds the compile in its cache).
void RecordRasterizer::warmUp(SDL_GPUCommandBuffer* cmd) {
  clearDue(cmd, false);
  if (ready_ || programUse != ProgramUse::whenMade) return;
  warmPlan_.scale = std::max(scale_, 1);
  warmPlan_.ops.clear();
  warmPlan_.quads[0].clear();
  for (Foreseen& f : foreseen_) {
    if (f.warm || builder_->made(f.slot) == nullptr) continue;
    if (!f.madeAt) f.madeAt = picturesShown_;
    if (*f.madeAt == picturesShown_) continue;
    f.warm = true;
    if (vram_.target == nullptr || f.slot >= kRecordPrograms) continue;
    psx::gpu::RecordOp op{};
    op[REC_W_FLAGS] = f.flags;
    warmPlan_.quads[0].push_back(
        {0, 0, 0, 1, static_cast<std::uint32_t>(warmPlan_.ops.size()), 0, 0, 0});
    warmPlan_.ops.push_back(op);
  }
  if (warmPlan_.ops.empty()) return;
  warmPlan_.batches.assign(1, {});
  warmPlan_.batches[0].planes[0].quadEnd = static_cast<std::uint32_t>(warmPlan_.quads[0].size());
  warming_ = true;
  execute(cmd, warmPlan_, false);
  warming_ = false;
}

bool RecordRasterizer::depthReady() {
  for (std::size_t i = 1; i < states_.size(); ++i)
    if (builder_->made(i * kRecordPrograms) == nullptr) return false;
  return true;
}

void RecordRasterizer::awaitPrograms(bool depth) {
  if (warming_ || (ready() && (!depth || depthReady()))) return;
  // The driver's compile is the host's time, as a present is: a loaded machine may take seconds.
  const psx::platform::Watchdog::PresentScope compiling;
  for (Foreseen& f : foreseen_) {
    builder_->await(f.slot);
    f.warm = true;
  }
  ready();
  if (depth)
    for (std::size_t i = 1; i < states_.size(); ++i) builder_->await(i * kRecordPrograms);
}

RecordRasterizer::~RecordRasterizer() {
  releaseImage();
  device_.release(outlineFields_);
  device_.release(outlineIndices_);
  for (Buffer* b : {&quadBuffer_, &opBuffer_, &clutBuffer_, &poolBuffer_}) device_.release(b->buffer);
  device_.release(indexBuffer_);
  device_.release(upload_);
  device_.release(downloadBuffer_);
  for (SDL_GPUGraphicsPipeline* p : builder_->stopAndTake()) device_.release(p);
}

// ---- Images and planes ----------------------------------------------------------------------

void RecordRasterizer::makePlane(Plane& p, std::int32_t width, std::int32_t height, std::int32_t scale) {
  p.width = width;
  p.height = height;
  p.scale = scale;
  const auto size = scaledSize(width, height, scale);
  p.target = device_.makeTexture(size, kTexelFormat, kDrawn);
  p.sampled =
      device_.makeTexture(size, kTexelFormat, kDrawn);  // a colour target only to be cleared
  p.alternate = device_.makeTexture(size, kTexelFormat, kDrawn);
  p.snapshot = device_.makeTexture(size, kTexelFormat, kDrawn);
}

void RecordRasterizer::releasePlane(Plane& p) {
  for (SDL_GPUTexture** t : {&p.target, &p.sampled, &p.alternate, &p.snapshot, &p.depth}) device_.release(*t);
  p = Plane{};
}

void RecordRasterizer::ensureImage(std::int32_t s) {
  if (s == scale_ && vram_.target != nullptr) return;
  releaseImage();
  scale_ = s;
  expectScale(s);
  makePlane(vram_, 1024, 512, s);
  // The new sampled copy holds nothing yet.
  sampledStale_.reset(1024 * s, 512 * s, kCopyTile);
  sampledStale_.markAll();
  snapshotStale_.markAll();
  alternateStale_.markAll();
  inStep_ = false;
  applied_ = false;
  writtenKnown_ = false;
}

void RecordRasterizer::releaseImage() {
  clearsDue_ = 0;
  releasePlane(vram_);
  for (Canvas& c : canvases_) releasePlane(c.plane);
  canvases_.clear();
  device_.release(fieldTexture_);
  fieldWidth_ = fieldHeight_ = 0;
  device_.release(captureTexture_);
  captureWidth_ = captureHeight_ = 0;
  picture = RecordPicture{};
  pictureCopy = RecordPicture{};
  readBack_.reset();
}

// ---- Buffers ---------------------------------------------------------------------------------

void RecordRasterizer::ensureBuffer(Buffer& b, std::uint32_t size) {
  if (b.buffer != nullptr && b.capacity >= size) return;
  const std::uint32_t capacity = std::max(size, b.capacity * 2);
  device_.release(b.buffer);
  SDL_GPUBufferCreateInfo info{};
  info.usage = SDL_GPU_BUFFERUSAGE_GRAPHICS_STORAGE_READ;
  info.size = capacity;
  b.buffer = SDL_CreateGPUBuffer(device_.gpu(), &info);
  if (b.buffer == nullptr) {
    fatalSdl("record storage buffer");
  }
  b.capacity = capacity;
}

void RecordRasterizer::ensureIndices(SDL_GPUCopyPass* copy) {
  if (indexBuffer_ != nullptr) return;
  constexpr std::uint32_t bytes = kIndexedQuads * 6 * sizeof(std::uint16_t);
  SDL_GPUBufferCreateInfo info{};
  info.usage = SDL_GPU_BUFFERUSAGE_INDEX;
  info.size = bytes;
  indexBuffer_ = SDL_CreateGPUBuffer(device_.gpu(), &info);
  if (indexBuffer_ == nullptr) {
    fatalSdl("record index buffer");
  }
  SDL_GPUTransferBuffer* staging = device_.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, bytes);
  // Cycled, as every upload buffer is mapped (a new buffer has no copy to wait for either way).
  auto* indices =
      static_cast<std::uint16_t*>(SDL_MapGPUTransferBuffer(device_.gpu(), staging, true));
  if (indices == nullptr) {
    fatalSdl("record index map");
  }
  for (std::uint32_t q = 0; q < kIndexedQuads; ++q)
    for (std::uint32_t k = 0; k < 6; ++k)
      indices[6 * q + k] = static_cast<std::uint16_t>(4 * q + std::array<std::uint32_t, 6>{0, 1, 2, 1, 3, 2}[k]);
  SDL_UnmapGPUTransferBuffer(device_.gpu(), staging);
  const SDL_GPUTransferBufferLocation source{staging, 0};
  const SDL_GPUBufferRegion region{indexBuffer_, 0, bytes};
  SDL_UploadToGPUBuffer(copy, &source, &region, false);
  device_.release(staging);
}

void RecordRasterizer::ensureTransfer(SDL_GPUTransferBuffer*& buffer, std::uint32_t& capacity,
                                      SDL_GPUTransferBufferUsage usage, std::uint32_t size) {
  if (buffer != nullptr && capacity >= size) return;
  const std::uint32_t grown = std::max(size, capacity * 2);
  device_.release(buffer);
  buffer = device_.makeTransferBuffer(usage, grown);
  capacity = grown;
}

// ---- Executing plans -------------------------------------------------------------------------

bool RecordRasterizer::execute(SDL_GPUCommandBuffer* cmd, const RecordRasterPlan& plan, bool alternate) {
  awaitPrograms(false);
  if (plan.batches.empty()) {
    if (plan.capture && plan.capture->batch == 0) capture(cmd, *plan.capture);
    return true;
  }
  const std::uint64_t largest = std::max({static_cast<std::uint64_t>(plan.quadCount()) * sizeof(RecordQuad),
                                          static_cast<std::uint64_t>(plan.ops.size()) * sizeof(psx::gpu::RecordOp),
                                          static_cast<std::uint64_t>(plan.clutPool.size()) * 2,
                                          static_cast<std::uint64_t>(plan.uploadPool.size()) * 2});
  if (largest > kMaxStorageBytes) {
    refused = true;
    return false;
  }
  // What is drawn and uploaded are the plan's quads with a line's runs joined.
  joinLineRuns(plan);
  const std::uint32_t Q =
      round4((joined_[0].size() + joined_[1].size() + joined_[2].size()) * sizeof(RecordQuad));
  const std::uint32_t O = round4(plan.ops.size() * sizeof(psx::gpu::RecordOp));
  const std::uint32_t C = round4(plan.clutPool.size() * 2);
  const std::uint32_t P = round4(plan.uploadPool.size() * 2);
  ensureBuffer(quadBuffer_, Q);
  ensureBuffer(opBuffer_, O);
  ensureBuffer(clutBuffer_, C);
  ensureBuffer(poolBuffer_, P);
  ensureTransfer(upload_, uploadCapacity_, SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD, Q + O + C + P);
  auto* mapped = static_cast<std::uint8_t*>(SDL_MapGPUTransferBuffer(device_.gpu(), upload_, true));
  if (mapped == nullptr) {
    fatalSdl("record upload map");
  }
  std::size_t at = 0;
  for (const auto& list : joined_) {
    if (!list.empty()) std::memcpy(mapped + at, list.data(), list.size() * sizeof(RecordQuad));
    at += list.size() * sizeof(RecordQuad);
  }
  if (!plan.ops.empty()) std::memcpy(mapped + Q, plan.ops.data(), plan.ops.size() * sizeof(psx::gpu::RecordOp));
  if (!plan.clutPool.empty()) std::memcpy(mapped + Q + O, plan.clutPool.data(), plan.clutPool.size() * 2);
  if (!plan.uploadPool.empty()) std::memcpy(mapped + Q + O + C, plan.uploadPool.data(), plan.uploadPool.size() * 2);
  SDL_UnmapGPUTransferBuffer(device_.gpu(), upload_);
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cmd);
  ensureIndices(copy);
  std::uint32_t offset = 0;
  for (const auto& [buffer, size] : {std::pair{&quadBuffer_, Q}, {&opBuffer_, O}, {&clutBuffer_, C}, {&poolBuffer_, P}}) {
    const SDL_GPUTransferBufferLocation source{upload_, offset};
    const SDL_GPUBufferRegion region{buffer->buffer, 0, size};
    SDL_UploadToGPUBuffer(copy, &source, &region, true);
    offset += size;
  }
  SDL_EndGPUCopyPass(copy);
  work.uploadBytes += Q + O + C + P;

  const std::size_t planeCount = 1 + canvases_.size();
  std::array<std::uint32_t, 3> base{0, static_cast<std::uint32_t>(joined_[0].size()),
                                    static_cast<std::uint32_t>(joined_[0].size() + joined_[1].size())};
  std::array<bool, 3> needsDepth{};
  std::array<bool, 3> cleared{};
  for (std::size_t j = 0; j < 3 && j < planeCount; ++j) {
    for (const RecordQuad& q : plan.quads[j]) {
      if ((plan.ops[q.op][0] & REC_F_DEPTH_MODES) != 0) {
        needsDepth[j] = true;
        break;
      }
    }
    Plane& p = plane(j);
    if (needsDepth[j] && p.depth == nullptr)
      p.depth = device_.makeTexture(scaledSize(p.width, p.height, p.scale), depthFormat_,
                                    SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET);
  }
  if (std::find(needsDepth.begin(), needsDepth.end(), true) != needsDepth.end())
    awaitPrograms(true);

  for (std::size_t i = 0; i < plan.batches.size(); ++i) {
    if (plan.capture && plan.capture->batch == i) capture(cmd, *plan.capture);
    const auto& batch = plan.batches[i];
    if (!alternate) bringSampledUp(cmd, plan, i);
    for (std::size_t j = 0; j < 3 && j < planeCount; ++j) {
      const JoinedRange range = joinedRanges_[i][j];
      if (range.quadBegin >= range.quadEnd) continue;
      Plane& p = plane(j);
      VertexParams shape{};
      shape.size[0] = static_cast<float>(p.scale * p.width);
      shape.size[1] = static_cast<float>(p.scale * p.height);
      shape.origin[0] = p.originX * p.scale;
      shape.origin[1] = p.originY * p.scale;
      shape.widths[0] = 1024 * p.scale;
      FragmentParams params{};
      static_assert(sizeof(FragmentParams) == 192 && offsetof(FragmentParams, outline) == 32);
      params.plane[0] = p.scale;
      params.plane[1] = p.originX;
      params.plane[2] = p.originY;
      params.plane[3] = plan.scale;
      params.ui[3] = std::bit_cast<std::int32_t>(1.0f / static_cast<float>(p.scale));
      if (j > 0 && canvases_[j - 1].key.crop()) {
        const RecordCanvas& key = canvases_[j - 1].key;
        params.ui[0] = key.unzoomedScale;
        params.ui[1] = key.cropOriginX;
        params.ui[2] = key.cropOriginY;
        shape.origin[2] = key.cropOriginX;
        shape.origin[3] = key.cropOriginY;
        shape.widths[1] = 1024 * key.unzoomedScale;
      }
      SDL_PushGPUVertexUniformData(cmd, 0, &shape, sizeof(shape));
      if (outlineFields_ != nullptr) params.outline = outlineUniform_;
      SDL_PushGPUFragmentUniformData(cmd, 0, &params, sizeof(params));
      SDL_GPUColorTargetInfo colour{};
      colour.texture = alternate ? p.alternate : p.target;
      colour.load_op = SDL_GPU_LOADOP_LOAD;
      colour.store_op = SDL_GPU_STOREOP_STORE;
      SDL_GPUDepthStencilTargetInfo depth{};
      if (needsDepth[j]) {
        depth.texture = p.depth;
        depth.clear_depth = 1.0f;
        depth.clear_stencil = 0;
        depth.load_op = cleared[j] ? SDL_GPU_LOADOP_LOAD : SDL_GPU_LOADOP_CLEAR;
        depth.stencil_load_op = depth.load_op;
        depth.store_op = SDL_GPU_STOREOP_STORE;
        depth.stencil_store_op = SDL_GPU_STOREOP_STORE;
        cleared[j] = true;
      }
      SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cmd, &colour, 1, needsDepth[j] ? &depth : nullptr);
      ++work.passes;
      SDL_GPUBuffer* const vertexStorage[2] = {quadBuffer_.buffer, opBuffer_.buffer};
      SDL_BindGPUVertexStorageBuffers(pass, 0, vertexStorage, 2);
      const SDL_GPUBufferBinding indices{indexBuffer_, 0};
      SDL_BindGPUIndexBuffer(pass, &indices, SDL_GPU_INDEXELEMENTSIZE_16BIT);
      SDL_GPUTexture* const fallback = vram_.sampled;
      const SDL_GPUTextureSamplerBinding samplers[5] = {
          {p.sampled, device_.nearestSampler},
          {vram_.sampled, device_.nearestSampler},
          {captureTexture_ != nullptr ? captureTexture_ : fallback, device_.nearestSampler},
          {outlineFields_ != nullptr ? outlineFields_ : fallback, device_.linearSampler},
          {outlineIndices_ != nullptr ? outlineIndices_ : fallback, device_.nearestSampler},
      };
      SDL_BindGPUFragmentSamplers(pass, 0, samplers, 5);
      SDL_GPUBuffer* storage[3] = {opBuffer_.buffer, clutBuffer_.buffer, poolBuffer_.buffer};
      SDL_BindGPUFragmentStorageBuffers(pass, 0, storage, 3);
      const EdgeSpace spaces[2] = {{shape.origin[1], shape.widths[0]}, {shape.origin[3], shape.widths[1]}};
      drawQuads(pass, plan, batchQuads(i, j), base[j] + range.quadBegin, needsDepth[j], spaces);
      SDL_EndGPURenderPass(pass);
    }
    copies_.clear();
    for (std::size_t j = 0; j < 3 && j < planeCount; ++j) {
      Plane& p = plane(j);
      writtenTexels(batchQuads(i, j), batch.planes[j].written, j, alternate);
      // The VRAM image's sampled copy is brought up where an op samples it.
      if (j == 0 && !alternate) continue;
      for (const RecordRect& r : texelRects_) {
        copies_.push_back({alternate ? p.alternate : p.target, r, p.sampled, r.x0, r.y0, 1});
        // What an in-between copied comes back from the draw target afterwards.
        if (alternate) alternateCopies_.push_back({p.target, r, p.sampled, r.x0, r.y0, 1});
      }
    }
    copyTextures(cmd, copies_);
  }
  if (plan.capture && plan.capture->batch == plan.batches.size()) capture(cmd, *plan.capture);
  return true;
}

// The VRAM image's sampled copy is behind its draw target only on the tiles marked stale, from one
// plan to the next: copying a whole tile is always right, and a tile need not be copied until an op
// samples it. Before a batch, the stale tiles its ops may sample are copied: the texture page a
// textured op reads, a copy's source, and the pixels under ops that blend or check the mask. An op
// whose reads are not known so (a read-back texture, a copy drawn on a canvas) takes every stale tile.
void RecordRasterizer::bringSampledUp(SDL_GPUCommandBuffer* cmd, const RecordRasterPlan& plan, std::size_t batch) {
  const std::int32_t s = vram_.scale, width = 1024 * s, height = 512 * s;
  sampledReads_.reset(width, height, kCopyTile);
  // Marks a rectangle of texels that wraps around the VRAM image's edges.
  const auto markWrapped = [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    x = (x % width + width) % width;
    y = (y % height + height) % height;
    w = std::min(w, width);
    h = std::min(h, height);
    for (const auto& [x0, x1] : {std::pair{x, std::min(x + w, width)}, {0, x + w - width}})
      for (const auto& [y0, y1] : {std::pair{y, std::min(y + h, height)}, {0, y + h - height}})
        if (x1 > x0 && y1 > y0) sampledReads_.mark({x0, y0, x1, y1});
  };
  bool all = plan.scale != s;
  ownReads_.clear();
  // A quad's two triangles often share one rectangle: it is brought up once.
  const auto noteOwnRead = [&](const RecordRect& r) {
    if (r.empty() || (!ownReads_.empty() && ownReads_.back().contains(r))) return;
    if (!ownReads_.empty() && r.contains(ownReads_.back())) {
      ownReads_.back() = r;
    } else {
      ownReads_.push_back(r);
    }
  };
  std::uint64_t lastPage = ~std::uint64_t{0};
  const std::size_t planeCount = std::min<std::size_t>(3, 1 + canvases_.size());
  for (std::size_t j = 0; j < planeCount && !all; ++j) {
    for (const RecordQuad& q : batchQuads(batch, j)) {
      if (all) break;
      const psx::gpu::RecordOp& op = plan.ops[q.op];
      const std::uint32_t flags = op[REC_W_FLAGS], kind = flags & 0xFFu;
      if (j == 0 && (flags & (REC_F_SEMI | REC_F_MASK_CHECK)) != 0) {
        const RecordRect r{std::max(q.x0, 0), std::max(q.y0, 0), std::min(q.x1, width), std::min(q.y1, height)};
        if (r.x1 - r.x0 <= kOwnReadSide && r.y1 - r.y0 <= kOwnReadSide) {
          noteOwnRead(r);
        } else {
          sampledReads_.mark(r);
        }
      }
      if (kind == REC_KIND_FILL || kind == REC_KIND_UPLOAD || kind == REC_KIND_LINE) continue;
      if (kind == REC_KIND_COPY) {
        if (j != 0 || q.planeKind != 0) {
          all = true;
          continue;
        }
        const auto at = [&](int w) { return static_cast<std::int32_t>(op[static_cast<std::size_t>(w)]); };
        markWrapped(q.x0 + (at(REC_W_U) - at(REC_W_X)) * s + at(REC_W_SHIFT_X),
                    q.y0 + (at(REC_W_V) - at(REC_W_Y)) * s + at(REC_W_SHIFT_Y), q.x1 - q.x0, q.y1 - q.y0);
        continue;
      }
      if (kind != REC_KIND_POLYGON && kind != REC_KIND_SPRITE) {
        all = true;
        continue;
      }
      if ((flags & REC_F_TEXTURED) == 0) continue;
      if ((flags & REC_F_READ_BACK) != 0) {
        all = true;
        continue;
      }
      // The page's 256 texels a side from the window base, in halfwords of the texture mode.
      const std::uint32_t mode = (flags >> REC_F_DEPTH_SHIFT) & 3u, shift = mode >= 2 ? 0 : 2 - mode;
      const std::uint32_t baseU = op[REC_W_WINDOW_BASE_U], baseV = op[REC_W_WINDOW_BASE_V];
      const std::uint64_t page = (std::uint64_t{baseU} << 32 | baseV) ^ (std::uint64_t{shift} << 62);
      if (page == lastPage) continue;
      lastPage = page;
      const auto x0 = static_cast<std::int32_t>((baseU >> shift) & 0x3FFu);
      const auto columns = static_cast<std::int32_t>(((baseU + 255u) >> shift) - (baseU >> shift) + 1u);
      markWrapped(x0 * s, static_cast<std::int32_t>(baseV & 0x1FFu) * s, columns * s, 256 * s);
    }
  }
  staleRects_.clear();
  const RecordRect clip{0, 0, width, height};
  // Too many rectangles of their own cost more as copies than their tiles.
  if (ownReads_.size() > kCopyRects) {
    for (const RecordRect& r : ownReads_) sampledReads_.mark(r);
    ownReads_.clear();
  }
  std::size_t tileRects = 0;  // the rectangles of whole tiles, before those of quads' own
  if (all) {
    sampledReads_.clear();
    sampledStale_.take(staleRects_, clip);
  } else {
    sampledStale_.moveShared(sampledReads_);
    sampledReads_.take(staleRects_, clip);
    tileRects = staleRects_.size();
    // What the whole tiles above left stale; a tile partly brought up stays marked.
    for (const RecordRect& r : ownReads_) {
      if (!sampledStale_.any(r)) continue;
      staleRects_.push_back(r);
      sampledStale_.clearInside(r);
    }
  }
  if (staleRects_.empty()) return;
  // Many scattered rectangles cost more as copies of their own than their bounds as one; the
  // quads' own rectangles are joined first, the tiles' runs kept while they are few.
  if (staleRects_.size() > kCopyRects) {
    const std::size_t from = tileRects <= kCopyRects && tileRects < staleRects_.size() ? tileRects : 0;
    RecordRect bounds = staleRects_[from];
    for (std::size_t i = from + 1; i < staleRects_.size(); ++i) bounds = psx::gpu::unite(bounds, staleRects_[i]);
    staleRects_.resize(from);
    staleRects_.push_back(bounds);
  }
  copyRects(cmd, staleRects_, vram_.target, vram_.sampled, 1);
}

void RecordRasterizer::bringSampledUpWholly(SDL_GPUCommandBuffer* cmd) {
  copyStale(cmd, sampledStale_, {0, 0, 1024 * vram_.scale, 512 * vram_.scale}, vram_.target, vram_.sampled, 1);
}

// A line's pixels are quads of their own. Pixels of one line next to each other on a row (or in a
// column) with one colour shade alike, whatever the quad they are drawn by, so a run of them
// becomes one quad: the texels covered, and the order of everything else, stay the same.
void RecordRasterizer::joinLineRuns(const RecordRasterPlan& plan) {
  joinedRanges_.resize(plan.batches.size());
  for (std::size_t j = 0; j < 3; ++j) {
    const psx::gpu::RecordQuadList& from = plan.quads[j];
    std::vector<RecordQuad>& to = joined_[j];
    to.clear();
    for (std::size_t i = 0; i < plan.batches.size(); ++i) {
      const auto& range = plan.batches[i].planes[j];
      const auto begin = static_cast<std::uint32_t>(to.size());
      for (std::uint32_t k = range.quadBegin; k < range.quadEnd; ++k) {
        const RecordQuad& q = from[k];
        if (to.size() > begin) {
          RecordQuad& last = to.back();
          if (last.op == q.op && last.param == q.param && last.planeKind == q.planeKind && last.extra == q.extra &&
              (plan.ops[q.op][0] & 0xFFu) == REC_KIND_LINE) {
            if (last.y0 == q.y0 && last.y1 == q.y1 && (last.x1 == q.x0 || q.x1 == last.x0)) {
              last.x0 = std::min(last.x0, q.x0);
              last.x1 = std::max(last.x1, q.x1);
              continue;
            }
            if (last.x0 == q.x0 && last.x1 == q.x1 && (last.y1 == q.y0 || q.y1 == last.y0)) {
              last.y0 = std::min(last.y0, q.y0);
              last.y1 = std::max(last.y1, q.y1);
              continue;
            }
          }
        }
        to.push_back(q);
      }
      joinedRanges_[i][j] = {begin, static_cast<std::uint32_t>(to.size())};
    }
  }
}

SDL_GPUGraphicsPipeline* RecordRasterizer::pipeline(std::size_t state, std::size_t program) {
  const std::size_t general = state * kRecordPrograms;
  if (states_[state].fragments[program].code != nullptr && program != 0 && programUse != ProgramUse::generalOnly) {
    const std::size_t slot = general + program;
    if (programUse == ProgramUse::awaited) return builder_->await(slot);
    if (SDL_GPUGraphicsPipeline* p = builder_->made(slot)) return p;
    // An op whose own program is not made yet draws with the general program once that has drawn
    // before. Otherwise its own is made now: a driver that compiles a program at its first draw
    // (lavapipe) would hold the pictures for the general program's compile, seconds on a busy
    // machine, where one op's own program takes a few tens of milliseconds.
    SDL_GPUGraphicsPipeline* fallback = builder_->made(general);
    if (fallback != nullptr && generalDrawn_[state]) {
      if (ownProgramsLater_) builder_->request(slot);
      return fallback;
    }
    const psx::platform::Watchdog::PresentScope compiling;
    return builder_->await(slot);
  }
  generalDrawn_[state] = true;
  if (SDL_GPUGraphicsPipeline* p = builder_->made(general)) return p;
  const psx::platform::Watchdog::PresentScope compiling;
  return builder_->await(general);
}

void RecordRasterizer::pictureShown() {
  picturesShown_ += 1;
  builder_->pictureShown();
  releaseWarmerWhenIdle();
}

void RecordRasterizer::makeUnpaced(bool unpaced) {
  builder_->setPaced(!unpaced);
  if (!unpaced) warmHeld_.store(false, std::memory_order_relaxed);
}

void RecordRasterizer::releaseWarmerWhenIdle() {
  if (!ready_ || warmerGone_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!builder_->idle()) {
    builderIdleSince_.reset();
    return;
  }
  if (!builderIdleSince_) builderIdleSince_ = now;
  if (std::chrono::duration<double, std::milli>(now - *builderIdleSince_).count() < warmerIdleMs)
    return;
  // The builder calls the warmer no more once this holds: it is this thread's from now on.
  if (!builder_->stopWarmingIfIdle()) return;
  warmerGone_ = true;
  if (!warmer_->on()) return;
  warmer_->release();
  brisel::info(
      "render",
      "the warming device was released: the programs first asked for from now on are compiled "
      "by the window's device");
}

void RecordRasterizer::expectScale(std::int32_t scale) { warmScale_.store(std::max(scale, 1), std::memory_order_relaxed); }

void RecordRasterizer::warm(std::size_t slot) {
  if (programUse != ProgramUse::whenMade || warmHeld_.load(std::memory_order_relaxed) ||
      !warmer_->start())
    return;
  const std::int32_t scale = warmScale_.load(std::memory_order_relaxed);
  ProgramWarmer::Bindings record;
  record.filters = {SDL_GPU_FILTER_NEAREST, SDL_GPU_FILTER_NEAREST, SDL_GPU_FILTER_NEAREST, SDL_GPU_FILTER_LINEAR,
                    SDL_GPU_FILTER_NEAREST};
  record.vertexUniformBytes = sizeof(VertexParams);
  record.fragmentUniformBytes = sizeof(FragmentParams);
  if (!warmer_->warm(programOf(slot), record, scale) || !alsoWarm_) return;
  const AlsoWarm also = std::move(alsoWarm_);
  alsoWarm_ = nullptr;
  also(*warmer_, scale);
}

ProgramWarmer::Program RecordRasterizer::programOf(std::size_t slot) const {
  static const SDL_GPUColorTargetBlendState kNoColour = [] {
    SDL_GPUColorTargetBlendState off{};
    off.enable_color_write_mask = true;
    off.color_write_mask = 0;
    return off;
  }();
  const PipelineState& st = states_[slot / kRecordPrograms];
  // Only the depth programs read the depth words the depth form of the vertex stage hands on.
  const bool depthWords = st.fragments != kRecordFragments;
  return {depthWords ? &kRecordDepthVertex : &kRecordVertex, &st.fragments[slot % kRecordPrograms], kTexelFormat,
          st.colour ? nullptr : &kNoColour, st.depth ? &st.target : nullptr};
}

void RecordRasterizer::drawQuads(SDL_GPURenderPass* pass, const RecordRasterPlan& plan,
                                 std::span<const RecordQuad> quads, std::uint32_t firstQuad, bool depth,
                                 const EdgeSpace (&spaces)[2]) {
  SDL_GPUGraphicsPipeline* bound = nullptr;
  // Only the general program wraps a polygon part's left edge into VRAM.
  const auto program = [&](std::size_t q) {
    const auto& op = plan.ops[quads[q].op];
    const EdgeSpace& space = spaces[quads[q].planeKind == 2 ? 1 : 0];
    return (op[0] & 0xFFu) == REC_KIND_POLYGON && leftEdgeWraps(op, quads[q], space.originY, space.width)
               ? 0
               : recordProgram(op[0]);
  };
  // Quads begin ... end split into runs of quads with one program, once for all the depth states
  // they go through.
  struct Run {
    std::size_t from, to, program;
  };
  std::vector<Run> runs;
  const auto split = [&](std::size_t begin, std::size_t end) {
    runs.clear();
    for (std::size_t from = begin; from < end;) {
      const std::size_t p = program(from);
      std::size_t to = from + 1;
      while (to < end && program(to) == p) ++to;
      runs.push_back({from, to, p});
      from = to;
    }
  };
  // The runs through one depth state, a draw for each.
  const auto draw = [&](std::size_t state) {
    for (const auto [from, to, p] : runs) {
      SDL_GPUGraphicsPipeline* chosen = pipeline(state, p);
      if (chosen != bound) {
        SDL_BindGPUGraphicsPipeline(pass, chosen);
        ++work.binds;
        bound = chosen;
      }
      ++work.draws;
      work.triangles += 2 * (to - from);
      if (measure)
        for (std::size_t q = from; q < to; ++q)
          work.pixels += static_cast<std::uint64_t>(std::max(quads[q].x1 - quads[q].x0, 0)) *
                         static_cast<std::uint64_t>(std::max(quads[q].y1 - quads[q].y0, 0));
      for (std::size_t at = from; at < to; at += kIndexedQuads) {
        const std::size_t n = std::min<std::size_t>(kIndexedQuads, to - at);
        SDL_DrawGPUIndexedPrimitives(pass, static_cast<Uint32>(6 * n), 1, 0, static_cast<Sint32>(4 * (firstQuad + at)),
                                     0);
      }
    }
  };
  if (!depth) {
    split(0, quads.size());
    draw(0);
    return;
  }
  const auto mode = [&](const RecordQuad& q) { return plan.ops[q.op][0] & REC_F_DEPTH_MODES; };
  const auto group = [&](const RecordQuad& q) {
    return (mode(q) & REC_F_DEPTH_MODEL) != 0 ? plan.ops[q.op + 1][7] & 0xFF : 0u;
  };
  for (std::size_t begin = 0; begin < quads.size();) {
    std::size_t end = begin + 1;
    while (end < quads.size() && mode(quads[end]) == mode(quads[begin]) && group(quads[end]) == group(quads[begin]))
      ++end;
    const std::uint32_t m = mode(quads[begin]);
    split(begin, end);
    if ((m & REC_F_DEPTH_MODEL) != 0) {
      SDL_SetGPUStencilReference(pass, static_cast<Uint8>(group(quads[begin]) | 0x80));
      for (std::size_t state : {5, 6, 7, 8}) draw(state);
    } else if ((m & REC_F_DEPTH_KIND1) != 0) {
      draw(4);
    } else if ((m & REC_F_DEPTH_TESTED) != 0) {
      SDL_SetGPUStencilReference(pass, 0x80);
      draw(2);
      draw(3);
    } else {
      draw(1);
    }
    begin = end;
  }
}

void RecordRasterizer::capture(SDL_GPUCommandBuffer* cmd, const psx::gpu::RecordCapture& c) {
  const std::size_t index = static_cast<std::size_t>(c.target);
  if (index > canvases_.size()) return;
  const Plane& p = plane(index);
  const std::int32_t w = c.rect.x1 - c.rect.x0, h = c.rect.y1 - c.rect.y0;
  if (w <= 0 || h <= 0) return;
  if (captureTexture_ == nullptr || captureWidth_ != w || captureHeight_ != h) {
    device_.release(captureTexture_);
    captureTexture_ = device_.makeTexture(scaledSize(w, h, scale_), kTexelFormat, SDL_GPU_TEXTUREUSAGE_SAMPLER);
    captureWidth_ = w;
    captureHeight_ = h;
  }
  const RecordRect local{c.rect.x0 - p.originX, c.rect.y0 - p.originY, c.rect.x1 - p.originX, c.rect.y1 - p.originY};
  copyTexture(cmd, {p.target, local, captureTexture_, 0, 0, p.scale});
}

void RecordRasterizer::copyTexture(SDL_GPUCommandBuffer* cmd, const TextureCopy& copy) {
  copyTextures(cmd, std::span(&copy, 1));
}

void RecordRasterizer::copyTextures(SDL_GPUCommandBuffer* cmd, std::span<const TextureCopy> copies) {
  SDL_GPUCopyPass* pass = nullptr;
  for (const TextureCopy& c : copies) {
    if (c.rect.x1 <= c.rect.x0 || c.rect.y1 <= c.rect.y0 || c.source == nullptr || c.destination == nullptr) continue;
    const std::int32_t s = c.scale;
    if (pass == nullptr) pass = SDL_BeginGPUCopyPass(cmd);
    SDL_GPUTextureLocation from{};
    from.texture = c.source;
    from.x = static_cast<Uint32>(c.rect.x0 * s);
    from.y = static_cast<Uint32>(c.rect.y0 * s);
    SDL_GPUTextureLocation to{};
    to.texture = c.destination;
    to.x = static_cast<Uint32>(c.x * s);
    to.y = static_cast<Uint32>(c.y * s);
    const auto w = static_cast<Uint32>((c.rect.x1 - c.rect.x0) * s);
    const auto h = static_cast<Uint32>((c.rect.y1 - c.rect.y0) * s);
    SDL_CopyGPUTextureToTexture(pass, &from, &to, w, h, 1, false);
    ++work.copies;
    work.copyPixels += static_cast<std::uint64_t>(w) * h;
  }
  if (pass != nullptr) SDL_EndGPUCopyPass(pass);
}

// The texels a batch may have changed in a plane: the 32 x 32 texel tiles its quads touch, cut to
// the batch's written bounds. Batches of a few scattered primitives copy far less than their bounds.
// In the VRAM image these tiles are where the sampled copy, the snapshot and the alternate target
// fall behind the texture drawn into.
void RecordRasterizer::writtenTexels(std::span<const RecordQuad> quads, const RecordRect& written,
                                     std::size_t planeIndex, bool alternate) {
  texelRects_.clear();
  const Plane& p = plane(planeIndex);
  TileRuns& copyTiles = copyTiles_[planeIndex];
  const RecordRect bounds{std::max(written.x0, 0) * p.scale, std::max(written.y0, 0) * p.scale,
                          std::min(written.x1, p.width) * p.scale, std::min(written.y1, p.height) * p.scale};
  if (bounds.empty() || quads.empty()) return;
  copyTiles.reset(p.width * p.scale, p.height * p.scale, kCopyTile);
  for (const RecordQuad& q : quads) copyTiles.mark({q.x0, q.y0, q.x1, q.y1});
  copyTiles.take(texelRects_, bounds);
  if (planeIndex == 0) {
    for (const RecordRect& r : texelRects_) {
      const RecordRect native{r.x0 / p.scale, r.y0 / p.scale, (r.x1 + p.scale - 1) / p.scale,
                              (r.y1 + p.scale - 1) / p.scale};
      if (!alternate) {
        sampledStale_.mark(r);
        snapshotStale_.mark(native);
      }
      alternateStale_.mark(native);
    }
  }
  // Many scattered rectangles cost more as copies of their own than the bounds as one.
  if (texelRects_.size() > kCopyRects) texelRects_.assign(1, bounds);
}

void RecordRasterizer::TileRuns::reset(std::int32_t width, std::int32_t height, std::int32_t tile) {
  const std::int32_t columns = (width + tile - 1) / tile, rows = (height + tile - 1) / tile;
  // The same grid is clear already: take leaves no marks behind.
  if (tile == tile_ && columns == columns_ && rows == rows_) return;
  tile_ = tile;
  columns_ = columns;
  rows_ = rows;
  words_ = (columns_ + 63) / 64;
  bits_.assign(static_cast<std::size_t>(words_) * static_cast<std::size_t>(rows_), 0);
}

void RecordRasterizer::TileRuns::mark(const RecordRect& r) {
  const std::int32_t x0 = std::max(r.x0, 0) / tile_, y0 = std::max(r.y0, 0) / tile_;
  const std::int32_t x1 = std::min((r.x1 + tile_ - 1) / tile_, columns_), y1 = std::min((r.y1 + tile_ - 1) / tile_, rows_);
  if (x1 <= x0 || y1 <= y0) return;
  const psx::gpu::VramBitmap::ColumnMasks columns(x0, x1);
  for (std::int32_t row = y0; row < y1; ++row) columns.apply(&bits_[static_cast<std::size_t>(row * words_)]);
}

bool RecordRasterizer::TileRuns::any(const RecordRect& r) const {
  const std::int32_t x0 = std::max(r.x0, 0) / tile_, y0 = std::max(r.y0, 0) / tile_;
  const std::int32_t x1 = std::min((r.x1 + tile_ - 1) / tile_, columns_), y1 = std::min((r.y1 + tile_ - 1) / tile_, rows_);
  if (x1 <= x0 || y1 <= y0) return false;
  const psx::gpu::VramBitmap::ColumnMasks columns(x0, x1);
  for (std::int32_t row = y0; row < y1; ++row) {
    const std::uint64_t* words = &bits_[static_cast<std::size_t>(row * words_)];
    for (std::uint32_t w = columns.first; w <= columns.last; ++w) {
      std::uint64_t mask = ~std::uint64_t{0};
      if (w == columns.first) mask &= columns.firstMask;
      if (w == columns.last) mask &= columns.lastMask;
      if ((words[w] & mask) != 0) return true;
    }
  }
  return false;
}

void RecordRasterizer::TileRuns::clearInside(const RecordRect& r) {
  const std::int32_t x0 = (std::max(r.x0, 0) + tile_ - 1) / tile_, y0 = (std::max(r.y0, 0) + tile_ - 1) / tile_;
  const std::int32_t x1 = std::min(r.x1 / tile_, columns_), y1 = std::min(r.y1 / tile_, rows_);
  for (std::int32_t row = y0; row < y1; ++row)
    for (std::int32_t x = x0; x < x1; ++x)
      bits_[static_cast<std::size_t>(row * words_ + x / 64)] &= ~(std::uint64_t{1} << (x % 64));
}

void RecordRasterizer::TileRuns::markAll() { std::fill(bits_.begin(), bits_.end(), ~std::uint64_t{0}); }

void RecordRasterizer::TileRuns::clear() { std::fill(bits_.begin(), bits_.end(), 0); }

void RecordRasterizer::TileRuns::moveShared(TileRuns& other) {
  for (std::size_t k = 0; k < bits_.size() && k < other.bits_.size(); ++k) {
    const std::uint64_t shared = bits_[k] & other.bits_[k];
    other.bits_[k] = shared;
    bits_[k] &= ~shared;
  }
}

void RecordRasterizer::TileRuns::take(std::vector<RecordRect>& out, const RecordRect& clip) {
  const std::size_t from = out.size();
  // The rectangles ending on the row above and those ending on this row, each in x order: a run
  // looks for its match with a cursor that only moves forward.
  above_.clear();
  for (std::int32_t row = 0; row < rows_; ++row) {
    const std::int32_t top = row * tile_;
    below_.clear();
    std::size_t cursor = 0;
    // A run may go on into the next word; it is closed where a clear bit is found.
    std::int32_t open = -1;
    const auto close = [&](std::int32_t end) {
      const RecordRect run{open * tile_, top, end * tile_, top + tile_};
      open = -1;
      while (cursor < above_.size() && out[above_[cursor]].x0 < run.x0) ++cursor;
      if (cursor < above_.size() && out[above_[cursor]].x0 == run.x0 && out[above_[cursor]].x1 == run.x1) {
        out[above_[cursor]].y1 = run.y1;
        below_.push_back(above_[cursor]);
      } else {
        below_.push_back(out.size());
        out.push_back(run);
      }
    };
    for (std::int32_t w = 0; w < words_; ++w) {
      std::uint64_t bits = bits_[static_cast<std::size_t>(row * words_ + w)];
      std::int32_t at = 0;
      while (at < 64) {
        if (open < 0) {
          if (bits == 0) break;
          at = std::countr_zero(bits);
          open = 64 * w + at;
        }
        const std::uint64_t ones = ~bits >> at == 0 ? 64 - at : std::countr_zero(~bits >> at);
        at += static_cast<std::int32_t>(ones);
        if (at < 64) {
          close(64 * w + at);
          bits &= at == 64 ? 0 : ~((std::uint64_t{1} << at) - 1);
        }
      }
    }
    if (open >= 0) close(columns_);
    std::swap(above_, below_);
  }
  std::fill(bits_.begin(), bits_.end(), 0);
  // Cut to the clip; a rectangle outside it goes.
  std::size_t kept = from;
  for (std::size_t i = from; i < out.size(); ++i) {
    const RecordRect r{std::max(out[i].x0, clip.x0), std::max(out[i].y0, clip.y0), std::min(out[i].x1, clip.x1),
                       std::min(out[i].y1, clip.y1)};
    if (!r.empty()) out[kept++] = r;
  }
  out.resize(kept);
}

void RecordRasterizer::useOutline(const psx::present::OutlineAtlas* atlas, const std::array<std::uint32_t, 4>& faces) {
  if (atlas != nullptr && atlas->generation != outlineGeneration_) loadOutlineAtlas(*atlas);
  for (std::size_t f = 0; f < faces.size(); ++f) outlineUniform_.faces[f] = static_cast<std::int32_t>(faces[f]);
}

void RecordRasterizer::loadOutlineAtlas(const psx::present::OutlineAtlas& atlas) {
  outlineGeneration_ = atlas.generation;
  device_.release(outlineFields_);
  device_.release(outlineIndices_);
  outlineUniform_ = OutlineUniform{};
  // An atlas with nothing placed yet (or whose pixels do not match its sizes) draws the game's own
  // texels, as no atlas does.
  const auto bytes = [](std::int32_t w, std::int32_t h, std::size_t each) {
    return static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0)) * each;
  };
  if (atlas.fieldWidth <= 0 || atlas.fieldHeight <= 0 || atlas.indexWidth <= 0 || atlas.indexHeight <= 0 ||
      atlas.fieldPixels.size() != bytes(atlas.fieldWidth, atlas.fieldHeight, 4) ||
      atlas.indexMap.size() != bytes(atlas.indexWidth, atlas.indexHeight, 8))
    return;
  outlineFields_ = device_.makeFilledTexture(
      {static_cast<std::uint32_t>(atlas.fieldWidth), static_cast<std::uint32_t>(atlas.fieldHeight)},
      atlas.fieldPixels);
  outlineIndices_ = device_.makeFilledTexture(
      {static_cast<std::uint32_t>(2 * atlas.indexWidth), static_cast<std::uint32_t>(atlas.indexHeight)},
      atlas.indexMap);
  outlineUniform_.outline[0] = atlas.fieldScale;
  for (std::size_t f = 0; f < atlas.fonts.size(); ++f) {
    const psx::present::OutlineFontPlace& place = atlas.fonts[f];
    outlineUniform_.fontPlaces[f][0] = place.x;
    outlineUniform_.fontPlaces[f][1] = place.y;
    outlineUniform_.fontPlaces[f][2] = place.row;
    outlineUniform_.fontSizes[f][0] = place.width;
    outlineUniform_.fontSizes[f][1] = place.height;
  }
}

MappedTransfer RecordRasterizer::download(const RecordPicture& p) {
  const std::int32_t a = std::max(p.scale, 1);
  const SDL_Rect rect{a * p.rect.x0, a * p.rect.y0, a * (p.rect.x1 - p.rect.x0), a * (p.rect.y1 - p.rect.y0)};
  if (p.texture == nullptr || rect.w <= 0 || rect.h <= 0) return {};
  ensureTransfer(downloadBuffer_, downloadCapacity_, SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD,
                 static_cast<std::uint32_t>(rect.w * rect.h * 2));
  return device_.download(p.texture, rect, downloadBuffer_, "record download");
}

void RecordRasterizer::selectField(SDL_GPUCommandBuffer* cmd, const FrameRecord& record) {
  const std::optional<std::int32_t> parity = record.undrawnRowParity();
  const RecordPicture& second = pictureCopy;
  if (!parity || second.texture == nullptr || second.rect.empty() || second.scale != scale_) return;
  const std::int32_t w = second.rect.x1 - second.rect.x0, h = second.rect.y1 - second.rect.y0;
  if (fieldTexture_ == nullptr || fieldWidth_ != w || fieldHeight_ != h) {
    device_.release(fieldTexture_);
    fieldTexture_ = device_.makeTexture(scaledSize(w, h, scale_), kTexelFormat, SDL_GPU_TEXTUREUSAGE_SAMPLER);
    fieldWidth_ = w;
    fieldHeight_ = h;
  }
  copyTexture(cmd, {second.texture, second.rect, fieldTexture_, 0, 0, scale_});
  // The doubled rows come from the picture itself, never from the field texture: a copy may not
  // read and write one texture.
  std::vector<TextureCopy>& rows = fieldRows_;
  rows.clear();
  for (std::int32_t i = 0; i < h; ++i) {
    if (((i + originRow_) & 1) != *parity) continue;
    const std::int32_t from = *parity == 0 ? i + 1 : i - 1;
    if (from < 0 || from >= h) continue;
    const std::int32_t y = second.rect.y0 + from;
    rows.push_back({second.texture, {second.rect.x0, y, second.rect.x1, y + 1}, fieldTexture_, 0, i, scale_});
  }
  copyTextures(cmd, rows);
  picture = {fieldTexture_, {0, 0, w, h}, {second.inner.x0 - second.rect.x0, 0, second.inner.x1 - second.rect.x0, h},
             scale_};
}

}  // namespace psx::render

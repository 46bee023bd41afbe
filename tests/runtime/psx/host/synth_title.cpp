/*
 * Drives the synthetic guest title through the product's host code, frame by frame, and supplies
 * the discs, catalogs, sessions and debug verbs that the tests put around it. SynthRuntime admits
 * the executable, derives the display-frame address from its header and creates the frame driver.
 * The driver runs the guest until it reaches that call, then commits the fields that the frame
 * lasted. Driver and guest also talk through words in guest RAM: the driver writes the scene,
 * kept-part and fill-step words, and reads back pad polls and the scene's draw entry. SynthSession
 * joins a catalog, an executable and headless services, and has one title session open at a time.
 */
#include "synth_title.h"

#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <iterator>

#include "brisel/content.h"
#include "brisel/cvar.h"
#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/command_args.h"
#include "runtime/psx/game/frame_loop.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/exec/executor.h"
#include "runtime/psx/machine/exec/registers.h"
#include "runtime/psx/present/guest_redraw.h"
#include "runtime/psx/render/render_state.h"
#include "support/synthetic_identity.h"
#include "support/test_support.h"

namespace kestrun::synth {

namespace {

// One frame: the guest runs from where its last frame ended until its display-frame call, turn by
// turn; the fields the frame lasted are then committed as one presentation.
class SynthFrameDriver final : public psx::game::FrameDriver {
 public:
  explicit SynthFrameDriver(Game& owner) : game(owner) {}

  void stepFrame(Core& core, std::uint32_t frame) override {
    // Frame 0 counts as a multiple too: with stallEvery 4, frames 0, 4 and 8 stall. The first test
    // also keeps a zero away from the remainder. The sleep comes before frameBegin, outside the
    // metered frame.
    if (stallEvery > 0 && frame % static_cast<std::uint32_t>(stallEvery) == 0) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(stallMs));
    }
    // 0 means no crash, so frame 0 cannot be picked.
    if (crashAt != 0 && frame == crashAt) {
      brisel::info("synth", "crashing at frame {}", frame);
      // Into a page that may not be touched: a real fault, and no undefined behaviour for the
      // sanitizers to stop at first.
      void* const page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    }
    // Metered the way a title's frame driver meters its frames.
    game.gpuPerf.frameBegin();
    game.timing.frameTick();
    psx::game::LogicFrame::begin(game, frame);
    game.gpuPerf.markPre();
    // The word goes 0 (untouched), 1 (draw the part), 2 (keep it). Writing only over a 0 leaves
    // the 2 from keepWhenDrawn alone; an unconditional 1 would make the guest draw the part again
    // every frame.
    if (SynthRuntime::keepsPart && core.mem_r32(kKeepPart) == 0) writeKeepPart(core, 1);
    // A fillStep of 0 leaves the guest's own word as it is. Otherwise the word is rewritten only
    // when it differs.
    if (SynthRuntime::fillStep != 0 && core.mem_r32(kFillStep) != SynthRuntime::fillStep)
      core.mem_w32(kFillStep, SynthRuntime::fillStep, psx::cpu::ExecutableWriteSource::mapped_store);
    const std::uint32_t fields = runGuest(core);
    {
      const GpuPerf::PhaseScope present(&game.gpuPerf, GpuPerf::Phase::present);
      // No field means the guest did not reach its display-frame call: nothing is presented as a
      // new picture and the audio does not advance.
      if (fields == 0) {
        game.framePresenter.commitUnpresented();
      } else {
        // Audio advances once a field, not once a frame, so a two-field frame makes two calls.
        for (std::uint32_t i = 0; i < fields; ++i) game.spuAudio.frame();
        game.framePresenter.commit(&core, fields);
        // Follows the commit, because it asks about the record in framePresenter.current.
        keepWhenDrawn(core);
      }
    }
    game.gpuPerf.frameEnd();
  }

 private:
  // The fields the guest's frame lasted (0: it did not reach its display-frame call).
  std::uint32_t runGuest(Core& core) {
    const GpuPerf::PhaseScope logic(&game.gpuPerf, GpuPerf::Phase::gameLogic);
    // The scene is on while interpolated frames are; its draw section runs first in the frame.
    core.mem_w32(kSceneBlock, game.mods.fps60 ? 2 : 0, psx::cpu::ExecutableWriteSource::mapped_store);
    // Has to come after the scene word is written and before the guest's first turn, since the
    // draw section runs first in the frame.
    if (psx::present::ReplayFrame* replay = game.runtime.replayFrame(core)) replay->beforeDraw(core);
    std::uint32_t fields = 0;
    // Ends at the first turn that yields fields, when the run is over, or after kTurnsPerFrame
    // turns. In the last case 0 is returned and the next frame carries on from the saved pc.
    for (int turn = 0; turn < kTurnsPerFrame && fields == 0 && !game.runEnded; ++turn) {
      const psx::cpu::ExecutionResult result =
          core.dynarecExecutor().executeUntilExit(core.pc, psx::cpu::ExecutionBudget::currentTurn(core));
      // Stored for every exit reason, so that the next turn, in this frame or a later one, resumes
      // where this one stopped.
      core.pc = result.pc;
      switch (result.reason) {
        case psx::cpu::ExecutionExitReason::frame_boundary:
          fields = game.timing.takeStepFields();
          break;
        case psx::cpu::ExecutionExitReason::fault:
        case psx::cpu::ExecutionExitReason::process_exit:
          brisel::error("synth", "the synthetic title stopped at 0x{:08X}: {}", result.pc, result.text);
          game.runEnded = true;
          break;
        // Other exits only end the turn; the loop gives the guest another.
        default:
          break;
      }
    }
    return fields;
  }

  static void writeKeepPart(Core& core, std::uint32_t value) {
    core.mem_w32(kKeepPart, value, psx::cpu::ExecutableWriteSource::mapped_store);
  }
  // The frame just committed drew the kept part: once its picture was drawn at the scale, the
  // guest keeps it.
  void keepWhenDrawn(Core& core) {
    // Only state 1 is waiting for an answer: 0 was never asked for and 2 is already settled.
    if (core.mem_r32(kKeepPart) != 1 || game.renderState == nullptr ||
        game.framePresenter.current == nullptr)
      return;
    const auto& raster = game.renderState->recordRaster;
    // Asked again after each committed frame, with that frame's own sequence, until the rasterizer
    // has caught up. Writing 2 then stops the asking.
    if (raster && raster->drewUpTo(game.framePresenter.current->sequence)) {
      writeKeepPart(core, 2);
      brisel::info("synth", "the kept part was drawn at the scale in record {}",
                   game.framePresenter.current->sequence);
    }
  }

  Game& game;
};

}  // namespace

namespace {
// Takes an offset into RAM, not a guest address, and does no bounds check: all four bytes must lie
// inside. The memcpy allows any alignment, and reading the array directly works on a const Core.
std::uint32_t ramWord(const Core& core, std::uint32_t offset) {
  std::uint32_t word;
  std::memcpy(&word, &core.ram[offset], sizeof word);
  return word;
}
}  // namespace

// A file that cannot be opened reads as zero bytes, so it ends like one shorter than 0x800 (2048)
// bytes: exe_ is empty, and the hash and identity are not computed.
SynthTitle::SynthTitle(const std::filesystem::path& executable) {
  std::ifstream in(executable, std::ios::binary);
  exe_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (exe_.size() < 0x800) {
    exe_.clear();
    return;
  }
  sha256_ = brisel::content::sha256_hex(brisel::content::sha256(exe_));
  identity_ = kestrun::test::syntheticIdentity(exe_, sha256_, kSerial, kDiscVariable);
}

SynthDebugMenu::SynthDebugMenu() {
  verb(psx::game::DebugVerb{"synthsleep",
                            "hold the game thread for ms milliseconds",
                            {psx::game::DebugParam::integer("ms", 0, 10000)},
                            [](psx::game::DebugCall& call) {
                              const std::int64_t ms = call.args.values[0].value_or(0);
                              // Blocks the thread that runs the verb, so the reply is written only
                              // after the whole wait.
                              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                              call.reply = fmt::format("slept {} ms", ms);
                            },
                            {},
                            false});
  // Rows for the overlay's debug pane: a plain verb, a verb with a parameter and a readout.
  verb(psx::game::DebugVerb{"synthhello", "Say hello", {}, [](psx::game::DebugCall& call) {
                              call.reply = "hello from the synthetic title";
                            }, {}, true});
  verb(psx::game::DebugVerb{"synthcount",
                            "Count up",
                            {psx::game::DebugParam::integer("to", 1, 3)},
                            [](psx::game::DebugCall& call) {
                              call.reply = fmt::format("counted to {}", call.args.values[0].value_or(0));
                            },
                            {},
                            true});
  readout("Pad polls", [](Core& core) { return fmt::format("{}", ramWord(core, kPadPolls)); });
}

// Yields nothing while the guest's entry word is 0, before admitExecutable has set the sentinel,
// or when the redraw fails. The return address register gets the sentinel because the guest
// routine is entered without a caller of its own; its result is read from v0.
std::optional<std::uint32_t> SynthSceneSection::draw(Core& core, psx::present::GuestRedraw& redraw) const {
  const std::uint32_t entry = core.mem_r32(kSceneDrawEntry);
  if (entry == 0 || returnSentinel == 0) return std::nullopt;
  core.gpr[psx::cpu::kRa] = returnSentinel;
  if (!redraw.run(entry, {})) return std::nullopt;
  return core.gpr[psx::cpu::kV0];
}

namespace {

// Eight words, 4 bytes apart, cover offsets 0 to 31: the 32 bytes that sceneTrackOf gives as
// stride.
constexpr psx::present::MotionWord kSceneWords[8] = {{0, {}},  {4, {}},  {8, {}},  {12, {}},
                                                     {16, {}}, {20, {}}, {24, {}}, {28, {}}};

// The track keeps the rule's address, so the rule must outlive it.
psx::present::MotionTrack sceneTrackOf(const psx::present::MotionRule& rule) {
  psx::present::MotionTrack track;
  track.name = "scene";
  track.base = kSceneRecord;
  track.words = kSceneWords;
  track.rule = &rule;
  track.stride = 32;
  track.count = 1;
  return track;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here:
// sceneTrack has to be declared before replay, which is handed its address.
SynthRuntime::SynthRuntime() : sceneTrack(sceneTrackOf(sceneRule)), replay(sceneSection, {&sceneTrack, 1}, {}, nullptr) {}

namespace {
brisel::cvar::Var<long> cv_synth_level("synth_level", 0, brisel::cvar::Options{false, "KESTRUN_SYNTH_LEVEL"});
const psx::config::Registration kSynthRegistration{&cv_synth_level};
const psx::game::TitleIntSetting kSynthSettings[] = {
    {"synth_level", "Synth level", " dB", &cv_synth_level, 0, 25, 10, nullptr, 0},
};
}  // namespace

std::span<const psx::game::TitleIntSetting> SynthRuntime::titleIntSettings() const { return kSynthSettings; }

// Both addresses come from the loaded header, so a failed load leaves them as they were. The
// scene's sentinel is the display-frame address itself; the two must change together.
psx::cpu::PsxExeLoad SynthRuntime::admitExecutable(Core& core, std::span<const std::uint8_t> bytes) {
  psx::cpu::PsxExeLoad load = GameRuntime::admitExecutable(core, bytes);
  if (load.loaded) {
    displayFrame.address = load.header.entry + kDisplayFrameOffset;
    sceneSection.returnSentinel = displayFrame.address;
  }
  return load;
}

void SynthRuntime::registerOverrides(Game& game) { displayFrame.bind(game.platformHle); }

std::unique_ptr<psx::game::FrameDriver> SynthRuntime::createFrameDriver(Game& game) {
  return std::make_unique<SynthFrameDriver>(game);
}

// Packs two neighbouring pad words into one value, the second in the upper half: words 1 and 2
// give 0x0000000200000001. Widening before the shift matters, as shifting a 32-bit value by 32 is
// undefined.
std::uint64_t SynthRuntime::inputPhase(Core& core) const {
  return (std::uint64_t{ramWord(core, kPadState + 4)} << 32) | ramWord(core, kPadState);
}

// The pad words the guest saw, one a poll, on the debug channel "synth" (the tests turn it on): a
// played demo's run would otherwise end on a line of thousands of words.
void SynthRuntime::reportRun(Core& core) const {
  static const brisel::Channel kSynthChannel{"synth"};
  const std::uint32_t polls = ramWord(core, kPadPolls);
  if (!kSynthChannel.enabled()) {
    brisel::info(kSynthChannel.name(), "synth pad: {} poll(s); KESTRUN_DEBUG=synth logs the words they read", polls);
    return;
  }
  std::string words;
  // The count reported is the full number of polls, but at most kPadLogFrames words are listed.
  for (std::uint32_t i = 0; i < polls && i < kPadLogFrames; ++i) {
    // Each entry is two bytes, low byte first: ff then bf prints as bfff.
    words += fmt::format(" {:04x}", core.ram[kPadLog + 2 * i] | (core.ram[kPadLog + 2 * i + 1] << 8));
  }
  brisel::debug(kSynthChannel, "synth pad log: {} poll(s):{}", polls, words);
}

// The services point at this object's own members, so it must stay in place and outlive whatever
// uses them.
HeadlessServices::HeadlessServices() {
  config.nopace = true;
  services.config = &config;
  services.renderDevice = &device;
  services.hostInput = &input;
  services.quitRequested = &quit;
  services.budget = &budget;
  services.configuredStatePending = false;
}

// The boot line and the file name both come from kSerial and must agree, or the disc would name an
// executable it does not hold.
bool makeDisc(std::vector<std::uint8_t> exe, const std::filesystem::path& chd, std::string* error) {
  const std::string cnf = std::string("BOOT = cdrom:\\") + kSerial + ";1\r\n";
  return kestrun::test::makeDataDisc({{"SYSTEM.CNF", {cnf.begin(), cnf.end()}}, {kSerial, std::move(exe)}}, chd,
                                     error);
}

std::unique_ptr<psx::host::TitleCatalog> makeCatalog(const SynthTitle& title) {
  return std::make_unique<psx::host::SingleTitleCatalog>(title.identity(), kProvisioningRoot,
                                                         std::make_unique<SynthRuntime>());
}

SynthSession::SynthSession(const SynthTitle& title, std::string_view executable)
    : SynthSession(title, makeCatalog(title), executable) {}

SynthSession::SynthSession(const SynthTitle& title, std::unique_ptr<psx::host::TitleCatalog> titles,
                           std::string_view executable)
    : catalog(std::move(titles)) {
  // Points into the catalog this session owns, which must therefore hold at least one title and
  // keep its list unchanged.
  availability.identity = &catalog->titles().front();
  availability.executable = executable;
  availability.bytes = title.exe();
}

std::unique_ptr<psx::host::TitleSession> SynthSession::make(psx::host::TitleSession::Role role) {
  return std::make_unique<psx::host::TitleSession>(*catalog, availability, role, false, process.services);
}

psx::host::TitleSession& SynthSession::open() {
  // The old session is destroyed before the new one is built, since both would use the same
  // services. A reference from an earlier open() is dangling from here on.
  session.reset();
  session = make();
  return *session;
}

SynthCatalog::SynthCatalog(std::vector<psx::host::TitleIdentity> titles, std::filesystem::path root)
    : titles_(std::move(titles)), root_(std::move(root)) {
  // One runtime a title, at the same index, so the addresses a runtime learns from its executable
  // are not shared between titles.
  for (std::size_t i = 0; i < titles_.size(); ++i) runtimes_.push_back(std::make_unique<SynthRuntime>());
}

std::unique_ptr<SynthCatalog> makePickerCatalog(const SynthTitle& title,
                                                std::span<const char* const> slugs,
                                                std::filesystem::path root,
                                                std::span<const char* const> titles) {
  static constexpr const char* kSerials[] = {"KEST_000.20", "KEST_000.21", "KEST_000.22", "KEST_000.23",
                                             "KEST_000.24", "KEST_000.25", "KEST_000.26", "KEST_000.27",
                                             "KEST_000.28", "KEST_000.29"};
  std::vector<psx::host::TitleIdentity> identities;
  // Slugs beyond the ten serials are dropped without a message.
  for (std::size_t i = 0; i < slugs.size() && i < std::size(kSerials); ++i) {
    psx::host::TitleIdentity identity = title.identity();
    // A title list shorter than the slugs is allowed: with two slugs and one title, the second
    // entry shows its slug.
    identity.title = i < titles.size() ? titles[i] : slugs[i];
    identity.slug = slugs[i];
    identity.serial = kSerials[i];
    identity.discEnvVar = nullptr;  // every title reads the disc KESTRUN_DISC names
    identities.push_back(identity);
  }
  return std::make_unique<SynthCatalog>(std::move(identities), std::move(root));
}

}  // namespace kestrun::synth

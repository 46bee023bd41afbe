// Save states of a live synthetic machine: capture and restore round trips, determinism with a CD
// read, an XA stream and an MDEC decode under way, the exact clock past 200 s, every section's
// refusals (a refused load leaves the machine as it was), damaged files and the digest that finds
// them, a title restore that throws, the memory card file, the title's section envelope, and
// KESTRUN_LOAD_STATE through kestrun-synth.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brisel/content.h"
#include "cores/psx/mdec/mdec.h"
#include "cores/psx/spu/spu.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/host/title_session.h"
#include "runtime/psx/render/render_state.h"
#include "runtime/psx/state/machine_state.h"
#include "runtime/psx/state/native_state_port.h"
#include "runtime/psx/state/section_table.h"
#include "runtime/psx/state/sections.h"
#include "runtime/psx/state/state_file.h"
#include "support/cd_fixtures.h"
#include "support/fuzz_mutations.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using psx::state::MachineState;
using psx::state::StateFile;
using Bytes = std::vector<std::uint8_t>;

// The data sectors fill 40..79 and the XA clip starts at 100, so the two runs of sectors do not
// overlap on the test disc.
constexpr std::uint32_t kDataLba = 40;
constexpr std::uint32_t kXaLba = 100;

// A title port whose payload is a counter; it records what it was asked.
class CounterPort final : public psx::state::NativeStatePort {
 public:
  // This name and the version below appear in the sentences that refuse a title section, so the
  // expected texts in the tests repeat them.
  const char* sectionName() const override { return "test.counter"; }
  std::uint32_t version() const override { return portVersion; }
  bool save(psx::platform::BlobWriter& out, std::string&) override {
    out.u32(counter);
    return true;
  }
  // Only stages the value. The counter itself waits for restored(), so a load that is refused
  // between the two calls leaves the title's state as it was.
  bool load(psx::platform::BlobReader& in, std::string& error) override {
    staged = in.u32();
    if (!in.ok) error = "the counter is missing";
    return in.ok;
  }
  // Takes over the staged value once the machine's sections are in. The call is counted before the
  // throw, so that a refused restore shows in restoredCalls too, while the counter keeps its old
  // value.
  void restored(Core&) override {
    restoredCalls += 1;
    if (staged == kRefusedCounter) throw std::runtime_error("the counter cannot take 99");
    counter = staged;
  }

  // The one staged value that restored() refuses. save() and load() take it like any other, which
  // is how a test gets it into a state file.
  static constexpr std::uint32_t kRefusedCounter = 99;
  // Written as the u32 after the envelope's layout byte. The hand-built envelopes below therefore
  // begin 1, 3, 0, 0, 0.
  std::uint32_t portVersion = 3;
  std::uint32_t counter = 7;
  std::uint32_t staged = 0;
  int restoredCalls = 0;
};

// The synthetic title, with or without the counter port.
class PortedRuntime final : public psx::game::GameRuntime {
 public:
  psx::cpu::PsxExeLoad admitExecutable(Core& core, std::span<const std::uint8_t> bytes) override {
    return inner.admitExecutable(core, bytes);
  }
  void registerOverrides(Game& game) override { inner.registerOverrides(game); }
  std::unique_ptr<psx::game::FrameDriver> createFrameDriver(Game& game) override {
    return inner.createFrameDriver(game);
  }
  std::uint64_t inputPhase(Core& core) const override { return inner.inputPhase(core); }
  // Reads withPort on each call, so a test can give the running title native state, or take it
  // away, without booting again.
  psx::state::NativeStatePort* nativeState(Core&) override { return withPort ? &port : nullptr; }

  kestrun::synth::SynthRuntime inner;
  CounterPort port;
  bool withPort = false;
};

// A disc of data sectors and a clip of XA audio sectors, for the CD and XA cases.
std::filesystem::path makeTestDisc(const std::filesystem::path& dir) {
  kestrun::test::DiscBuilder disc;
  // Each sector is filled with one byte, 7 times its index cut to eight bits: sector 40 holds 0,
  // sector 41 holds 7 and sector 77 holds 259 - 256 = 3. Neighbouring sectors thus differ, and a
  // read that went on from the wrong place would bring other bytes.
  for (std::uint32_t i = 0; i < 40; ++i) disc.placeData(kDataLba + i, Bytes(2048, static_cast<std::uint8_t>(i * 7)));
  const auto xa = kestrun::test::encodeXaSectors(kestrun::test::sinePcm(440.0, 37800.0, 40000, 9000.0, true), {});
  for (std::size_t i = 0; i < xa.size(); ++i) disc.place(kXaLba + static_cast<std::uint32_t>(i), xa[i]);
  const std::filesystem::path chd = dir / "test.chd";
  std::string error;
  // A failure is recorded but does not stop the program. The path is returned all the same, and
  // the tests that need the disc then fail on their own.
  EXPECT_TRUE(disc.writeChd(chd, &error)) << error;
  return chd;
}

// One disc for the whole program: the title's disc variable is read once per process.
const std::filesystem::path& testDisc() {
  // The directory comes before the path because makeTestDisc writes into it. Both are made on the
  // first call and last until the program ends, so the tests that follow share the file.
  static const kestrun::test::TempDir discDir;
  static const std::filesystem::path chd = makeTestDisc(discDir.path());
  return chd;
}

// Boots the synthetic title in process and gives the tests their few verbs: boot, step, capture,
// restore and digest. Card file and configuration belong to one test at a time; the disc is
// shared. The tests reach the title's port through the runtime pointer.
class MachineStateTest : public ::testing::Test {
 protected:
  MachineStateTest() : discEnv("KESTRUN_SYNTH_DISC", testDisc().string()) {
    psx::config::set_runtime("KESTRUN_CARD", (dir / "card.mcr").string());
    psx::config::set_runtime("KESTRUN_PAD_RECORD", "0");
    auto owned = std::make_unique<PortedRuntime>();
    // The catalog takes ownership of the runtime on the next line. This plain pointer stays behind
    // so that a test can reach the port and withPort, and it must not be used once synth is gone.
    runtime = owned.get();
    synth.emplace(title, std::make_unique<psx::host::SingleTitleCatalog>(title.identity(), "scratch/bin",
                                                                         std::move(owned)));
  }
  ~MachineStateTest() override {
    // The session goes first, while the card path is still configured and the temporary directory
    // still exists. The members are destroyed only after this body has run.
    synth->session.reset();
    psx::config::clear_runtime("KESTRUN_CARD");
    psx::config::clear_runtime("KESTRUN_PAD_RECORD");
  }

  // Opens the title, boots it and steps it the given number of times. A test may call it more than
  // once, and should then use the Game of the latest call.
  Game& boot(int steps) {
    EXPECT_TRUE(synth->open().boot());
    run(steps);
    return synth->game();
  }
  void run(int steps) {
    for (int i = 0; i < steps; ++i) synth->session->step();
  }
  Game& game() { return synth->game(); }

  Bytes capture() {
    std::string error;
    auto bytes = MachineState(game()).capture(error);
    EXPECT_TRUE(bytes) << error;
    // A failed capture has already been reported above. The empty bytes let the test run on to its
    // own comparison instead of reading an optional that holds nothing.
    return bytes.value_or(Bytes{});
  }
  // The load's sentence, or "" when it loaded.
  std::string restore(const Bytes& bytes) {
    std::string error;
    const auto outcome = MachineState(game()).restore(bytes, error);
    // An outcome and an error sentence must exclude each other. With that checked here, the tests
    // can judge a load by the sentence alone.
    EXPECT_EQ(outcome.has_value(), error.empty());
    return error;
  }

  // RAM, VRAM, sound RAM, the registers and the clock.
  std::string digest() {
    Game& g = game();
    Bytes all(g.core.ram.begin(), g.core.ram.end());
    const auto vram = g.core.gpuDevice->vram();
    const auto* v = reinterpret_cast<const std::uint8_t*>(vram.data());
    all.insert(all.end(), v, v + vram.size_bytes());
    std::vector<std::uint16_t> spuRam(256 * 1024);
    // SPU_PeekRAM takes no machine argument and reads whichever SPU is current, so this game's has
    // to be selected first. The buffer holds 256 * 1024 sixteen-bit words, which is the 512 KiB of
    // sound RAM.
    g.spu.makeCurrent();
    SPU_PeekRAM(spuRam.data());
    const auto* s = reinterpret_cast<const std::uint8_t*>(spuRam.data());
    all.insert(all.end(), s, s + spuRam.size() * 2);
    // Appends eight bytes, lowest first, whatever the width of the value, so that a 32-bit
    // register and a 64-bit half of the clock take the same room in the hashed bytes.
    const auto put = [&](std::uint64_t value) {
      for (int i = 0; i < 8; ++i) all.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    for (const std::uint32_t r : g.core.gpr) put(r);
    put(g.core.hi), put(g.core.lo), put(g.core.pc);
    // The clock is 128 bits wide and put() takes 64, so it goes in as a low and a high half.
    // Leaving out the high half would hide a difference in the upper bits.
    put(static_cast<std::uint64_t>(g.timing.time.now)), put(static_cast<std::uint64_t>(g.timing.time.now >> 64));
    return brisel::content::sha256_hex(brisel::content::sha256(all));
  }

  kestrun::test::TempDir dir;
  kestrun::test::ScopedEnv discEnv;
  kestrun::synth::SynthTitle title{SYNTH_EXE};
  PortedRuntime* runtime = nullptr;
  std::optional<kestrun::synth::SynthSession> synth;
};

// The file with one section's payload replaced.
Bytes withSection(const Bytes& file, std::string_view name, const Bytes& payload) {
  StateFile::OpenError error;
  const auto opened = StateFile::open(file, error);
  EXPECT_TRUE(opened) << error.text;
  psx::state::StateImage image;
  // Copies the entries in the order the file has them and swaps the one payload. A name that the
  // file lacks changes nothing, so a caller must name a section that is there.
  for (const StateFile::Entry& entry : opened->entries()) {
    const auto original = *opened->section(entry.name);
    EXPECT_TRUE(image.add(entry.name, entry.name == name ? std::span<const std::uint8_t>(payload) : original));
  }
  // Sealed again over the new contents, so the digest matches the edit. Without this the edited
  // section would not be what the load is judged by, and its decoder's own refusal could not be
  // tested.
  image.seal();
  return image.take();
}

// Returns a copy, so the caller may edit it without touching the file. The file must open and must
// carry the section, as neither result is checked here.
Bytes sectionOf(const Bytes& file, std::string_view name) {
  StateFile::OpenError error;
  const auto opened = StateFile::open(file, error);
  const auto payload = opened->section(name);
  return {payload->begin(), payload->end()};
}

// A section's payload written from the live machine after a change, which is then undone.
template <class T>
Bytes payloadWith(Game& game, std::string_view name, T& field, T value) {
  // The value goes into the live machine, and the section's own save function writes it out. That
  // puts the bad value at the right offset without the test knowing the layout. The field and the
  // value must have the same type, which is why some callers name T themselves.
  const T kept = field;
  field = value;
  psx::platform::BlobWriter out;
  std::string error;
  for (const psx::state::SectionRow& row : psx::state::kSections) {
    if (row.name == name) {
      EXPECT_TRUE(row.save(game, out, error)) << error;
    }
  }
  // Puts the old value back before returning. The refusal test compares the whole machine with an
  // earlier capture, and a value left behind would make that comparison fail.
  field = kept;
  return out.bytes;
}

// Overwrites four bytes, lowest first: 0x200004 becomes 04 00 20 00. The vector is not grown, so
// at + 3 must already lie inside it.
void putStateU32(Bytes& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Runs twice, without and with the title's port, because the port adds a section of its own: 15
// entries become 16.
TEST_F(MachineStateTest, CaptureRestoreCaptureIsByteIdentical) {
  for (const bool withPort : {false, true}) {
    runtime->withPort = withPort;
    boot(12);
    const Bytes first = capture();
    StateFile::OpenError error;
    const auto file = StateFile::open(first, error);
    ASSERT_TRUE(file) << error.text;
    EXPECT_EQ(file->entries().size(), withPort ? 16u : 15u);
    EXPECT_EQ(restore(first), "");
    EXPECT_EQ(capture(), first) << "with the title's port: " << withPort;
    run(3);
    // The counterpart of the equality above: after three more frames the capture must differ, or
    // the comparison could not tell one moment of the machine from another.
    EXPECT_NE(capture(), first);
  }
}

// The record canvases travel in the gpu section; the loaded ones, with copies of the presenter's
// sealed records, wait for the next record picture, and a save taken meanwhile keeps them.
TEST_F(MachineStateTest, RecordCanvasesTravelWithTheGpuSection) {
  Game& g = boot(8);
  psx::render::RenderState& render = *g.renderState;
  // The rectangles are given as corners, so the second one is 832 - 512 = 320 wide and 480 - 256 =
  // 224 high. The first canvas has a negative value in its first pair, which a load accepts.
  const std::vector<psx::render::CanvasWindows> windows = {{{0, 0, 256, 240}, {{-3, 4}, {1, 2}}},
                                                           {{512, 256, 832, 480}, {{0, 0}, {0, 0}}}};
  render.restoreRecords(windows, {});
  const Bytes saved = capture();
  // Replaces the canvases with another one after the save, so the windows found below can only
  // have come out of the file.
  render.restoreRecords({{{0, 0, 64, 64}, {}}}, {});
  EXPECT_EQ(restore(saved), "");
  EXPECT_EQ(render.canvasWindows(), windows);
  ASSERT_TRUE(render.restoredPicture.has_value());
  // Compares by sequence number: the records handed to the renderer must be the ones the presenter
  // holds after the load, in the same order.
  std::vector<std::uint64_t> held, handed;
  for (const psx::present::FrameRecord* record : g.framePresenter.heldRecords()) held.push_back(record->sequence);
  for (const psx::present::FrameRecord& record : render.restoredPicture->records) handed.push_back(record.sequence);
  EXPECT_FALSE(held.empty());
  EXPECT_EQ(handed, held);
  // Nothing has been drawn since the load, so the restored picture is still waiting. A save taken
  // now must write the same bytes as the one it came from.
  EXPECT_EQ(capture(), saved);
}

// A saved canvas outside VRAM, empty, or with a negative part beyond the buffer refuses the load,
// which changes nothing.
TEST_F(MachineStateTest, ACanvasThatDoesNotFitVramRefusesTheLoad) {
  Game& g = boot(8);
  psx::render::RenderState& render = *g.renderState;
  const std::vector<psx::render::CanvasWindows> kept = {{{0, 0, 320, 240}, {{-3, 4}, {1, 2}}}};
  // Each entry breaks one rule. VRAM is 1024 by 512, so the first two reach one pixel too far.
  // Then come a negative left edge, a bottom edge equal to the top, a right edge equal to the
  // left, and a negative value in either place of the second pair.
  const std::vector<psx::render::CanvasWindows> bad = {
      {{0, 0, 1025, 240}, {}}, {{0, 0, 320, 513}, {}},
      {{-1, 0, 320, 240}, {}}, {{0, 0, 320, 0}, {}},
      {{64, 0, 64, 240}, {}},  {{0, 0, 320, 240}, {{0, 0}, {-1, 0}}},
      {{0, 0, 320, 240}, {{0, 0}, {0, -1}}}};
  for (const psx::render::CanvasWindows& canvas : bad) {
    // The live renderer takes the bad canvas unchecked and the capture writes it down, which gives
    // a properly sealed file with a bad rectangle inside. The good canvas goes back before the
    // load, so that any change by the refused load would show.
    render.restoreRecords({canvas}, {});
    const Bytes saved = capture();
    render.restoreRecords(kept, {});
    EXPECT_EQ(restore(saved), "gpu section: a record canvas's buffer or windows do not decode")
        << canvas.rect.x0 << "," << canvas.rect.y0 << "," << canvas.rect.x1 << "," << canvas.rect.y1;
    EXPECT_EQ(render.canvasWindows(), kept);
  }
}

TEST_F(MachineStateTest, RestoredRunsMatchWithCdXaAndMdecUnderWay) {
  Game& g = boot(20);
  // A data read in flight, an XA clip playing into the SPU's CD input and an MDEC decode that
  // has half of its words.
  g.cdc.setMode(0x80);
  // The read, the clip and the decode are started by hand so that the state is taken in the middle
  // of all three, where a piece of progress left out of the file would send the two runs apart.
  g.cdc.beginRead(kDataLba);
  g.xa.play(0, kXaLba, kXaLba + 30, true);
  // MDEC_Write names no machine and acts on the decoder that is bound, so this game's must be
  // bound before the words are sent.
  g.mdec.bind();
  // The command announces 64 words and the loop sends 32, so the decoder is left waiting for the
  // other half.
  MDEC_Write(0, 0x1F801820, 0x30000000u | 64);
  for (int i = 0; i < 32; ++i) MDEC_Write(0, 0x1F801820, 0xFE00FE00u);
  run(2);
  // Both must still be busy after two frames. If either had finished, the rest of the test would
  // pass without covering it.
  ASSERT_NE(g.cdc.reading, 0u);
  ASSERT_TRUE(g.xa.isActive());

  const Bytes saved = capture();
  const std::uint64_t frame = synth->session->steps;  // the host's frame numbers follow the state
  run(25);
  const std::string a = digest();
  const Bytes after = capture();
  ASSERT_EQ(restore(saved), "");
  // The step count lives in the host's session and is not part of the file. Without putting it
  // back, the second run would number its frames 25 higher than the first.
  synth->session->steps = frame;
  run(25);
  EXPECT_EQ(digest(), a);
  const Bytes again = capture();
  // Compares section by section instead of whole files, so a failure names the part that went
  // astray. The loop below finds the first differing byte for the message.
  for (const std::string_view name : psx::state::section::kRequired) {
    const Bytes x = sectionOf(again, name), y = sectionOf(after, name);
    std::size_t at = 0;
    while (at < x.size() && at < y.size() && x[at] == y[at]) ++at;
    EXPECT_EQ(x, y) << name << " differs from byte " << at << " of " << x.size();
  }
}

// A load latches the guest projection plan again for the display the restored machine shows,
// whatever was latched before it.
TEST_F(MachineStateTest, ALoadLatchesTheRestoredDisplay) {
  Game& g = boot(6);
  // The latch takes place on the record path, so on the other path the checks below would mean
  // nothing.
  ASSERT_EQ(g.core.renderPath, psx::present::RenderPath::record);
  const psx::gpu::VramRect shown = psx::present::DisplayPresenter::presentedRect(g.core);
  const Bytes saved = capture();
  // Clears the plan after the save. The sizes found afterwards must then have been worked out
  // again by the load.
  g.projectionPlan = {};
  ASSERT_EQ(restore(saved), "");
  EXPECT_EQ(g.projectionPlan.display,
            (psx::present::PixelSize{static_cast<std::uint32_t>(shown.width), static_cast<std::uint32_t>(shown.height)}));
  EXPECT_EQ(g.projectionPlan.drawWidth, shown.width);
}

TEST_F(MachineStateTest, ClockPast200SecondsIsExactAndCdDeadlinesStillFire) {
  Game& g = boot(4);
  // At a PlayStation's 33.8688 MHz, 32 bits of ticks run out after about 127 seconds, so a count
  // beyond 200 seconds shows any place that keeps too few bits.
  const std::uint64_t ticks = 200ull * psx::frame::kCpuHz + 12345;
  // Whole ticks sit above bit 32 and the part of a tick below it. The 77 is such a part, and the
  // exact comparison after the load proves that it is not rounded away.
  g.timing.time.now = (psx::frame::u128{ticks} << 32) + 77;
  // The last field boundary is set 1000 ticks before the clock, because a state whose boundary
  // lies after its clock is refused.
  g.timing.time.boundary = psx::frame::u128{ticks - 1000} << 32;
  g.cdc.setMode(0x80);
  g.cdc.beginRead(kDataLba);
  const Bytes saved = capture();
  const psx::frame::u128 now = g.timing.time.now;
  const psx::frame::u128 boundary = g.timing.time.boundary;
  run(3);
  ASSERT_EQ(restore(saved), "");
  EXPECT_TRUE(g.timing.time.now == now);
  EXPECT_TRUE(g.timing.time.boundary == boundary);
  // Read after the load and before the next frames, so any advance comes from deadlines that ran
  // on the restored clock.
  const std::uint32_t position = g.cdc.position;
  run(3);
  EXPECT_GT(g.cdc.position, position) << "the drive's sector deadlines fall due after the restore";
}

TEST_F(MachineStateTest, RefusedSectionsLeaveTheMachineAsItWas) {
  Game& g = boot(10);
  // The good state is two frames older than the machine it is loaded into. A refused load that had
  // already written some sections would therefore differ from the capture taken before it.
  const Bytes good = capture();
  run(2);
  const Bytes before = capture();

  struct Case {
    std::string section;
    Bytes payload;
    std::string sentence;
  };
  std::vector<Case> cases;
  const auto edited = [&](std::string_view name, std::size_t at, std::uint32_t value) {
    Bytes payload = sectionOf(good, name);
    putStateU32(payload, at, value);
    return payload;
  };
  Bytes cpu = sectionOf(good, "cpu");
  // The first byte of the section is its layout number, and it is checked before the rest is
  // decoded.
  cpu[0] = 3;
  cases.push_back({"cpu", cpu, "cpu section layout 3, this build writes 4"});
  // The u32 after the layout byte becomes 132 and is refused as soon as it is read, which gives
  // the 1 + 4 = 5 bytes consumed.
  cases.push_back({"cpu", edited("cpu", 1, 132), "the cpu section is 217 bytes and did not decode (5 consumed)"});
  cases.push_back({"ram", Bytes(2097151, 0), "the ram section is 2097151 bytes; 2097152 were needed"});
  cases.push_back({"scratchpad", Bytes(10, 0), "the scratchpad section is 10 bytes; 1024 were needed"});
  // After the layout byte, 01 10 00 00 reads as 0x1001, or 4097 residencies.
  cases.push_back({"images", {1, 0x01, 0x10, 0, 0}, "images: 4097 residencies is past any machine's"});
  // One residency by hand: layout 1, a count of 1, a name length of 1, 'x', eight zero bytes, a
  // range count of 1 and a start of 0. That makes 26 bytes. The four added next hold the range's
  // end, 0x200004, which is four bytes past the 2 MiB of main RAM.
  Bytes image{1, 1, 0, 0, 0, 1, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  image.resize(image.size() + 4);
  putStateU32(image, 26, 0x200004);
  cases.push_back({"images", image,
                   "images: residency 'x' carries a range 0x0..0x200004 that is empty, outside main RAM, out of order "
                   "or overlapping"});
  cases.push_back({"gte", Bytes(20, 0), "the gte section is 20 bytes and did not decode (4 consumed)"});
  cases.push_back({"gpu", edited("gpu", 1, 0x7FFFFFFF), ""});
  // The sentence is built from the payload's actual size, so the test does not depend on how long
  // this section happens to be.
  cases.back().sentence = "the gpu section is " + std::to_string(cases.back().payload.size()) +
                          " bytes and did not decode (5 consumed)";
  // A layout byte, a block length of 4, four made-up bytes and then the last 63 bytes of the good
  // section. Everything around the emulator's own block stays intact, so the refusal comes from
  // that block.
  Bytes spu{2, 4, 0, 0, 0, 1, 2, 3, 4};
  const Bytes goodSpu = sectionOf(good, "spu");
  spu.insert(spu.end(), goodSpu.end() - 63, goodSpu.end());
  cases.push_back({"spu", spu, "SPU_StateAction could not read its section (4 bytes offered)"});
  Bytes spuField = goodSpu;
  // Takes one byte out of the section's tail. The emulator's block before it is whole and loads,
  // and the field run after it comes up short.
  spuField.erase(spuField.end() - 34);
  cases.push_back({"spu", spuField, "spu section: the SPU's field run does not decode"});
  Bytes spuCadence = goodSpu;
  putStateU32(spuCadence, spuCadence.size() - 25, 0xFFFFFFFF);
  cases.push_back({"spu", spuCadence, "spu section: the audio output's field cadence does not decode"});
  cases.push_back({"mdec", {}, "MDEC section is empty"});
  cases.push_back({"mdec", Bytes(40, 1), "MDEC_StateAction could not read its section (40 bytes offered)"});
  cases.push_back({"cdc", payloadWith(g, "cdc", g.cdc.writeIndex, 9),
                   "the cdc section carries queue cursors (0,9) outside the 0..7 ring"});
  // The literal is an int and the field is one byte wide, so T has to be named; it could not be
  // deduced from both. Five is the first count the model has no room for.
  cases.push_back({"cdc", payloadWith<std::uint8_t>(g, "cdc", g.cdc.owedCount, 5),
                   "the cdc section owes 5 read completions; the model holds 4"});
  cases.push_back({"cdc", payloadWith(g, "cdc", g.cdc.parameterCount, 17),
                   "the cdc section carries 17 parameters; the FIFO holds 16"});
  cases.push_back({"cdc", payloadWith<std::uint8_t>(g, "cdc", g.cdc.commandPhase, 3),
                   "the cdc section carries command phase 3, not one of 0, 1, 2 and 255"});
  cases.push_back({"timing", payloadWith(g, "timing", g.timing.phaseDenominator, psx::frame::u128{0}),
                   "the timing section carries a zero display-phase denominator, which would divide by zero on the "
                   "next pacing call"});
  const std::string notAFraction = "the timing section carries a display phase that is not a fraction below one field";
  // The phase must stay below one, so a numerator equal to its denominator is the smallest one
  // refused. A denominator of 2^64, in the next case, gets the same sentence.
  cases.push_back({"timing", payloadWith(g, "timing", g.timing.phaseNumerator, g.timing.phaseDenominator), notAFraction});
  cases.push_back({"timing", payloadWith(g, "timing", g.timing.phaseDenominator, psx::frame::u128{1} << 64), notAFraction});
  // Adds one to the raw clock value, which is 1/2^32 of a tick: even the smallest step past the
  // clock is refused.
  cases.push_back({"timing", payloadWith(g, "timing", g.timing.time.boundary, g.timing.time.now + 1),
                   "the timing section puts the last display-field boundary after the clock"});
  // With 32 bits of fraction, 2^96 stands for 2^64 whole ticks, the first count that no longer
  // fits in 64 bits.
  cases.push_back({"timing", payloadWith(g, "timing", g.timing.time.now, psx::frame::u128{1} << 96),
                   "the timing section carries a clock past 2^64 ticks"});
  cases.push_back({"dma", {8, 0, 0}, "the dma section is 3 bytes and did not decode (3 consumed)"});
  cases.push_back({"hle", payloadWith(g, "hle", g.hle.chainCount, 9),
                   "the hle section carries 9 registered interrupt elements, outside 0..8"});
  cases.push_back({"hle", payloadWith(g, "hle", g.hle.heapBlockCount, 4097),
                   "the hle section carries 4097 heap blocks, outside 0..4096"});
  cases.push_back({"sio", payloadWith(g, "sio", g.sio0.reply, 256),
                   "the sio section carries a reply byte of 256, outside -1..255"});
  cases.push_back({"sio", payloadWith(g, "sio", g.sio0.position, 5),
                   "the sio section carries exchange position 5, outside -1..4"});
  cases.push_back({"cd", payloadWith(g, "cd", g.cd.finiteReadInProgress, 1u),
                   "the cd section claims a native stock read is IN PROGRESS; that is only true while the guest is "
                   "inside the read call, and a state cannot be taken there"});

  // Offsets inside the card section. The descriptor count is at 1 + 4 + 131072 = 131077, after the
  // 128 KiB card. Eleven descriptors of 13 bytes follow the four-byte count, so the pattern size
  // is at 131077 + 4 + 143 = 131224. A change to the section's layout has to be followed here.
  constexpr std::size_t kDescriptors = 1 + 4 + 131072;
  constexpr std::size_t kPattern = kDescriptors + 4 + 11 * 13;
  cases.push_back({"card", edited("card", kDescriptors, 10), "the card section declares 10 descriptors; this build has 11"});
  cases.push_back({"card", edited("card", kPattern, 0),
                   "the card section's enumeration cursor names a 0-byte pattern; this build's slot is 64"});
  cases.push_back({"card", edited("card", kPattern, 65),
                   "the card section's enumeration cursor names a 65-byte pattern; this build's slot is 64"});
  Bytes openFile = sectionOf(good, "card");
  // Descriptor 3 starts at 131077 + 4 + 39 = 131120. Its first byte marks it open and the u32
  // after that names the directory frame. The frame number is in range; what refuses it is that
  // the restored card has no file there.
  openFile[kDescriptors + 4 + 3 * 13] = 1;
  putStateU32(openFile, kDescriptors + 4 + 3 * 13 + 1, 2);
  cases.push_back({"card", openFile,
                   "the card section's descriptor 3 names directory frame 2, which holds no file"});
  Bytes cut = sectionOf(good, "card");
  // Leaves the count and 20 bytes of the table: one whole descriptor of 13 bytes and 7 bytes of
  // the second.
  cut.resize(kDescriptors + 4 + 20);
  cases.push_back({"card", cut, "the card section's descriptor table did not decode"});

  for (const Case& c : cases) {
    // Each case must give its exact sentence, which proves that the intended check refused it and
    // not an earlier one. The capture then proves that the sections decoded before it were not
    // kept.
    EXPECT_EQ(restore(withSection(good, c.section, c.payload)), c.sentence) << c.section;
    EXPECT_EQ(capture(), before) << c.section << ": " << c.sentence;
  }
}

// Seeded mutations of each section's payload: a load either succeeds or leaves the machine as it
// was (under the asan preset this also checks that no decoder reads outside its payload).
TEST_F(MachineStateTest, MutatedSectionsLoadOrChangeNothing) {
  Game& g = boot(6);
  // A read in flight gives the drive's section busy values to mutate instead of those of an idle
  // drive.
  g.cdc.setMode(0x80);
  g.cdc.beginRead(kDataLba);
  run(1);
  const Bytes good = capture();
  unsigned seed = 1;
  for (const std::string_view name : psx::state::section::kRequired) {
    if (name == "ram" || name == "scratchpad") continue;  // any bytes are a memory
    const Bytes payload = sectionOf(good, name);
    // Every section gets a seed of its own, counted up in table order, so a failing mutation comes
    // back the same on the next run.
    kestrun::test::runMutations(payload, 12, 4, seed++, [&](const std::uint8_t* data, std::size_t size) {
      // Taken anew for each mutation. One that loads changes the machine, and the next refusal has
      // to be measured against that machine and not the first one.
      const Bytes before = capture();
      if (!restore(withSection(good, name, Bytes(data, data + size))).empty()) {
        EXPECT_EQ(capture(), before) << name;
      }
    });
  }
}

// A saved state of the running title, damaged by fixed seeds (bytes flipped, the file cut short,
// or both): every one is refused before anything changes.
TEST_F(MachineStateTest, DamagedStatesAreRefusedAndChangeNothing) {
  boot(8);
  const Bytes good = capture();
  run(2);
  const Bytes before = capture();
  for (unsigned seed = 1; seed <= 100; ++seed) {
    std::mt19937 rng(seed);
    Bytes damaged = good;
    // Gives a position from 0 to size - 1. Used as a new length, it always makes the file at least
    // one byte shorter.
    const auto at = [&](std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(rng); };
    // The seed's remainder by 3 picks the damage: seed 1 is cut only, seed 2 has bytes flipped
    // only, and seed 3 has both.
    if (seed % 3 != 1) {
      const int flips = 1 + static_cast<int>(rng() % 4);
      // The mask runs from 1 to 255 and is never 0, so each flip really changes the byte it falls
      // on.
      for (int i = 0; i < flips; ++i) damaged[at(damaged.size())] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    if (seed % 3 != 2) damaged.resize(at(damaged.size()));
    const std::string refusal = restore(damaged);
    EXPECT_NE(refusal, "") << "seed " << seed;
    EXPECT_EQ(capture(), before) << "seed " << seed << ": " << refusal;
  }
  // Shows that the refusals above are about damage and not about unfamiliar contents: RAM full of
  // 0x5A loads once the file is sealed over it.
  EXPECT_EQ(restore(withSection(good, "ram", Bytes(2097152, 0x5A))), "") << "a sealed edit is a state of its own";
}

// A state written before states carried a digest still loads, with a warning; a sealed one
// loads without it.
TEST_F(MachineStateTest, AStateWithoutItsDigestLoadsWithAWarning) {
  boot(4);
  const Bytes sealed = capture();
  StateFile::OpenError openError;
  const auto file = StateFile::open(sealed, openError);
  ASSERT_TRUE(file) << openError.text;
  EXPECT_TRUE(file->sealed());
  // The same sections in the same order, but taken without seal().
  psx::state::StateImage older;
  for (const auto& entry : file->entries()) older.add(entry.name, *file->section(entry.name));
  const Bytes unsealed = older.take();
  // The seal costs 36 + 32 = 68 bytes, so this difference shows that the digest is gone and
  // nothing else.
  ASSERT_EQ(unsealed.size(), sealed.size() - 36 - 32);
  const std::string warning = "[state:warn] the state carries no digest (an older build saved it), so damage to it "
                              "cannot be found before it loads";
  {
    kestrun::test::LogCapture log;
    EXPECT_EQ(restore(unsealed), "");
    EXPECT_TRUE(log.contains(warning)) << log.all();
  }
  // A second capture, begun after the first has gone out of scope. The warning caught there cannot
  // be mistaken for one from the sealed load.
  kestrun::test::LogCapture log;
  EXPECT_EQ(restore(sealed), "");
  EXPECT_FALSE(log.contains(warning)) << log.all();
  EXPECT_EQ(capture(), sealed);
}

// A title state whose restore throws once the machine's sections are in: the load is refused with
// the reason, and the machine and the title's state are put back as they were, whether the load
// comes from a file (as the state verb and KESTRUN_LOAD_STATE load) or from memory.
TEST_F(MachineStateTest, ARestoreThatThrowsIsRefusedAndPutBack) {
  runtime->withPort = true;
  Game& g = boot(6);
  // Captures the refused value from the live port and then puts 7 back. The file is whole and
  // sealed, so the load gets as far as restored() before anything objects.
  runtime->port.counter = CounterPort::kRefusedCounter;
  const Bytes refused = capture();
  runtime->port.counter = 7;
  run(2);
  const Bytes before = capture();
  const std::string sentence = "the title's native state could not be restored: the counter cannot take 99";
  EXPECT_EQ(restore(refused), sentence);
  // The first call threw on 99. The second came from putting the machine back, which loads the
  // title's earlier state through the same port.
  EXPECT_EQ(runtime->port.restoredCalls, 2) << "the refused restore and the one that put the counter back";
  EXPECT_EQ(runtime->port.counter, 7u);
  EXPECT_EQ(capture(), before);

  const std::string path = (dir / "refused.state").string();
  kestrun::test::writeFile(path, refused);
  std::string error;
  EXPECT_FALSE(psx::state::loadFromFile(g.core, path, error));
  EXPECT_EQ(error, sentence);
  EXPECT_EQ(capture(), before);
}

TEST_F(MachineStateTest, MissingSectionsAndTitleEnvelopesAreRefusedFirst) {
  boot(3);
  const Bytes good = capture();
  StateFile::OpenError openError;
  const auto file = StateFile::open(good, openError);
  // Built without a seal, which a load allows, so the missing section is what it is refused for.
  // Fifteen sections less one give the 14 in the sentence.
  psx::state::StateImage withoutCd;
  for (const auto& entry : file->entries()) {
    if (entry.name != "cd") withoutCd.add(entry.name, *file->section(entry.name));
  }
  EXPECT_EQ(restore(withoutCd.take()),
            "the file carries 14 sections and none of them is 'cd', which this machine needs");

  psx::state::StateImage withTitle;
  for (const auto& entry : file->entries()) withTitle.add(entry.name, *file->section(entry.name));
  // The envelope is a layout byte of 1, the title's version as a u32, here 3, and the port's own
  // payload, a counter of 9.
  const Bytes envelope{1, 3, 0, 0, 0, 9, 0, 0, 0};
  withTitle.add("title", envelope);
  const Bytes titled = withTitle.take();
  EXPECT_EQ(restore(titled),
            "this file carries a title state section and this title declares none (GameRuntime::nativeState(Core &) "
            "returns null); loading it would resume a guest whose native owners are at their power-on values");

  // From here the title declares native state, so the good file, which was right for it a moment
  // ago, now lacks a section.
  runtime->withPort = true;
  EXPECT_EQ(restore(good), "this title owns native state (section 'test.counter' version 3) and this file carries "
                           "no title section; loading it would desync on the first field");
  EXPECT_EQ(restore(withSection(titled, "title", {1, 3, 0})), "the title section envelope is 1, this build writes 1");
  EXPECT_EQ(restore(withSection(titled, "title", {2, 3, 0, 0, 0})), "the title section envelope is 2, this build writes 1");
  EXPECT_EQ(restore(withSection(titled, "title", {1, 4, 0, 0, 0, 9, 0, 0, 0})),
            "the file's title state is section 'test.counter' version 4; this title writes version 3");
  // The envelope is complete, but one byte is left for a counter of four. This refusal is the
  // port's own, passed on behind the runtime's opening words.
  EXPECT_EQ(restore(withSection(titled, "title", {1, 3, 0, 0, 0, 9})),
            "the title's native state refused to load: the counter is missing");
  // None of the refusals got as far as restored(), not even the one in which the port's load()
  // ran. The unedited file then calls it once.
  EXPECT_EQ(runtime->port.restoredCalls, 0);
  EXPECT_EQ(restore(titled), "");
  EXPECT_EQ(runtime->port.restoredCalls, 1);
  EXPECT_EQ(runtime->port.counter, 9u);
}

TEST_F(MachineStateTest, CardFileChangesOnlyWithAWholeLoadAndKeepsABackup) {
  Game& g = boot(3);
  const Bytes saved = capture();
  // The game saves after the state was taken.
  Memcard::Frame frame{};
  frame.fill(0x5A);
  // Frame 900 is written and committed after the capture, so the card on disk is newer than the
  // one in the state.
  ASSERT_TRUE(g.memcard.writeFrame(900, frame));
  ASSERT_TRUE(g.memcard.commit());
  const Bytes gameSave = kestrun::test::readFile(dir / "card.mcr");

  Bytes badCard = sectionOf(saved, "card");
  badCard.resize(badCard.size() - 2);
  EXPECT_EQ(restore(withSection(saved, "card", badCard)), "the card section did not decode to its end");
  // The card section in this file is good and another section is bad. The card file must still be
  // left alone, so it may be written only once the whole state is accepted.
  EXPECT_EQ(restore(withSection(saved, "mdec", Bytes(40, 1))),
            "MDEC_StateAction could not read its section (40 bytes offered)");
  EXPECT_EQ(kestrun::test::readFile(dir / "card.mcr"), gameSave) << "a refused load leaves the card file alone";
  EXPECT_FALSE(std::filesystem::exists(dir / "card.mcr.bak"));

  ASSERT_EQ(restore(saved), "");
  const Bytes restored = kestrun::test::readFile(dir / "card.mcr");
  EXPECT_NE(restored, gameSave);
  // Frames are 128 bytes, so frame 900 begins at byte 115200. It was empty when the state was
  // taken and must be zero again.
  EXPECT_EQ(Bytes(restored.begin() + 900 * 128, restored.begin() + 901 * 128), Bytes(128, 0))
      << "the card is the one the state holds";
  EXPECT_EQ(kestrun::test::readFile(dir / "card.mcr.bak"), gameSave) << "the previous card is kept beside it";
}

TEST_F(MachineStateTest, FilesOnDiskAndTheirLimits) {
  Game& g = boot(3);
  std::string error;
  EXPECT_FALSE(psx::state::saveToFile(g.core, "", error));
  EXPECT_EQ(error, "no path given");
  EXPECT_FALSE(psx::state::loadFromFile(g.core, "", error));
  EXPECT_EQ(error, "no path given");
  kestrun::test::LogCapture log;
  // The test does not create the "states" directory; saving is expected to.
  const std::string path = (dir / "states" / "one.state").string();
  ASSERT_TRUE(psx::state::saveToFile(g.core, path, error)) << error;
  EXPECT_TRUE(log.contains("[state] saved " + path + ": ")) << "with its bytes, sections and field";
  const auto outcome = psx::state::loadFromFile(g.core, path, error);
  ASSERT_TRUE(outcome) << error;
  EXPECT_EQ(outcome->sections.size(), 15u);
  EXPECT_EQ(outcome->invalidationRanges, 2u);

  {
    std::ofstream big(dir / "big.state", std::ios::binary);
    // Seeks to 64 MiB and writes one byte, giving 67108865 bytes, one more than the limit, without
    // writing the 64 MiB before it.
    big.seekp((64 << 20));
    big.put(0);
  }
  EXPECT_FALSE(psx::state::loadFromFile(g.core, (dir / "big.state").string(), error));
  EXPECT_EQ(error, "cannot read '" + (dir / "big.state").string() +
                       "': it holds 67108865 bytes, more than the 67108864 expected");
}

TEST(ConfiguredState, KestrunSynthStartsFromASavedStateAndRefusesADamagedOne) {
  const kestrun::test::TempDir dir;
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;

  // A state taken in process after 30 frames.
  {
    kestrun::test::ScopedEnv disc("KESTRUN_SYNTH_DISC", testDisc().string());
    // The card lies in the directory where the child processes run, under the name they are given
    // below.
    psx::config::set_runtime("KESTRUN_CARD", (dir / "card.mcr").string());
    kestrun::synth::SynthSession synth(title);
    psx::host::TitleSession& session = synth.open();
    ASSERT_TRUE(session.boot());
    for (int i = 0; i < 30; ++i) session.step();
    ASSERT_TRUE(psx::state::saveToFile(session.game()->core, (dir / "at30.state").string(), error)) << error;
    psx::config::clear_runtime("KESTRUN_CARD");
  }

  // The child runs in the temporary directory, so the relative names of disc, state and card are
  // found there. The limit of 20 frames makes it end by itself.
  const auto run = kestrun::synth::runIn(dir.path(), KESTRUN_SYNTH, {},
                                         {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=20",
                                          "KESTRUN_LOAD_STATE=at30.state", "KESTRUN_CARD=card.mcr"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(kestrun::synth::holds(run, "loaded at30.state: ")) << run.output;
  EXPECT_TRUE(kestrun::synth::holds(run, " sections, field ")) << run.output;

  Bytes damaged = kestrun::test::readFile(dir / "at30.state");
  // Twenty bytes are too few to reach the first entry of the section table, so the load stops at
  // section 0.
  damaged.resize(20);
  kestrun::test::writeFile(dir / "damaged.state", damaged);
  // No frame limit is given here. The child has to end on its own because its state is refused,
  // with status 1, and not start the title from power-on.
  const auto refused = kestrun::synth::runIn(dir.path(), KESTRUN_SYNTH, {},
                                             {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1",
                                              "KESTRUN_LOAD_STATE=damaged.state", "KESTRUN_CARD=card.mcr"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_TRUE(kestrun::synth::holds(
      refused, "KESTRUN_LOAD_STATE=damaged.state: section 0 of 16 starts past the end of the image"))
      << refused.output;

  Bytes flipped = kestrun::test::readFile(dir / "at30.state");
  // One changed bit leaves the length and the section table as they were, and the digest is what
  // reports it.
  flipped[flipped.size() / 2] ^= 0x10;
  kestrun::test::writeFile(dir / "flipped.state", flipped);
  const auto changed = kestrun::synth::runIn(dir.path(), KESTRUN_SYNTH, {},
                                             {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1",
                                              "KESTRUN_LOAD_STATE=flipped.state", "KESTRUN_CARD=card.mcr"});
  EXPECT_EQ(changed.status, 1) << changed.output;
  EXPECT_TRUE(kestrun::synth::holds(changed, "KESTRUN_LOAD_STATE=flipped.state: the file does not hash to the "
                                             "digest it carries: it is damaged, or was changed after it was saved"))
      << changed.output;
}

}  // namespace

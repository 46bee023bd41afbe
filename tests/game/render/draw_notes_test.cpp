// The draw-note and incarnation overrides over tracing stubs at the game routines they run, and the
// pairing of the records the motions sample.
#include "game/render/draw_notes.h"

#include <vector>

#include "game/execution/guest_calls.h"
#include "game/frame/display_frame.h"
#include "game/runtime/override_table.h"
#include "game/title_machine.h"
#include "runtime/psx/present/guest_redraw.h"

namespace kestrun::test {
namespace {

using jostleton::render::ComponentMotion;
using Kind = ComponentMotion::Kind;

// Calls the native draw-note and allocation overrides on a guest machine whose resident routines
// are replaced by tracing stubs, then checks both what was noted and that the game's routine still
// ran. The later fixtures use the same machine to note components and contexts, sample their words
// from guest RAM frame by frame, and see how the samples pair or blend. Notes, samples and
// generations live in the core's session, so a loop over cases has to clear or forget them first.
// Within a frame the order is noting, sampling, then openDraw.
constexpr std::uint32_t kNotesReturn = 0x80040000;
constexpr std::uint32_t kComponent = 0x80120000;

class DrawNotesTest : public TitleMachineTest {
 public:
  void SetUp() override {
    const psx::cpu::ImageIdentity image = core.imageCatalog().activate("resident", {0x10000, 0x6E9F0}, 1);
    registry().bindAuthenticatedImage(jostleton::runtime::GuestImage::resident, image, {0x10000, 0x6E9F0});
    jostleton::registerOverrideTable(core);
    // Each resident override gets a stub at the address of the routine it replaces, so an override
    // that goes on into the game's code leaves an entry in the trace. Rows of other images are
    // skipped, since only the resident range is activated here.
    for (const jostleton::OverrideRow& row : jostleton::overrideTable()) {
      if (row.image == jostleton::runtime::GuestImage::resident) putTracingStub(row.address);
    }
    put(kNotesReturn, {mips::jr(mips::kRa), 0});
    // Main RAM is 2 MB and ends at 0x80200000, so the stack starts 0x100 bytes below the end,
    // above the records the tests place.
    core.gpr[psx::cpu::kSp] = 0x801FFF00;
  }
  void w32(std::uint32_t address, std::uint32_t value) {
    core.mem_w32(address, value, psx::cpu::ExecutableWriteSource::mapped_store);
  }
  // Runs an override as the game's call would reach it.
  void call(psx::cpu::NativeFunction routine, std::uint32_t a0, std::uint32_t a1 = 0, std::uint32_t a2 = 0,
            std::uint32_t a3 = 0) {
    // The override is called as a host function, so the registers a guest caller would have set
    // are filled in by hand. The game routine returns through ra, and the trace records it.
    core.gpr[psx::cpu::kA0] = a0;
    core.gpr[psx::cpu::kA1] = a1;
    core.gpr[psx::cpu::kA2] = a2;
    core.gpr[psx::cpu::kA3] = a3;
    core.gpr[psx::cpu::kRa] = kNotesReturn;
    routine(&core);
  }
  jostleton::DrawReplay& replay() { return jostleton::session(core).drawReplay; }
  const jostleton::render::ComponentIncarnations& incarnations() { return jostleton::session(core).incarnations; }
};

TEST_F(DrawNotesTest, DrawOverridesNoteTheComponentAndRunTheGameRoutine) {
  struct Case {
    const char* name;
    psx::cpu::NativeFunction routine;
    std::uint32_t address;
    std::uint32_t word0;  // the component's word +0
    bool inA3;            // the component is the fourth argument
    Kind kind;
  };
  // Bit 28 of word +0 is what turns a panel or quad into its screen kind. The plain cases set the
  // bits around it (0x0FFFFFFF is all those below, 0xEFFFFFFF is every bit but that one), so a
  // test of the wrong bit would show. Text keeps its kind even with the bit set.
  const Case cases[] = {
      {"model", jostleton::render::modelDraw, 0x80019A60, 0, true, Kind::model},
      {"root transform", jostleton::render::rootTransform, 0x8001ACC0, 0, false, Kind::model},
      {"text", jostleton::render::textComponentDraw, 0x8001C448, 0x10000000, false, Kind::text},
      {"panel", jostleton::render::panelComponentDraw, 0x8001C690, 0x0FFFFFFF, false, Kind::plain},
      {"screen panel", jostleton::render::panelComponentDraw, 0x8001C690, 0x10000000, false, Kind::screenPanel},
      {"quad", jostleton::render::quadComponentDraw, 0x8001C7FC, 0xEFFFFFFF, false, Kind::plain},
      {"screen quad", jostleton::render::quadComponentDraw, 0x8001C7FC, 0x10000000, false, Kind::screenQuad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first word of the trace is its entry count. Zeroing it and dropping the notes lets each
    // case expect exactly one of both.
    w32(kTrace, 0);
    replay().components.notes.clear();
    w32(kComponent, c.word0);
    // The arguments that are not the component get distinct small values, so the trace comparison
    // shows that all four registers and ra reach the game routine unchanged.
    call(c.routine, c.inA3 ? 1 : kComponent, 2, 3, c.inA3 ? kComponent : 4);
    ASSERT_EQ(replay().components.notes.size(), 1u);
    EXPECT_EQ(replay().components.notes[0].address, kComponent);
    EXPECT_EQ(replay().components.notes[0].kind, c.kind);
    ASSERT_EQ(trace().size(), 1u);
    EXPECT_EQ(trace()[0], (TracedCall{c.address, c.inA3 ? 1 : kComponent, 2, 3, c.inA3 ? kComponent : 4, kNotesReturn}));
  }
  // The note of the last case is still in the list, so a size of 1 means that this call added
  // nothing.
  call(jostleton::render::rootTransform, ComponentMotion::kNeverNoted);
  EXPECT_EQ(replay().components.notes.size(), 1u) << "the one address that is never noted";
}

TEST_F(DrawNotesTest, ViewsAndScrollsAreNotedWithWhatTheGameWasGiven) {
  call(jostleton::render::deriveView, 0x80130000);
  call(jostleton::render::deriveView, 0x80130000);
  call(jostleton::render::deriveView, 0x80130100);
  EXPECT_EQ(replay().contexts.notes, (std::vector<std::uint32_t>{0x80130000, 0x80130100})) << "once per context";

  // The scroll's packet address is not an argument. It is the word at +0x4008 of the ordering
  // table that 0x8005B68C points to, here 0x80140000.
  w32(0x8005B68C, jostleton::kOrderingTableB);
  w32(jostleton::kOrderingTableB + 0x4008, 0x80140000);
  call(jostleton::render::textureScroll, 0x80150000, 0x80150100);
  ASSERT_EQ(replay().scrolls.notes.size(), 1u);
  EXPECT_EQ(replay().scrolls.notes[0].scroll, 0x80150000u);
  EXPECT_EQ(replay().scrolls.notes[0].table, 0x80150100u);
  EXPECT_EQ(replay().scrolls.notes[0].packet, 0x80140000u);
  EXPECT_EQ(trace().back().routine, 0x80028F28u);
}

TEST_F(DrawNotesTest, AllocationsBeginTheComponentsTheGameCreated) {
  // The list from the allocation head: three records linked through +92, the third ends the list.
  constexpr std::uint32_t a = 0x80160000, b = 0x80160200, c = 0x80160400;
  // 0x80058ACC is the allocation head from which the override follows the +92 links.
  w32(0x80058ACC, a);
  w32(a + 92, b);
  w32(b + 92, c);
  w32(c + 92, 0);
  core.gpr[psx::cpu::kV0] = 0;
  // The result is set in the delay slot of the return. Five is more than the three records linked,
  // so the walk has to stop at the zero link; a, b and c each reach generation 1.
  put(0x80018F3C, {mips::jr(mips::kRa), mips::addiu(mips::kV0, mips::kZero, 5)});  // returns n = 5
  call(jostleton::render::entityComponentAlloc, 0);
  for (const std::uint32_t r : {a, b, c}) EXPECT_EQ(incarnations().generation(r), 1u) << std::hex << r;
  // With a result of 2 the walk ends by count instead: a and b go to generation 2, while c, still
  // linked, stays at 1.
  put(0x8001D48C, {mips::jr(mips::kRa), mips::addiu(mips::kV0, mips::kZero, 2)});  // n = 2
  call(jostleton::render::listComponentAlloc, 0);
  EXPECT_EQ(incarnations().generation(a), 2u);
  EXPECT_EQ(incarnations().generation(b | 0xA0000000), 2u) << "any segment names the same component";
  EXPECT_EQ(incarnations().generation(c), 1u);

  // Here the count is the second argument and the first record the third. Records are 168 bytes
  // apart, so two of them cover +0 and +168, and +336 must stay at generation 0.
  call(jostleton::render::bufferComponentInit, 0, 2, 0x80170000);
  EXPECT_EQ(incarnations().generation(0x80170000), 1u);
  EXPECT_EQ(incarnations().generation(0x80170000 + 168), 1u);
  EXPECT_EQ(incarnations().generation(0x80170000 + 336), 0u);

  // Placed components: count and first record read after the game's routine filled them in.
  constexpr std::uint32_t p = 0x80180000;
  // The routine stores 3 at +24 and, in the return's delay slot, 0x80190000 at +28 of its
  // argument. An override that read them before running it would miss the records at 0x80190000.
  put(0x8001D6B4, {mips::addiu(mips::kT0, mips::kZero, 3), mips::sw(mips::kT0, 24, mips::kA0),
                   mips::lui(mips::kT0, 0x8019), mips::jr(mips::kRa), mips::sw(mips::kT0, 28, mips::kA0)});
  call(jostleton::render::placedComponentAlloc, p);
  EXPECT_EQ(incarnations().generation(0x80190000 + 2 * 168), 1u);
  EXPECT_EQ(incarnations().generation(0x80190000 + 3 * 168), 0u);

  // The word at 0x80058B70 points to the node, and the component begins 8 bytes into it.
  w32(0x80058B70, 0x801A0000);
  call(jostleton::render::animationNodeType3, 0);
  EXPECT_EQ(incarnations().generation(0x801A0008), 1u);
  w32(0x80058B70, 0);
  call(jostleton::render::animationNodeType5, 0);  // no node: nothing begun, the routine still runs
  EXPECT_EQ(trace().back().routine, 0x8002128Cu);
}

class MotionPairingTest : public DrawNotesTest {
 public:
  // Samples one frame with the given notes; the component words are whatever guest RAM holds.
  void frame(std::initializer_list<jostleton::render::ComponentNote> notes) {
    auto& motion = replay().components;
    // Notes must be complete before sample, which turns them into records. Two calls of this
    // method leave an earlier and a later sample for pair to match.
    for (const auto& note : notes) motion.noteDrawn(note.address, note.kind);
    motion.sample(core);
    motion.openDraw();
  }
  std::vector<std::uint32_t> paired() {
    std::vector<std::uint32_t> addresses;
    // Addresses are collected in the order in which pair reports them, and c is the record of the
    // later sample.
    replay().components.pair(
        [&](const auto&, const auto& c, const auto*) { addresses.push_back(c.address); });
    return addresses;
  }
};

TEST_F(MotionPairingTest, ComponentsPairOnlyWithTheSameIncarnationKindAndModel) {
  constexpr std::uint32_t x = 0x80120000, y = 0x80120400;
  struct Case {
    const char* name;
    Kind first, second;
    bool newIncarnation, modelChanged, paired;
  };
  // The word at +108 is the model record. A change of it breaks the pair for model, plain and text
  // kinds, but not for the two screen kinds.
  const Case cases[] = {
      {"unchanged model", Kind::model, Kind::model, false, false, true},
      {"re-created at the same address", Kind::model, Kind::model, true, false, false},
      {"panel turned screen panel", Kind::plain, Kind::screenPanel, false, false, false},
      {"model record changed: model", Kind::model, Kind::model, false, true, false},
      {"model record changed: panel", Kind::plain, Kind::plain, false, true, false},
      {"model record changed: text", Kind::text, Kind::text, false, true, false},
      {"model record changed: screen panel", Kind::screenPanel, Kind::screenPanel, false, true, true},
      {"model record changed: screen quad", Kind::screenQuad, Kind::screenQuad, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replay().forget();
    w32(x + 108, 0x1000);
    // The two frames note x and y in opposite order, so a match by position instead of address
    // would fail. y never changes and serves as the control that must pair in each case.
    frame({{y, Kind::model}, {x, c.first}});
    if (c.newIncarnation) jostleton::session(core).incarnations.begin(x);
    if (c.modelChanged) w32(x + 108, 0x2000);
    frame({{x, c.second}, {y, Kind::model}});
    const auto addresses = paired();
    EXPECT_EQ(addresses, c.paired ? (std::vector<std::uint32_t>{x, y}) : (std::vector<std::uint32_t>{y}));
  }
}

TEST_F(MotionPairingTest, SeveralNotesOfOneAddressKeepTheLastKind) {
  // Three notes give two records. The repeated address also takes the place of its last note, so
  // it comes after 0x80110000 although it was noted first.
  frame({{kComponent, Kind::plain}, {0x80110000, Kind::model}, {kComponent, Kind::screenPanel}});
  const auto& records = replay().components.current;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].address, 0x80110000u);
  EXPECT_EQ(records[1].address, kComponent);
  EXPECT_EQ(records[1].kind, Kind::screenPanel);
}

TEST_F(MotionPairingTest, AContextSelectedTwiceIsSampledOnce) {
  auto& contexts = replay().contexts;
  // The word at +84 of a context is sampled into words[7].
  w32(0x80130000 + 84, 0x00FF0FFF);
  contexts.noteSelected(0x80130000);
  contexts.noteSelected(0x80130000);
  contexts.sample(core);
  ASSERT_EQ(contexts.current.size(), 1u);
  EXPECT_EQ(contexts.current[0].words[7], 0x00FF0FFFu);
}

// A model component and a draw context sampled frame after frame from guest RAM, then written at
// the middle of the last interval through a redraw, as an in-between replay does.
class MotionJumpTest : public DrawNotesTest {
 public:
  static constexpr std::uint32_t kContext = 0x80130000;

  // One logic frame: the component at x with the given scale, turn and frame step, and the view
  // at x; both drawn and sampled.
  void frame(std::uint32_t x, std::uint32_t scale, std::uint32_t turn, std::uint16_t step) {
    w32(kComponent + 4, x);
    w32(kComponent + 32, scale);
    // The matrix packs two signed halves into a word, with 4096 as 1.0. Unturned it is the
    // identity; turned, the first word holds 0 and -4096 and the second 0 and 4096, a quarter turn
    // about z.
    w32(kComponent + 48, turn == 0 ? 4096 : 0xF0000000);  // the GTE rotation's first two words
    w32(kComponent + 52, turn == 0 ? 0 : 0x10000000);
    w32(kComponent + 56, turn == 0 ? 4096 : 0);
    w32(kComponent + 64, 4096);
    core.mem_w16(kComponent + 116, step, psx::cpu::ExecutableWriteSource::mapped_store);
    w32(kContext, x);
    w32(kContext + 84, turn);
    replay().noteDrawn(kComponent, Kind::model);
    replay().noteSelected(kContext);
    replay().components.sample(core);
    replay().contexts.sample(core);
    replay().components.openDraw();
    replay().contexts.openDraw();
  }
};

TEST_F(MotionJumpTest, AJumpedComponentOrViewIsShownWholeWhereItWas) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> x;  // consecutive frames
    bool forgetFirst;  // the replay forgets its samples after the first frame (a state load)
    std::uint32_t atHalf;
  };
  // A jump is judged against the step before it, so it takes three samples. From 100, 100 to 260
  // the place stays at 100, while 98, 100, 140 blends to 120. With the first sample forgotten, 100
  // to 260 is just a blend to 180.
  const Case cases[] = {
      {"a steady step blends", {100, 108, 116}, false, 112},
      {"a quickening step blends", {98, 100, 140}, false, 120},
      {"a move of 160 from rest keeps its earlier place", {100, 100, 260}, false, 100},
      {"a step back from rest keeps its earlier place", {260, 260, 100}, false, 260},
      {"a teleport out of a steady pace keeps its earlier place", {92, 100, 300}, false, 100},
      {"a step straight back after a move keeps its earlier place",
       {100, 100, 260, 100},
       false,
       260},
      {"a steady motion that follows a move blends", {100, 100, 260, 268}, false, 264},
      {"after a forget two frames tell no jump", {100, 100, 260}, true, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    replay().forget();
    // The frames before the last are the same but for x and their animation step; the last also
    // grows, turns and steps its animation on by two.
    const std::size_t last = c.x.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
      // With three frames the steps are 0x4003 and 0x4005 before the final 0x4007, so the last
      // interval runs from 0x4005 and its middle is 0x4006.
      frame(c.x[i], 4096, 0, static_cast<std::uint16_t>(0x4007 - 2 * (last - i)));
      if (i == 0 && c.forgetFirst) replay().frame.forget();
    }
    frame(c.x[last], 4296, 0x100, 0x4007);
    // The expected place equals the frame before the last only where the component stays put; each
    // blended case in the table has a midpoint that differs from it.
    const bool jumped = c.atHalf == c.x[last - 1];
    psx::present::GuestRedraw redraw(core);
    const psx::present::MotionCount components = replay().components.write(redraw, 0.5f);
    const psx::present::MotionCount contexts = replay().contexts.write(redraw, 0.5f);
    EXPECT_EQ(components.jumped, jumped ? 1u : 0u);
    EXPECT_EQ(contexts.jumped, jumped ? 1u : 0u);
    // Guest RAM is read back while the redraw object is still alive, since it holds the in-between
    // state.
    EXPECT_EQ(core.mem_r32(kComponent + 4), c.atHalf);
    EXPECT_EQ(core.mem_r32(kContext), c.atHalf);
    // The rest of the record follows the same verdict: as it was, or half-way.
    EXPECT_EQ(core.mem_r32(kComponent + 32), jumped ? 4096u : 4196u) << "scale";
    EXPECT_EQ(core.mem_r32(kContext + 84), jumped ? 0u : 0x80u) << "view angles";
    EXPECT_EQ(core.mem_r16(kComponent + 116), jumped ? 0x4005u : 0x4006u) << "animation frame";
    if (jumped) {
      EXPECT_EQ(core.mem_r32(kComponent + 48), 4096u) << "rotation";
    } else {
      // Half of a quarter turn is 45 degrees, and 4096 times its cosine is about 2896. Blending
      // the matrix words linearly would give 2048 and shrink the model.
      EXPECT_NEAR(static_cast<std::int16_t>(core.mem_r32(kComponent + 48) & 0xFFFF), 2896, 1)
          << "rotation";
    }
  }
}

TEST_F(MotionJumpTest, OnlyWhatPlacesAComponentOnScreenCanJump) {
  struct Case {
    const char* what;
    Kind kind;
    std::uint32_t offset;  // the word that moves by 160 from rest
    std::uint32_t shift;   // the half of it that moves
    std::uint32_t word80;
    bool jumps;
  };
  // Scale does not place a component, and neither does the translation at +72 when word +80 has
  // 0x400 set. At +120 of a screen panel the low half counts but the high half does not.
  const Case cases[] = {
      {"a model's position", Kind::model, 8, 0, 0, true},
      {"a model's GTE translation", Kind::model, 72, 0, 0, true},
      {"the translation of a model drawn without its matrix", Kind::model, 72, 0, 0x400, false},
      {"a text's position", Kind::text, 12, 0, 0, true},
      {"a scale", Kind::plain, 36, 0, 0, false},
      {"a screen quad's corner", Kind::screenQuad, 124, 16, 0, true},
      {"a screen panel's low half", Kind::screenPanel, 120, 0, 0, true},
      {"a screen panel's high half, taken whole", Kind::screenPanel, 120, 16, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    replay().forget();
    // Zeroing +0 to +132 removes what the case before left behind, so the one word under test is
    // all that moves. Word +80 lies in this range and must be set afterwards.
    for (std::uint32_t offset = 0; offset <= 132; offset += 4) w32(kComponent + offset, 0);
    w32(kComponent + 80, c.word80);
    // Two equal samples establish rest, and the third moves by 160. With a shift of 16 that is
    // 0x00A00000, which leaves the low half at zero.
    for (const std::uint32_t moved : {0u, 0u, 160u}) {
      w32(kComponent + c.offset, moved << c.shift);
      replay().noteDrawn(kComponent, c.kind);
      replay().components.sample(core);
      replay().components.openDraw();
    }
    psx::present::GuestRedraw redraw(core);
    EXPECT_EQ(replay().components.write(redraw, 0.5f).jumped, c.jumps ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kestrun::test

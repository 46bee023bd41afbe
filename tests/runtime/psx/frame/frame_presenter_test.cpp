/*
 * Hand-built records are committed through a real Game's presenter, and the tests check what it
 * keeps, counts and puts on screen. The helper frame() fills the GPU tap, stamps the draw entry
 * and commits, which seals the record and moves the field clock on. Each test has a fresh Game, so
 * sequence numbers start at 1 and expectations can name records by commit order. In-between
 * pictures also need enableInBetweens(), and replaying them needs a replayer set in the runtime;
 * the reasons for held intervals are read back from the owner journal.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "frame_fixture.h"
#include "runtime/psx/frame/replay_frame.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using kestrun::test::ScriptedRuntime;
using psx::frame::FramePresenter;
using psx::gpu::RecordRect;
using psx::present::DrawPrimitive;
using psx::present::FrameRecord;
using psx::present::HeldCause;
using psx::present::VramUpload;

// Both rectangles are half-open: x1 and y1 lie just outside. Rows 240 to 255 belong to neither
// buffer, so a draw into one never touches the other.
constexpr RecordRect kFront{0, 0, 320, 240};
constexpr RecordRect kBack{0, 256, 320, 496};

// A quad drawn at (8, 8) .. (40, 40) of the buffer, with the buffer as the drawing area.
DrawPrimitive drawInto(const RecordRect& buffer) {
  DrawPrimitive draw;
  draw.vertexCount = 4;
  draw.state.areaLeft = buffer.x0;
  draw.state.areaTop = buffer.y0;
  // The drawing area's right and bottom edges are inclusive, hence the minus one: kFront gives 319
  // and 239.
  draw.state.areaRight = buffer.x1 - 1;
  draw.state.areaBottom = buffer.y1 - 1;
  // The corners go in strip order: top left, top right, bottom left, bottom right. For kBack the
  // first is (8, 264).
  const std::int32_t xs[] = {8, 39, 8, 39};
  const std::int32_t ys[] = {8, 8, 39, 39};
  for (int i = 0; i < 4; ++i) {
    draw.vertices[i].x = buffer.x0 + xs[i];
    draw.vertices[i].y = buffer.y0 + ys[i];
  }
  return draw;
}

VramUpload uploadTo(const RecordRect& rect) {
  VramUpload upload;
  upload.x = rect.x0;
  upload.y = rect.y0;
  upload.width = rect.x1 - rect.x0;
  upload.height = rect.y1 - rect.y0;
  return upload;
}

// Replays every record and hands out one in-between record per asked position.
class NoSection final : public psx::present::ReplaySection {
 public:
  std::optional<std::uint32_t> draw(Core&, psx::present::GuestRedraw&) const override { return std::nullopt; }
  bool linked(std::uint32_t) const override { return false; }
};

class EveryIntervalReplay final : public psx::present::ReplayFrame {
 public:
  // The section is static, so it is already constructed when the base constructor receives it; a
  // plain member would not be.
  EveryIntervalReplay() : ReplayFrame(kNoSection, {}, {}, nullptr) {}
  bool replays(std::uint64_t) const override { return true; }
  // Setting coveredFields to another length refuses an interval although replays() still says yes,
  // which is how a test reaches the notReplayed cause.
  bool covers(const Interval& interval) const override { return interval.fields == coveredFields; }
  const FrameRecord* at(const FrameRecord&, const FrameRecord&, std::uint32_t position,
                        std::span<const std::uint16_t>) override {
    // Logging the position exposes the order of the presenter's requests. The same record answers
    // each of them, so its contents cannot tell positions apart.
    positions.push_back(position);
    return &between;
  }

  static inline const NoSection kNoSection;
  std::uint32_t coveredFields = 4;
  FrameRecord between;
  std::vector<std::uint32_t> positions;
};

class FramePresenterTest : public ::testing::Test {
 protected:
  FramePresenterTest() : game(std::make_unique<Game>(runtime)), presenter(game->framePresenter) {
    // Without pacing the tests never sleep, yet each presentation still advances the emulated
    // fields, so the field counts below hold.
    game->config.nopace = true;
    psx::gpu::gp1Write(game->core, 0x08000001);  // a 320-wide display
  }

  // Records the entries on the GPU device, stamped with the current display field, and commits
  // the frame for `fields` fields.
  void frame(std::vector<psx::present::RecordEntry> entries, std::uint32_t fields,
             bool complete = true) {
    psx::gpu::GpuDevice& gpu = *game->core.gpuDevice;
    gpu.tap.record().entries = std::move(entries);
    gpu.tap.record().complete = complete;
    // The stamp must precede the commit, which advances the clock. Two frames of 4 fields are thus
    // stamped 0 and 4, and the interval between them is 4 fields long.
    gpu.noteDrawEntry(static_cast<std::uint32_t>(game->timing.displayField().field));
    presenter.commit(&game->core, fields);
  }

  void enableInBetweens() {
    // Tests call this before their first frame; otherwise each frame is a single presentation,
    // however many fields it lasts.
    game->core.renderPath = psx::present::RenderPath::record;
    game->mods.fps60 = true;
  }

  // Intervals the journal holds for that cause.
  std::uint64_t heldRows(HeldCause cause) const {
    std::uint64_t seen = 0;
    for (const psx::present::OwnerRow& row : game->ownerJournal.rows) {
      if (row.finding.reason == psx::present::OwnerReason::IntervalHeld && row.finding.cause == cause)
        seen += row.intervals;
    }
    return seen;
  }
  std::uint64_t lostIntervals() const {
    std::uint64_t lost = 0;
    for (const psx::present::OwnerRow& row : game->ownerJournal.rows) lost += row.intervalsLost;
    return lost;
  }

  // Declaration order matters: the game is built on the runtime and destroyed before it, and the
  // presenter reference is bound to a game that already exists.
  ScriptedRuntime runtime;
  std::unique_ptr<Game> game;
  FramePresenter& presenter;
};

TEST_F(FramePresenterTest, WithoutInBetweensEachFrameIsOnePresentationOfAllItsFields) {
  frame({drawInto(kFront)}, 3);
  EXPECT_EQ(presenter.fence, 1u);
  EXPECT_EQ(game->displayPresenter.pictures, 1u);
  EXPECT_EQ(game->displayPresenter.shows, 1u);
  ASSERT_TRUE(game->displayPresenter.lastNote);
  EXPECT_EQ(game->displayPresenter.lastNote->presentSequence, 1u);
  EXPECT_EQ(game->displayPresenter.lastNote->cadenceFields, 3u);
  EXPECT_EQ(game->displayPresenter.lastNote->cadenceParts, 1u);
  EXPECT_EQ(game->timing.displayField().field, 3u)
      << "the default deadline advanced the frame's fields";

  // An unpresented commit still raises the fence, but makes no picture and takes no field time.
  presenter.commitUnpresented();
  EXPECT_EQ(presenter.fence, 2u);
  EXPECT_EQ(game->displayPresenter.pictures, 1u);
  EXPECT_EQ(game->timing.displayField().field, 3u);
}

TEST_F(FramePresenterTest, SealingReusesFiveSlotsAndHoldsOnlyTheNewest) {
  for (int i = 0; i < 12; ++i) {
    // Every third frame only uploads: sequences 3, 6, 9 and 12. The last is the current record,
    // and the newest drawing ones before it are 8, 10 and 11.
    if (i % 3 == 2) {
      frame({uploadTo({512, 0, 528, 16})}, 1);
    } else {
      frame({drawInto(kFront)}, 1);
    }
  }
  const std::vector<const FrameRecord*> held = presenter.heldRecords();
  ASSERT_EQ(held.size(), 4u) << "three drawing records and the upload-only current one";
  EXPECT_EQ(held.back(), presenter.current);
  EXPECT_EQ(held.back()->sequence, 12u);
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_LT(held[i - 1]->sequence, held[i]->sequence);
}

TEST_F(FramePresenterTest, UndrawnWritesOverTheDisplayHideAnOlderPicture) {
  frame({drawInto(kFront)}, 1);
  ASSERT_NE(presenter.shownRecord(kFront), nullptr);
  EXPECT_EQ(presenter.shownRecord(kFront)->record->sequence, 1u);

  frame({uploadTo({640, 0, 656, 16})}, 1);  // off screen: the drawn picture is still shown
  EXPECT_EQ(presenter.sealedSlots[1].record, nullptr)
      << "a record that drew nothing is not a sealed slot";
  EXPECT_EQ(presenter.shownRecord(kFront)->record->sequence, 1u);

  // This upload overlaps the displayed area and is newer than record 1, so the drawn picture no
  // longer matches what the screen would show.
  frame({uploadTo({0, 0, 64, 64})}, 1);
  EXPECT_EQ(presenter.shownRecord(kFront), nullptr);
  ASSERT_EQ(presenter.heldWrites.size(), 2u);
  EXPECT_EQ(presenter.heldWrites[1].sequence, 3u);

  frame({drawInto(kFront)}, 1);  // a newer picture is shown again
  EXPECT_EQ(presenter.shownRecord(kFront)->record->sequence, 4u);
  // The writes of frames 2 and 3 stay listed, but they are older than record 4 and so do not hide
  // it.
  EXPECT_EQ(presenter.heldWrites.size(), 2u);
}

TEST_F(FramePresenterTest, RepeatsAndBackwardsAreCountedFromTheRecordOnScreen) {
  enableInBetweens();
  frame({drawInto(kFront)}, 1);
  frame({drawInto(kBack)}, 1);  // drawn off screen: the front is shown again
  EXPECT_EQ(presenter.repeats, 1u);
  // The vertical start sits at bit 10 of the command, so 256 is shifted by 10. The next frame
  // draws nothing and shows record 2 from the back buffer.
  psx::gpu::gp1Write(game->core, 0x05000000 | 256 << 10);  // display start (0, 256): the back buffer
  frame({}, 1);
  EXPECT_EQ(presenter.lastShown, 2u);
  psx::gpu::gp1Write(game->core, 0x05000000);  // display start (0, 0)
  // Record 1 comes back after record 2 was on screen: a step backwards, not a repeat.
  frame({}, 1);
  EXPECT_EQ(presenter.backwards, 1u);
  EXPECT_EQ(presenter.presents, 4u);
}

TEST_F(FramePresenterTest, IntervalsThatCannotBeReplayedAreShownOnce) {
  enableInBetweens();
  frame({drawInto(kFront)}, 2);  // nothing shown before
  EXPECT_EQ(heldRows(HeldCause::noPrevious), 1u);
  frame({uploadTo({640, 0, 656, 16})}, 1,
        false);  // overflowed: the next drawing record does not continue
  frame({drawInto(kFront)}, 2);
  EXPECT_EQ(heldRows(HeldCause::chainBreak), 1u);
  // Only the two drawing frames count here; the upload between them adds no interval of its own.
  // Both are shown once, without one picture per field.
  EXPECT_EQ(presenter.withoutInBetween, 2u);
  EXPECT_EQ(lostIntervals(), 2u);
  EXPECT_EQ(game->displayPresenter.inBetweenPictures, 0u);
  EXPECT_EQ(game->displayPresenter.lastNote->cadenceParts, 1u);
}

TEST_F(FramePresenterTest, AReplayableFourFieldFrameYieldsThreeInBetweensAndAFinalPresentation) {
  EveryIntervalReplay replay;
  runtime.replay = &replay;
  enableInBetweens();
  // This frame has no predecessor, so it makes no in-betweens and only provides the start of the
  // next interval.
  frame({drawInto(kFront)}, 4);
  const std::uint64_t showsBefore = game->displayPresenter.shows;
  // Four fields give in-betweens at positions 1, 2 and 3 and then the record itself, so four
  // shows. Position 1 is assembled last and taken first, so the replayer is asked for it once, but
  // twice for 2 and 3.
  frame({drawInto(kFront)}, 4);
  EXPECT_EQ(presenter.inBetweens, 1u);
  EXPECT_EQ(game->displayPresenter.inBetweenPictures, 3u);
  EXPECT_EQ(game->displayPresenter.shows - showsBefore, 4u);
  EXPECT_EQ(presenter.latency, 3);
  // Assembled last to first before any is shown, then taken in order.
  EXPECT_EQ(replay.positions, (std::vector<std::uint32_t>{3, 2, 1, 2, 3}));
  const psx::present::PresentNote& note = *game->displayPresenter.lastNote;
  EXPECT_EQ(note.cadenceFields, 4u);
  EXPECT_EQ(note.cadenceParts, 4u);
  EXPECT_EQ(note.shownSequence, 2u);
  EXPECT_FALSE(note.inBetween) << "the final picture is the shown record itself";
  EXPECT_EQ(game->timing.displayField().field, 8u) << "four one-field parts advanced the clock";

  replay.coveredFields = 3;  // captures made for another interval: held
  frame({drawInto(kFront)}, 4);
  EXPECT_EQ(heldRows(HeldCause::notReplayed), 1u);
  // Three more pictures join the earlier three: a refused interval keeps its cadence, unlike one
  // with no previous record.
  EXPECT_EQ(game->displayPresenter.inBetweenPictures, 6u)
      << "held pictures are still one per field";
  EXPECT_EQ(presenter.latency, 3);
}

TEST_F(FramePresenterTest, AnIntervalAcrossACutIsHeldWithoutBlending) {
  EveryIntervalReplay replay;
  runtime.replay = &replay;
  enableInBetweens();
  frame({drawInto(kFront)}, 4);
  runtime.cutSealed = true;
  frame({drawInto(kFront)}, 4);
  // The record just sealed sits in slot 2, so its cut mark is read there.
  EXPECT_EQ(presenter.sealedSlots[2].cut, true);
  EXPECT_EQ(heldRows(HeldCause::cut), 1u);
  // The one lost interval is the first frame's, which had no previous record.
  EXPECT_EQ(lostIntervals(), 1u) << "a cut is not a lost interval";
  EXPECT_TRUE(replay.positions.empty()) << "nothing is replayed across a cut";
  EXPECT_EQ(game->displayPresenter.inBetweenPictures, 3u);
  EXPECT_EQ(presenter.latency, 3);
  EXPECT_FALSE(game->displayPresenter.lastNote->blendSequence);

  runtime.cutSealed = false;  // the cut stays with its record: the next interval replays again
  frame({drawInto(kFront)}, 4);
  EXPECT_EQ(presenter.cutBetween(2, 3), std::nullopt);
  // The range leaves out its first record and includes its last: the cut on record 2 lies in (1,
  // 3] but not in (2, 3].
  EXPECT_EQ(presenter.cutBetween(1, 3), 2u);
  // One replayed interval makes five requests, so the cut interval contributed none.
  EXPECT_EQ(replay.positions.size(), 5u);
}

TEST_F(FramePresenterTest, IntervalQueries) {
  FrameRecord a;
  FrameRecord b;
  a.drawEntryField = 10;
  b.drawEntryField = 13;
  // The stamps give 13 - 10 = 3. The third argument is the fallback, used when the order is
  // reversed or the distance exceeds eight.
  EXPECT_EQ(FramePresenter::intervalFields(a, b, 2), 3u);
  EXPECT_EQ(FramePresenter::intervalFields(b, a, 2), 2u);
  b.drawEntryField = 19;
  EXPECT_EQ(FramePresenter::intervalFields(a, b, 2), 2u) << "nine fields or more fall back";
  EXPECT_EQ(FramePresenter::fieldsSinceDrawEntry(a, 18), 8);
  // Here a distance beyond eight, or a field before the stamp, yields 0 instead of a fallback.
  EXPECT_EQ(FramePresenter::fieldsSinceDrawEntry(a, 19), 0);
  EXPECT_EQ(FramePresenter::fieldsSinceDrawEntry(a, 9), 0);
}

TEST_F(FramePresenterTest, FrameDumpsStopAtTheirCapUntilTheChannelIsSwitchedAgain) {
  kestrun::test::TempDir directory;
  const std::filesystem::path previous = std::filesystem::current_path();
  // Dumps go to a path relative to the working directory, which the whole process shares, so the
  // test moves into a temporary one and returns at the end.
  std::filesystem::current_path(directory.path());
  kestrun::test::LogCapture log;
  brisel::enable_channels("fps60dump");
  for (int i = 0; i < FramePresenter::kDumpCap; ++i) frame({drawInto(kFront)}, 1);
  EXPECT_EQ(presenter.dumpCount, FramePresenter::kDumpCap);
  EXPECT_TRUE(std::filesystem::is_directory(directory / "scratch/framedump"));
  frame({drawInto(kFront)}, 1);
  frame({drawInto(kFront)}, 1);
  // The count -1 marks a stopped capture, and a further frame leaves it there.
  EXPECT_EQ(presenter.dumpCount, -1);
  EXPECT_TRUE(log.has("fps60dump", "cap (600 files) reached, capture stopped"));
  brisel::enable_channels("");
  frame({drawInto(kFront)}, 1);
  EXPECT_EQ(presenter.dumpCount, 0) << "switching the channel off re-arms the capture";
  std::filesystem::current_path(previous);
}

using FramePresenterDeathTest = FramePresenterTest;

// Calls every packet at an odd address a UI layer, and remembers the band numerators it was asked with.
class OddPacketsAreUi final : public psx::present::CropUiLayers {
 public:
  bool showsUi(Core&, std::uint32_t packet, std::int32_t numerator) const override {
    numerators.push_back(numerator);
    return (packet & 1) != 0;
  }
  // Mutable because showsUi() is const but must still log its calls.
  mutable std::vector<std::int32_t> numerators;
};

TEST_F(FramePresenterTest, SealedRecordsCarryTheFrameWindowsAndTheirCropLayers) {
  // A widened plan: each sealed record keeps the margins of the plan current at sealing.
  psx::present::GuestProjectionInputs in;
  in.aspect = psx::present::PresentationAspect::wide16x9;
  in.display = in.projection = {320, 240};
  in.drawWidth = 320;
  game->projectionPlan = psx::present::guestProjectionPlan(in);
  frame({drawInto(kFront)}, 1);
  ASSERT_NE(presenter.current, nullptr);
  // In proportion, 16:9 needs about 426.7 columns where 4:3 has 320, or 53.3 more on each side;
  // the margins come to 54.
  EXPECT_EQ(presenter.current->windows, (psx::present::RecordWindows{{54, 54}, {54, 54}}));

  // An active crop band asks the title's classifier about every drawn primitive.
  OddPacketsAreUi classifier;
  runtime.cropClassifier = &classifier;
  in.cropMode = true;
  game->projectionPlan = psx::present::guestProjectionPlan(in);
  DrawPrimitive ui = drawInto(kFront);
  ui.packetAddress = 0x80010001;
  DrawPrimitive scene = drawInto(kFront);
  scene.packetAddress = 0x80010000;
  DrawPrimitive unplaced = drawInto(kFront);
  // The flag starts out true so that the check below proves sealing clears it, not merely that it
  // was never set.
  unplaced.uiLayer = true;  // no packet: never UI
  frame({ui, scene, unplaced, uploadTo(kBack)}, 1);
  const auto& entries = presenter.current->entries;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(std::get<DrawPrimitive>(entries[0]).uiLayer);
  EXPECT_FALSE(std::get<DrawPrimitive>(entries[1]).uiLayer);
  EXPECT_FALSE(std::get<DrawPrimitive>(entries[2]).uiLayer);
  // Two questions for four entries: the primitive without a packet and the upload are never put to
  // the classifier.
  EXPECT_EQ(classifier.numerators, (std::vector<std::int32_t>{3, 3}));
  EXPECT_EQ(presenter.current->windows, psx::present::RecordWindows{});
}

TEST_F(FramePresenterDeathTest, CommitWithoutAGameEndsTheProcess) {
  // The death assertion runs the commit in a child process, so this test's own game survives it.
  EXPECT_DEATH(presenter.commit(nullptr, 1), "FramePresenter::commit requires a bound Core/Game");
}

}  // namespace

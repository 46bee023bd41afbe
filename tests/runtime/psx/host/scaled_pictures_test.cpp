// kestrun-synth's pictures at internal resolutions above 1x are drawn at the scale from their frame
// records, also when the pictures before them were dropped: the flat triangle's 45-degree edge
// moves one scaled column every scaled row, where the software core's picture enlarged would step a
// whole console pixel every few rows. Unpaced headless runs drop nearly every picture; shown runs
// drop them for a GPU made slow on purpose, and start on a driver slow to make the record programs.
// A shown run's start, watched from another client, on X and on Wayland: the window appears at once
// with the program's own picture, and shows the game from its first field, at the scale, without
// standing still.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/psx/render/start_picture.h"
#include "support/present_shots.h"
#include "support/sound_server.h"
#include "support/test_support.h"
#include "support/wayland_output.h"
#include "support/x11_windows.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::holds;
using kestrun::synth::runIn;
using kestrun::test::ProcessResult;
using kestrun::test::RgbImage;

// A triangle with a 45-degree right edge, its colour in the guest's 15 bits and the part of the
// 256x240 picture (console pixels) in which its edge is followed.
struct Triangle {
  const char* name;
  int red, green, blue;
  int x0, y0, x1, y1;
};
// The frame's flat triangle, corners (16, 16), (96, 16) and (16, 96); and the part the title draws
// once and keeps (SYNTH_KEEP_PART), corners (150, 216), (174, 216) and (150, 240).
constexpr Triangle kFlat{"the flat triangle", 31, 24, 0, 8, 24, 104, 88};
constexpr Triangle kKept{"the kept part", 8, 31, 24, 142, 218, 182, 238};

// Rows of the edge, top down, in which the triangle's rightmost column is the same as in the row
// above: none for an edge drawn at the picture's resolution, most of them for a console pixel
// enlarged. The image holds the 256 x 240 console picture at any size.
struct EdgeSteps {
  int rows = 0;
  int stalls = 0;
};
EdgeSteps edgeSteps(const RgbImage& image, const Triangle& t = kFlat) {
  const double sx = image.width / 256.0, sy = image.height / 240.0;
  const auto inside = [&](const std::uint8_t* p) {
    return p[0] >> 3 == t.red && p[1] >> 3 == t.green && p[2] >> 3 == t.blue;
  };
  EdgeSteps steps;
  std::optional<int> above;
  for (int y = static_cast<int>(t.y0 * sy); y < static_cast<int>(t.y1 * sy); ++y) {
    std::optional<int> right;
    for (int x = static_cast<int>(t.x0 * sx); x < static_cast<int>(t.x1 * sx); ++x)
      if (inside(image.at(x, y))) right = x;
    if (!right) {
      ADD_FAILURE() << "no pixel of " << t.name << " in row " << y;
      return steps;
    }
    if (above) {
      steps.rows += 1;
      if (*right == *above) steps.stalls += 1;
    }
    above = right;
  }
  return steps;
}

struct PictureCounts {
  long built = -1, dropped = -1, atScale = -1, enlarged = -1, warming = -1;
  double share = -1;
};
PictureCounts pictureCounts(const std::string& output) {
  std::smatch m;
  const std::regex line(
      R"(\[playcheck\] pictures: built=(\d+) dropped=(\d+) shown=\d+ late=\d+ no_image=\d+ at_scale=(\d+) enlarged=(\d+) warming=(\d+) waits=\d+ at_scale_share=([0-9.]+))");
  if (!std::regex_search(output, m, line)) return {};
  return {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]),
          std::stol(m[4]), std::stol(m[5]), std::stod(m[6])};
}

// The pictures that came from the software core's VRAM before the record programs were made, as
// the run said when they were; -1 when it never said so.
long warmingAtReady(const std::string& output) {
  std::smatch m;
  const std::regex line(
      R"(the record programs were made \d+ ms after the (?:window appeared|renderer started); (\d+) picture\(s\))");
  return std::regex_search(output, m, line) ? std::stol(m[1]) : -1;
}

class ScaledPictures : public ::testing::TestWithParam<int> {
 protected:
  ScaledPictures() {
    std::string error;
    EXPECT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  }
  ProcessResult run(std::vector<std::string> env) {
    env.insert(env.end(), {"KESTRUN_DISC=synth.chd", "KESTRUN_RENDER_PATH=record",
                           "KESTRUN_IRES=" + std::to_string(GetParam())});
    return runIn(dir.path(), KESTRUN_SYNTH, {}, env);
  }

  kestrun::test::TempDir dir;
  kestrun::synth::SynthTitle title{SYNTH_EXE};
};

// Unpaced and headless, the GPU never finishes a picture before the next is due: nearly every
// picture is dropped, and the shots are built after dropped ones. The first picture, shown before
// the title sealed any record, has no record picture to write, and the run says so; the second is
// the title's first record, at the scale.
TEST_P(ScaledPictures, ShotsOfAnUnpacedRunAreDrawnAtTheScale) {
  const int scale = GetParam();
  const ProcessResult r =
      run({"KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=70", "KESTRUN_SHOT_AT=1,2,40,60"});
  ASSERT_EQ(r.status, 0) << r.output;
  const PictureCounts counts = pictureCounts(r.output);
  ASSERT_GE(counts.built, 0) << r.output;
  EXPECT_GT(counts.dropped, 0) << r.output;
  EXPECT_EQ(counts.enlarged, 0) << "every record of the synthetic title is complete\n" << r.output;
  EXPECT_TRUE(holds(r, "[shot:warn] picture 1 came from the software GPU's VRAM, not from a frame record (the title "
                       "had sealed no frame yet): there is no picture at the internal resolution, nothing written to "
                       "scratch/screenshots/shot_1.ppm"))
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "scratch/screenshots/shot_1.ppm"));
  for (const char* shot : {"shot_2.ppm", "shot_40.ppm", "shot_60.ppm"}) {
    SCOPED_TRACE(shot);
    const std::optional<RgbImage> image = kestrun::test::readImage(dir.path() / "scratch/screenshots" / shot);
    ASSERT_TRUE(image) << r.output;
    ASSERT_EQ(image->width, 256 * scale);
    ASSERT_EQ(image->height, 240 * scale);
    const EdgeSteps steps = edgeSteps(*image);
    EXPECT_EQ(steps.rows, 64 * scale - 1);
    EXPECT_EQ(steps.stalls, 0) << "the edge steps a console pixel every " << scale << " rows: the 1x picture enlarged";
  }
}

// Shown and paced, with every picture's GPU work taking 50 ms (most pictures are dropped) and every
// record program taking 150 ms to make, and with a part the title draws once and keeps: the start
// waits for the programs the first pictures draw with, so every picture the window shows is at the
// scale from the game's first on, and the kept part stays at the scale in the pictures built after
// dropped ones (which draw over the VRAM their frame began on only where the dropped frames wrote).
TEST_P(ScaledPictures, AShownRunIsAtTheScaleFromItsFirstPictureAndKeepsWhatItDrewOnce) {
  const int scale = GetParam();
  const std::string sink = std::to_string(320 * scale) + "x" + std::to_string(240 * scale);
  std::vector<int> listed;
  std::string shots;
  for (int n = 8; n <= 296; n += 8) {
    listed.push_back(n);
    shots += (shots.empty() ? "" : ",") + std::to_string(n);
  }
  const ProcessResult r =
      run({"KESTRUN_SHOW_WINDOW=1", "KESTRUN_NATIVE_FRAMES=300", "SYNTH_PICTURE_LATENCY_MS=50",
           "SYNTH_PROGRAM_DELAY_MS=150", "SYNTH_KEEP_PART=1", "KESTRUN_PRESENT_SINK=" + sink,
           "KESTRUN_PRESENT_SHOT_AT=" + shots});
  ASSERT_EQ(r.status, 0) << r.output;
  const PictureCounts counts = pictureCounts(r.output);
  ASSERT_GE(counts.built, 0) << r.output;
  EXPECT_GT(counts.dropped, 0) << r.output;
  EXPECT_EQ(counts.enlarged, 0) << r.output;
  // Only the picture before the game's first field, of the VRAM the program finds, came from it.
  EXPECT_EQ(warmingAtReady(r.output), 1) << "the programs were made before the game's first field\n"
                                         << r.output;
  EXPECT_EQ(counts.warming, 1) << r.output;
  EXPECT_EQ(counts.atScale, counts.built - 1) << r.output;
  EXPECT_NEAR(counts.share, static_cast<double>(counts.atScale) / static_cast<double>(counts.built),
              0.001)
      << "the share is of every picture built\n"
      << r.output;
  ASSERT_TRUE(holds(r, "[synth] the kept part was drawn at the scale in record")) << r.output;
  for (int n : listed) {
    const std::string shot = "present_" + std::to_string(n) + ".png";
    SCOPED_TRACE(shot);
    const std::optional<RgbImage> image = kestrun::test::readImage(dir.path() / "scratch/screenshots" / shot);
    ASSERT_TRUE(image) << r.output;
    ASSERT_EQ(image->width, 320 * scale);
    const EdgeSteps flat = edgeSteps(*image);
    ASSERT_GT(flat.rows, 0);
    EXPECT_EQ(flat.stalls, 0) << "a picture the window showed is not at the scale";
    EXPECT_EQ(edgeSteps(*image, kKept).stalls, 0)
        << "the kept part came back from the software core's VRAM";
  }
}

// A shown start as a player meets it, watched from another X client (on an X server of the test's
// own) from before the command, heard through a sound server set up as a player's is, on an empty
// driver shader cache (a first start) and then on the cache it left (a later start), and with the
// driver's cache switched off. The watch reads two rows of the window: one in the start picture's
// bar, whose light sweeps along it, and one across the game's picture, whose fill steps its colour
// every frame (the start picture's plain background there). The window appears before its GPU
// device is up, with the program's own picture (black held to a bound of its own); from then on it
// never stands still longer than a player lets pass, a quarter of a second: not while the start is
// prepared, not across the change to the game's picture (which comes within that of the game's
// first field), not after it; and every picture of the game is drawn at the scale. The run ends
// once the watch has seen two dozen pictures of the game, two seconds of them at least.
constexpr std::size_t kChangesToJudge = 24;
constexpr double kBlackWithinMs = 150;
constexpr double kStandWithinMs = 250;
constexpr auto kWatchPeriod = std::chrono::milliseconds(20);
// Under ThreadSanitizer every access and every lock of the program, of SDL and of the GPU driver
// goes through the sanitizer, and a picture takes several times as long as it does for a player:
// the pace is the other builds' to measure. That build runs the start whole for its races and
// checks all of it but the bounds of black and of a stand.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPaceMeasured = false;
#else
constexpr bool kPaceMeasured = true;
#endif
// The rows read: one across the game's picture, one through the middle of the start picture's bar.
constexpr double kGameRow = 1.0 / 16;
constexpr double kBarRow = 0.58 + 1.0 / 128;
constexpr std::uint32_t kStartGround =
    std::uint32_t{psx::render::StartPicture::kBackground[0]} << 16 |
    std::uint32_t{psx::render::StartPicture::kBackground[1]} << 8 |
    psx::render::StartPicture::kBackground[2];

double msBetween(std::chrono::system_clock::time_point from,
                 std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The display fields the run's log shows before the time given.
long fieldsBefore(const std::string& output, std::chrono::system_clock::time_point before) {
  long fields = 0;
  std::size_t at = 0;
  for (std::size_t next; (next = output.find('\n', at)) != std::string::npos; at = next + 1) {
    const std::string line = output.substr(at, next - at);
    if (line.find("[fielddigest] field=") == std::string::npos) continue;
    const std::optional<std::chrono::system_clock::time_point> when =
        kestrun::test::lineTime(line, "[fielddigest]");
    if (when && *when < before) fields += 1;
  }
  return fields;
}

// The game's fields whose end the log says before `text` (npos: none).
long fieldsLoggedBefore(const std::string& output, const std::string& text) {
  const std::size_t end = output.find(text);
  if (end == std::string::npos) return -1;
  long fields = 0;
  for (std::size_t at = output.find("[fielddigest] field="); at < end;
       at = output.find("[fielddigest] field=", at + 1))
    fields += 1;
  return fields;
}

long unseenFields(const std::string& output) {
  std::smatch m;
  return std::regex_search(output, m, std::regex(R"(unseen_fields=(\d+))")) ? std::stol(m[1]) : -1;
}

// A shown start's run: the knobs both desktops' watches take, and the run played once booted for
// two seconds at least, and as long as it takes to see enough pictures to judge the stands by (a
// busy machine draws them more slowly, and the count must not depend on its speed). The time the
// program was asked to end, and its result.
std::vector<std::string> startKnobs(const std::filesystem::path& dir, int scale,
                                    const kestrun::test::SoundServer& sound) {
  return {"MESA_SHADER_CACHE_DIR=" + (dir / "shader-cache").string(), "KESTRUN_DISC=synth.chd",
          "KESTRUN_RENDER_PATH=record", "KESTRUN_IRES=" + std::to_string(scale), "KESTRUN_SHOW_WINDOW=1",
          "KESTRUN_NATIVE_FRAMES=0", "SYNTH_FILL_STEP=3", "KESTRUN_DEBUG=synth,fielddigest",
          "KESTRUN_NOAUDIO=0", "SDL_AUDIO_DRIVER=pulseaudio", "PULSE_SERVER=" + sound.address()};
}

// What a watched start's report says of its pictures, the game's first seen on the window by
// `gameSeenBy`. The one picture before the game's first field, of the VRAM the program finds, is
// the only one not at the scale: the start picture stands in its place. The report counts the
// fields the game ran before its first picture went to the window: every field the log says before
// the start picture gave way but the one whose picture that was (its line may come before its
// picture goes out), and none after the picture was seen. At its pace the first field's picture
// goes out as the next field begins; on a machine too slow for it, as that field ends.
void expectGamePicturesCounted(const ProcessResult& r, std::chrono::system_clock::time_point gameSeenBy) {
  const PictureCounts counts = pictureCounts(r.output);
  ASSERT_GE(counts.built, 0) << r.output;
  EXPECT_EQ(counts.enlarged, 0) << r.output;
  EXPECT_LE(counts.warming, 1) << "a picture of the game was not drawn at the scale\n" << r.output;
  const long unseen = unseenFields(r.output);
  const long endedBefore = fieldsLoggedBefore(r.output, "the start picture gave way");
  ASSERT_GE(endedBefore, 0) << "the log does not say when the start picture gave way\n" << r.output;
  EXPECT_GE(unseen, endedBefore - 1) << r.output;
  EXPECT_GE(unseen, 0) << r.output;
  EXPECT_LE(unseen, fieldsBefore(r.output, gameSeenBy)) << r.output;
}

struct WatchedRun {
  bool booted = false;
  std::chrono::system_clock::time_point interrupted{};
  ProcessResult result;
};

template <typename Watch>
WatchedRun playWatched(const std::filesystem::path& dir, const std::vector<std::string>& env, const Watch& watch) {
  WatchedRun played;
  kestrun::synth::Running run(dir, KESTRUN_SYNTH, {}, env);
  const pid_t program = run.pid();
  if (program <= 0) return played;
  played.booted = run.waitForLine("[session] Synthetic Title (KEST_000.02) booted");
  if (played.booted) {
    using Clock = std::chrono::steady_clock;
    const std::size_t before = watch.changes();
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(60) &&
           (Clock::now() - start < std::chrono::seconds(2) || watch.changes() <= before + kChangesToJudge))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  played.interrupted = std::chrono::system_clock::now();
  ::kill(program, SIGINT);
  played.result = run.result();
  return played;
}

void watchAStart(const std::filesystem::path& dir, int scale, const std::string& which,
                 std::vector<std::string> env) {
  SCOPED_TRACE(which);
  const kestrun::test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no X server of the test's own";
  const kestrun::test::SoundServer sound;
  ASSERT_TRUE(sound.ready()) << sound.failure();
  // Read every 20 ms, as a player's eye would need no finer: reading more often only takes the X
  // server's time from the pictures on a busy machine.
  kestrun::test::WindowWatch watch(display.name(), "Synthetic Title", kWatchPeriod,
                                   {kGameRow, kBarRow});
  env.push_back("DISPLAY=" + display.name());
  const std::vector<std::string> knobs = startKnobs(dir, scale, sound);
  env.insert(env.end(), knobs.begin(), knobs.end());
  const WatchedRun played = playWatched(dir, env, watch);
  const bool booted = played.booted;
  const ProcessResult& r = played.result;
  const kestrun::test::WindowWatch::Seen seen = watch.stop();
  ASSERT_TRUE(booted) << r.output;
  ASSERT_EQ(r.status, 130) << r.output;
  ASSERT_TRUE(seen.appeared) << "the window was never seen\n" << r.output;
  const std::optional<std::chrono::system_clock::time_point> firstField =
      kestrun::test::lineTime(r.output, "[fielddigest] field=");
  ASSERT_TRUE(firstField) << r.output;
  // The watch sees the window at most a period after it was mapped: before the game's first
  // field, with the program's own picture (the start picture's ground, after black held to a
  // bound of its own).
  const double period = static_cast<double>(kWatchPeriod.count());
  EXPECT_GE(msBetween(seen.appearedAt, *firstField), 0)
      << "the window appeared only after the game's first field\n"
      << r.output;
  EXPECT_TRUE(holds(r, "window appeared with the program's own picture")) << r.output;
  ASSERT_TRUE(seen.lit) << "the window was black in all " << seen.reads << " reads\n" << r.output;
  if (kPaceMeasured) {
    EXPECT_LE(*seen.lit, kBlackWithinMs)
        << "the window was black for " << *seen.lit << " ms after it appeared\n"
        << r.output;
  }
  // The game's first picture: the first read whose game row is not the start picture's ground.
  const std::optional<double> game = seen.firstUnlike(0, kStartGround, *seen.lit);
  ASSERT_TRUE(game) << "the game's picture was never seen\n" << r.output;
  // The read that saw it was asked for at `game`, and answered by the X server at `seenBy`: the
  // picture came after the read before it and was on the window by then.
  const auto afterAppearing = [&seen](double ms) {
    return seen.appearedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double, std::milli>(ms));
  };
  const auto gameSeen = afterAppearing(*game);
  const auto seenBy = afterAppearing(seen.answeredFor(*game));
  if (kPaceMeasured) {
    EXPECT_LE(msBetween(*firstField, gameSeen) - period, kStandWithinMs)
        << "the game's first picture was seen " << msBetween(*firstField, gameSeen)
        << " ms after its first field\n"
        << r.output;
  }
  // Every stand from the window's first picture on: the start picture's, across the change, the
  // game's.
  const kestrun::test::WindowWatch::Seen::Stand longest = seen.longestStand(*seen.lit);
  if (kPaceMeasured) {
    EXPECT_LE(longest.ms, kStandWithinMs)
        << "the window stood still " << longest.ms << " ms from " << longest.from
        << " ms after it appeared on (the game's first picture was seen " << *game
        << " ms after it appeared)\n"
        << r.output;
  }
  expectGamePicturesCounted(r, seenBy);
}

// The same start on a Wayland compositor of the test's own (weston, headless), watched through
// pictures of its whole output: the window is where the output differs from the desktop before the
// program, the start picture is the window while most of it is of the start picture's ground, and
// the game's is the window once almost none of it is.
void watchAStartOnWayland(const std::filesystem::path& dir, int scale, const std::string& which,
                          std::vector<std::string> env) {
  SCOPED_TRACE(which + " on Wayland");
  const kestrun::test::PrivateCompositor compositor;
  ASSERT_FALSE(compositor.socket().empty()) << "no Wayland compositor of the test's own";
  const kestrun::test::SoundServer sound;
  ASSERT_TRUE(sound.ready()) << sound.failure();
  kestrun::test::OutputWatch watch(compositor, kStartGround);
  ASSERT_TRUE(watch.watching()) << "the compositor's output could not be watched";
  env.insert(env.end(), {"DISPLAY=", "SDL_VIDEO_DRIVER=wayland", "WAYLAND_DISPLAY=" + compositor.socket(),
                         "XDG_RUNTIME_DIR=" + compositor.runtimeDir()});
  const std::vector<std::string> knobs = startKnobs(dir, scale, sound);
  env.insert(env.end(), knobs.begin(), knobs.end());
  const WatchedRun played = playWatched(dir, env, watch);
  const bool booted = played.booted;
  const ProcessResult& r = played.result;
  const std::chrono::system_clock::time_point interrupted = played.interrupted;
  const kestrun::test::OutputWatch::Seen seen = watch.stop();
  // What the output shows once the program was asked to end is not its pictures' pace.
  const double endMs = msBetween(seen.startedAt, interrupted);
  ASSERT_TRUE(booted) << r.output;
  ASSERT_EQ(r.status, 130) << r.output;
  ASSERT_TRUE(seen.appeared && seen.appearedMs) << "the window was never seen\n" << r.output;
  const std::optional<std::chrono::system_clock::time_point> firstField =
      kestrun::test::lineTime(r.output, "[fielddigest] field=");
  ASSERT_TRUE(firstField) << r.output;
  EXPECT_GE(msBetween(seen.appearedAt, *firstField), 0)
      << "the window appeared only after the game's first field\n"
      << r.output;
  EXPECT_TRUE(holds(r, "window appeared with the program's own picture")) << r.output;
  using Shot = kestrun::test::OutputWatch::Shot;
  // The start picture: most of the window of its ground. Black (a window shown before it has a
  // picture) is held to the bound the X server's is.
  const std::optional<Shot> start = seen.firstWith(
      [](const Shot& shot) { return shot.ground * 2 > shot.windowPixels; }, *seen.appearedMs);
  ASSERT_TRUE(start) << "the start picture was never seen\n" << r.output;
  if (kPaceMeasured) {
    EXPECT_LE(start->at - *seen.appearedMs, kBlackWithinMs)
        << "the window showed something else for " << start->at - *seen.appearedMs
        << " ms before the start picture\n"
        << r.output;
  }
  // The game's first picture: a window with almost nothing of the start picture's ground.
  const std::optional<Shot> game = seen.firstWith(
      [](const Shot& shot) { return shot.windowPixels > 10'000 && shot.ground * 100 < shot.windowPixels; },
      start->at);
  ASSERT_TRUE(game) << "the game's picture was never seen\n" << r.output;
  const double period = std::max(seen.medianPeriod(), 1.0);
  if (kPaceMeasured) {
    EXPECT_LE(msBetween(*firstField, game->sentAt) - period, kStandWithinMs)
        << "the game's first picture was seen " << msBetween(*firstField, game->sentAt)
        << " ms after its first field\n"
        << r.output;
  }
  // Every stand from the start picture on: its own, across the change, the game's.
  kestrun::test::OutputWatch::Seen::Stand longest;
  for (kestrun::test::OutputWatch::Seen::Stand stand : seen.standsFrom(start->at)) {
    if (stand.from >= endMs) continue;
    stand.until = std::min(stand.until, endMs);
    stand.ms = stand.until - stand.from;
    if (stand.ms > longest.ms) longest = stand;
  }
  if (kPaceMeasured) {
    EXPECT_LE(longest.ms, kStandWithinMs)
        << "the window stood still " << longest.ms << " ms from " << longest.from
        << " ms on (the start picture was seen at " << start->at << " ms, the game's at "
        << game->at << " ms)\n"
        << r.output;
  }
  // The compositor drew the picture it gave at its next repaint after the request.
  expectGamePicturesCounted(r, game->sentAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                  std::chrono::duration<double, std::milli>(period)));
}

// The start at the default internal resolution and at a higher one.
class ShownStart : public ScaledPictures {};

// A first start, on an empty driver cache, then a later one on the cache it filled.
TEST_P(ShownStart, AStartMovesFromTheWindowsAppearanceAndHandsOverToTheGamesFirstField) {
  watchAStart(dir.path(), GetParam(), "a first start", {});
  watchAStart(dir.path(), GetParam(), "a later start", {});
}

// With the driver's shader cache switched off every start is a first one, and the programs of the
// ops a start does not prepare would be compiled in the pictures' queue: the general program draws
// those, and nothing stands still all the same.
TEST_P(ShownStart, WithoutTheDriversCacheTheStartTakesLongerAndStillMovesAndHandsOver) {
  watchAStart(dir.path(), GetParam(), "no driver cache", {"MESA_SHADER_CACHE_DISABLE=true"});
}

// SDL's pick on current GNOME and KDE desktops: the same start, first and later, on Wayland.
TEST_P(ShownStart, OnWaylandTheStartMovesFromTheWindowsAppearanceAndHandsOver) {
  watchAStartOnWayland(dir.path(), GetParam(), "a first start", {});
  watchAStartOnWayland(dir.path(), GetParam(), "a later start", {});
}

INSTANTIATE_TEST_SUITE_P(AtTwoAndFour, ScaledPictures, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& param) { return "X" + std::to_string(param.param); });

INSTANTIATE_TEST_SUITE_P(AtOneAndFour, ShownStart, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return "X" + std::to_string(param.param);
                         });

}  // namespace

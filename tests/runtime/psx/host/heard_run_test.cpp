// The test titles shown and paced, heard as a player hears them: through a sound server of the
// test's own, whose null sink plays in real time and whose monitor records what was played. The
// sound device's thread is held now and then for longer than the device holds, so the device runs
// dry (the server plays silence of its own) and, where the game keeps its pace, the queue passes
// its limit, so fields are dropped; kestrun-synth also runs on a slow GPU with its game thread
// stalled every two seconds for longer than the queue holds, so the queue runs dry (the pacer
// resynchronises each time). What was heard has no step larger than the tone's own between
// neighbouring samples (give or take the rate trim's half percent and the resampling to the sink's
// rate), each seam of the runtime's own fades and is one the run-end report counts, and the
// server's silences, which no fade can soften, are the device's starved spans, as long as the
// report says, however long the device's thread was held (past the time a server that takes
// nothing is given too: nothing is blamed on the server); the sound starts and ends faded too.
//
// On a loaded machine the server may also play silence of its own when the device's thread is not
// run in time: such silences are starved spans too, which the report counts as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "runtime/psx/audio/starve_meter.h"
#include "support/sound_server.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::runIn;
using kestrun::test::ProcessResult;
using kestrun::test::SoundServer;

double reportFigure(const std::string& output, const std::string& name, const std::string& line = "audio") {
  std::smatch m;
  const std::regex figure(R"(\[playcheck\] )" + line + R"(: .*\b)" + name + R"(=(\d+))");
  EXPECT_TRUE(std::regex_search(output, m, figure)) << name << " is missing from the report:\n"
                                                    << output;
  return m.empty() ? -1 : std::stod(m[1]);
}

// One channel of interleaved stereo frames.
std::vector<int> leftChannel(const std::vector<std::int16_t>& frames, std::size_t from = 0) {
  std::vector<int> left;
  for (std::size_t i = from; i + 1 < frames.size(); i += 2) left.push_back(frames[i]);
  return left;
}

struct Tone {
  int peak = 0;
  int step = 0;  // the largest step between neighbouring samples once the tone sounds in full
};

Tone toneOf(const std::vector<int>& samples) {
  Tone tone;
  for (const int s : samples) tone.peak = std::max(tone.peak, std::abs(s));
  const auto full =
      std::find_if(samples.begin(), samples.end(), [&](int s) { return std::abs(s) >= tone.peak; });
  for (auto it = full; it != samples.end() && it + 1 != samples.end(); ++it)
    tone.step = std::max(tone.step, std::abs(it[1] - it[0]));
  return tone;
}

// The seams heard while the tone sounds: stretches where it falls below half its peak over a
// whole period. A gap holds a millisecond of silence (the queue ran dry); a dip does not (a
// dropped field faded out and the next faded in). A seam of ours fades: one that steps into or
// out of silence, or cuts into it at full strength, is the server's, played while the device ran
// dry.
struct Seams {
  int gaps = 0;
  int dips = 0;
  int servers = 0;
  double serverMs = 0;  // how long all of them were silent
  // Those longer than one of the sink's blocks (16 ms, the latency the stream's period asks of
  // it): what the server holds of the stream varies by a block, so a briefer one may follow a
  // delivery the device's own timing cannot tell from an on-time one.
  int longServers = 0;
  int clicks = 0;       // steps larger than the tone's own that no silence of the server's explains
  int largestClick = 0;
  // The largest steps where the sound first starts and where it last ends: ours fade.
  int startStep = 0;
  int endStep = 0;
  std::string heard;  // each seam: where, how long silent and what
};

constexpr double kSinkBlockMs = 17;  // one of the sink's blocks, and a sample's rounding

Seams seamsOf(const std::vector<int>& heard, const Tone& tone, int rateHz) {
  Seams seams;
  const std::size_t period =
      static_cast<std::size_t>(rateHz / 1575) + 2;  // the synthetic title's 1,575 Hz
  // The rate trim plays up to half a percent faster, and the sink's rate is not the capture's.
  const int largest = static_cast<int>(1.15 * tone.step);
  auto loud = [&](std::size_t at) {
    const std::size_t end = std::min(heard.size(), at + period);
    for (std::size_t i = at; i < end; ++i)
      if (2 * std::abs(heard[i]) >= tone.peak) return true;
    return false;
  };
  auto silent = [&](std::size_t at) { return std::abs(heard[at]) <= 2; };
  auto hard = [&](std::size_t at) { return std::abs(heard[at] - heard[at - 1]) > largest; };
  std::size_t first = 0, last = heard.size();
  while (first < heard.size() && !loud(first)) ++first;
  while (last > first && !loud(last - 1)) --last;
  // The sound starts at the last silent sample before its first loud period and ends at the first
  // silent one after its last.
  std::size_t onset = first, ending = last;
  while (onset > 0 && !silent(onset - 1)) --onset;
  while (ending < heard.size() && !silent(ending)) ++ending;
  for (std::size_t i = std::max<std::size_t>(onset, 1); i < std::min(heard.size(), first + period);
       ++i)
    seams.startStep = std::max(seams.startStep, std::abs(heard[i] - heard[i - 1]));
  for (std::size_t i = last > period ? last - period : 1; i < std::min(heard.size(), ending + 1);
       ++i)
    seams.endStep = std::max(seams.endStep, std::abs(heard[i] - heard[i - 1]));
  for (std::size_t i = std::max<std::size_t>(first, 1); i < last; ++i) {
    if (hard(i) && !silent(i) && !silent(i - 1)) {
      seams.clicks += 1;
      seams.largestClick = std::max(seams.largestClick, std::abs(heard[i] - heard[i - 1]));
    }
  }
  const std::size_t silence = static_cast<std::size_t>(rateHz / 1000);
  for (std::size_t at = first; at < last;) {
    if (loud(at)) {
      ++at;
      continue;
    }
    std::size_t end = at, quiet = 0, longestQuiet = 0, quietEnd = at;
    for (; end < last && !loud(end); ++end) {
      quiet = silent(end) ? quiet + 1 : 0;
      if (quiet > longestQuiet) longestQuiet = quiet, quietEnd = end + 1;
    }
    bool edged = false;
    for (std::size_t i = std::max(at, period) - period; i < std::min(last, end + period); ++i)
      edged = edged || hard(i);
    // A fade leaves the sound falling into its silence and rising out of it: the period next to
    // the silence is much quieter than the one beyond (the device fades a held frame over 1.5 ms,
    // and a resampling stream may keep the last few frames of it back); the server's silence cuts
    // into the tone, and starts it again, at full strength.
    auto peakIn = [&](std::size_t from, std::size_t to) {
      int most = 0;
      for (std::size_t i = from; i < std::min(to, heard.size()); ++i) most = std::max(most, std::abs(heard[i]));
      return most;
    };
    const std::size_t quietStart = quietEnd - longestQuiet;
    const bool fadesOut = quietStart >= 2 * period &&
                          4 * peakIn(quietStart - period, quietStart) <= 3 * peakIn(quietStart - 2 * period, quietStart - period);
    const bool fadesIn = 4 * peakIn(quietEnd, quietEnd + period) <= 3 * peakIn(quietEnd + period, quietEnd + 2 * period);
    const bool faded = fadesOut && fadesIn;
    const bool gap = longestQuiet >= silence;
    const bool server = edged || (gap && !faded);
    const double quietMs = 1000.0 * static_cast<double>(longestQuiet) / rateHz;
    if (server) {
      seams.servers += 1;
      seams.serverMs += quietMs;
      seams.longServers += quietMs > kSinkBlockMs ? 1 : 0;
    } else {
      (gap ? seams.gaps : seams.dips) += 1;
    }
    seams.heard += "  " + std::to_string(static_cast<double>(at) / rateHz) + " s: " + std::to_string(quietMs) +
                   " ms silent, " + (server ? "the server's" : gap ? "a gap" : "a dip") + "\n";
    at = end;
  }
  return seams;
}

struct Title {
  const char* name;
  std::string program;
  std::vector<std::string> seams;  // the title's own test seams
  bool stalls;                     // the game thread stalls, so the queue runs dry
  double heldMs = 0;               // the longest the seams hold the device's thread
};

void PrintTo(const Title& title, std::ostream* out) { *out << title.name; }

// A run of the title heard through the server: the run's result, what the sink's monitor recorded
// and the tone the title's capture holds (every field as rendered).
struct Heard {
  ProcessResult run;
  std::vector<std::int16_t> monitor;
  Tone tone;
};

// Runs the title shown, heard through `server`, started once the sink is `sinkAheadMs` ahead (see
// SoundServer::awaitSinkAhead); the assertions fail the caller.
void hear(const Title& title, SoundServer& server, Heard& heard, double sinkAheadMs = 0) {
  ASSERT_TRUE(server.ready()) << server.failure();
  kestrun::test::TempDir dir;
  std::string disc = SHAPED_DISC;
  if (title.program == KESTRUN_SYNTH) {
    const kestrun::synth::SynthTitle synth{SYNTH_EXE};
    std::string error;
    ASSERT_TRUE(kestrun::synth::makeDisc(synth.exe(), dir / "synth.chd", &error)) << error;
    disc = (dir / "synth.chd").string();
  }
  std::vector<std::string> env = {"KESTRUN_DISC=" + disc, "KESTRUN_SHOW_WINDOW=1", "KESTRUN_NOAUDIO=0",
                                  "KESTRUN_WAV=played.wav", "SDL_AUDIO_DRIVER=pulseaudio",
                                  "PULSE_SERVER=" + server.address()};
  env.insert(env.end(), title.seams.begin(), title.seams.end());

  ASSERT_TRUE(server.startRecording()) << server.failure();
  if (sinkAheadMs > 0) {
    ASSERT_TRUE(server.awaitSinkAhead(sinkAheadMs)) << server.failure();
  }
  heard.run = runIn(dir.path(), title.program, {}, env);
  heard.monitor = server.stopRecording();
  ASSERT_EQ(heard.run.status, 0) << heard.run.output;
  ASSERT_FALSE(heard.monitor.empty()) << server.failure();

  const std::vector<std::uint8_t> wav = kestrun::test::readFile(dir / "played.wav");
  ASSERT_GT(wav.size(), 44u);
  std::vector<std::int16_t> rendered((wav.size() - 44) / 2);
  for (std::size_t i = 0; i < rendered.size(); ++i)
    rendered[i] = static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
  heard.tone = toneOf(leftChannel(rendered));
  ASSERT_GT(heard.tone.peak, 1000) << "the title's tone is missing from the capture";
}

class HeardRun : public ::testing::TestWithParam<Title> {};

TEST_P(HeardRun, NoSeamIsAStepAndTheReportCountsEachSeamHeard) {
  const Title& title = GetParam();
  SoundServer server;
  Heard run;
  ASSERT_NO_FATAL_FAILURE(hear(title, server, run));
  const ProcessResult& r = run.run;
  const std::vector<std::int16_t>& monitor = run.monitor;
  const Tone& tone = run.tone;

  const Seams heard = seamsOf(leftChannel(monitor), tone, SoundServer::kRateHz);
  const std::string seen = "heard: " + std::to_string(heard.gaps) + " gaps, " +
                           std::to_string(heard.dips) + " dips, " + std::to_string(heard.servers) +
                           " silences of the server (" + std::to_string(heard.serverMs) + " ms)\n" +
                           heard.heard;
  EXPECT_EQ(heard.clicks, 0) << "a click: a step of " << heard.largestClick << ", larger than the tone's own ("
                             << tone.step << ")\n"
                             << seen << r.output;
  // The sound starts from silence and ends in it, faded: no step larger than the tone's own.
  const int largest = static_cast<int>(1.15 * tone.step);
  EXPECT_LE(heard.startStep, largest) << "the sound starts with a step\n" << seen << r.output;
  EXPECT_LE(heard.endStep, largest) << "the sound ends with a step\n" << seen << r.output;
  // Each dry run is heard as a gap that fades out and in, unless the server's own silence fell on
  // it; no faded gap is one the report does not count.
  const double reprimes = reportFigure(r.output, "reprimes");
  EXPECT_LE(heard.gaps, reprimes) << seen << r.output;
  EXPECT_GE(heard.gaps + heard.servers, reprimes) << seen << r.output;
  if (title.stalls) {
    EXPECT_GE(reprimes, 1) << "the stalls did not empty the queue\n" << r.output;
    EXPECT_GE(heard.gaps, 1) << "no dry run faded\n" << seen << r.output;
    EXPECT_GE(reportFigure(r.output, "underruns"), reprimes) << r.output;
  }
  // Every silence of the server's longer than a sink block is a span the device ran dry while it
  // had sound to play, which the report counts; and the report says how long they lasted: the
  // server plays by blocks, from the first that finds nothing held to the first after the delivery,
  // and each span counts half a block over its lateness, so each is heard as long as counted, give
  // or take a block (one no longer than a block may go unheard, or be heard uncounted). Every
  // silence of the server's heard, the briefest too, is in that sum.
  const double starved = reportFigure(r.output, "starved");
  const double starvedMs = reportFigure(r.output, "starved_ms");
  EXPECT_GE(heard.longServers, 1) << "the held device was not heard\n" << seen << r.output;
  // However long the device's own thread was held, the server answered all the while: the silence
  // is the device's starving, never a server that does not play it.
  EXPECT_EQ(r.output.find("sound server does not"), std::string::npos) << r.output;
  if (title.heldMs >= psx::audio::kDeviceGoneMs) {
    EXPECT_GE(starved, 1) << r.output;
    EXPECT_GE(starvedMs, psx::audio::kDeviceGoneMs) << seen << r.output;
  }
  EXPECT_LE(heard.longServers, starved) << seen << r.output;
  EXPECT_GE(heard.serverMs, starvedMs - kSinkBlockMs * starved - 3) << seen << r.output;
  EXPECT_LE(heard.serverMs, starvedMs + kSinkBlockMs * std::max<double>(starved, heard.servers) + 3)
      << seen << r.output;
  const double drops = reportFigure(r.output, "drops");
  EXPECT_LE(heard.dips, drops) << "each dip heard is a run of dropped fields\n" << seen << r.output;
  if (!title.stalls) {
    // The device held for 400 ms while the game kept its pace sends the queue past its limit: the
    // fields dropped are heard as dips that fade out and in. A game that fell a whole field
    // behind meanwhile (a resync: a sanitizer's build, a very busy machine) gave up sound enough
    // that the queue need not have passed its limit, so then the drops are not asked for.
    const double resyncs = reportFigure(r.output, "resyncs", "pacing");
    if (resyncs == 0) {
      EXPECT_GE(drops, 1) << "the held device dropped no field\n" << r.output;
      EXPECT_GE(heard.dips, 1) << "no dropped field faded\n" << seen << r.output;
    } else {
      std::cerr << "[   NOTE   ] not asked for drops or dips: the game resynchronised " << resyncs
                << " times, so the held device need not have sent the queue past its limit\n";
      RecordProperty("drops_not_asked_for", "resyncs");
    }
  }
}

// The device is held three times, the last well before the runs end (after 700 fields, and 655),
// so the report, written at the end, has counted all that was heard: for a quarter of a second
// (four times what the device holds) every 210 fields where the game also stalls every 120 (never
// within 30 fields of a stall, so the server's silence and the dry run's gap are heard apart), for
// 400 ms every 200 fields where it keeps its pace, so that the queue passes its limit however busy
// the machine; and once for three seconds, longer than a sound server that takes nothing is given
// before its device is taken for gone, ending some 50 fields before the run.
INSTANTIATE_TEST_SUITE_P(
    , HeardRun,
    ::testing::Values(
        Title{"Synth",
              KESTRUN_SYNTH,
              {"KESTRUN_NATIVE_FRAMES=700", "SYNTH_PICTURE_LATENCY_MS=50", "SYNTH_STALL_EVERY=120",
               "SYNTH_STALL_MS=150", "SYNTH_HOLD_FEED_MS=250", "SYNTH_HOLD_FEED_EVERY=210"},
              true},
        Title{
            "Shaped",
            KESTRUN_SHAPED,
            {"KESTRUN_NATIVE_FRAMES=300", "SHAPED_HOLD_FEED_MS=400", "SHAPED_HOLD_FEED_EVERY=200"},
            false},
        Title{"SynthHeldPastTheGoneBound",
              KESTRUN_SYNTH,
              {"KESTRUN_NATIVE_FRAMES=480", "SYNTH_HOLD_FEED_MS=3000", "SYNTH_HOLD_FEED_EVERY=250"},
              false,
              3'000}),
    [](const ::testing::TestParamInfo<Title>& run) { return std::string(run.param.name); });

// Heard from its start through a sound server as a player's is set up by default, whose sink
// rewinds and, while idle, renders up to two seconds ahead (a new stream plays only after that; the
// run starts just after the sink rendered so far ahead, when it waits the longest), and through one
// whose sink does not rewind: nothing holds the device, so no field is dropped, the start
// included, and nothing heard steps. A busy machine may still leave the device itself unfed for a
// while (the report counts each such span and its length), or make the game late for fields it
// then makes up at once (the pacing line's missed fields), which may reach the queue before a device
// held as well takes what it owes; the queue peaks that much higher, so only then, and no more
// fields than the spans lasted and the fields missed, may be dropped. (Time the game is behind as
// the sound starts to play is given up, not made up.)
struct Start {
  const char* name;
  Title title;
  SoundServer::Sink sink;
};

void PrintTo(const Start& start, std::ostream* out) { *out << start.name; }

class HeardStart : public ::testing::TestWithParam<Start> {};

TEST_P(HeardStart, NoFieldIsDroppedAtTheStart) {
  const Start& start = GetParam();
  SoundServer server(start.sink);
  Heard run;
  ASSERT_NO_FATAL_FAILURE(
      hear(start.title, server, run, start.sink == SoundServer::Sink::Default ? 1'800 : 0));
  const std::string& output = run.run.output;
  const Seams heard = seamsOf(leftChannel(run.monitor), run.tone, SoundServer::kRateHz);
  const std::string seen = "heard " + std::to_string(heard.dips) + " dips, " +
                           std::to_string(heard.servers) + " silences of the server\n" +
                           heard.heard;
  const double drops = reportFigure(output, "drops");
  const double starved = reportFigure(output, "starved");
  const double starvedMs = reportFigure(output, "starved_ms");
  const double missed = reportFigure(output, "missed", "pacing");
  const double fieldMs = 1000.0 / 59.817;
  if (starved == 0 && missed == 0) {
    EXPECT_EQ(drops, 0) << "fields dropped with nothing holding the device or the game\n"
                        << seen << output;
  } else {
    EXPECT_LE(drops, missed + std::ceil(starvedMs / fieldMs) + starved)
        << "more fields dropped than the device's starved spans and the game's missed fields "
           "explain\n"
        << seen << output;
  }
  // Each dip heard is a run of fields the report counts as dropped.
  EXPECT_LE(heard.dips, drops) << seen << output;
  EXPECT_EQ(heard.clicks, 0) << "a step of " << heard.largestClick << "\n" << seen << output;
}

INSTANTIATE_TEST_SUITE_P(
    , HeardStart,
    ::testing::Values(Start{"SynthThroughADefaultSink",
                            {"Synth", KESTRUN_SYNTH, {"KESTRUN_NATIVE_FRAMES=300"}, false},
                            SoundServer::Sink::Default},
                      Start{"SynthThroughASinkWithoutRewinds",
                            {"Synth", KESTRUN_SYNTH, {"KESTRUN_NATIVE_FRAMES=300"}, false},
                            SoundServer::Sink::NoRewinds},
                      Start{"ShapedThroughADefaultSink",
                            {"Shaped", KESTRUN_SHAPED, {"KESTRUN_NATIVE_FRAMES=150"}, false},
                            SoundServer::Sink::Default},
                      Start{"ShapedThroughASinkWithoutRewinds",
                            {"Shaped", KESTRUN_SHAPED, {"KESTRUN_NATIVE_FRAMES=150"}, false},
                            SoundServer::Sink::NoRewinds}),
    [](const ::testing::TestParamInfo<Start>& run) { return std::string(run.param.name); });

}  // namespace

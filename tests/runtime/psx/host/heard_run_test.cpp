// kestrun-synth shown and paced, heard as a player hears it: through a sound server of the test's
// own, whose null sink plays in real time and whose monitor records what was played, with a GPU
// made slow and the game thread stalled every two seconds for longer than the sound queue holds
// (the pacer resynchronises each time). What was heard has no step larger than the tone's own
// between neighbouring samples (give or take the rate trim's half percent and the resampling to
// the sink's rate), and each seam heard is one the run-end report counts.
//
// On a loaded machine a sound server whose threads wait longer than the device holds plays silence
// of its own, with hard edges, which no client can see or count: such silences are told apart
// from the seams of the runtime, which fade. Steps between sounding samples are clicks whatever
// made them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/sound_server.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::runIn;
using kestrun::test::ProcessResult;
using kestrun::test::SoundServer;

double reportFigure(const std::string& output, const std::string& name) {
  std::smatch m;
  const std::regex figure(R"(\[playcheck\] audio: .*\b)" + name + R"(=(\d+))");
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
// dropped field faded out and the next faded in). A seam of ours fades: one with a step larger
// than the tone's own into or out of silence is the server's (on a loaded machine it may play
// silence of its own when its threads wait longer than the device holds, which no client sees).
struct Seams {
  int gaps = 0;
  int dips = 0;
  int servers = 0;
  int clicks = 0;  // steps larger than the tone's own that no silence of the server's explains
  int largestClick = 0;
};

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
    // A fade leaves under half the peak in the period on either side of its silence; the server's
    // silence cuts into the tone at whatever it was.
    auto quietAround = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < std::min(to, heard.size()); ++i)
        if (2 * std::abs(heard[i]) >= tone.peak) return false;
      return true;
    };
    const std::size_t quietStart = quietEnd - longestQuiet, side = period - 2;
    const bool faded = quietAround(quietStart - std::min(quietStart, side), quietStart) &&
                       quietAround(quietEnd, quietEnd + side);
    if (longestQuiet >= silence) {
      (edged || !faded ? seams.servers : seams.gaps) += 1;
    } else {
      (edged ? seams.servers : seams.dips) += 1;
    }
    at = end;
  }
  return seams;
}

TEST(HeardRun, NoSeamIsAStepAndTheReportCountsEachSeamHeard) {
  SoundServer server;
  ASSERT_TRUE(server.ready()) << server.failure();
  kestrun::test::TempDir dir;
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;

  ASSERT_TRUE(server.startRecording()) << server.failure();
  const ProcessResult r =
      runIn(dir.path(), KESTRUN_SYNTH, {},
            {"KESTRUN_DISC=synth.chd", "KESTRUN_SHOW_WINDOW=1", "KESTRUN_NATIVE_FRAMES=700",
             "KESTRUN_NOAUDIO=0", "KESTRUN_WAV=played.wav", "SDL_AUDIO_DRIVER=pulseaudio",
             "PULSE_SERVER=" + server.address(), "SYNTH_PICTURE_LATENCY_MS=50",
             "SYNTH_STALL_EVERY=120", "SYNTH_STALL_MS=150"});
  const std::vector<std::int16_t> monitor = server.stopRecording();
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_FALSE(monitor.empty()) << server.failure();

  // The capture keeps every field as rendered: the tone itself.
  const std::vector<std::uint8_t> wav = kestrun::test::readFile(dir / "played.wav");
  ASSERT_GT(wav.size(), 44u);
  std::vector<std::int16_t> rendered((wav.size() - 44) / 2);
  for (std::size_t i = 0; i < rendered.size(); ++i)
    rendered[i] = static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
  const Tone tone = toneOf(leftChannel(rendered));
  ASSERT_GT(tone.peak, 1000) << "the synthetic title's tone is missing from the capture";

  const Seams heard = seamsOf(leftChannel(monitor), tone, SoundServer::kRateHz);
  const std::string seen = "heard: " + std::to_string(heard.gaps) + " gaps, " +
                           std::to_string(heard.dips) + " dips, " + std::to_string(heard.servers) +
                           " silences of the server\n";
  EXPECT_EQ(heard.clicks, 0) << "a click: a step of " << heard.largestClick
                             << ", larger than the tone's own (" << tone.step << ")\n"
                             << seen << r.output;
  const double reprimes = reportFigure(r.output, "reprimes");
  EXPECT_GE(reprimes, 1) << "the stalls did not empty the queue\n" << r.output;
  // Each dry run is heard as a gap that fades out and in, unless the server's own silence fell on
  // it; no faded gap is one the report does not count.
  EXPECT_LE(heard.gaps, reprimes) << seen << r.output;
  EXPECT_GE(heard.gaps + heard.servers, reprimes) << seen << r.output;
  EXPECT_GE(heard.gaps, 1) << "no dry run faded\n" << seen << r.output;
  EXPECT_LE(heard.dips, reportFigure(r.output, "drops"))
      << "each dip heard is a run of dropped fields\n"
      << seen << r.output;
  EXPECT_GE(reportFigure(r.output, "underruns"), reprimes) << r.output;
  EXPECT_EQ(reportFigure(r.output, "underruns_outside_resyncs"), 0) << r.output;
}

}  // namespace

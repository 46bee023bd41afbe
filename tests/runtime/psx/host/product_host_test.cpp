// The product programs as a player runs them: kestrun-synth over the synthetic title, end to end
// from its disc, and kestrun over the real title's catalog.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/psx/audio/spu_audio.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::test::ProcessResult;
using kestrun::test::TempDir;

using kestrun::synth::holds;
using kestrun::synth::runIn;

class SynthProgram : public ::testing::Test {
 protected:
  void makeDisc(std::vector<uint8_t> exe) {
    std::string error;
    ASSERT_TRUE(kestrun::synth::makeDisc(std::move(exe), dir / "synth.chd", &error)) << error;
  }

  TempDir dir;
  kestrun::synth::SynthTitle title{SYNTH_EXE};
};

TEST_F(SynthProgram, RunsFromItsDiscToTheHeadlessBudget) {
  ASSERT_TRUE(title.loaded());
  makeDisc(title.exe());
  const ProcessResult r = runIn(dir.path(), KESTRUN_SYNTH, {}, {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[provision] extracted KEST_000.02 from Synthetic Title's disc")) << r.output;
  EXPECT_TRUE(holds(r, "[run] run budget: 120 fence step(s)")) << r.output;
  EXPECT_TRUE(holds(r, "[session] Synthetic Title (KEST_000.02) booted")) << r.output;
  EXPECT_TRUE(holds(r, "[session] Synthetic Title reached its run budget of 120 step(s)")) << r.output;
  EXPECT_TRUE(holds(r, "[runtime] run complete: product_steps=120 presentation_fences=120")) << r.output;
  EXPECT_FALSE(holds(r, "[synth:error]")) << r.output;

  // The executable now lies provisioned; a second run starts from it without the disc.
  const ProcessResult again = runIn(dir.path(), KESTRUN_SYNTH, {}, {"KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=3"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(holds(again, "run complete: product_steps=3 presentation_fences=3")) << again.output;
}

// The name of a temporary that a writer which has died left for `target`.
std::string deadWritersTemporary(const std::string& target) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  EXPECT_GT(child, 0);
  EXPECT_EQ(waitpid(child, nullptr, 0), child);  // reaped: its pid names no process now
  return target + "." + std::to_string(child) + "-0a1b2c3d4e.tmp";
}

// A run of a named executable sweeps the temporaries dead writers left at any depth of scratch/,
// as a run of the title does.
TEST_F(SynthProgram, RunsAnExecutableNamedOnTheCommandLine) {
  ASSERT_TRUE(title.loaded());
  kestrun::test::writeFile(dir / kestrun::synth::kSerial, title.exe());
  const std::string stale = deadWritersTemporary("shot.png");
  const std::vector<std::filesystem::path> folders = {dir / "scratch", dir / "scratch/a", dir / "scratch/a/b/c/d"};
  for (const std::filesystem::path& folder : folders) {
    std::filesystem::create_directories(folder);
    kestrun::test::writeFile(folder / stale, {1, 2, 3});
  }
  // The settings' temporary too, though this hidden run keeps its settings in memory.
  const std::filesystem::path settings = dir / "kestrun-synth" / deadWritersTemporary("settings.ini");
  std::filesystem::create_directories(settings.parent_path());
  kestrun::test::writeFile(settings, {1, 2, 3});
  const ProcessResult r = runIn(dir.path(), KESTRUN_SYNTH, {kestrun::synth::kSerial},
                                {"KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=5"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "run complete: product_steps=5 presentation_fences=5")) << r.output;
  for (const std::filesystem::path& folder : folders) {
    EXPECT_FALSE(std::filesystem::exists(folder / stale)) << folder;
    EXPECT_TRUE(holds(r, "removed " + (folder / stale).lexically_relative(dir.path()).string() +
                             ", left by a write that did not finish"))
        << r.output;
  }
  EXPECT_FALSE(std::filesystem::exists(settings));
  EXPECT_TRUE(holds(r, "removed " + settings.string() + ", left by a write that did not finish"))
      << r.output;
}

// The per-user folders are swept of the temporaries of the run's own files there (the settings',
// the title's saved disc path and logo, the GPU-fault marker) and of nothing else, also where the
// home is reached through a link (a home kept in a synced folder): other programs' files, named as
// ours are, stay. A link in the scratch folder is not followed, and the log says so.
TEST_F(SynthProgram, TheSweepTakesOnlyOurOwnTemporariesWhereverTheFolderIsReachedThrough) {
  ASSERT_TRUE(title.loaded());
  kestrun::test::writeFile(dir / kestrun::synth::kSerial, title.exe());
  const std::filesystem::path home = dir / "home";
  std::filesystem::create_directories(home / "kestrun-synth");
  std::filesystem::create_directories(home / "synthetic");
  std::filesystem::create_directories(home / "kestrun");
  std::filesystem::create_directory_symlink(home, dir / "linked-home");
  const std::vector<std::filesystem::path> ours = {
      home / "kestrun-synth" / deadWritersTemporary("settings.ini"),
      home / "synthetic" / deadWritersTemporary("disc-path"),
      home / "synthetic" / deadWritersTemporary("picker-logo.rgba"),
      home / "kestrun" / deadWritersTemporary("gpu_fault")};
  std::vector<std::filesystem::path> theirs = {
      home / "kestrun-synth" / deadWritersTemporary("notes.txt"),
      home / "synthetic" / deadWritersTemporary("other.cfg"),
      home / "kestrun" / deadWritersTemporary("gpu_fault_notes")};
  const std::filesystem::path outside = dir / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(dir / "scratch");
  std::filesystem::create_directory_symlink(outside, dir / "scratch" / "elsewhere");
  theirs.push_back(outside / deadWritersTemporary("shot.png"));
  for (const auto& file : ours) kestrun::test::writeFile(file, {1, 2, 3});
  for (const auto& file : theirs) kestrun::test::writeFile(file, {1, 2, 3});
  const ProcessResult r = runIn(dir.path(), KESTRUN_SYNTH, {kestrun::synth::kSerial},
                                {"KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=2",
                                 "XDG_CONFIG_HOME=" + (dir / "linked-home").string()});
  EXPECT_EQ(r.status, 0) << r.output;
  for (const auto& file : ours) {
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
    const std::filesystem::path named = dir / "linked-home" / file.lexically_relative(home);
    EXPECT_TRUE(holds(r, "removed " + named.string() + ", left by a write that did not finish"))
        << r.output;
  }
  for (const auto& file : theirs) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_TRUE(holds(r, "does not follow scratch/elsewhere: it is a link")) << r.output;
}

// A scratch folder that is a link, or a folder in it that the run's writers use by default, is
// refused before anything is written, with or without a named executable: the run's card, states,
// dumps, screenshots and provisioned executable never land where the link leads.
TEST_F(SynthProgram, AScratchFolderThroughALinkIsRefused) {
  ASSERT_TRUE(title.loaded());
  makeDisc(title.exe());
  kestrun::test::writeFile(dir / kestrun::synth::kSerial, title.exe());
  const std::filesystem::path elsewhere = dir / "elsewhere";
  for (const char* linked :
       {"scratch", "scratch/bin", "scratch/bin/synthetic", "scratch/saves", "scratch/screenshots",
        "scratch/raw", "scratch/owners", "scratch/framedump"}) {
    std::filesystem::remove_all(dir / "scratch");
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directories((dir / linked).parent_path());
    std::filesystem::create_directory_symlink(elsewhere, dir / linked);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{kestrun::synth::kSerial}}) {
      const ProcessResult r =
          runIn(dir.path(), KESTRUN_SYNTH, args,
                {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=2",
                 "KESTRUN_SHOT_AT=1", "KESTRUN_PRESENT_SHOT_AT=1", "KESTRUN_SNAP_AT=1"});
      EXPECT_EQ(r.status, 2) << linked << "\n" << r.output;
      EXPECT_TRUE(
          holds(r, fmt::format("[host:error] {} is a link (to {}): ", linked, elsewhere.string())))
          << linked << "\n"
          << r.output;
      EXPECT_FALSE(holds(r, "booted")) << linked << "\n" << r.output;
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << linked;
      EXPECT_TRUE(std::filesystem::is_symlink(dir / linked)) << linked;
    }
  }
}

TEST_F(SynthProgram, PackagedRunKeepsItsDataInTheUserDirectory) {
  ASSERT_TRUE(title.loaded());
  makeDisc(title.exe());
  const std::filesystem::path data = dir / "config" / "kestrun-synth";
  const ProcessResult r =
      runIn(dir.path(), KESTRUN_SYNTH, {},
            {"APPDIR=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
             "KESTRUN_DISC=" + (dir / "synth.chd").string(), "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=2"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[host] packaged run from " + dir.path().string() + "; data in " + data.string())) << r.output;
  EXPECT_TRUE(std::filesystem::exists(data / "scratch/bin/synthetic" / kestrun::synth::kSerial));
  EXPECT_TRUE(holds(r, "run complete: product_steps=2 presentation_fences=2")) << r.output;

  // Nowhere to keep its data: the run stops before anything else.
  const ProcessResult homeless = runIn(dir.path(), KESTRUN_SYNTH, {},
                                       {"APPDIR=" + dir.path().string(), "XDG_CONFIG_HOME=relative", "HOME="});
  EXPECT_EQ(homeless.status, 2) << homeless.output;
  EXPECT_TRUE(holds(homeless, "[host:error] Synthetic Title cannot keep its data: no user-data directory"))
      << homeless.output;
}

TEST_F(SynthProgram, RefusesWhatItCannotRun) {
  ASSERT_TRUE(title.loaded());
  // No disc anywhere, and no window to ask for one.
  ProcessResult r = runIn(dir.path(), KESTRUN_SYNTH, {});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_TRUE(holds(r, "Synthetic Title has no disc: set KESTRUN_SYNTH_DISC or KESTRUN_DISC")) << r.output;
  EXPECT_FALSE(holds(r, "launch config:")) << "no process objects before a disc: " << r.output;

  // A disc whose executable was altered: the disc does not supply it, and the run stops.
  std::vector<uint8_t> corrupted = title.exe();
  corrupted[0x900] ^= 0xFF;
  makeDisc(corrupted);
  r = runIn(dir.path(), KESTRUN_SYNTH, {}, {"KESTRUN_DISC=synth.chd"});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_TRUE(holds(r, "KEST_000.02 identity mismatch: SHA-256 expected")) << r.output;

  // A wrong executable on the command line.
  std::vector<uint8_t> shorter(title.exe().begin(), title.exe().end() - 4);
  std::filesystem::create_directories(dir / "other");
  kestrun::test::writeFile(dir / "other" / kestrun::synth::kSerial, shorter);
  r = runIn(dir.path(), KESTRUN_SYNTH, {"other/KEST_000.02"});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_TRUE(holds(r, "[boot:error] KEST_000.02 identity mismatch: expected " +
                           std::to_string(title.exe().size()) + " bytes, got " +
                           std::to_string(shorter.size())))
      << r.output;
}

TEST_F(SynthProgram, CommandLine) {
  const std::string program = KESTRUN_SYNTH;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "[cli] Usage: kestrun-synth [executable]"},
      {{"-h"}, 0, "[cli] Titles:"},
      {{"--help", "x"}, 2, "[cli:error] unexpected arguments; see " + program + " --help"},
      {{"-h", "-h"}, 2, "unexpected arguments"},
      {{"-H"}, 2, "unexpected arguments"},
      {{"--HELP"}, 2, "unexpected arguments"},
      {{"-help"}, 2, "unexpected arguments"},
      {{"-hx"}, 2, "unexpected arguments"},
      {{""}, 2, "[boot:error] unsupported executable serial"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = runIn(dir.path(), program, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.front() << ": " << r.output;
    EXPECT_TRUE(holds(r, c.line)) << c.args.front() << ": " << r.output;
  }
  const ProcessResult help = runIn(dir.path(), program, {"--help"});
  for (const char* line : {
           "[cli] With no argument: Synthetic Title from scratch/bin/synthetic/KEST_000.02.",
           "[cli] With an executable: run exactly that serial-identified executable (maintainer override).",
           "[cli]   Synthetic Title (KEST_000.02)",
           "[cli] Options: -h, --help  Show this help and exit.",
       }) {
    EXPECT_TRUE(holds(help, line)) << line << "\n" << help.output;
  }
  // Help in a packaged run still prints without entering the data directory.
  const ProcessResult packaged = runIn(dir.path(), program, {"-h"}, {"APPDIR=" + dir.path().string()});
  EXPECT_EQ(packaged.status, 0) << packaged.output;
  EXPECT_FALSE(holds(packaged, "packaged run from")) << packaged.output;
}

TEST(ProductProgram, PlaceholderIdentityRefusesEveryExecutable) {
  TempDir dir;
  const kestrun::synth::SynthTitle title(SYNTH_EXE);
  kestrun::test::writeFile(dir / "SCUS_931.78", title.exe());
  const ProcessResult r = runIn(dir.path(), KESTRUN_PRODUCT, {"SCUS_931.78"});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_TRUE(holds(r, "[boot:error] SCUS_931.78 identity mismatch: expected 0 bytes, got " +
                           std::to_string(title.exe().size())))
      << r.output;
  const ProcessResult help = runIn(dir.path(), KESTRUN_PRODUCT, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(holds(help, "[cli]   Jostleton (SCUS_931.78)")) << help.output;
}

// The strongest of the frequencies from 100 Hz to 5 kHz in 25 Hz steps (Goertzel, left channel).
double strongestFrequency(const std::vector<std::int16_t>& left) {
  double best = 0, bestPower = -1;
  for (double f = 100; f <= 5000; f += 25) {
    const double k = 2 * std::cos(2 * M_PI * f / 44'100.0);
    double s1 = 0, s2 = 0;
    for (const std::int16_t x : left) {
      const double s0 = x + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    if (power > bestPower) bestPower = power, best = f;
  }
  return best;
}

TEST_F(SynthProgram, CapturesItsSineToAWavOfExactlyItsFields) {
  makeDisc(title.exe());
  const ProcessResult r = runIn(dir.path(), KESTRUN_SYNTH, {},
                                {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_WAV=out.wav",
                                 "KESTRUN_DEBUG=audiofield"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[spu_wav] capturing SPU output -> out.wav")) << r.output;
  std::uint64_t fields = 0;
  for (std::size_t at = r.output.find("[audiofield] field="); at != std::string::npos;
       at = r.output.find("[audiofield] field=", at + 1)) {
    fields += 1;
  }
  ASSERT_GE(fields, 120u);
  const std::uint64_t frames = 44'100'000 * fields / 59'817;

  const std::string wav = (dir / "out.wav").string();
  const ProcessResult samples = kestrun::test::runProgram({"soxi", "-s", wav});
  ASSERT_EQ(samples.status, 0) << samples.output;
  EXPECT_EQ(std::stoull(samples.output), frames);
  const ProcessResult rate = kestrun::test::runProgram({"soxi", "-r", wav});
  EXPECT_EQ(std::stoul(rate.output), 44'100u);
  const ProcessResult channels = kestrun::test::runProgram({"soxi", "-c", wav});
  EXPECT_EQ(std::stoul(channels.output), 2u);

  const std::vector<std::uint8_t> bytes = kestrun::test::readFile(dir / "out.wav");
  ASSERT_EQ(bytes.size(), 44 + 4 * frames);
  std::vector<std::int16_t> left;
  for (std::size_t at = bytes.size() - 4 * 8192; at < bytes.size(); at += 4) {
    left.push_back(static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8));
  }
  EXPECT_EQ(strongestFrequency(left), 1575.0) << "a 28-sample sine at pitch 1.0";
}

// Every knob that names a file to write, pointed at a pipe nobody reads: nothing waits on a pipe,
// each says why it wrote nothing, the run ends as it should, and the pipes are still pipes.
TEST_F(SynthProgram, FileKnobsAtPipesNeitherHoldTheRunNorReplaceThePipes) {
  makeDisc(title.exe());
  std::vector<std::string> env = {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=3",
                                  "KESTRUN_MEMCENSUS=1"};
  const std::pair<const char*, std::string> knobs[] = {
      {"KESTRUN_LOG_FILE", "[log:error] cannot write the log file {}: it is not a regular file"},
      {"KESTRUN_WAV", "[wav:error] cannot open {}: {}: it is not a regular file"},
      {"KESTRUN_RAMDUMP", "[snap:error] writing 2097152 bytes to '{}' failed: {}: it is not a regular file"},
      {"KESTRUN_REACH_REPORT", "[reach:error] could not write the report: writing "},
      {"KESTRUN_MEMCENSUS_OUT", "[memcensus:error] the census was not written: {}: it is not a regular file"},
      {"KESTRUN_GPU_DUMP", "[gpudump:error] f0: cannot create the parent directory of {}/f00000.ppm"},
  };
  for (const auto& [knob, line] : knobs) {
    ASSERT_EQ(::mkfifo((dir / knob).c_str(), 0600), 0);
    env.push_back(std::string(knob) + "=" + (dir / knob).string());
  }
  const ProcessResult r = runIn(dir.path(), "timeout", {"60", KESTRUN_SYNTH}, env);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "run complete: product_steps=3")) << r.output;
  for (const auto& [knob, line] : knobs) {
    const std::string path = (dir / knob).string();
    EXPECT_TRUE(holds(r, fmt::format(fmt::runtime(line), path, path))) << knob << "\n" << r.output;
    EXPECT_TRUE(std::filesystem::is_fifo(path)) << knob;
  }
  EXPECT_TRUE(holds(r, " frame dump(s) could not be written to " + (dir / "KESTRUN_GPU_DUMP").string())) << r.output;
}

std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::vector<std::int16_t> samples;
  for (std::size_t at = from; at + 1 < bytes.size(); at += 2) {
    samples.push_back(static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8));
  }
  return samples;
}

// With a shown window the same sound reaches SDL's disk driver: 16-bit stereo at 44,100 Hz,
// silence while the queue fills, then the captured frames in order, the first of them faded in
// from silence. The queue's rate trim (at most 0.5 %) may already be resampling when the first
// sound plays, which shifts it by a fraction of a frame and stretches it slightly; the comparison
// fits that lead and stretch before it measures, past the fade.
TEST_F(SynthProgram, AShownWindowPlaysTheCapturedFramesOnTheHostDevice) {
  makeDisc(title.exe());
  const ProcessResult r =
      runIn(dir.path(), KESTRUN_SYNTH, {},
            {"KESTRUN_DISC=synth.chd", "KESTRUN_SHOW_WINDOW=1", "KESTRUN_NATIVE_FRAMES=150", "KESTRUN_NOAUDIO=0",
             "KESTRUN_WAV=out.wav", "SDL_AUDIO_DRIVER=disk", "SDL_AUDIO_DISK_OUTPUT_FILE=device.raw"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[audio] 44100 Hz stream on a 44100 Hz device")) << r.output;

  const std::vector<std::int16_t> wav = samplesOf(kestrun::test::readFile(dir / "out.wav"), 44);
  const std::vector<std::int16_t> device = samplesOf(kestrun::test::readFile(dir / "device.raw"), 0);
  const auto firstSound = [](const std::vector<std::int16_t>& s) {
    std::size_t at = 0;
    while (at < s.size() && s[at] == 0) ++at;
    return at & ~std::size_t{1};
  };
  const std::size_t wavStart = firstSound(wav);
  const std::size_t deviceStart = firstSound(device);
  constexpr std::size_t kFrames = 512;
  ASSERT_GE(wav.size(), wavStart + 2 * (kFrames + 16));
  ASSERT_GE(device.size(), deviceStart + 2 * 8192 + 16) << "the device played too little";

  // The device's first sound is the capture's first sound, frame by frame (both channels): the
  // capture, read at a fitted lead of up to four frames and a rate within the trim's reach,
  // matches what the device played.
  int peak = 0;
  for (std::size_t i = 0; i < 2 * kFrames; ++i) peak = std::max(peak, std::abs(int{wav[wavStart + i]}));
  ASSERT_GT(peak, 1000);
  const auto captured = [&](double frame, std::size_t channel) {
    const auto whole = static_cast<std::size_t>(frame);
    const double part = frame - static_cast<double>(whole);
    const double a = wav[wavStart + 2 * whole + channel];
    const double b = wav[wavStart + 2 * (whole + 1) + channel];
    return a + (b - a) * part;
  };
  double worst = 1 << 16;
  // The fade's first frames may round to silence, so the device's first sound may also lag.
  for (int lead = -32; lead <= 32; ++lead) {
    for (int trim = -24; trim <= 24; ++trim) {
      const double rate = 1.0 + 0.00025 * trim;
      double error = 0;
      for (std::size_t i = 0; i < kFrames && error < worst; ++i) {
        const double at = static_cast<double>(i) * rate - lead / 8.0;
        // The device's first sound may lead by a few quiet frames, and it fades in.
        if (at < 0 || i < static_cast<std::size_t>(psx::audio::kSeamFadeFrames)) continue;
        for (std::size_t channel = 0; channel < 2; ++channel) {
          error = std::max(error, std::abs(device[deviceStart + 2 * i + channel] - captured(at, channel)));
        }
      }
      worst = std::min(worst, error);
    }
  }
  EXPECT_LE(worst, peak / 25.0) << "peak " << peak;

  // And it goes on being the sine.
  std::vector<std::int16_t> left;
  for (std::size_t at = deviceStart; at < deviceStart + 2 * 8192; at += 2) left.push_back(device[at]);
  EXPECT_EQ(strongestFrequency(left), 1575.0);
}

TEST_F(SynthProgram, AnInterruptedRunEndsAtTheFieldTurnWithItsReportAndStatus130) {
  ASSERT_TRUE(title.loaded());
  makeDisc(title.exe());
  // Paced, with a budget far beyond the test: SIGINT once the session has booted and stepped for a
  // few seconds, past its first pictures, whose pipelines a loaded machine can take seconds to make
  // (a signal inside a driver call that outlasts the interrupt's grace ends the run at once).
  const std::string script =
      "\"$0\" > run.log 2>&1 & p=$!; "
      "for i in $(seq 1200); do grep -q '\\[session\\].*booted' run.log && break; sleep 0.05; done; sleep 3; "
      "kill -INT $p; wait $p; s=$?; cat run.log; exit $s";
  const ProcessResult r =
      runIn(dir.path(), "sh", {"-c", script, KESTRUN_SYNTH}, {"KESTRUN_DISC=synth.chd", "KESTRUN_NATIVE_FRAMES=100000"});
  EXPECT_EQ(r.status, 130) << r.output;
  EXPECT_TRUE(holds(r, "[session] interrupted: ending at the field turn")) << r.output;
  EXPECT_TRUE(holds(r, "run complete: product_steps=")) << r.output;
  EXPECT_FALSE(holds(r, "reached its run budget")) << r.output;
}

// The last line of a run's output, blank lines aside.
std::string lastLine(const std::string& output) {
  std::size_t end = output.find_last_not_of("\n ");
  if (end == std::string::npos) return {};
  const std::size_t start = output.rfind('\n', end);
  return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// A card image the card accepts: its "MC" header, then the byte given.
std::vector<uint8_t> cardImage(uint8_t fill) {
  std::vector<uint8_t> card(131072, fill);
  card[0] = 'M';
  card[1] = 'C';
  return card;
}

// One rule for every way a run ends: status 0 only when it did what it was asked; a refusal at
// start, a refused replay or a setup that ends without a disc is 2, a configured state that cannot
// be applied 1, a GPU fault 3, a signal 130, the watchdog 134, a crash 139; and the last line says
// why, a refused disc in the words of the setup screen, a hard end after its backtrace. Each case
// runs in a folder of its own, so none finds what another provisioned; the shown cases on a display
// of the test's own.
TEST_F(SynthProgram, EveryRefusalEndsNonZeroAndItsLastLineSaysWhy) {
  ASSERT_TRUE(title.loaded());
  makeDisc(title.exe());
  std::vector<uint8_t> altered = title.exe();
  altered[0x900] ^= 0xFF;
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(altered, dir / "other.chd", &error)) << error;
  std::filesystem::create_directories(dir / "altered");
  kestrun::test::writeFile(dir / "altered" / kestrun::synth::kSerial, altered);
  kestrun::test::writeFile(dir / "a.mcr", cardImage(0));
  kestrun::test::writeFile(dir / "b.mcr", cardImage(7));
  kestrun::test::writeFile(dir / "damaged.pad", std::vector<uint8_t>(64, 0x5A));
  kestrun::test::writeFile(dir / "notes.txt", {'n', 'o', 't', 'e', 's', '\n'});
  kestrun::test::writeFile(dir / "damaged.state", {'j', 'u', 'n', 'k'});
  std::filesystem::create_directories(dir / "folder.chd");
  std::filesystem::create_directories(dir / "elsewhere");
  const std::string disc = "KESTRUN_DISC=" + (dir / "synth.chd").string();
  std::filesystem::create_directories(dir / "recorder");
  const ProcessResult recorded =
      runIn(dir / "recorder", KESTRUN_SYNTH, {},
            {disc, "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=30", "KESTRUN_CARD=" + (dir / "a.mcr").string(),
             "KESTRUN_PAD_RECORD=" + (dir / "a.pad").string()});
  ASSERT_EQ(recorded.status, 0) << recorded.output;
  const kestrun::test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no X server of the test's own";
  const std::string shown = "DISPLAY=" + display.name();

  // What is done to the run once a line holds the case's text.
  enum class Act { nothing, terminate, terminateTwice, closeWindow };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    Act act;
    const char* after;  // the line the act waits for
    int status;
    std::string last;  // what the last line holds
  };
  const std::string replay = "KESTRUN_PAD_REPLAY=";
  const std::string gpuFault =
      " Synthetic Title: The graphics device failed and the game cannot draw any more, so it will close. GPU fault at ";
  const std::string how = " Set KESTRUN_SYNTH_DISC or KESTRUN_DISC to your own Synthetic Title disc image, or set "
                          "KESTRUN_SHOW_WINDOW=1 to choose one.";
  const std::vector<Case> cases = {
      {"a run to its budget", {}, {disc, "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=5"}, Act::nothing, nullptr, 0,
       "at exit: env audit:"},
      {"a stray argument", {"a", "b"}, {}, Act::nothing, nullptr, 2, "[cli:error] unexpected arguments"},
      {"an option it does not know", {"-x"}, {}, Act::nothing, nullptr, 2, "[cli:error] unexpected arguments"},
      {"an executable that is not there", {"nothere.exe"}, {}, Act::nothing, nullptr, 2,
       "[boot:error] nothere.exe: no such file"},
      {"an executable of another build", {(dir / "altered" / kestrun::synth::kSerial).string()}, {}, Act::nothing,
       nullptr, 2, "identity mismatch"},
      {"no disc and no window", {}, {}, Act::nothing, nullptr, 2,
       "[setup:error] Synthetic Title has no disc: set KESTRUN_SYNTH_DISC"},
      {"a disc that is not a CHD", {}, {"KESTRUN_DISC=" + (dir / "notes.txt").string()}, Act::nothing, nullptr, 2,
       "[setup:error] The disc " + (dir / "notes.txt").string() + " is not a CHD disc image (read error)." + how},
      {"a disc that is not there", {}, {"KESTRUN_DISC=" + (dir / "absent.chd").string()}, Act::nothing, nullptr, 2,
       "[setup:error] The disc " + (dir / "absent.chd").string() + " cannot be read (no such file)." + how},
      {"a folder for a disc", {}, {"KESTRUN_DISC=" + (dir / "folder.chd").string()}, Act::nothing, nullptr, 2,
       "[setup:error] The disc " + (dir / "folder.chd").string() + " cannot be read (is a directory)." + how},
      {"a disc of another game", {}, {"KESTRUN_DISC=" + (dir / "other.chd").string()}, Act::nothing, nullptr, 2,
       "[setup:error] The disc " + (dir / "other.chd").string() +
           " is not Synthetic Title (KEST_000.02): KEST_000.02 identity mismatch: "},
      {"a scratch folder that is a link", {}, {disc, "KESTRUN_NOPACE=1"}, Act::nothing, nullptr, 2,
       "[host:error] scratch is a link (to " + (dir / "elsewhere").string() + ")"},
      {"no display", {}, {disc, "DISPLAY=:65000", "SDL_VIDEO_DRIVER=x11"}, Act::nothing, nullptr, 2,
       "[render:error] SDL_Init(VIDEO) failed: "},
      {"a damaged replay", {}, {disc, "KESTRUN_NOPACE=1", replay + (dir / "damaged.pad").string()}, Act::nothing,
       nullptr, 2, "[host:error] Synthetic Title did not replay its pad recording: " + (dir / "damaged.pad").string()},
      {"a replay of another card", {},
       {disc, "KESTRUN_NOPACE=1", "KESTRUN_CARD=" + (dir / "b.mcr").string(), replay + (dir / "a.pad").string()},
       Act::nothing, nullptr, 2,
       "did not replay its pad recording: " + (dir / "a.pad").string() + " was recorded against another memory card"},
      {"a state that cannot be applied", {},
       {disc, "KESTRUN_NOPACE=1", "KESTRUN_LOAD_STATE=" + (dir / "damaged.state").string()}, Act::nothing, nullptr,
       1,
       "[boot:error] Synthetic Title could not be started: KESTRUN_LOAD_STATE=" + (dir / "damaged.state").string() +
           ": "},
      {"a GPU fault", {}, {disc, "KESTRUN_NOPACE=1", "SYNTH_REFUSE_SUBMISSIONS=1"}, Act::nothing, nullptr, 3,
       "[host:error]" + gpuFault},
      {"a GPU fault in a shown window", {},
       {disc, shown, "KESTRUN_SHOW_WINDOW=1", "SYNTH_REFUSE_SUBMISSIONS=1", "SYNTH_ERROR_BOX_SECONDS=1"},
       Act::nothing, nullptr, 3, "[host:error]" + gpuFault},
      // Once its record programs are made: a driver's compile cannot be cut short, so a signal
      // during one may leave the end to the fallback (the run-end tests hold that end).
      {"a signal while it runs", {}, {disc, "KESTRUN_NATIVE_FRAMES=100000"}, Act::terminate,
       "the record programs were made", 130, "[host:error] Synthetic Title was interrupted (SIGINT or SIGTERM)"},
      {"the watchdog", {},
       {disc, "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=100000", "SYNTH_STALL_EVERY=100", "SYNTH_STALL_MS=60000",
        "KESTRUN_WATCHDOG=2"},
       Act::nothing, nullptr, 134, "[watchdog] ended with status 134: "},
      {"a crash", {}, {disc, "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=100000", "SYNTH_CRASH_AT=20"}, Act::nothing,
       nullptr, 139, "[watchdog] ended with status 139: the process crashed (SIGSEGV: an invalid memory access)"},
      // Held in a field that does not end, so the first signal cannot end the run in order: the
      // second ends it, or the first one's fallback alarm does.
      {"a second signal while it is stuck", {},
       {disc, "KESTRUN_NATIVE_FRAMES=100000", "SYNTH_STALL_EVERY=1", "SYNTH_STALL_MS=60000", "KESTRUN_WATCHDOG=0"},
       Act::terminateTwice, "] Synthetic Title (KEST_000.02) booted", 130, "[watchdog] ended with status 130: "},
      {"the setup closed without a disc", {}, {shown, "KESTRUN_SHOW_WINDOW=1"}, Act::closeWindow, "setup is open", 2,
       "[setup] Synthetic Title setup was closed without a disc"},
      {"a signal while the setup is up", {}, {shown, "KESTRUN_SHOW_WINDOW=1"}, Act::terminate, "setup is open", 130,
       "[setup:error] Synthetic Title setup was interrupted (SIGINT or SIGTERM) without a disc"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = dir / ("case" + std::to_string(++n));
    std::filesystem::create_directories(folder);
    if (std::string(c.what) == "a scratch folder that is a link")
      std::filesystem::create_directory_symlink(dir / "elsewhere", folder / "scratch");
    ProcessResult r;
    if (c.act == Act::nothing) {
      r = runIn(folder, KESTRUN_SYNTH, c.args, c.env);
    } else {
      kestrun::synth::Running run(folder, KESTRUN_SYNTH, c.args, c.env);
      const pid_t program = run.pid();
      ASSERT_GT(program, 0);
      EXPECT_TRUE(run.waitForLine(c.after));
      if (c.act == Act::terminate || c.act == Act::terminateTwice) {
        ::kill(program, SIGTERM);
        if (c.act == Act::terminateTwice) {
          EXPECT_TRUE(run.waitForLine("a second signal ends at once"));
          ::kill(program, SIGINT);
        }
      } else {
        // A window manager's close of the setup's window.
        for (int tries = 0; tries < 200 && kestrun::test::askWindowsToClose(display.name(), "Synthetic Title setup") == 0;
             ++tries)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      r = run.result();
    }
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(lastLine(r.output).find(c.last), std::string::npos) << lastLine(r.output) << "\n" << r.output;
  }
}

// A window size or an aspect the run cannot give is said once, with what is in force; an aspect
// that asks for nothing wide (the window's own shape in a 4:3 window) is no warning.
TEST_F(SynthProgram, TheWindowAndAspectWarningsSayWhatIsInForce) {
  ASSERT_TRUE(title.loaded());
  makeDisc(title.exe());
  constexpr const char* kRequested = "a wide picture was REQUESTED and did not happen";
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  };
  const std::vector<Case> cases = {
      {"a shown window below the smallest",
       {"KESTRUN_SHOW_WINDOW=1", "KESTRUN_PRESENT_SINK=200x150"},
       {"[render:warn] a shown window is at least 320x240 pixels: the asked 200x150 is raised to 320x240",
        "window 320x240 pixels shown"},
       {"window 200x150"}},
      {"a hidden sink of that size", {"KESTRUN_PRESENT_SINK=200x150"}, {"window 200x150 pixels hidden"},
       {"is raised to"}},
      {"the window's shape in a 4:3 window", {"KESTRUN_ASPECT=3"},
       {"aspect 3 follows the window's shape, which is not wider than 4:3"}, {kRequested}},
      {"the window's shape in a wide window", {"KESTRUN_ASPECT=3", "KESTRUN_PRESENT_SINK=1280x720"},
       {kRequested, "because this title declares no guest widescreen projection"},
       {}},
      {"16:9 asked of a title without a projection", {"KESTRUN_ASPECT=1"}, {kRequested}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = c.env;
    env.insert(env.end(), {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=20"});
    const ProcessResult r = runIn(dir.path(), KESTRUN_SYNTH, {}, env);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string& line : c.has) EXPECT_TRUE(holds(r, line)) << line << "\n" << r.output;
    for (const std::string& line : c.hasNot) EXPECT_FALSE(holds(r, line)) << line << "\n" << r.output;
  }
}

}  // namespace

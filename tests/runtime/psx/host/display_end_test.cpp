// A shown run of kestrun-synth whose display server goes away, and a start left as soon as it
// began. The X server or the Wayland compositor of the test's own is killed while the start picture
// shows (the start held long by record programs made slowly on purpose) and while the game runs:
// the run ends by itself, with a line of ours that names the loss and status 2, never through the
// X library's own handler (its "XIO" line and an exit from whichever thread met the loss), a crash
// or a hang. A SIGTERM, or the window's close, during the start picture ends the run in order.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sound_server.h"
#include "support/test_support.h"
#include "support/wayland_output.h"
#include "support/x11_windows.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::holds;
using kestrun::test::ProcessResult;

// How long a run may take to end once it was told to, before the test ends it: far past the run's
// own bounds, so that only a hang meets it.
constexpr auto kEndsWithin = std::chrono::seconds(30);

enum class Server { x11, wayland };
enum class Moment { startPicture, game };

struct Loss {
  const char* name;
  Server server;
  Moment moment;
};

class DisplayEnd : public ::testing::Test {
 protected:
  DisplayEnd() {
    std::string error;
    EXPECT_TRUE(kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) << error;
  }

  // A shown run that plays until it is ended, its start held by programs made slowly, its sound
  // through a sound server of the test's own.
  std::vector<std::string> shownRun(const kestrun::test::SoundServer& sound) const {
    return {"KESTRUN_DISC=synth.chd",
            "KESTRUN_RENDER_PATH=record",
            "KESTRUN_SHOW_WINDOW=1",
            "KESTRUN_NATIVE_FRAMES=0",
            "KESTRUN_DEBUG=synth,fielddigest",
            "SYNTH_PROGRAM_DELAY_MS=400",
            "MESA_SHADER_CACHE_DIR=" + (dir.path() / "shader-cache").string(),
            "KESTRUN_NOAUDIO=0",
            "SDL_AUDIO_DRIVER=pulseaudio",
            "PULSE_SERVER=" + sound.address()};
  }

  kestrun::test::TempDir dir;
  kestrun::synth::SynthTitle title{SYNTH_EXE};
};

// Waits for the moment and takes the server away; the run's result once it ended by itself.
ProcessResult loseTheServer(kestrun::synth::Running& run, Moment moment, pid_t server) {
  const bool there = moment == Moment::startPicture
                         ? run.waitForLine("window appeared with the program's own picture")
                         : run.waitForLine("[fielddigest] field=30 ");
  EXPECT_TRUE(there) << "the run never came to the moment";
  if (moment == Moment::startPicture) {
    EXPECT_FALSE(run.endsWithin(std::chrono::milliseconds(0)));
  }
  ::kill(server, SIGKILL);
  EXPECT_TRUE(run.endsWithin(kEndsWithin)) << "the run did not end once its display server went";
  return run.result();
}

// A display server of the test's own: what a run on it is given, the process that takes it away
// and the name the run gives it when it goes.
struct OwnServer {
  std::optional<kestrun::test::PrivateDisplay> display;
  std::optional<kestrun::test::PrivateCompositor> compositor;
  std::vector<std::string> env;
  pid_t process = 0;
  std::string lost;

  explicit OwnServer(Server server) {
    if (server == Server::x11) {
      display.emplace();
      if (display->name().empty()) return;
      env = {"DISPLAY=" + display->name()};
      process = display->process();
      lost = "the X server " + display->name();
    } else {
      compositor.emplace();
      if (compositor->socket().empty()) return;
      env = {"DISPLAY=", "SDL_VIDEO_DRIVER=wayland", "WAYLAND_DISPLAY=" + compositor->socket(),
             "XDG_RUNTIME_DIR=" + compositor->runtimeDir()};
      process = compositor->process();
      lost = "the Wayland compositor " + compositor->socket();
    }
  }
  bool ready() const { return process > 0; }
};

TEST_F(DisplayEnd, ADisplayServerThatGoesAwayEndsTheRunWithALineOfOurs) {
  const Loss losses[] = {
      {"the X server during the start picture", Server::x11, Moment::startPicture},
      {"the X server during the game", Server::x11, Moment::game},
      {"the Wayland compositor during the start picture", Server::wayland, Moment::startPicture},
      {"the Wayland compositor during the game", Server::wayland, Moment::game},
  };
  for (const Loss& loss : losses) {
    // Each moment twice: the thread that meets the loss first differs from run to run.
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(loss.name);
      const kestrun::test::SoundServer sound;
      ASSERT_TRUE(sound.ready()) << sound.failure();
      const OwnServer server(loss.server);
      ASSERT_TRUE(server.ready()) << "no display server of the test's own";
      std::vector<std::string> env = shownRun(sound);
      env.insert(env.end(), server.env.begin(), server.env.end());
      kestrun::synth::Running run(dir.path(), KESTRUN_SYNTH, {}, env);
      const ProcessResult r = loseTheServer(run, loss.moment, server.process);
      const std::string& lost = server.lost;
      EXPECT_EQ(r.status, 2) << r.output;
      EXPECT_TRUE(holds(r, lost + " went away: the window is gone, so the run ends")) << r.output;
      EXPECT_FALSE(holds(r, "XIO:")) << "the X library's own handler ended the run\n" << r.output;
      EXPECT_FALSE(holds(r, "STUCK")) << r.output;
    }
  }
}

// The display server goes while the window's thread is held where it cannot see that (a present
// the driver holds, waiting for an answer of the server's that will never come): the run still ends
// within 2 s of the loss, with the loss's line and status, on X and on Wayland.
TEST_F(DisplayEnd, ADisplayServerThatGoesWhileTheWindowsThreadIsHeldEndsTheRunWithin2s) {
  for (const Server server : {Server::x11, Server::wayland}) {
    SCOPED_TRACE(server == Server::x11 ? "X" : "Wayland");
    const kestrun::test::SoundServer sound;
    ASSERT_TRUE(sound.ready()) << sound.failure();
    const OwnServer own(server);
    ASSERT_TRUE(own.ready()) << "no display server of the test's own";
    std::vector<std::string> env = shownRun(sound);
    env.insert(env.end(), own.env.begin(), own.env.end());
    env.push_back("SYNTH_HOLD_START_PRESENT_MS=20000");
    const pid_t process = own.process;
    const std::string& lost = own.lost;
    kestrun::synth::Running run(dir.path(), KESTRUN_SYNTH, {}, env);
    ASSERT_TRUE(run.waitForLine("window appeared with the program's own picture"))
        << run.result().output;
    // The start picture's next present, a redraw later, is held by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(process, SIGKILL);
    // Two seconds, and the moment the process takes to go once it ends.
    const bool ended = run.programEndsWithin(std::chrono::milliseconds(2'500));
    const ProcessResult r = run.result();
    ASSERT_TRUE(ended) << "still running 2.5 s after its display server went\n" << r.output;
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(holds(r, lost + " went away: the window is gone, so the run ends")) << r.output;
    EXPECT_FALSE(holds(r, "STUCK")) << r.output;
  }
}

// The start left while its picture shows, by a signal, by the window's close and by Escape: the run
// ends in order (its report, its status), leaving the start at once however much of it was still to
// come.
TEST_F(DisplayEnd, AStartLeftWhileItsPictureShowsEndsTheRunInOrder) {
  enum class How { signal, close, escape };
  struct Leave {
    const char* name;
    How how;
    int status;
  };
  for (const Leave& leave : {Leave{"a SIGTERM", How::signal, 130}, Leave{"the window closed", How::close, 0},
                             Leave{"Escape pressed", How::escape, 0}}) {
    SCOPED_TRACE(leave.name);
    const kestrun::test::SoundServer sound;
    ASSERT_TRUE(sound.ready()) << sound.failure();
    const kestrun::test::PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no X server of the test's own";
    std::vector<std::string> env = shownRun(sound);
    env.push_back("DISPLAY=" + display.name());
    kestrun::synth::Running run(dir.path(), KESTRUN_SYNTH, {}, env);
    ASSERT_TRUE(run.waitForLine("window appeared with the program's own picture"));
    switch (leave.how) {
      case How::signal:
        ::kill(run.pid(), SIGTERM);
        break;
      case How::close:
        EXPECT_EQ(kestrun::test::askWindowsToClose(display.name(), "Synthetic Title"), 1);
        break;
      case How::escape:
        EXPECT_EQ(kestrun::test::pressEscapeInWindows(display.name(), "Synthetic Title"), 1);
        break;
    }
    EXPECT_TRUE(run.endsWithin(kEndsWithin)) << "the run did not end";
    const ProcessResult r = run.result();
    EXPECT_EQ(r.status, leave.status) << r.output;
    EXPECT_TRUE(holds(r, "Synthetic Title's start was left after")) << r.output;
    // Nothing of the game ran, and the run still reported.
    EXPECT_FALSE(holds(r, "[fielddigest] field=")) << r.output;
    EXPECT_TRUE(holds(r, "[playcheck] presents:")) << r.output;
    EXPECT_FALSE(holds(r, "STUCK")) << r.output;
  }
}

}  // namespace

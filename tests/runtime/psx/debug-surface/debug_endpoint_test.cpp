// The endpoint and the REPL in kestrun-synth: a real socket driven with curl, and standard input
// from a pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "brisel/net.h"
#include "endpoint_client.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::holds;
using kestrun::synth::runIn;
using kestrun::test::ProcessResult;

using kestrun::endpoint::Answer;
using kestrun::endpoint::frameOf;
using kestrun::endpoint::placeDisc;
using kestrun::endpoint::post;
using kestrun::endpoint::request;
using kestrun::endpoint::sendOnce;
using kestrun::endpoint::waitForFrame;

TEST(DebugEndpoint, CurlDrivesARunningTitle) {
  kestrun::test::TempDir dir;
  ASSERT_TRUE(placeDisc(dir));
  const std::uint16_t port = kestrun::test::freeLoopbackPort();
  auto run = std::async(std::launch::async, [&] {
    return runIn(dir.path(), "timeout", {"60", KESTRUN_SYNTH},
                 {"KESTRUN_DISC=synth.chd", "KESTRUN_NATIVE_FRAMES=100000",
                  "KESTRUN_DEBUG_SERVER=" + std::to_string(port)});
  });
  // The server answers before the game thread does: while the title still boots (slowly, in a
  // sanitizer build) a line it cannot hand over in time is answered "timed out".
  ASSERT_TRUE(waitForFrame(port, 1)) << run.get().output;
  const std::string regs = sendOnce(port, "regs\r\n");
  EXPECT_TRUE(std::regex_search(regs, std::regex(R"(^ r0 =00000000 r1 =[0-9A-F]{8} )"))) << regs;
  EXPECT_NE(regs.find("\n hi="), std::string::npos) << regs;

  const std::string paused = sendOnce(port, "pause");
  EXPECT_TRUE(paused.rfind("paused at frame ", 0) == 0) << paused;
  const long before = frameOf(post(port, "frame").body);
  ASSERT_GT(before, 0);
  EXPECT_TRUE(holds({0, post(port, "frame").body}, "paused=1"));
  // The guest stores its poll count once a frame; the watch sees the three stepped frames.
  EXPECT_EQ(sendOnce(port, "watch 80180008 8018000C"), "watch [80180008,8018000C)\n");
  EXPECT_EQ(sendOnce(port, "step 3"), "step +3 (frame " + std::to_string(before) + ")\n");
  // Stepped fields run at the machine's pace: a busy machine takes longer than a field each.
  long stepped = frameOf(post(port, "frame").body);
  for (int tries = 0; tries < 300 && stepped < before + 3; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stepped = frameOf(post(port, "frame").body);
  }
  EXPECT_EQ(stepped, before + 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(frameOf(post(port, "frame").body), before + 3) << "frozen again after its three fields";
  EXPECT_EQ(sendOnce(port, "hits"), "watch hits=3\n");
  EXPECT_EQ(sendOnce(port, "unwatch"), "unwatch\n");

  // Sixteen clients still sending their requests hold connections of their own; a line posted
  // beside them is run and answered, not turned away as busy.
  {
    std::vector<std::unique_ptr<brisel::net::TcpStream>> held;
    for (int i = 0; i < 16; ++i) {
      std::string error;
      held.push_back(brisel::net::TcpStream::connect({0x7F000001u, port}, error));
      ASSERT_TRUE(held.back()) << error;
      ASSERT_TRUE(held.back()->send_all("POST /command HTTP/1.1\r\n", error)) << error;
    }
    const Answer beside = post(port, "frame");
    EXPECT_EQ(beside.status, 200);
    EXPECT_TRUE(holds({0, beside.body}, "paused=1")) << beside.body;
  }
  // Lines queue on the slot: each client's line runs in turn and is answered.
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(
        std::async(std::launch::async, [&] { return sendOnce(port, "synthsleep 200"); }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), "slept 200 ms\n");

  EXPECT_EQ(sendOnce(port, "play"), "resumed\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(frameOf(post(port, "frame").body), before + 3);
  EXPECT_EQ(sendOnce(port, "hits"), "watch hits=3\n") << "unwatched: later frames are not counted";

  const Answer get = request(port, {});
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, "POST one command line to /command\n");
  const Answer empty = post(port, "\n\n");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  const Answer fromPage = request(port, {"-H", "Origin: http://example.test", "--data-binary", "regs"});
  EXPECT_EQ(fromPage.status, 403);
  const Answer rebound =
      request(port, {"-H", "Host: attacker.test:" + std::to_string(port), "--data-binary", "regs"});
  EXPECT_EQ(rebound.status, 403);
  const Answer localhost = request(port, {"-H", "Host: localhost:" + std::to_string(port), "--data-binary", "frame"});
  EXPECT_EQ(localhost.status, 200);

  const Answer quit = post(port, "quit");
  EXPECT_EQ(quit.body, "quitting\n");
  const ProcessResult ended = run.get();
  EXPECT_EQ(ended.status, 0) << ended.output;
  EXPECT_TRUE(holds(ended, "[dbgsrv] listening on http://127.0.0.1:" + std::to_string(port) +
                               "/command (KESTRUN_DEBUG_SERVER)"))
      << ended.output;
  EXPECT_TRUE(holds(ended, "was asked to quit after ")) << ended.output;
}

// `cvar` of the internal resolution changes the picture's scale in the running title, as `setires`
// does, and `cvars` lists the value in force. The lines are sent once the record programs are made
// and drawn with: until then a field turn may hold the driver's compile of a program at its first
// draw, which under a sanitizer on a busy machine outlasted a line's 4-s budget.
TEST(DebugEndpoint, ACvarOfTheInternalResolutionScalesThePicture) {
  kestrun::test::TempDir dir;
  ASSERT_TRUE(placeDisc(dir));
  const std::uint16_t port = kestrun::test::freeLoopbackPort();
  // A sanitizer build on a busy machine is slow to start, to present and to tear down.
  kestrun::synth::Running run(dir.path(), "timeout", {"120", KESTRUN_SYNTH},
                              {"KESTRUN_DISC=synth.chd", "KESTRUN_NATIVE_FRAMES=100000", "KESTRUN_RENDER_PATH=record",
                               "KESTRUN_DEBUG_SERVER=" + std::to_string(port)});
  ASSERT_TRUE(run.waitForLine("[render] the record programs were made")) << run.result().output;
  ASSERT_TRUE(waitForFrame(port, frameOf(post(port, "frame").body) + 10)) << run.result().output;
  // The picture of a field stepped after a change, at the scale in force then.
  const auto shot = [port](const std::string& name) {
    sendOnce(port, "pause");
    const long at = frameOf(sendOnce(port, "frame"));
    sendOnce(port, "step 2");
    EXPECT_TRUE(waitForFrame(port, at + 2));
    sendOnce(port, "shot " + name);
    sendOnce(port, "play");
  };
  shot("one.ppm");
  EXPECT_EQ(sendOnce(port, "cvar KESTRUN_IRES 3"), "cvar KESTRUN_IRES = 3 -> ok\n");
  shot("three.ppm");
  EXPECT_NE(sendOnce(port, "cvars").find("\nires = 3 [runtime]\n"), std::string::npos);
  EXPECT_EQ(post(port, "quit").body, "quitting\n");
  const ProcessResult ended = run.result();
  EXPECT_EQ(ended.status, 0) << ended.output;
  const kestrun::test::PpmPicture one = kestrun::test::readPpm(dir / "scratch/one.ppm");
  const kestrun::test::PpmPicture three = kestrun::test::readPpm(dir / "scratch/three.ppm");
  ASSERT_GT(one.width, 0) << ended.output;
  EXPECT_EQ(three.width, 3 * one.width);
  EXPECT_EQ(three.height, 3 * one.height);
}

// A GPU failure raised through the endpoint in a shown window, its box left unanswered for longer
// than the watchdog's timeout: the run ends with status 3 once the box is closed, no marker is
// left since no device failed, and the next run binds the same port at once.
TEST(DebugEndpoint, AnUnansweredGpuFailureBoxEndsWithStatusThreeAndFreesThePort) {
  kestrun::test::TempDir dir;
  ASSERT_TRUE(placeDisc(dir));
  const std::uint16_t port = kestrun::test::freeLoopbackPort();
  const std::string server = "KESTRUN_DEBUG_SERVER=" + std::to_string(port);
  auto run = std::async(std::launch::async, [&] {
    return runIn(dir.path(), "timeout", {"120", KESTRUN_SYNTH},
                 {"KESTRUN_DISC=synth.chd", "KESTRUN_NATIVE_FRAMES=100000", "KESTRUN_SHOW_WINDOW=1", server,
                  "SYNTH_ERROR_BOX_SECONDS=6"});
  });
  ASSERT_TRUE(waitForFrame(port, 1)) << run.get().output;
  EXPECT_EQ(sendOnce(port, "gpufault"),
            "the presentation device is latched off; the session ends at its next step\n");
  const ProcessResult ended = run.get();
  EXPECT_EQ(ended.status, 3) << ended.output;
  // Every notice says the fault was asked for, none that the graphics device failed.
  EXPECT_TRUE(holds(ended, "A GPU fault was asked for with the gpufault debug command, so the game will close as it "
                           "does when the graphics device fails. GPU fault asked for at the gpufault debug command: "
                           "nothing failed"))
      << ended.output;
  EXPECT_FALSE(holds(ended, "graphics device failed and")) << ended.output;
  EXPECT_TRUE(holds(ended, "the error box was not answered within 6 s and was closed")) << ended.output;
  EXPECT_FALSE(holds(ended, "[watchdog] STUCK")) << ended.output;
  // Nothing failed, so nothing is left for later starts to warn of.
  EXPECT_FALSE(std::filesystem::exists(dir / "kestrun" / "gpu_fault"));

  const ProcessResult next =
      runIn(dir.path(), KESTRUN_SYNTH, {}, {"KESTRUN_DISC=synth.chd", "KESTRUN_NATIVE_FRAMES=2", server});
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_TRUE(holds(next, "[dbgsrv] listening on http://127.0.0.1:" + std::to_string(port))) << next.output;
  EXPECT_FALSE(holds(next, "recorded a GPU fault")) << next.output;
}

TEST(DebugRepl, PipedLinesStepRunVerbsAndEndTheRun) {
  kestrun::test::TempDir dir;
  ASSERT_TRUE(placeDisc(dir));
  const std::string tooLong = "w32 80100000 12345678 " + std::string(278, 'x');
  const std::string script = "step 2\nregs\nrw 80100000 1\n" + tooLong + "\nrw 80100000 1\nbogus\nhelp\nend\n";
  kestrun::test::writeFile(dir / "script.txt", std::vector<std::uint8_t>(script.begin(), script.end()));
  const ProcessResult r =
      runIn(dir.path(), "bash", {"-c", std::string(KESTRUN_SYNTH) + " < script.txt"},
            {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_REPL=1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r, "[repl] frame=0 ready")) << r.output;
  EXPECT_TRUE(holds(r, "[repl] frame=2 ready")) << r.output;
  EXPECT_FALSE(holds(r, "[repl] frame=3 ready")) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(\[repl\]  r0 =00000000 r1 =[0-9A-F]{8} )"))) << r.output;
  EXPECT_TRUE(holds(r, "[repl] line too long (max 255 bytes)")) << r.output;
  EXPECT_FALSE(holds(r, "<- 12345678")) << r.output;
  EXPECT_FALSE(holds(r, "80100000: 12345678")) << r.output;
  EXPECT_TRUE(holds(r, "[repl] ? bogus")) << r.output;
  EXPECT_TRUE(holds(r, "[repl]   run <n>                                  run n frames, then prompt again\n"));
  EXPECT_TRUE(holds(r, "[repl]   synthsleep <ms>                          hold the game thread for ms milliseconds\n"));
  EXPECT_TRUE(holds(r, "run complete: product_steps=2 ")) << r.output;
}

// Every line gets a reply: a line of NUL bytes is refused as no text, and a `run` or `step` whose
// frames are not one whole number says what is wrong with it and runs nothing.
TEST(DebugRepl, EveryLineGetsAReplyAndABadFrameCountRunsNothing) {
  kestrun::test::TempDir dir;
  ASSERT_TRUE(placeDisc(dir));
  const std::string script =
      std::string("\0\0\0\n", 4) + "run -5\nrun\nrun 5 6\nstep x\nrun 99999999999\nend\n";
  kestrun::test::writeFile(dir / "script.txt",
                           std::vector<std::uint8_t>(script.begin(), script.end()));
  const ProcessResult r =
      runIn(dir.path(), "bash", {"-c", std::string(KESTRUN_SYNTH) + " < script.txt"},
            {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_REPL=1"});
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* reply : {
           "[repl] line refused: it holds a NUL byte, and a command line is text\n",
           "[repl] run: '-5' is not a number of frames (a whole number from 0 to 4294967295); "
           "usage: run <n>\n",
           "[repl] run needs a number of frames; usage: run <n>\n",
           "[repl] run takes one number of frames, not '5 6'; usage: run <n>\n",
           "[repl] step: 'x' is not a number of frames (a whole number from 0 to 4294967295); "
           "usage: step [n]\n",
           "[repl] run: '99999999999' is not a number of frames (a whole number from 0 to "
           "4294967295); usage: run <n>\n",
       })
    EXPECT_TRUE(holds(r, reply)) << reply << "\n" << r.output;
  EXPECT_FALSE(holds(r, "[repl] ? ")) << r.output;
  EXPECT_FALSE(holds(r, "[repl] frame=1 ready")) << r.output;
  EXPECT_TRUE(holds(r, "run complete: product_steps=0 ")) << r.output;
}

}  // namespace

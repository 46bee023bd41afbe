// The render device's sink size, its fault latch and marker, and the report of an earlier fault.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/psx/config/config.h"
#include "runtime/psx/render/display_connection.h"
#include "runtime/psx/render/render_device.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

using psx::render::FaultCause;
using psx::render::RenderDevice;

class RenderDeviceTest : public ::testing::Test {
 protected:
  ~RenderDeviceTest() override {
    RenderDevice::refuseSubmissions = false;
    RenderDevice::queryFence = SDL_QueryGPUFence;
    RenderDevice::clockMs = RenderDevice::ranMs;
  }
  std::filesystem::path marker() const { return dir.path() / "kestrun" / "gpu_fault"; }

  kestrun::test::TempDir dir;
  kestrun::test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
};

TEST_F(RenderDeviceTest, SinkSizeComesFromThePresentSinkKnob) {
  struct Case {
    const char* text;
    psx::present::PixelSize size;
    const char* warning;  // null: none
  };
  constexpr const char* kRange = "is out of range (each side 1 to 16384), using 960x720";
  constexpr const char* kForm = "is not WxH, using 960x720";
  const Case cases[] = {
      {"1280x720", {1280, 720}, nullptr}, {"1x16384", {1, 16384}, nullptr}, {"0x720", {960, 720}, kRange},
      {"16385x100", {960, 720}, kRange},  {"abc", {960, 720}, kForm},       {"1280", {960, 720}, kForm},
      {"", {960, 720}, nullptr},
  };
  for (const Case& c : cases) {
    kestrun::test::LogCapture log;
    psx::config::set_runtime("KESTRUN_PRESENT_SINK", c.text);
    RenderDevice device;
    EXPECT_EQ(device.sinkSize(), c.size) << c.text;
    psx::config::set_runtime("KESTRUN_PRESENT_SINK", "640x480");
    EXPECT_EQ(device.sinkSize(), c.size) << "parsed once: " << c.text;
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.contains(c.warning)) << c.text;
    }
    EXPECT_EQ(log.contains("KESTRUN_PRESENT_SINK="), c.warning != nullptr) << c.text;
    psx::config::clear_runtime("KESTRUN_PRESENT_SINK");
  }
}

std::uint64_t wmemMax() {
  std::uint64_t cap = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> cap;
  return cap;
}

std::uint64_t sendBufferOf(int socket) {
  int size = 0;
  socklen_t length = sizeof size;
  EXPECT_EQ(getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
  return static_cast<std::uint64_t>(size);
}

// A present through the local X connection queues a whole picture without waiting for the server
// to read it, as far as the system's cap on send buffers (which the kernel doubles) lets it; asked
// later for a smaller picture, the connection keeps what it has.
TEST_F(RenderDeviceTest, TheXConnectionHoldsAWholePicture) {
  using psx::render::SendBuffer;
  RenderDevice device;
  device.bringUp();
  const psx::present::PixelSize largest{1920, 1080};
  const SendBuffer buffer = psx::render::widenDisplayConnection(device.sdlWindow(), largest);
  ASSERT_EQ(buffer.connection, SendBuffer::Connection::local) << "the tests run on a local X server";
  const std::uint64_t needed = psx::render::presentSendBufferBytes(largest);
  ASSERT_GT(needed, std::uint64_t{1920} * 1080 * 4);
  EXPECT_GE(buffer.after, std::min(needed, 2 * wmemMax()));
  const SendBuffer again = psx::render::widenDisplayConnection(device.sdlWindow(), {16, 16});
  EXPECT_EQ(again.before, buffer.after);
  EXPECT_EQ(again.after, buffer.after);
}

// Only a local socket's send buffer is touched, and only ever grown: a TCP socket keeps the
// system's own growth of it, and a buffer already larger than asked stays as it is.
TEST(SendBuffer, OnlyALocalSocketsBufferIsGrown) {
  using psx::render::SendBuffer;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::uint64_t initial = sendBufferOf(pair[0]);
  const SendBuffer small = psx::render::widenSendBuffer(pair[0], 4096);
  EXPECT_EQ(small.connection, SendBuffer::Connection::local);
  EXPECT_EQ(small.before, initial);
  EXPECT_EQ(small.after, initial);
  EXPECT_EQ(sendBufferOf(pair[0]), initial) << "a tiny picture must not shrink the buffer";
  const std::uint64_t wanted = initial + 64 * 1024;
  const SendBuffer grown = psx::render::widenSendBuffer(pair[0], wanted);
  EXPECT_EQ(grown.before, initial);
  EXPECT_GE(grown.after, std::min(wanted, 2 * wmemMax()));
  EXPECT_EQ(grown.after, sendBufferOf(pair[0]));
  close(pair[0]);
  close(pair[1]);

  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  const std::uint64_t tcpInitial = sendBufferOf(tcp);
  EXPECT_EQ(psx::render::widenSendBuffer(tcp, 8u << 20).connection, SendBuffer::Connection::remote);
  EXPECT_EQ(sendBufferOf(tcp), tcpInitial);
  close(tcp);

  EXPECT_EQ(psx::render::widenSendBuffer(-1, 8u << 20).connection, SendBuffer::Connection::none);
}

TEST_F(RenderDeviceTest, RefusedSubmissionLatchesOffAndLeavesTheMarker) {
  psx::config::set_runtime("KESTRUN_SHOW_WINDOW", "1");
  RenderDevice device;
  device.bringUp();
  EXPECT_TRUE(device.shown());
  RenderDevice::refuseSubmissions = true;
  EXPECT_FALSE(device.submit(device.acquire(), "present build"));
  EXPECT_TRUE(device.fault.latched);
  EXPECT_FALSE(device.usable);
  EXPECT_FALSE(device.shown());
  EXPECT_EQ(device.fault.detail, "GPU fault at present build: the submission was refused on purpose by a test");
  EXPECT_EQ(kestrun::test::readText(marker()),
            "kestrun GPU fault\nwhere: present build\ndetail: the submission was refused on purpose by a test\n");
  EXPECT_EQ(std::filesystem::status(marker().parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A second fault keeps the first detail but still rewrites the marker; a waited-for capture
  // fails the same way and hands back no data.
  SDL_GPUTexture* texture = device.makeTexture({4, 4}, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
                                               SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
  SDL_GPUTransferBuffer* buffer = device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, 64);
  {
    const psx::render::MappedTransfer data = device.download(texture, {0, 0, 4, 4}, buffer, "present shot");
    EXPECT_EQ(data.data(), nullptr);
  }
  EXPECT_EQ(device.fault.detail, "GPU fault at present build: the submission was refused on purpose by a test");
  EXPECT_EQ(kestrun::test::readText(marker()),
            "kestrun GPU fault\nwhere: present shot\ndetail: the submission was refused on purpose by a test\n");
  RenderDevice::refuseSubmissions = false;
  device.release(buffer);
  device.release(texture);
  psx::config::clear_runtime("KESTRUN_SHOW_WINDOW");
}

// A waited-for submission polls its fence against its budget: a fence that signals 1 ms before it
// is waited for; one still pending at the budget latches the device off, leaves a marker and stays
// with the device.
// The fake fence reports the real one late, on a clock that jumps to 1 ms before the budget and
// then by 1 ms.
TEST_F(RenderDeviceTest, AFenceStillPendingAtItsBudgetLatchesTheDeviceOff) {
  static Uint64 now = 0;
  static Uint64 signalsAt = 0;
  RenderDevice::clockMs = [] { return now; };
  RenderDevice::queryFence = [](SDL_GPUDevice* gpu, SDL_GPUFence* fence) {
    SDL_WaitForGPUFences(gpu, true, &fence, 1);
    const bool signalled = now >= signalsAt;
    now = now == 0 ? RenderDevice::kFenceBudgetMs - 1 : now + 1;
    return signalled;
  };
  RenderDevice device;
  device.bringUp();
  now = 0;
  signalsAt = RenderDevice::kFenceBudgetMs - 1;
  EXPECT_TRUE(device.submitAndWait(device.acquire(), "present shot"));
  EXPECT_FALSE(device.fault.latched);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(device.abandonedFences.empty());

  now = 0;
  signalsAt = ~Uint64{0};
  kestrun::test::LogCapture log;
  EXPECT_FALSE(device.submitAndWait(device.acquire(), "present shot"));
  EXPECT_EQ(now, RenderDevice::kFenceBudgetMs);
  EXPECT_EQ(device.abandonedFences.size(), 1u) << "a fence still pending is not handed back to SDL";
  EXPECT_TRUE(device.fault.latched);
  EXPECT_FALSE(device.usable);
  EXPECT_EQ(device.fault.detail, "GPU fault at present shot: fence did not signal within the wall-clock budget");
  EXPECT_TRUE(log.contains("GPU fault at present shot: fence did not signal within the wall-clock budget; the "
                           "renderer is latched off for the rest of this process"));
  EXPECT_EQ(kestrun::test::readText(marker()),
            "kestrun GPU fault\nwhere: present shot\ndetail: fence did not signal within the wall-clock budget\n");
}

// A long wait for a fence says every five seconds what it waits for, and a fence that signals
// within the budget is no fault. The fake clock goes on by a second at every look.
TEST_F(RenderDeviceTest, ALongWaitForAFenceSaysWhatItWaitsFor) {
  static Uint64 now = 0;
  RenderDevice::clockMs = [] { return now; };
  RenderDevice::queryFence = [](SDL_GPUDevice* gpu, SDL_GPUFence* fence) {
    SDL_WaitForGPUFences(gpu, true, &fence, 1);
    now += 1'000;
    return now > 12'000;
  };
  RenderDevice device;
  device.bringUp();
  kestrun::test::LogCapture log;
  EXPECT_TRUE(device.submitAndWait(device.acquire(), "present clip"));
  EXPECT_FALSE(device.fault.latched);
  const std::string said = "still waiting for the GPU to finish present clip after ";
  std::size_t lines = 0;
  const std::string all = log.all();
  for (std::size_t at = all.find(said); at != std::string::npos; at = all.find(said, at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << all;
  EXPECT_TRUE(log.contains(
      said + "5000 ms of this process's running time; it counts as a GPU fault after " +
      std::to_string(RenderDevice::kFenceBudgetMs) + " ms"))
      << all;
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

// A transfer buffer is read back in place only once every download into it has finished, however
// its command buffer was submitted: the read waits for the download's fence however long it pends
// (three answers of "not yet" here), then reads what the download wrote, and the same buffer serves
// the next download. A download whose fence the caller took is never read back, and one whose wait
// runs out leaves its buffer unread for good, since the GPU may still write into it.
TEST_F(RenderDeviceTest, ATransferBufferIsReadBackOnlyOnceItsDownloadsHaveFinished) {
  static int pendingAnswers = 0;
  static int asked = 0;
  RenderDevice::queryFence = [](SDL_GPUDevice* gpu, SDL_GPUFence* fence) {
    ++asked;
    if (pendingAnswers > 0) {
      --pendingAnswers;
      return false;
    }
    return SDL_QueryGPUFence(gpu, fence);
  };
  RenderDevice device;
  device.bringUp();
  SDL_GPUTransferBuffer* buffer =
      device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, 64);
  // A command buffer holding a download of the whole 4x4 texture into the buffer.
  const auto recorded = [&](SDL_GPUTexture* texture) {
    SDL_GPUCommandBuffer* cmd = device.acquire();
    SDL_GPUCopyPass* pass = SDL_BeginGPUCopyPass(cmd);
    SDL_GPUTextureRegion region{};
    region.texture = texture;
    region.w = region.h = 4;
    region.d = 1;
    SDL_GPUTextureTransferInfo target{};
    target.transfer_buffer = buffer;
    target.pixels_per_row = target.rows_per_layer = 4;
    device.downloadInto(cmd, pass, region, target);
    SDL_EndGPUCopyPass(pass);
    return cmd;
  };
  enum class Route { download, submit, submitAndWait };
  std::uint8_t shade = 0x10;
  for (const Route route : {Route::download, Route::submit, Route::submitAndWait}) {
    SCOPED_TRACE(static_cast<int>(route));
    shade += 0x11;
    const std::vector<std::uint8_t> rgba(64, shade);
    SDL_GPUTexture* texture = device.makeFilledTexture({4, 4}, rgba);
    pendingAnswers = 3;
    asked = 0;
    {
      const psx::render::MappedTransfer data = [&] {
        if (route == Route::download) return device.download(texture, {0, 0, 4, 4}, buffer, "present shot");
        const bool submitted = route == Route::submit ? device.submit(recorded(texture), "present shot")
                                                      : device.submitAndWait(recorded(texture), "present shot");
        EXPECT_TRUE(submitted);
        return device.readBack(buffer, "present shot");
      }();
      ASSERT_NE(data.data(), nullptr);
      EXPECT_GT(asked, 3) << "the read waited through the fence's pending answers";
      EXPECT_EQ(std::vector<std::uint8_t>(data.data(), data.data() + 64), rgba);
    }
    EXPECT_EQ(device.copiesInFlight(buffer), 0u);
    device.release(texture);
  }

  {
    SDL_GPUTexture* texture = device.makeFilledTexture({4, 4}, std::vector<std::uint8_t>(64, 0x44));
    kestrun::test::LogCapture log;
    SDL_GPUFence* fence = device.submitFenced(recorded(texture), "present shot");
    ASSERT_NE(fence, nullptr);
    EXPECT_TRUE(device.awaitFence(fence, "present shot"));
    EXPECT_EQ(device.readBack(buffer, "present shot").data(), nullptr);
    EXPECT_TRUE(log.has("render:error",
                        "present shot: its downloads are never read back: the caller keeps the submission's fence"))
        << log.all();
    device.release(buffer);
    device.release(texture);
    buffer = device.makeTransferBuffer(SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD, 64);
  }

  static Uint64 now = 0;
  RenderDevice::clockMs = [] { return now; };
  RenderDevice::queryFence = [](SDL_GPUDevice*, SDL_GPUFence*) {
    now += RenderDevice::kFenceBudgetMs;
    return false;
  };
  SDL_GPUTexture* texture = device.makeFilledTexture({4, 4}, std::vector<std::uint8_t>(64, 0x33));
  EXPECT_EQ(device.download(texture, {0, 0, 4, 4}, buffer, "present shot").data(), nullptr);
  EXPECT_TRUE(device.fault.latched);
  EXPECT_EQ(device.copiesInFlight(buffer), 1u);
  RenderDevice::queryFence = SDL_QueryGPUFence;
  kestrun::test::LogCapture log;
  EXPECT_EQ(device.readBack(buffer, "present shot").data(), nullptr);
  EXPECT_TRUE(log.has(
      "render:error",
      "present shot: nothing is read back: 1 copy(s) of its transfer buffer may still be running"))
      << log.all();
  device.release(buffer);
  EXPECT_EQ(device.copiesInFlight(buffer), 0u);
  device.release(texture);
}

TEST_F(RenderDeviceTest, DrawListCycleLatchesWithoutAMarker) {
  RenderDevice device;
  kestrun::test::LogCapture log;
  device.latchFault(FaultCause::drawListCycle, "ordering-table walk", "node 0x80010000 was met again");
  device.latchFault(FaultCause::gpuFault, "show", "later");
  EXPECT_EQ(device.fault.cause, FaultCause::drawListCycle);
  EXPECT_EQ(device.fault.detail, "draw-list cycle at ordering-table walk: node 0x80010000 was met again");
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(psx::render::faultCauseText(device.fault.cause),
            "The game asked to draw a list that never ends, which hangs a PlayStation, so it will close.");
  // A hidden window only logs the player's text, newlines flattened.
  device.reportFaultToPlayer();
  EXPECT_TRUE(log.has("render:error",
                      "kestrun: The game asked to draw a list that never ends, which hangs a PlayStation, so it will "
                      "close. draw-list cycle at ordering-table walk: node 0x80010000 was met again"));
}

TEST_F(RenderDeviceTest, EarlierFaultIsReportedWithItsPathAndCut) {
  std::filesystem::create_directories(marker().parent_path());
  std::ofstream(marker()) << "kestrun GPU fault\nwhere: show\ndetail: " << std::string(600, 'x') << "\n";
  kestrun::test::LogCapture log;
  RenderDevice device;
  device.reportRecordedFault();
  const std::string head = "kestrun GPU fault where: show detail: ";
  const std::string text = head + std::string(511 - head.size(), 'x');
  EXPECT_TRUE(log.contains("an earlier run recorded a GPU fault in " + marker().string() + ": " + text +
                           "; the kernel log names the process it hit"));
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

// An empty marker (a write an earlier version cut short) records no fault: it is said so, once,
// and no fault is reported.
TEST_F(RenderDeviceTest, AnEmptyMarkerIsNoFault) {
  std::filesystem::create_directories(marker().parent_path());
  std::ofstream{marker()};
  kestrun::test::LogCapture log;
  RenderDevice device;
  device.reportRecordedFault();
  EXPECT_FALSE(log.contains("recorded a GPU fault")) << log.all();
  EXPECT_TRUE(log.has("render", "the GPU-fault marker " + marker().string() + " is empty: it records no fault"))
      << log.all();
}

TEST_F(RenderDeviceTest, NoUserDirectoryMeansNoMarker) {
  kestrun::test::ScopedEnv noConfig{"XDG_CONFIG_HOME", "relative/dir"};
  kestrun::test::ScopedEnv noHome{"HOME", std::nullopt};
  kestrun::test::LogCapture log;
  RenderDevice device;
  device.failDevice("show", "lost");
  EXPECT_TRUE(device.fault.latched);
  EXPECT_TRUE(log.contains("cannot record the GPU fault: no user data directory"));
}

// The pipeline builder makes pipelines while the owner makes the one it must have now: on a fresh
// device, three threads making pipelines of different layouts at once all get pipelines the device
// knows (a layout lost to two creations at once crashes the driver or, with the validation layers,
// is named by them).
TEST_F(RenderDeviceTest, PipelinesMadeOnSeveralThreadsAtOnceAreAllValid) {
  using psx::render::ShaderCode;
  for (int round = 0; round < 8; ++round) {
    RenderDevice device;
    device.bringUp();
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    const auto make = [&](const ShaderCode& vertex, const ShaderCode* fragments, bool depthTested) {
      while (!go.load()) std::this_thread::yield();
      RenderDevice::DepthTarget depth;
      depth.format = SDL_GPU_TEXTUREFORMAT_D32_FLOAT_S8_UINT;
      for (std::size_t i = 0, made = 0; i < psx::render::kRecordPrograms && made < 4; ++i) {
        if (fragments[i].size == 0) continue;
        ++made;
        RenderDevice::CreateFailure failure;
        SDL_GPUGraphicsPipeline* p = device.makePipeline(vertex, fragments[i], SDL_GPU_TEXTUREFORMAT_R8G8_UNORM,
                                                         nullptr, nullptr, depthTested ? &depth : nullptr, failure);
        if (p == nullptr) ++failed;
        device.release(p);
      }
    };
    std::thread plain(make, std::cref(psx::render::kRecordVertex), psx::render::kRecordFragments, false);
    std::thread depth(make, std::cref(psx::render::kRecordDepthVertex), psx::render::kRecordDepthFragments, true);
    std::thread back(make, std::cref(psx::render::kRecordDepthVertex), psx::render::kRecordDepthBackFragments, true);
    go = true;
    plain.join();
    depth.join();
    back.join();
    ASSERT_EQ(failed.load(), 0) << "round " << round;
  }
}

}  // namespace

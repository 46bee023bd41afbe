/*
 * Runs PulseAudio as a child process and steers it from outside, by signals and by pactl commands
 * sent to the socket in the object's own folder. Starting polls the server until it answers, and
 * whatever goes wrong is kept as text in failure_, whose emptiness is what counts as ready.
 * Recording is a second child, parec, which writes the sink's monitor to a raw file that is read
 * back once that child has ended. A process id of -1 marks a child that is not running, and each
 * path that reaps one resets it.
 */
#include "support/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

extern char** environ;

namespace kestrun::test {
namespace {

constexpr const char* kSink = "kestrun_null";

// Starts a program in the background, its output appended to `log`; -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard output must already be the log when this runs, because the actions are carried out in
  // the order they were added.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the process to be reaped, so its files are final on return. Resetting the id makes a
// second call do nothing, and the guard matters because kill with -1 would signal every process
// the user may signal.
void endProcess(pid_t& pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

SoundServer::SoundServer(Sink sink) : sink_(sink) { start(); }

void SoundServer::start() {
  const std::string home = dir_.path().string();
  // ready() looks only at this text, so a restart must drop the reason an earlier start or call
  // left behind.
  failure_.clear();
  // No default script: only the modules named here, and no cookie to share (anonymous clients).
  server_ = spawn(
      {"env", "HOME=" + home, "XDG_RUNTIME_DIR=" + home, "PULSE_RUNTIME_PATH=" + home,
       "PULSE_STATE_PATH=" + home, "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
       "--use-pid-file=no", "-L",
       "module-native-protocol-unix auth-anonymous=1 socket=" + home + "/native", "-L",
       std::string("module-null-sink sink_name=") + kSink +
           (sink_ == Sink::NoRewinds ? " norewinds=1" : "") + " rate=" + std::to_string(kRateHz)},
      dir_ / "server.log");
  if (server_ < 0) {
    failure_ = "pulseaudio cannot be started (scripts/bootstrap installs it)";
    return;
  }
  // A hundred tries with 100 ms between them make the 10 s of the message, plus the time the pactl
  // runs take themselves.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (runProgram({"env", "PULSE_SERVER=" + address(), "pactl", "info"}).status == 0) return;
    int status = 0;
    // A server that died early is reaped here without blocking. Its id is forgotten at once, since
    // the system may give the number to another process.
    if (waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      failure_ = "pulseaudio ended at its start:\n" + readText(dir_ / "server.log");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  failure_ = "pulseaudio did not answer within 10 s:\n" + readText(dir_ / "server.log");
}

bool SoundServer::restart() {
  kill();
  // A server ended by SIGKILL cannot remove its socket file, so the path is cleared for the next
  // one.
  std::filesystem::remove(dir_ / "native");
  start();
  return ready();
}

// A suspended process acts on SIGTERM only after it continues, so without the resume the wait for
// the server would never end.
SoundServer::~SoundServer() {
  endProcess(recorder_, SIGINT);
  resume();
  endProcess(server_, SIGTERM);
}

bool SoundServer::suspendSink(bool suspended) {
  return runProgram({"env", "PULSE_SERVER=" + address(), "pactl", "suspend-sink", kSink,
                     suspended ? "1" : "0"})
             .status == 0;
}

void SoundServer::stop() {
  if (server_ <= 0 || stopped_) return;
  ::kill(server_, SIGSTOP);
  stopped_ = true;
}

void SoundServer::resume() {
  if (server_ <= 0 || !stopped_) return;
  ::kill(server_, SIGCONT);
  stopped_ = false;
}

void SoundServer::kill() {
  // SIGKILL also ends a suspended process, so no resume is needed first. The flag is cleared so
  // that a later server is not taken for a stopped one.
  endProcess(server_, SIGKILL);
  stopped_ = false;
}

std::string SoundServer::address() const { return "unix:" + (dir_ / "native").string(); }

bool SoundServer::awaitSinkAhead(double ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    // "Latency: 1271530 usec, configured 2000000 usec": how far ahead of now the sink has rendered.
    const ProcessResult sinks =
        runProgram({"env", "PULSE_SERVER=" + address(), "pactl", "list", "sinks"});
    // The first sink listed is the one measured. The searched text is 10 characters long, tab
    // included, hence the offset to the number. The figure is in microseconds: 1271530 satisfies a
    // request for 1000 ms but not one for 1500.
    const std::size_t at = sinks.output.find("\tLatency: ");
    if (sinks.status == 0 && at != std::string::npos &&
        std::strtod(sinks.output.c_str() + at + 10, nullptr) >= ms * 1000)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  failure_ = "the sink was never " + std::to_string(ms) + " ms ahead";
  return false;
}

bool SoundServer::startRecording() {
  // An earlier recording must not be taken for this one if parec writes nothing.
  std::filesystem::remove(dir_ / "monitor.raw");
  recorder_ =
      spawn({"env", "PULSE_SERVER=" + address(), "parec",
             std::string("--device=") + kSink + ".monitor", "--raw", "--format=s16le",
             "--channels=2", "--rate=" + std::to_string(kRateHz), (dir_ / "monitor.raw").string()},
            dir_ / "recorder.log");
  if (recorder_ < 0)
    failure_ = "parec cannot be started (scripts/bootstrap installs pulseaudio-utils)";
  return recorder_ > 0;
}

std::vector<std::int16_t> SoundServer::stopRecording() {
  // parec writes out what it holds when interrupted.
  endProcess(recorder_, SIGINT);
  const std::vector<std::uint8_t> bytes = readFile(dir_ / "monitor.raw");
  if (bytes.empty()) {
    failure_ = "the monitor recorded nothing:\n" + readText(dir_ / "recorder.log");
    return {};
  }
  // Each entry is one channel's sample, low byte first: bytes 0x34 0x12 give 0x1234. Left and
  // right alternate, so a stereo frame takes two entries, and an odd last byte is dropped.
  std::vector<std::int16_t> frames(bytes.size() / 2);
  for (std::size_t i = 0; i < frames.size(); ++i)
    frames[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return frames;
}

std::string sharedSoundServer() {
  // A variable that is set but empty counts as not set.
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0')
    return server;
  // Built on the first call that gets this far and reused by later ones, a failed start included:
  // the callers then get an empty address each time.
  static const std::unique_ptr<SoundServer> own = std::make_unique<SoundServer>();
  return own->ready() ? own->address() : std::string();
}

}  // namespace kestrun::test

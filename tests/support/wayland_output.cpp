// The watch speaks weston's private screenshot protocol, which no installed header describes: its
// interface tables are written out here. The compositor copies its output into a shared-memory
// buffer of ours at its next repaint and says `done`; a buffer it does not like gets no answer at
// all, so every wait on it is bounded.
#include "support/wayland_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrun::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// weston_screenshooter, version 1: take_shot(wl_output, wl_buffer) -> done().
const wl_interface* kShotTypes[] = {&wl_output_interface, &wl_buffer_interface};
const wl_message kShooterRequests[] = {{"take_shot", "oo", kShotTypes}};
const wl_message kShooterEvents[] = {{"done", "", nullptr}};
const wl_interface kShooterInterface = {"weston_screenshooter", 1, 1,
                                        kShooterRequests,       1, kShooterEvents};
struct ShooterListener {
  void (*done)(void* data, wl_proxy* shooter);
};

// The desktop stays as it was drawn: no fade from black at the start, no fade of a closing window,
// and no clock on the panel (which would change the picture every minute). The output repaints
// about as often as a 60 Hz monitor: a headless output's frame ends 16 ms after its repaint, and
// the next repaint starts the repaint window before the refresh after that, so weston's default
// window (7 ms) repaints it every 26 ms, and one of 16 ms every 17-18 ms.
constexpr const char* kWestonConfig =
    "[core]\n"
    "repaint-window=16\n"
    "[shell]\n"
    "startup-animation=none\n"
    "close-animation=none\n"
    "animation=none\n"
    "focus-animation=none\n"
    "clock-format=none\n";

// Whether something accepts connections on this Unix socket.
bool accepts(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// This process's environment without the displays it may be on, with the runtime folder given.
std::vector<std::string> compositorEnvironment(const std::string& runtimeDir) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("DISPLAY=") || variable.starts_with("WAYLAND_DISPLAY=") ||
        variable.starts_with("WAYLAND_SOCKET=") || variable.starts_with("XDG_RUNTIME_DIR="))
      continue;
    result.emplace_back(variable);
  }
  result.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
  return result;
}

// Reads and dispatches the connection's events until `done` holds, `deadline` passes or `abandon`
// is set; false unless `done` came, or when the connection was lost.
bool dispatchUntil(wl_display* display, const bool& done, SteadyClock::time_point deadline,
                   const std::atomic<bool>* abandon = nullptr) {
  while (!done) {
    while (wl_display_prepare_read(display) != 0)
      if (wl_display_dispatch_pending(display) < 0) return false;
    if (done) {
      wl_display_cancel_read(display);
      return true;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0 || (abandon != nullptr && abandon->load())) {
      wl_display_cancel_read(display);
      return false;
    }
    // A short wait at a time, so that an abandoned wait ends soon.
    pollfd ready{wl_display_get_fd(display), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    if (polled <= 0) {
      wl_display_cancel_read(display);
      if (polled == 0 || errno == EINTR) continue;
      return false;
    }
    if (wl_display_read_events(display) < 0) return false;
    if (wl_display_dispatch_pending(display) < 0) return false;
  }
  return true;
}

// A round trip to the compositor, bounded.
bool roundtrip(wl_display* display, std::chrono::milliseconds within) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(callback, &listener, &done);
  const bool answered = dispatchUntil(display, done, SteadyClock::now() + within);
  wl_callback_destroy(callback);
  return answered;
}

// What the watch binds on its connection.
struct Globals {
  wl_output* output = nullptr;
  wl_shm* shm = nullptr;
  wl_proxy* shooter = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

const wl_output_listener kOutputListener = {
    [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
       const char*, const char*, std::int32_t) {},
    [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
       std::int32_t) {
      if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
      static_cast<Globals*>(data)->width = width;
      static_cast<Globals*>(data)->height = height;
    },
    [](void*, wl_output*) {},
    [](void*, wl_output*, std::int32_t) {},
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {},
};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
       std::uint32_t version) {
      Globals& globals = *static_cast<Globals*>(data);
      const std::string_view kind(interface);
      if (kind == wl_output_interface.name && globals.output == nullptr) {
        globals.output = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
        wl_output_add_listener(globals.output, &kOutputListener, &globals);
      } else if (kind == wl_shm_interface.name && globals.shm == nullptr) {
        globals.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
      } else if (kind == kShooterInterface.name && globals.shooter == nullptr) {
        globals.shooter =
            static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kShooterInterface, 1));
      }
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

// The output's picture in a shared-memory buffer of its size, asked for one shot at a time.
class Shooter final {
 public:
  explicit Shooter(const std::string& address) {
    display_ = wl_display_connect(address.c_str());
    if (display_ == nullptr) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, &globals_);
    // The first trip brings the globals, the second the output's mode.
    if (!roundtrip(display_, kAnswer) || !roundtrip(display_, kAnswer)) return;
    if (globals_.output == nullptr || globals_.shm == nullptr || globals_.shooter == nullptr ||
        globals_.width <= 0 || globals_.height <= 0)
      return;
    static const ShooterListener listener = {
        [](void* data, wl_proxy*) { *static_cast<bool*>(data) = true; }};
    wl_proxy_add_listener(
        globals_.shooter,
        reinterpret_cast<void (**)(void)>(const_cast<ShooterListener*>(&listener)), &done_);
    bytes_ =
        static_cast<std::size_t>(globals_.width) * static_cast<std::size_t>(globals_.height) * 4;
    const int fd = ::memfd_create("kestrun-output-shot", MFD_CLOEXEC);
    if (fd < 0) return;
    if (::ftruncate(fd, static_cast<off_t>(bytes_)) == 0) {
      void* mapped = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) {
        pixels_ = static_cast<const std::uint32_t*>(mapped);
        wl_shm_pool* pool = wl_shm_create_pool(globals_.shm, fd, static_cast<std::int32_t>(bytes_));
        buffer_ = wl_shm_pool_create_buffer(pool, 0, globals_.width, globals_.height,
                                            globals_.width * 4, WL_SHM_FORMAT_XRGB8888);
        wl_shm_pool_destroy(pool);
      }
    }
    ::close(fd);  // the pool holds its own
  }

  ~Shooter() {
    if (buffer_ != nullptr) wl_buffer_destroy(buffer_);
    if (pixels_ != nullptr) ::munmap(const_cast<std::uint32_t*>(pixels_), bytes_);
    if (globals_.shooter != nullptr) wl_proxy_destroy(globals_.shooter);
    if (globals_.shm != nullptr) wl_shm_destroy(globals_.shm);
    if (globals_.output != nullptr) wl_output_destroy(globals_.output);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    if (display_ != nullptr) wl_display_disconnect(display_);
  }
  Shooter(const Shooter&) = delete;
  Shooter& operator=(const Shooter&) = delete;

  bool ready() const { return buffer_ != nullptr; }
  std::uint32_t width() const { return static_cast<std::uint32_t>(globals_.width); }
  std::uint32_t height() const { return static_cast<std::uint32_t>(globals_.height); }
  std::size_t count() const { return bytes_ / 4; }
  // Each pixel as 0x..RRGGBB (the top byte is undefined).
  const std::uint32_t* pixels() const { return pixels_; }

  // Asks for a picture, noting when, and waits for it; false when none came within ten seconds
  // (the compositor is taken as lost: a frame takes milliseconds) or `abandon` was set first.
  bool shoot(SteadyClock::time_point& sent, std::chrono::system_clock::time_point& sentAt,
             const std::atomic<bool>& abandon) {
    done_ = false;
    wl_proxy_marshal_flags(globals_.shooter, 0, nullptr, wl_proxy_get_version(globals_.shooter), 0,
                           globals_.output, buffer_);
    sentAt = std::chrono::system_clock::now();
    sent = SteadyClock::now();
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) return false;
    return dispatchUntil(display_, done_, sent + std::chrono::seconds(10), &abandon);
  }

 private:
  static constexpr std::chrono::milliseconds kAnswer{5000};

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  Globals globals_;
  wl_buffer* buffer_ = nullptr;
  const std::uint32_t* pixels_ = nullptr;
  std::size_t bytes_ = 0;
  bool done_ = false;
};

constexpr std::uint32_t kRgb = 0xFFFFFF;

}  // namespace

PrivateCompositor::PrivateCompositor() {
  std::error_code error;
  std::string pattern =
      (std::filesystem::temp_directory_path(error) / "kestrun-weston-XXXXXX").string();
  if (error || ::mkdtemp(pattern.data()) == nullptr) return;  // mkdtemp makes it 0700
  folder_ = pattern;
  const std::string runtimeDir = folder_;
  const std::string socket = "kestrun-" + folder_.substr(folder_.size() - 6);  // the unique part
  const std::string config = folder_ + "/weston.ini";
  {
    std::ofstream file(config);
    file << kWestonConfig;
    if (!file.flush()) return;
  }
  std::vector<std::string> argv = {"weston",
                                   "--backend=headless-backend.so",
                                   "--use-pixman",
                                   "--width=1280",
                                   "--height=1024",
                                   "--socket=" + socket,
                                   "--idle-time=0",
                                   "--debug",
                                   "--config=" + config,
                                   "--log=" + logPath()};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> environment = compositorEnvironment(runtimeDir);
  std::vector<char*> env;
  for (std::string& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own: the clients it launches (its shell, its keyboard) go with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int started =
      posix_spawn(&pid, KESTRUN_WESTON, &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return;
  server_ = pid;
  const std::string path = runtimeDir + "/" + socket;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (SteadyClock::now() < deadline) {
    if (accepts(path)) {
      socket_ = socket;
      runtimeDir_ = runtimeDir;
      return;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      server_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopServer();
}

PrivateCompositor::~PrivateCompositor() {
  stopServer();
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string PrivateCompositor::logPath() const {
  return folder_.empty() ? std::string() : folder_ + "/weston.log";
}

void PrivateCompositor::stopServer() {
  if (server_ < 0) return;
  ::kill(server_, SIGTERM);
  // Seen ended but not yet reaped, so that its number still names its group below.
  const auto ended = [this] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(server_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == server_;
  };
  for (int tries = 0; tries < 500 && !ended(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Whatever it launched and left behind is of its group.
  ::kill(-server_, SIGKILL);
  waitpid(server_, nullptr, 0);
  server_ = -1;
  socket_.clear();
  runtimeDir_.clear();
}

OutputWatch::OutputWatch(const PrivateCompositor& compositor, std::uint32_t ground,
                         std::uint64_t appearPixels, std::chrono::milliseconds period)
    : address_(compositor.socket().empty() ? std::string()
                                           : compositor.runtimeDir() + "/" + compositor.socket()),
      ground_(ground & kRgb),
      appearPixels_(appearPixels),
      period_(period),
      thread_([this] { run(); }) {
  while (!settled_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

OutputWatch::~OutputWatch() { stop(); }

OutputWatch::Seen OutputWatch::stop() {
  stopping_ = true;
  settled_ = true;
  if (thread_.joinable()) thread_.join();
  return seen_;
}

std::optional<OutputWatch::Shot> OutputWatch::Seen::firstWith(
    const std::function<bool(const Shot&)>& test, double from) const {
  for (const Shot& shot : history)
    if (shot.at >= from && test(shot)) return shot;
  return std::nullopt;
}

std::vector<OutputWatch::Seen::Stand> OutputWatch::Seen::standsFrom(double from) const {
  std::vector<Stand> stood;
  double since = from;
  for (std::size_t i = 1; i < history.size(); ++i) {
    if (history[i].at <= from || history[i].digest == history[i - 1].digest) continue;
    stood.push_back({history[i].at - since, since, history[i].at});
    since = history[i].at;
  }
  return stood;
}

OutputWatch::Seen::Stand OutputWatch::Seen::longestStand(double from) const {
  Stand longest{0, from, from};
  for (const Stand& stand : standsFrom(from))
    if (stand.ms > longest.ms) longest = stand;
  return longest;
}

double OutputWatch::Seen::medianPeriod() const {
  if (history.size() < 2) return 0;
  std::vector<double> periods;
  for (std::size_t i = 1; i < history.size(); ++i)
    periods.push_back(history[i].at - history[i - 1].at);
  std::nth_element(periods.begin(),
                   periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2),
                   periods.end());
  return periods[periods.size() / 2];
}

void OutputWatch::run() {
  std::optional<Shooter> shooter;
  if (!address_.empty()) shooter.emplace(address_);
  if (!shooter || !shooter->ready()) {
    settled_ = true;
    return;
  }
  const std::size_t count = shooter->count();
  const std::uint32_t* pixels = shooter->pixels();
  // The baseline: the first picture that stood unchanged for a while, and not black (the output
  // is black until the shell has drawn its desktop).
  constexpr auto kStill = std::chrono::milliseconds(300);
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  std::vector<std::uint32_t> baseline;
  SteadyClock::time_point sent;
  std::chrono::system_clock::time_point sentAt;
  SteadyClock::time_point stillSince;
  while (!stopping_ && SteadyClock::now() < deadline) {
    if (!shooter->shoot(sent, sentAt, stopping_)) break;
    const bool same =
        baseline.size() == count &&
        std::equal(pixels, pixels + count, baseline.begin(),
                   [](std::uint32_t a, std::uint32_t b) { return ((a ^ b) & kRgb) == 0; });
    if (!same) {
      baseline.assign(pixels, pixels + count);
      stillSince = sent;
    } else if (sent - stillSince >= kStill &&
               std::any_of(pixels, pixels + count,
                           [](std::uint32_t p) { return (p & kRgb) != 0; })) {
      seen_.watched = true;
      break;
    }
    std::this_thread::sleep_until(sent + period_);
  }
  const SteadyClock::time_point start = SteadyClock::now();
  seen_.startedAt = std::chrono::system_clock::now();
  seen_.width = shooter->width();
  seen_.height = shooter->height();
  watching_ = seen_.watched;
  settled_ = true;
  if (!seen_.watched) return;

  constexpr std::uint64_t kEmpty = 1469598103934665603ull;  // the digest of no unlike pixel
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t lastDigest = kEmpty;
  while (!stopping_) {
    if (!shooter->shoot(sent, sentAt, stopping_)) {
      seen_.lost = !stopping_;
      lost_ = seen_.lost;
      break;
    }
    Shot shot;
    shot.at = std::chrono::duration<double, std::milli>(sent - start).count();
    shot.sentAt = sentAt;
    shot.answered = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    std::uint64_t digest = kEmpty;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t pixel = pixels[i] & kRgb;
      shot.ground += pixel == ground_;
      if (pixel == (baseline[i] & kRgb)) continue;
      shot.windowPixels += 1;
      shot.black += pixel == 0;
      digest = (digest ^ (static_cast<std::uint64_t>(i) << 24 | pixel)) * kPrime;
    }
    shot.digest = digest;
    if (!seen_.appeared && shot.windowPixels > appearPixels_) {
      seen_.appeared = true;
      seen_.appearedAt = shot.sentAt;
      seen_.appearedMs = shot.at;
    }
    if (digest != lastDigest) {
      seen_.changes.push_back(shot.at);
      changed_.store(seen_.changes.size());
      lastDigest = digest;
    }
    seen_.history.push_back(shot);
    std::this_thread::sleep_until(sent + period_);
  }
}

}  // namespace kestrun::test

// The loopback debug endpoint. A client POSTs one command line to /command; the HTTP thread puts it
// into a one-slot mailbox and waits, at most 4 s from its POST, for the game thread to run it at a
// field turn and post the reply. Commands never run on the HTTP threads. The mailbox and the HTTP
// server belong to the process and outlive every Game; a title run only holds the endpoint.
//
// Only local programs may drive a run: the server binds the loopback interface, and a request that
// carries an Origin header (what a browser sends on a cross-site POST) or whose Host header is not
// the loopback address or "localhost" with our port (what a rebound name would send) is refused.

#include "runtime/psx/debug-surface/debug_surface.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brisel/http.h"
#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/debug-surface/debug_commands.h"
#include "runtime/psx/debug-surface/frame_line.h"
#include "runtime/psx/game/dbg_server.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/gpu-device/gpu_device.h"
#include "runtime/psx/machine/platform/watchdog.h"

namespace {

constexpr const char* kServerChannel = "dbgsrv";
constexpr auto kDeadline = std::chrono::seconds(4);
constexpr auto kIdleBeat = std::chrono::milliseconds(15);
constexpr std::string_view kTimedOut = "(debug server: command timed out; game frozen or busy)\n";

constexpr psx::debug::VerbUsage kServerVerbs[] = {
    {"pause", "freeze the game; the window holds the last frame"},
    {"step [n]", "advance n frames, then freeze again (default 1)"},
    {"play | resume", "unfreeze"},
    {"frame", "present counters, pause state and display origin"},
    {"quit | q | exit", "end the run"},
};

// The usage line of each verb of the endpoint's own, for a line of a shape it does not take.
struct ServerUsage {
  std::string_view verb;
  std::string_view usage;
};
constexpr ServerUsage kServerUsage[] = {
    {"pause", "usage: pause"}, {"step", "usage: step [n]"}, {"play", "usage: play"},
    {"resume", "usage: resume"}, {"frame", "usage: frame"},
};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

class DebugChannel {
 public:
  static DebugChannel process;

  std::string submit(std::string_view line);
  brisel::http::Response listen(const brisel::http::Request& request);
  // Whether the request comes from a local program that names our endpoint, not from a web page.
  bool admitted(const brisel::http::Request& request) const;

  std::mutex mutex;
  std::condition_variable changed;
  DbgServer* owner = nullptr;
  // A quit that no session has taken yet: it came between two sessions, or the session it went to
  // ended for another reason before its next field turn. The next session to own the endpoint takes it.
  bool quitOwed = false;
  std::string command;
  bool pending = false;
  std::uint64_t sequence = 0;
  std::string replyText;
  bool replied = false;
  std::uint64_t replySequence = 0;
  std::uint16_t port = 0;
  // Last, so it stops (joining its client threads) before the fields above go.
  std::unique_ptr<brisel::http::Server> server;
};

DebugChannel DebugChannel::process;

bool DebugChannel::admitted(const brisel::http::Request& request) const {
  if (request.header("Origin")) return false;
  const std::optional<std::string_view> host = request.header("Host");
  if (!host) return false;
  const std::string suffix = ":" + std::to_string(port);
  if (host->size() <= suffix.size() || host->substr(host->size() - suffix.size()) != suffix) return false;
  const std::string_view name = host->substr(0, host->size() - suffix.size());
  return name == "127.0.0.1" || sameIgnoringCase(name, "localhost");
}

// How many header lines carry a name, ignoring case.
std::size_t headerCount(const brisel::http::Request& request, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(request.headers.begin(), request.headers.end(),
                                                [&](const brisel::http::Header& h) { return sameIgnoringCase(h.name, name); }));
}

brisel::http::Response DebugChannel::listen(const brisel::http::Request& request) {
  // Only the first Host line is checked, so a second one could name anything.
  if (headerCount(request, "Host") > 1) {
    return brisel::http::Response::text(400, "Bad Request", "a request carries one Host header\n");
  }
  if (!admitted(request)) return brisel::http::Response::text(403, "Forbidden", "Forbidden\n");
  if (request.method != "POST" || request.path() != "/command") {
    return brisel::http::Response::text(404, "Not Found", "POST one command line to /command\n");
  }
  std::string_view line = request.body;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return brisel::http::Response::text(200, "OK", "");
  if (line == "q" || line == "quit" || line == "exit") {
    {
      std::lock_guard lock(mutex);
      if (owner != nullptr) {
        owner->quitRequested.store(true);
      } else {
        quitOwed = true;
      }
    }
    return brisel::http::Response::text(200, "OK", "quitting\n");
  }
  return brisel::http::Response::text(200, "OK", submit(line));
}

std::string DebugChannel::submit(std::string_view line) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::unique_lock lock(mutex);
  const auto slotFree = [&] { return !pending && !(replied && replySequence == sequence); };
  if (!changed.wait_until(lock, deadline, slotFree)) return std::string(kTimedOut);
  command.assign(line);
  sequence += 1;
  const std::uint64_t mine = sequence;
  pending = true;
  replied = false;
  const auto answered = [&] { return replied && replySequence == mine; };
  if (!changed.wait_until(lock, deadline, answered)) {
    pending = false;
    sequence += 1;
    replied = false;
    changed.notify_all();
    return std::string(kTimedOut);
  }
  replied = false;
  changed.notify_all();
  return std::move(replyText);
}

// Runs the line waiting in the slot on the game thread. The slot stays pending while the line
// runs; a client that gave up meanwhile has moved the sequence on, so the late reply is dropped
// and a line another client posted since stays pending for the next service.
void serviceMailbox(DbgServer& server, Core& core) {
  DebugChannel& channel = DebugChannel::process;
  std::string line;
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(channel.mutex);
    if (channel.owner != &server || !channel.pending) return;
    taken = channel.sequence;
    line = channel.command;
  }
  std::string reply;
  psx::debug::runCommand(server, core, line.c_str(), reply);
  std::lock_guard lock(channel.mutex);
  if (channel.sequence == taken) {
    channel.pending = false;
    channel.replyText = std::move(reply);
    channel.replySequence = taken;
    channel.replied = true;
  }
  channel.changed.notify_all();
}

void holdWhilePaused(DbgServer& server, Core& core) {
  psx::platform::Watchdog::suspend();
  while (server.paused) {
    if (server.quitRequested.load()) break;
    if (server.stepBudget > 0) {
      server.stepBudget -= 1;
      break;
    }
    psx::debug::idleFrame(server, core);
  }
  psx::platform::Watchdog::resume();
}

void releaseEndpoint(DbgServer& server) {
  DebugChannel& channel = DebugChannel::process;
  std::lock_guard lock(channel.mutex);
  if (channel.owner != &server) return;
  channel.owner = nullptr;
  // Only a client of the open endpoint asks to quit through it.
  if (channel.server != nullptr && server.quitRequested.load()) channel.quitOwed = true;
}

// Under the channel's lock: `server` owns the endpoint from now on, with any quit still owed.
void takeOwnership(DebugChannel& channel, DbgServer& server) {
  channel.owner = &server;
  if (channel.quitOwed) server.quitRequested.store(true);
  channel.quitOwed = false;
}

constexpr DbgServer::Service kService = {holdWhilePaused, serviceMailbox, releaseEndpoint};

}  // namespace

void psx::debug::startEndpoint(DbgServer& server) {
  server.hooks = &kService;
  const std::uint16_t port = psx::config::debug_server_port();
  if (port == 0) return;
  DebugChannel& channel = DebugChannel::process;
  std::lock_guard lock(channel.mutex);
  if (channel.owner != nullptr && channel.owner != &server) return;
  takeOwnership(channel, server);
  if (channel.server != nullptr) return;
  brisel::http::ServerOptions options;
  options.port = port;
  options.scope = brisel::http::Scope::loopback;
  options.max_head_bytes = 16384;
  options.max_body_bytes = 1048576;
  options.max_clients = 8;
  // Room for a crowd of slow clients beside a developer's own: they hold idle connections until
  // the request deadline, and a burst of them reconnecting must not fill the accept queue, where
  // the kernel would drop a newcomer's connection attempt for a second or more.
  options.max_connections = 128;
  options.backlog = 128;
  channel.port = port;
  channel.server = std::make_unique<brisel::http::Server>(
      options, [](const brisel::http::Request& request) { return DebugChannel::process.listen(request); });
  if (channel.server->start()) {
    brisel::info(kServerChannel, "listening on http://127.0.0.1:{}/command (KESTRUN_DEBUG_SERVER)", port);
  } else {
    brisel::error(kServerChannel, "could not listen on 127.0.0.1:{}", port);
  }
}

void psx::debug::closeEndpoint() {
  std::unique_ptr<brisel::http::Server> server;
  {
    std::lock_guard lock(DebugChannel::process.mutex);
    server = std::move(DebugChannel::process.server);
  }
  // Stopped without the lock: its client threads take it on their way out.
  server.reset();
}

bool psx::debug::claimEndpoint(DbgServer& server) {
  server.hooks = &kService;
  DebugChannel& channel = DebugChannel::process;
  std::lock_guard lock(channel.mutex);
  if (channel.owner != nullptr && channel.owner != &server) return false;
  takeOwnership(channel, server);
  return true;
}

void psx::debug::idleFrame(DbgServer& server, Core& core) {
  if (core.game != nullptr) {
    core.game->pad.pollHostInput();
    core.game->framePacer.hold();
    core.game->displayPresenter.repaint();
  }
  server.service(core);
  std::this_thread::sleep_for(kIdleBeat);
}

std::string psx::debug::frameLine(const Core& core) {
  const psx::present::DisplayPresenter& presenter = core.game->displayPresenter;
  const psx::gpu::DisplayArea area = core.gpuDevice->displayArea();
  return fmt::format("frame={} interp={} total={} paused={} disp=({},{})", presenter.pictures,
                     presenter.inBetweenPictures, presenter.pictures + presenter.inBetweenPictures,
                     core.game->dbgServer.paused ? 1 : 0, area.x, area.y);
}

void psx::debug::runCommand(DbgServer& server, Core& core, const char* text, std::string& reply) {
  const std::string_view line(text);
  const psx::debug::CommandArgs args(line);
  const psx::debug::Reply append = [&reply](std::string_view piece) {
    reply.append(piece);
    reply.push_back('\n');
  };
  const std::string_view verb = args.word(0);
  const psx::present::DisplayPresenter& presenter = core.game->displayPresenter;
  // The endpoint's own verbs take only their own words; a line of another shape goes on to the
  // table and the title (whose `pause open` differs from ours), and else answers our usage.
  const bool bare = args.count() == 1;
  const std::optional<std::uint32_t> asked = args.number(1);
  if (verb == "pause" && bare) {
    server.paused = true;
    server.stepBudget = 0;
    append(fmt::format("paused at frame {}", presenter.pictures));
  } else if (verb == "step" && (bare || (args.count() == 2 && asked))) {
    const std::uint32_t fields = asked && *asked >= 2 ? *asked : 1;
    server.paused = true;
    server.grantSteps(fields);
    append(fmt::format("step +{} (frame {})", fields, presenter.pictures));
  } else if ((verb == "play" || verb == "resume") && bare) {
    server.paused = false;
    server.stepBudget = 0;
    append("resumed");
  } else if (verb == "frame" && bare) {
    append(psx::debug::frameLine(core));
  } else if (verb == "help" && bare) {
    psx::debug::DebugCommands::help(core, kServerVerbs, append);
  } else {
    Core* target = &core;
    const psx::game::TitleDebugMenu& menu = core.runtime.debugMenu();
    const bool titleVerb = std::any_of(menu.verbs.begin(), menu.verbs.end(),
                                       [&](const psx::game::DebugVerb& v) { return v.name == verb; });
    if (!titleVerb && server.focused && psx::debug::DebugCommands::reachesMachine(verb)) {
      if (server.focusCore == nullptr) {
        append(fmt::format("focused panel not booted; '{}' has no machine to read yet", verb));
        return;
      }
      target = server.focusCore;
    }
    if (psx::debug::DebugCommands::run(*target, args, append)) return;
    const auto own = std::find_if(std::begin(kServerUsage), std::end(kServerUsage),
                                  [&](const ServerUsage& u) { return u.verb == verb; });
    if (own != std::end(kServerUsage)) {
      append(own->usage);
    } else {
      append(fmt::format("? {}  (try 'help')", line));
    }
  }
}

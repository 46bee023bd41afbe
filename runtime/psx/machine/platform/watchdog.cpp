#include "runtime/psx/machine/platform/watchdog.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/config/config.h"

namespace {
const brisel::Channel kWatchdogChannel{"watchdog"};
}  // namespace

namespace psx::platform {
namespace {

static_assert(std::atomic<int>::is_always_lock_free);

// Read by signal handlers on any thread: plain words only.
struct State {
  volatile sig_atomic_t timeoutSeconds = 0;
  volatile sig_atomic_t graceSeconds = 0;
  volatile sig_atomic_t isArmed = 0;
  volatile sig_atomic_t mainPresenterReady = 0;
  volatile sig_atomic_t suspended = 0;
  volatile sig_atomic_t interrupting = 0;
  // Also read by the error box's watcher thread, so an atomic (lock-free, safe in a handler).
  std::atomic<int> interruptAsked{0};
  std::atomic<int> standingDown{0};        // depth of standDown calls; read by the teardown's bound
  volatile sig_atomic_t completed = 0;     // the run reached its end by itself; its teardown runs
  volatile sig_atomic_t tornDown = 0;      // the run's teardown has begun, whatever ended the run
  volatile sig_atomic_t inOrder = 0;       // the teardown has ended
  volatile sig_atomic_t watching = 0;      // a run is watched: the watchdog was made
  // The frame-progress alarm's span, on the process's running clock (brisel::platform::ran_ms):
  // an alarm that fires before the process has run that long (it was stopped, or starved of the
  // processor) is set again for the rest.
  std::atomic<int> spanSeconds{0};  // set by the game's thread, read by the alarm's handler
  std::atomic<std::int64_t> spanFromMs{0};
  // The same start on the steady clock, for the STUCK report.
  std::atomic<std::int64_t> spanFromSteadyMs{0};
  // When the first SIGINT or SIGTERM came, on the running clock: its fallback counts its grace from
  // there the same way.
  std::atomic<std::int64_t> interruptAtMs{0};
  std::atomic<int> clockKept{0};           // the watchdog's thread looks at the running clock
  volatile sig_atomic_t faultSignal = 0;   // the signal the fault handler took
  volatile std::uint32_t* volatile watchedPc = nullptr;
  std::uint32_t* volatile watchedRegisters = nullptr;
};

// What the process, not one watchdog, is doing: kept across the watchdog's construction.
struct Start {
  std::atomic<const char*> waitingFor{nullptr};  // also read by the teardown's bound
  volatile sig_atomic_t gpuStarted = 0;
};
static_assert(std::atomic<const char*>::is_always_lock_free);

State g_state;
Start g_start;
watchdog_host::Reporters g_reporters{};

// Every ending of the process here: the processes that must not outlive it go first.
[[noreturn]] void endProcess(int status) {
  brisel::platform::end_dependents();
  std::_Exit(status);
}

void writeText(const char* text) { watchdog_host::writeError(text, std::strlen(text)); }

// One line built in place without allocating, written with one write: the closing line of a hard
// end, so that no other thread's line can split it.
class Line {
 public:
  Line& operator<<(const char* text) {
    while (*text != '\0' && length_ < sizeof text_ - 1) text_[length_++] = *text++;
    return *this;
  }
  void write() {
    text_[length_++] = '\n';
    watchdog_host::writeError(text_, length_);
  }

 private:
  char text_[320];
  std::size_t length_ = 0;
};

// An exit status's digits, in place.
class Digits {
 public:
  explicit Digits(unsigned value) {
    char* at = text_ + sizeof text_ - 1;
    do {
      *--at = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    first_ = at;
  }
  const char* text() const { return first_; }

 private:
  char text_[12] = {};
  const char* first_ = text_;
};

// The closing line (why, then what follows it), then the end.
[[noreturn]] void endSaying(int status, const char* why, const char* more = "",
                            const char* after = "") {
  const Digits digits(static_cast<unsigned>(status) & 0xFF);
  Line line;
  line << "[watchdog] ended with status " << digits.text() << ": " << why << more << after;
  line.write();
  endProcess(status);
}

void putHex(char* out, std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

void writeGuestPosition() {
  volatile std::uint32_t* pc = g_state.watchedPc;
  std::uint32_t* registers = g_state.watchedRegisters;
  if (pc == nullptr || registers == nullptr) return;
  char line[] = "[watchdog] guest pc=00000000 ra=00000000 sp=00000000\n";
  static_assert(sizeof line - 1 == 53);
  putHex(line + 20, *pc);
  putHex(line + 32, registers[31]);
  putHex(line + 44, registers[29]);
  watchdog_host::writeError(line, sizeof line - 1);
}

constexpr const char* kSecondSignal = "a second SIGINT or SIGTERM ended the run at once";

// What the orderly end of an interrupt waited for when its grace ran out: what a wait names, else
// the rest of the teardown once it has begun, else the game, which did not come to the field turn
// where the end is heeded. Null before any run (the first-run setup).
const char* interruptWaitedFor() {
  if (const char* named = g_start.waitingFor.load(); named != nullptr) return named;
  if (g_state.tornDown != 0) return "the rest of its teardown";
  if (g_state.watching != 0) return "the game to reach its next field turn";
  return nullptr;
}

[[noreturn]] void endInterrupted(const char* why, const char* waitingFor = nullptr) {
  writeText("\n[watchdog] INTERRUPT (SIGINT/SIGTERM) — where it was stuck:\n");
  writeGuestPosition();
  watchdog_host::writeBacktrace();
  if (waitingFor == nullptr) endSaying(kInterruptExitStatus, why);
  endSaying(kInterruptExitStatus, why, ", waiting for ", waitingFor);
}

std::int64_t steadyMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Sets the frame-progress alarm, its span starting now on the running clock; the seconds the
// previous alarm had left.
unsigned armFrameAlarm(unsigned seconds) {
  g_state.spanFromMs.store(brisel::platform::ran_ms());
  g_state.spanFromSteadyMs.store(steadyMs());
  g_state.spanSeconds.store(static_cast<int>(seconds));
  return watchdog_host::arm(seconds);
}

// How close to its span the process must have run for a frame-progress alarm to count: the
// running clock lags its looks a little, and the alarm comes a little late.
constexpr std::int64_t kSpanSlackMs = 200;

// An alarm that fired before the process ran for its span from `fromMs` (the time it was stopped,
// Ctrl+Z and fg, or starved is not counted) is set again for the rest of the span: true then.
bool setAgainForTheRest(std::int64_t fromMs, std::int64_t spanMs) {
  if (g_state.clockKept.load() == 0) return false;
  const std::int64_t left = spanMs - (brisel::platform::ran_ms() - fromMs);
  if (left <= kSpanSlackMs) return false;
  // To the millisecond (the process's one alarm, as alarm() sets it): whole seconds would add up
  // to one more to the span.
  itimerval rest{};
  rest.it_value.tv_sec = static_cast<time_t>(left / 1000);
  rest.it_value.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
  setitimer(ITIMER_REAL, &rest, nullptr);
  return true;
}

bool frameSpanLeft() {
  return setAgainForTheRest(g_state.spanFromMs.load(),
                            std::int64_t{g_state.spanSeconds.load()} * 1000);
}

static_assert(kInterruptGraceSeconds == 2, "the closing line of the interrupt's fallback names the grace");

void onExpired() {
  // The teardown ended after the alarm was due: nothing is stuck.
  if (g_state.inOrder != 0) return;
  // The fallback of an interrupt that asked for an orderly end, through its teardown too.
  if (g_state.interruptAsked != 0 && g_state.completed == 0) {
    if (g_state.interrupting != 0) endSaying(kInterruptExitStatus, kSecondSignal);
    // The grace is the process's running time since the signal: a stop after it is no end missed.
    if (setAgainForTheRest(g_state.interruptAtMs.load(),
                           std::int64_t{kInterruptGraceSeconds} * 1000))
      return;
    g_state.interrupting = 1;
    endInterrupted("the run did not end in order within 2 s of SIGINT or SIGTERM",
                   interruptWaitedFor());
  }
  if (frameSpanLeft()) return;
  writeText("\n[watchdog] STUCK: no frame presented within the timeout — backtrace:\n");
  {
    // How the span was counted: a stop or a starving the clock did not leave out shows here.
    const std::int64_t ran = brisel::platform::ran_ms() - g_state.spanFromMs.load();
    const std::int64_t passed = steadyMs() - g_state.spanFromSteadyMs.load();
    Line counted;
    counted << "[watchdog] since the alarm was last set the process ran "
            << Digits(static_cast<unsigned>(std::max<std::int64_t>(ran, 0))).text() << " ms of "
            << Digits(static_cast<unsigned>(std::max<std::int64_t>(passed, 0))).text()
            << " ms (the running clock is " << (g_state.clockKept.load() != 0 ? "kept" : "not kept")
            << ")";
    counted.write();
  }
  const char* why = "no picture was presented within the timeout";
  const char* more = "";
  if (g_state.mainPresenterReady == 0 && g_start.gpuStarted != 0) {
    writeText(
        "[watchdog] (tripped before the main presenter became ready — likely cold GPU initialization, not a hang; "
        "re-run, or raise KESTRUN_WATCHDOG_BOOT)\n");
    why = "no first picture within the start's grace, after the GPU's start (likely a cold GPU initialization; "
          "re-run, or raise KESTRUN_WATCHDOG_BOOT)";
  } else if (g_state.mainPresenterReady == 0) {
    const char* named = g_start.waitingFor.load();
    more = named != nullptr ? named
                            : "the rest of its start (the disc, the machine or the sound server), not the display server";
    Line hint;
    hint << "[watchdog] (tripped before the main presenter became ready, before any GPU work: the start was "
            "waiting for "
         << more << ")";
    hint.write();
    why = "the start did not reach the GPU within its grace, waiting for ";
  }
  writeGuestPosition();
  watchdog_host::writeBacktrace();
  endSaying(kWatchdogExitStatus, why, more);
}

std::atomic<Watchdog::LossExplanation> g_lossExplanation{nullptr};

void onFault(const char* text, std::size_t length) {
  char lost[256] = {};
  int status = kFaultExitStatus;
  const Watchdog::LossExplanation explain = g_lossExplanation.load();
  if (explain != nullptr && explain(lost, sizeof lost, status)) endSaying(status, lost);
  writeText("\n[watchdog] FAULT: backtrace:\n");
  watchdog_host::writeError(text, length);
  watchdog_host::writeBacktrace();
  const int signal = g_state.faultSignal;
  endSaying(kFaultExitStatus, signal == SIGABRT ? "the process aborted (SIGABRT: a broken internal check)"
                              : signal == SIGBUS ? "the process crashed (SIGBUS: a bad memory access)"
                                                 : "the process crashed (SIGSEGV: an invalid memory access)");
}

void onInterrupt() {
  if (g_state.interrupting != 0) endSaying(kInterruptExitStatus, kSecondSignal);
  if (g_state.interruptAsked != 0) {
    g_state.interrupting = 1;
    endInterrupted(kSecondSignal);
  }
  g_state.interruptAtMs.store(brisel::platform::ran_ms());
  g_state.interruptAsked = 1;
  // The end it asks for is under way already, with the run's own status.
  if (g_state.inOrder != 0 || g_state.completed != 0) return;
  writeText("\n[watchdog] INTERRUPT (SIGINT/SIGTERM): ending at the next field turn; a second signal ends at once\n");
  watchdog_host::arm(kInterruptGraceSeconds);
}

void faultHandler(int signal) {
  g_state.faultSignal = signal;
  char line[] = "[watchdog] signal = 00\n";
  static_assert(sizeof line - 1 == 23);
  line[20] = static_cast<char>('0' + (signal / 10) % 10);
  line[21] = static_cast<char>('0' + signal % 10);
  if (g_reporters.fault != nullptr) g_reporters.fault(line, sizeof line - 1);
  endSaying(kFaultExitStatus, "a fault signal ended the process");
}

// The interrupted thread finds errno as it left it: an alarm set again, or a line written, in a
// handler that returns must not change what the call it came in on reports.
void interruptHandler(int) {
  const int saved = errno;
  if (g_reporters.interrupt != nullptr) g_reporters.interrupt();
  errno = saved;
}

void alarmHandler(int) {
  const int saved = errno;
  if (g_reporters.expired != nullptr) g_reporters.expired();
  errno = saved;
}

void setHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal, &action, nullptr);
}

unsigned heartbeatSeconds() {
  return static_cast<unsigned>(g_state.mainPresenterReady != 0 ? g_state.timeoutSeconds : g_state.graceSeconds);
}

// After an interrupt the alarm belongs to the interrupt's fallback.
bool heartbeatsCount() {
  return g_state.isArmed != 0 && g_state.suspended == 0 && g_state.interruptAsked == 0 &&
         g_state.standingDown == 0 && g_state.completed == 0 && g_state.inOrder == 0;
}

// The watchdog's own thread. It looks at the running clock throughout a run, so that the clock
// counts while the run is stuck and an alarm can tell a stuck run from one that was stopped or
// starved, and it keeps the bound of a teardown (the alarm may be an interrupt's fallback): the
// time stood down is not counted, nor the time the process did not run. At the bound the process
// ends with the run's status.
class WatchThread {
 public:
  ~WatchThread() { stop(); }

  void keepClock() {
    const std::lock_guard lock(mutex_);
    brisel::platform::ran_ms();
    g_state.clockKept.store(1);
    run();
  }

  // The clock is no longer the watchdog's to keep; a teardown's bound goes on.
  void leaveClock() {
    {
      const std::lock_guard lock(mutex_);
      g_state.clockKept.store(0);
      if (bounding_) return;
    }
    stop();
  }

  void bound(int status, unsigned seconds) {
    const std::lock_guard lock(mutex_);
    status_ = status;
    left_ = std::int64_t{seconds} * 1000;
    seconds_ = seconds;
    bounding_ = true;
    run();
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      g_state.clockKept.store(0);
      bounding_ = false;
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::chrono::milliseconds kLookEvery{50};
  static_assert(kLookEvery.count() * 2 <= brisel::platform::kRanMostPerLookMs);

  // Under the lock.
  void run() {
    stopping_ = false;
    if (!thread_.joinable())
      thread_ = brisel::platform::thread_without_interrupts([this] { look(); });
  }

  void look() {
    std::unique_lock lock(mutex_);
    std::int64_t last = brisel::platform::ran_ms();
    while (!changed_.wait_for(lock, kLookEvery, [this] { return stopping_; })) {
      const std::int64_t now = brisel::platform::ran_ms();
      if (bounding_ && g_state.standingDown.load() == 0) left_ -= now - last;
      last = now;
      endOnALastingLoss(now);
      if (!bounding_ || left_ > 0) continue;
      const Digits seconds(seconds_);
      const char* waitingFor = g_start.waitingFor.load();
      Line line;
      line << "[watchdog] ended with status "
           << Digits(static_cast<unsigned>(status_) & 0xFF).text()
           << ": the run had ended, but its teardown did not finish within " << seconds.text()
           << " s (waiting for "
           << (waitingFor != nullptr ? waitingFor : "the rest of its teardown")
           << "); what it had not closed was left";
      line.write();
      endProcess(status_);
    }
  }

  // A loss the run has not ended on within kLossEndMs of its running time since this thread first
  // saw it: a thread of the run is held where it cannot see it (inside a driver waiting for the
  // lost server's answer), so the process ends here, with the loss's line and status.
  void endOnALastingLoss(std::int64_t now) {
    const Watchdog::LossExplanation explain = g_lossExplanation.load();
    char lost[256] = {};
    int status = 0;
    if (explain == nullptr || !explain(lost, sizeof lost, status)) {
      lossSeenAt_ = -1;
      return;
    }
    if (lossSeenAt_ < 0) lossSeenAt_ = now;
    if (now - lossSeenAt_ >= Watchdog::kLossEndMs) endSaying(status, lost);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  std::int64_t lossSeenAt_ = -1;  // milliseconds of the running clock; -1: nothing lost
  bool stopping_ = false;
  bool bounding_ = false;
  int status_ = 0;
  unsigned seconds_ = 0;
  std::int64_t left_ = 0;  // milliseconds of the running clock
};

WatchThread g_watch;

}  // namespace

namespace watchdog_host {

void install(Reporters reporters) {
  g_reporters = reporters;
  // The first backtrace() loads the unwinder, which allocates; do it here rather than in a handler.
  void* frame = nullptr;
  backtrace(&frame, 1);
  setHandler(SIGSEGV, faultHandler);
  setHandler(SIGABRT, faultHandler);
  setHandler(SIGBUS, faultHandler);
  setHandler(SIGINT, interruptHandler);
  setHandler(SIGTERM, interruptHandler);
  setHandler(SIGALRM, alarmHandler);
  // A write to a peer that has gone fails with EPIPE instead of ending the process without a line:
  // the X library and the driver write to a display server's socket with no guard of their own, and
  // a server that went away is the run's to end in order. A handler that does nothing, not
  // SIG_IGN, so that the programs the process starts begin with the default.
  setHandler(SIGPIPE, [](int) {});
}

unsigned arm(unsigned seconds) { return alarm(seconds); }

void writeError(const char* bytes, std::size_t length) {
  const ssize_t written = write(STDERR_FILENO, bytes, length);
  (void)written;
}

void writeBacktrace() {
  void* frames[64];
  const int captured = backtrace(frames, 64);
  backtrace_symbols_fd(frames, captured, STDERR_FILENO);
}

}  // namespace watchdog_host

// An interrupt that came before (the handlers were installed early, catchInterrupts) is kept, and
// so is its fallback: the frame-progress alarm is not set over it.
Watchdog::Watchdog() {
  g_state.timeoutSeconds = 0;
  g_state.graceSeconds = 0;
  g_state.isArmed = 0;
  g_state.mainPresenterReady = 0;
  g_state.suspended = 0;
  g_state.standingDown = 0;
  g_state.completed = 0;
  g_state.tornDown = 0;
  g_state.inOrder = 0;
  g_state.watching = 1;
  g_state.watchedPc = nullptr;
  g_state.watchedRegisters = nullptr;
  watchdog_host::install({onExpired, onFault, onInterrupt});
  // The running clock is kept through the run whether or not the alarm is armed: the meters and
  // the bounds of the run count on it.
  g_watch.keepClock();
  const long timeout = psx::config::watchdog_seconds();
  if (timeout <= 0) return;
  const long boot = psx::config::watchdog_boot_seconds();
  g_state.timeoutSeconds = static_cast<sig_atomic_t>(timeout);
  g_state.graceSeconds = static_cast<sig_atomic_t>(boot >= 0 ? boot : std::max(timeout, 45L));
  g_state.isArmed = 1;
  if (g_state.interruptAsked == 0) armFrameAlarm(static_cast<unsigned>(g_state.graceSeconds));
  brisel::info(kWatchdogChannel.name(), "armed: {}s frame-progress timeout ({}s grace until the main presenter is ready)",
               static_cast<long>(g_state.timeoutSeconds), static_cast<long>(g_state.graceSeconds));
}

// An interrupt's fallback stays: it bounds the teardown until every device is closed or left.
Watchdog::~Watchdog() {
  g_state.isArmed = 0;
  if (g_state.interruptAsked == 0 || g_state.completed != 0) watchdog_host::arm(0);
  g_watch.leaveClock();
}

void Watchdog::progress() {
  if (!heartbeatsCount()) return;
  armFrameAlarm(heartbeatSeconds());
}

void Watchdog::mainPresentComplete() {
  if (!heartbeatsCount()) return;
  g_state.mainPresenterReady = 1;
  armFrameAlarm(static_cast<unsigned>(g_state.timeoutSeconds));
}

void Watchdog::suspend() {
  g_state.suspended = 1;
  if (g_state.isArmed != 0 && g_state.interruptAsked == 0) watchdog_host::arm(0);
}

void Watchdog::resume() {
  g_state.suspended = 0;
  if (heartbeatsCount()) armFrameAlarm(heartbeatSeconds());
}

void Watchdog::standDown() {
  g_state.standingDown.fetch_add(1);
  if (g_state.isArmed != 0 && g_state.interruptAsked == 0) watchdog_host::arm(0);
}

void Watchdog::standUp() {
  int depth = g_state.standingDown.load();
  while (depth > 0 && !g_state.standingDown.compare_exchange_weak(depth, depth - 1)) {
  }
  if (heartbeatsCount()) armFrameAlarm(heartbeatSeconds());
}

void Watchdog::watchGuest(volatile std::uint32_t* pc, std::uint32_t* registers) {
  g_state.watchedPc = pc;
  g_state.watchedRegisters = registers;
}

void Watchdog::forgetGuest(volatile std::uint32_t* pc) {
  if (g_state.watchedPc != pc) return;
  g_state.watchedPc = nullptr;
  g_state.watchedRegisters = nullptr;
}

bool Watchdog::interruptRequested() { return g_state.interruptAsked != 0; }

void Watchdog::catchInterrupts() {
  watchdog_host::install({onExpired, onFault, onInterrupt});
  g_watch.keepClock();
}

bool Watchdog::armed() { return g_state.isArmed != 0; }

void Watchdog::tearingDown(int status, unsigned seconds) {
  g_state.tornDown = 1;
  // An interrupt the run heeded: its fallback bounds the teardown. One the run did not heed (it
  // came as the run reached its end) changes nothing.
  if (status == kInterruptExitStatus && g_state.interruptAsked != 0 && g_state.completed == 0)
    return;
  g_state.completed = 1;
  watchdog_host::arm(0);
  g_watch.bound(status, seconds);
}

void Watchdog::endingInOrder() {
  g_state.inOrder = 1;
  watchdog_host::arm(0);
  g_watch.stop();
}

Watchdog::WaitScope::WaitScope(const char* what) : outer_(g_start.waitingFor.exchange(what)) {}

Watchdog::WaitScope::~WaitScope() { g_start.waitingFor.store(outer_); }

void Watchdog::gpuStarting() { g_start.gpuStarted = 1; }

Watchdog::PresentScope::PresentScope() {
  if (!heartbeatsCount()) return;
  active_ = true;
  left_ = armFrameAlarm(static_cast<unsigned>(g_state.graceSeconds));
}

Watchdog::PresentScope::~PresentScope() {
  // A suspend or an interrupt inside the call owns the alarm now.
  if (!active_ || !heartbeatsCount()) return;
  armFrameAlarm(left_);
}

void Watchdog::explainLossWith(LossExplanation explain) { g_lossExplanation.store(explain); }

}  // namespace psx::platform

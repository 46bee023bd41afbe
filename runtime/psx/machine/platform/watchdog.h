#pragma once
// The process's watchdog and fault reports. An alarm fires when no picture has been presented for
// a few seconds (with a longer grace until the first main picture); signal handlers report faults
// and interrupts. Handlers only write fixed lines, the guest position and a host backtrace to
// standard error with async-signal-safe calls, kill the processes that must not outlive this one
// (brisel::platform::end_dependents), then end the process with a distinct status: 134 watchdog
// expiry, 139 SIGSEGV/SIGBUS/SIGABRT, 130 SIGINT/SIGTERM.
//
// Only time the process ran counts (brisel::platform::ran_ms, which a thread of the watchdog keeps
// going): an alarm that fires before the process has run for its span, because it was stopped
// (SIGSTOP, Ctrl+Z and fg, a suspended machine) or starved of the processor, is set again for the
// rest of it, so a paused or loaded machine is no stuck game. The teardown's bound and an
// interrupt's fallback count the same way: the process ends within its grace of running time after
// the signal. The thread keeps the clock from the moment the program takes signals over
// (catchInterrupts) and through the run, armed or not, so that the run's meters and bounds count
// on it too.
//
// Once a run is ending (its end reason set, its machine being torn down, its player told of a
// failure) no picture is due any more: the frame-progress alarm stands down. The teardown of a run
// that reached its end is bounded all the same (tearingDown): whatever it meets (a sound server, a
// GPU or a display server that does not answer), the process ends within kTeardownSeconds with
// the run's status. The watchdog stands up again when another run begins.
//
// An interrupt does not end the process at once: the first SIGINT or SIGTERM asks for an orderly
// end at the next field turn (interruptRequested()), so that outputs being written are finished
// (one that came before the watchdog was made is kept, its fallback with it),
// and arms the alarm as a fallback, which stays armed through the teardown until every device is
// closed or left (endingInOrder); a second signal, or that alarm, ends the process with 130. A
// signal that comes once the run has reached its end changes nothing but to end at once if another
// follows.
//
// Every hard end writes, after its report and backtrace, one closing line that says why the process
// ends and with which status, so that a run's last line is its reason; the end of an interrupt's
// grace names what the run was waiting for (a wait's own text, the rest of its teardown, or the
// game, which did not come to its next field turn).

#include <cstddef>
#include <cstdint>

namespace psx::platform {

inline constexpr int kWatchdogExitStatus = 134;
inline constexpr int kFaultExitStatus = 139;
inline constexpr int kInterruptExitStatus = 130;
// How long an orderly end after an interrupt may take before the alarm ends the process.
inline constexpr unsigned kInterruptGraceSeconds = 2;
// How long the teardown of a run that reached its end may take before the process is ended with
// the run's status. The sanitizers' builds run the GPU driver's teardown many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr unsigned kTeardownSeconds = 60;
#else
inline constexpr unsigned kTeardownSeconds = 8;
#endif

namespace watchdog_host {

struct Reporters {
  void (*expired)();
  void (*fault)(const char* text, std::size_t length);
  void (*interrupt)();
};

// Installs the handlers of SIGSEGV, SIGABRT, SIGBUS (fault), SIGINT, SIGTERM (interrupt) and
// SIGALRM (expired).
void install(Reporters reporters);
// Sets the process's alarm; 0 cancels it. The seconds the previous alarm had left (0 for none).
unsigned arm(unsigned seconds);
// One write to descriptor 2.
void writeError(const char* bytes, std::size_t length);
// At most 64 host frames, symbolically, to descriptor 2.
void writeBacktrace();

}  // namespace watchdog_host

// Created once by the process host; its state is process-wide.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Heartbeat of a presented picture that is not a main one (the boot picture).
  static void progress();
  // Heartbeat of a presented main picture.
  static void mainPresentComplete();
  // Around phases in which the main thread waits for a person.
  static void suspend();
  static void resume();
  // Where the guest position can be read from a signal handler.
  static void watchGuest(volatile std::uint32_t* pc, std::uint32_t* registers);
  static void forgetGuest(volatile std::uint32_t* pc);
  // Nested: the alarm is cancelled at the first standDown and set again, as by a heartbeat, when
  // the last standUp leaves the watchdog armed, not suspended and not ending after an interrupt.
  // While stood down, a teardown's bound does not run either: what waits then (the player's
  // answer to a message box) has a budget of its own.
  static void standDown();
  static void standUp();
  class StandDownScope {
   public:
    StandDownScope() { standDown(); }
    ~StandDownScope() { standUp(); }
    StandDownScope(const StandDownScope&) = delete;
    StandDownScope& operator=(const StandDownScope&) = delete;
  };
  // True once SIGINT or SIGTERM asked for an orderly end; the frame loop ends at its next turn.
  static bool interruptRequested();
  // Installs the handlers before the process has a watchdog, without arming anything: what runs
  // before the first session (the first-run setup) sees an interrupt as interruptRequested().
  static void catchInterrupts();
  static bool armed();
  // The run has reached its end by itself and the process will end with `status`: its teardown
  // follows. The frame-progress alarm stands down; a first SIGINT or SIGTERM from now on is only
  // noted (the end it would ask for is under way, and the status stays); the teardown has
  // `seconds` (the time stood down or not run not counted) before the process is ended with the
  // status, its closing line naming what the teardown was waiting for (a WaitScope's text). After
  // an interrupt the run heeded (`status` 130) the interrupt's fallback bounds the teardown
  // instead; an interrupt's fallback armed as the run reached its end by itself is cancelled.
  static void tearingDown(int status, unsigned seconds = kTeardownSeconds);
  // The teardown has ended, every device closed or left: what remains (the exit, a sanitizer's
  // leak check) is not the run's. The alarm is cancelled, an interrupt's fallback included, and
  // set no more, and a teardown's bound ends; a first SIGINT or SIGTERM from now on is only noted.
  // A second signal still ends the process at once.
  static void endingInOrder();

  // Until the GPU's start begins, an alarm before the first main picture names what the start was
  // waiting for (the display server, the sound server) instead of blaming the GPU; the end of a
  // teardown or of an interrupt's grace names what the teardown was waiting for. Scopes nest; the
  // text must outlive the scope (a literal).
  class WaitScope {
   public:
    explicit WaitScope(const char* what);
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

   private:
    const char* outer_;
  };
  // The GPU's start begins (a device is being made): from now on an alarm before the first main
  // picture is taken for a cold GPU start.
  static void gpuStarting();
  // The loss of something outside the process the run cannot go on without (a display server):
  // `explain` says whether it is lost, filling `text` with the line that ends the run and `status`
  // with the status such a loss ends with. A fault that follows the loss (a driver that goes on
  // using the connection unchecked) ends the process with that instead of a crash's; and a run
  // still going kLossEndMs of its running time after the loss was first seen (a thread of it held
  // inside a driver that waits for an answer that will never come) is ended with it. Called in a
  // fault's signal handler and on the watchdog's own thread: it must be async-signal-safe.
  using LossExplanation = bool (*)(char* text, std::size_t size, int& status);
  static void explainLossWith(LossExplanation explain);
  static constexpr std::int64_t kLossEndMs = 1'500;

  // Around a present the program asked of the driver. The time spent inside belongs to the host:
  // under heavy load a present can take seconds while the game is healthy. For the call the
  // frame-progress alarm gives way to the boot grace (a present hung that long is a hang), and what
  // was left of it is set again afterwards.
  class PresentScope {
   public:
    PresentScope();
    ~PresentScope();
    PresentScope(const PresentScope&) = delete;
    PresentScope& operator=(const PresentScope&) = delete;

   private:
    bool active_ = false;
    unsigned left_ = 0;
  };
};

}  // namespace psx::platform

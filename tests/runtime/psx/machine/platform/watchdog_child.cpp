// A child process for the watchdog tests: each mode ends the process one of the ways the
// watchdog and the spin detector end it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/psx/machine/exec/pending_work.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/machine/platform/watchdog.h"

namespace {

class NullRuntime final : public psx::game::GameRuntime {};

constexpr unsigned kInterruptGraceSeconds = psx::platform::kInterruptGraceSeconds;

void sleepLong() {
  for (int i = 0; i < 100; ++i) sleep(1);
}

// A process of its own stops this one (SIGSTOP, as Ctrl+Z does) a moment from now for `seconds`,
// then continues it, and ends.
pid_t stopFor(unsigned seconds) {
  const pid_t stopped = getpid();
  const pid_t stopper = fork();
  if (stopper != 0) return stopper;
  usleep(300'000);
  kill(stopped, SIGSTOP);
  sleep(seconds);
  kill(stopped, SIGCONT);
  _exit(0);
}

// Presents a main picture every 50 ms for `seconds` of the steady clock.
void presentFor(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    psx::platform::Watchdog::mainPresentComplete();
    usleep(50'000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "interrupt-early") {
    // The program takes signals over, and one comes before the watchdog is made: it is kept, and
    // its fallback too, which ends a run that does not come to its field turn.
    psx::platform::Watchdog::catchInterrupts();
    raise(SIGTERM);
    auto watchdog = std::make_unique<psx::platform::Watchdog>();
    if (!psx::platform::Watchdog::interruptRequested()) return 3;
    std::fputs("kept\n", stderr);
    sleepLong();
    return 3;
  }
  if (mode == "write-to-gone-reader") {
    // A write to a pipe whose reader has gone, as to a display server's socket after it went away.
    psx::platform::Watchdog::catchInterrupts();
    int ends[2];
    if (pipe(ends) != 0) return 3;
    close(ends[0]);
    const ssize_t written = write(ends[1], "x", 1);
    std::fprintf(stderr, "written %zd: %s\n", written, written < 0 ? std::strerror(errno) : "");
    return 0;
  }
  auto watchdog = std::make_unique<psx::platform::Watchdog>();
  static volatile std::uint32_t pc = 0x80012345;
  static std::uint32_t registers[34] = {};
  registers[31] = 0x80010008;
  registers[29] = 0x801FFF00;
  if (mode == "expire") {
    psx::platform::Watchdog::gpuStarting();
    sleepLong();
  } else if (mode == "expire-waiting") {
    // A start held by a server before it made any GPU device.
    const psx::platform::Watchdog::WaitScope display("the display server");
    sleepLong();
  } else if (mode == "expire-after-present") {
    psx::platform::Watchdog::watchGuest(&pc, registers);
    psx::platform::Watchdog::mainPresentComplete();
    sleepLong();
  } else if (mode == "present-held") {
    // A present held by a loaded host for longer than the timeout is not the game's stall; the
    // timeout counts again once the present returns.
    psx::platform::Watchdog::mainPresentComplete();
    {
      const psx::platform::Watchdog::PresentScope present;
      sleep(3);
    }
    std::fputs("present returned\n", stderr);
    sleepLong();
  } else if (mode == "stand-down") {
    // A run that ends: its teardown (nested inside, a fence wait with its own budget) outlasts the
    // timeout; the next run stands the watchdog up again, and then it counts once more.
    psx::platform::Watchdog::mainPresentComplete();
    psx::platform::Watchdog::standDown();
    {
      const psx::platform::Watchdog::StandDownScope fenceWait;
      sleep(2);
    }
    psx::platform::Watchdog::resume();  // a pause that ended inside the teardown
    sleep(2);
    std::fputs("teardown done\n", stderr);
    psx::platform::Watchdog::standUp();
    sleepLong();
  } else if (mode == "stopped") {
    // Stopped for longer than the timeout while it presents, then continued: the time it did not
    // run is no stall. Once it stops presenting, the timeout holds again.
    const pid_t stopper = stopFor(3);
    presentFor(4.5);
    waitpid(stopper, nullptr, 0);
    std::fputs("presented on\n", stderr);
    sleepLong();
  } else if (mode == "segv") {
    raise(SIGSEGV);
  } else if (mode == "interrupt-stopped") {
    // Stopped for longer than the interrupt's grace just after the signal, then continued: the
    // time it did not run is none of the grace, and the run ends in order.
    const pid_t stopper = stopFor(3);
    raise(SIGINT);
    waitpid(stopper, nullptr, 0);
    usleep(500'000);
    if (psx::platform::Watchdog::interruptRequested()) {
      std::fputs("orderly end\n", stderr);
      return 0;
    }
  } else if (mode == "interrupt-twice") {
    raise(SIGINT);
    raise(SIGINT);
  } else if (mode == "interrupt-orderly") {
    raise(SIGINT);
    // The frame loop's next field turn.
    if (psx::platform::Watchdog::interruptRequested()) {
      std::fputs("orderly end\n", stderr);
      return 0;
    }
  } else if (mode == "interrupt-heeded" || mode == "signal-after-the-end" ||
             mode == "signal-in-the-teardown") {
    // A run that ends in order, the signal seen at its field turn, coming in the teardown of a run
    // that reached its end by itself, or once the teardown has ended: its exit may outlast the
    // interrupt's grace.
    if (mode == "interrupt-heeded") raise(SIGINT);
    if (mode == "signal-in-the-teardown") {
      psx::platform::Watchdog::tearingDown(0, kInterruptGraceSeconds + 4);
      raise(SIGTERM);
      sleep(kInterruptGraceSeconds + 1);
    }
    psx::platform::Watchdog::endingInOrder();
    if (mode == "signal-after-the-end") raise(SIGTERM);
    sleep(kInterruptGraceSeconds + 2);
    std::fputs("ended in order\n", stderr);
    return 0;
  } else if (mode == "interrupt-teardown-stuck") {
    // The run heeded the interrupt; its teardown (the process's objects gone first, as the host's
    // go) then waits for good.
    raise(SIGINT);
    psx::platform::Watchdog::tearingDown(psx::platform::kInterruptExitStatus);
    watchdog.reset();
    const psx::platform::Watchdog::WaitScope closing("the sound device to close");
    sleepLong();
  } else if (mode == "teardown-stuck" || mode == "teardown-stood-down" ||
             mode == "teardown-stopped") {
    // A run that reached its end; its teardown waits for good, or stands down (a message box), or
    // is stopped for longer than its bound and then ends.
    psx::platform::Watchdog::mainPresentComplete();
    psx::platform::Watchdog::tearingDown(0, mode == "teardown-stopped" ? 2 : 1);
    if (mode == "teardown-stopped") {
      waitpid(stopFor(3), nullptr, 0);
      usleep(500'000);
      psx::platform::Watchdog::endingInOrder();
      std::fputs("torn down\n", stderr);
      return 0;
    }
    if (mode == "teardown-stood-down") {
      {
        const psx::platform::Watchdog::StandDownScope box;
        sleep(2);
      }
      psx::platform::Watchdog::endingInOrder();
      std::fputs("torn down\n", stderr);
      return 0;
    }
    const psx::platform::Watchdog::WaitScope display("the display server");
    sleepLong();
  } else if (mode == "interrupt-stuck") {
    psx::platform::Watchdog::watchGuest(&pc, registers);
    raise(SIGINT);
    sleepLong();
  } else if (mode == "spin") {
    NullRuntime runtime;
    auto game = std::make_unique<Game>(runtime);
    game->core.pc = 0x80012000;
    __atomic_or_fetch(&game->core.pendingWork, psx::cpu::kPendingHostTurn, __ATOMIC_RELAXED);
    for (int i = 0; i < 100; ++i) psx::cpu::accountGuestInstructions(game->core, 60);
  }
  return 3;
}

/*
 * Checks the logger's exact output, its debug channel switches, and where lines go: a sink, a log
 * file or standard error. The fixture pins the clock and clears two process-wide states, the
 * configuration cache and the logger, around each test, so that neither carries over into the
 * next. Tests of the text itself install a sink that collects lines; the file and standard error
 * tests install none, so lines take the ordinary outputs. A test that changes KESTRUN_DEBUG or
 * KESTRUN_LOG_FILE has to clear the configuration cache afterwards for the logger to see the new
 * value.
 */
#include "brisel/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brisel/config.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

using kestrun::test::CapturedStderr;
using kestrun::test::ScopedEnv;
using kestrun::test::TempDir;

// 2024-03-05T07:08:09.123456Z
int64_t fixedClock() { return 1709622489123456; }
// What fixedClock() has to print as: the clock counts microseconds and the stamp keeps
// milliseconds, so .123456 becomes .123.
constexpr const char* kStamp = "[2024-03-05T07:08:09.123Z] ";

struct Captured {
  brisel::Level level;
  // An owned copy, because the sink is handed only a string_view.
  std::string line;
};

// Counts how often it is formatted, to prove disabled debug lines format nothing.
struct Counted {
  // Shared by all instances and never reset on its own, so a test sets it to 0 before counting.
  static inline std::atomic<int> formats{0};
};

// Its formatter throws, to show what a log call does when formatting fails.
struct Throws {};

}  // namespace

// A specialization must be declared in a namespace enclosing the template, so the unnamed
// namespace is closed before these two and reopened after them. The string_view base supplies
// parse().
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++Counted::formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

template <>
struct fmt::formatter<Throws> : fmt::formatter<std::string_view> {
  // The return type is spelled out because the body returns nothing: plain auto would deduce void,
  // where fmt expects an output iterator.
  auto format(const Throws&, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    throw std::runtime_error("no text for this");
  }
};

namespace {

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    brisel::config::reset_cache();
    brisel::detail::reset_logger_for_test();
    // reset_logger_for_test() leaves the clock in place: freshChannels() calls it later, and lines
    // logged after that still carry kStamp. TearDown() therefore has to take the clock out itself.
    brisel::detail::set_clock(&fixedClock);
  }
  void TearDown() override {
    brisel::detail::set_clock(nullptr);
    brisel::detail::reset_logger_for_test();
    brisel::config::reset_cache();
  }

  void captureLines() {
    // The lambda holds `this`, so the sink must not be called once the fixture is gone. A test
    // that also needs freshChannels() calls that first, since it resets the logger.
    brisel::set_sink([this](brisel::Level level, std::string_view line) {
      lines.push_back({level, std::string(line)});
    });
  }

  // Starts over with the given KESTRUN_DEBUG as if the process had just started.
  void freshChannels(const std::optional<std::string>& value) {
    env.reset();
    env.emplace("KESTRUN_DEBUG", value);
    // Both resets come after the variable has its new value; a read in between could keep the old
    // list.
    brisel::config::reset_cache();
    brisel::detail::reset_logger_for_test();
  }

  // Filled without a lock, so only for tests that log from one thread; the concurrent test brings
  // its own sink.
  std::vector<Captured> lines;
  // Destroyed after TearDown() has run, so KESTRUN_DEBUG may still be overridden when TearDown()
  // clears the cache; the next SetUp() clears it once more.
  std::optional<ScopedEnv> env;
};

// Warn and Error add their name to the channel, as in [gpu:error]; Info, Debug and a value outside
// the enumeration print the bare channel. The debug line is expected although this test enables no
// channel: log() itself does not filter.
TEST_F(Logger, LinesAreByteExact) {
  captureLines();
  struct Case {
    brisel::Level level;
    const char* channel;
    const char* message;
    std::string expected;
  };
  // The sink gets a line without the newline that ends it in a file or on standard error.
  const Case cases[] = {
      {brisel::Level::Warn, "chan", "text", std::string(kStamp) + "[chan:warn] text"},
      {brisel::Level::Error, "gpu", "bad", std::string(kStamp) + "[gpu:error] bad"},
      {brisel::Level::Info, "gpu", "ok", std::string(kStamp) + "[gpu] ok"},
      {brisel::Level::Debug, "gpu", "dbg", std::string(kStamp) + "[gpu] dbg"},
      {static_cast<brisel::Level>(7), "gpu", "odd", std::string(kStamp) + "[gpu] odd"},
      // Leading newlines move before the time stamp; inner and trailing ones stay.
      {brisel::Level::Warn, "cd", "\n\nhello", "\n\n" + std::string(kStamp) + "[cd:warn] hello"},
      {brisel::Level::Info, "cd", "\n\n", "\n\n" + std::string(kStamp) + "[cd] "},
      {brisel::Level::Info, "cd", "a\nb\n", std::string(kStamp) + "[cd] a\nb\n"},
  };
  for (const Case& c : cases) brisel::log(c.level, c.channel, c.message);
  // Fatal on a mismatch, because the loop below indexes cases by the number of captured lines.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].line, cases[i].expected);
    EXPECT_EQ(lines[i].level, cases[i].level);
  }
}

// Time 0 shows that each field is padded with zeros. The last microsecond of year 9999 shows that
// the fraction is cut, not rounded: .999999 prints as .999 and does not carry into the next
// second.
TEST_F(Logger, TimeStampFields) {
  captureLines();
  brisel::detail::set_clock([]() -> int64_t { return 0; });
  brisel::log(brisel::Level::Info, "t", "x");
  // 9999-12-31T23:59:59.999999Z
  brisel::detail::set_clock([]() -> int64_t { return 253402300799999999; });
  brisel::log(brisel::Level::Info, "t", "x");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, "[1970-01-01T00:00:00.000Z] [t] x");
  EXPECT_EQ(lines[1].line, "[9999-12-31T23:59:59.999Z] [t] x");
}

TEST_F(Logger, FormattingCallsAndFailures) {
  captureLines();
  brisel::info("cfg", "{} = {:#x}", "KESTRUN_X", 255);
  // The exception does not reach the caller. The line is still written at its level, with the
  // exception's text and the raw format string in place of the message.
  brisel::error("cfg", "value {}", Throws{});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, std::string(kStamp) + "[cfg] KESTRUN_X = 0xff");
  EXPECT_EQ(lines[1].line, std::string(kStamp) + "[cfg:error] format failed (no text for this): value {}");

  brisel::Line line;
  // Line::add() lets the same exception through, so its callers must be ready for it.
  EXPECT_THROW(line.add("{}", Throws{}), std::runtime_error);
}

// Entries are split at commas and trimmed, an empty entry does not end the list, and names compare
// with case. Only lower-case "all" covers every channel; "ALL" is an ordinary name that enables
// just the channel "ALL". The name asked for is not trimmed, so " cd" is not found in "gpu, cd".
TEST_F(Logger, DebugChannelListFromEnvironment) {
  struct Case {
    std::optional<std::string> list;
    const char* channel;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, "gpu", false},
      {"", "gpu", false},
      {" gpu , cd,, all ", "anything", true},
      {" gpu , cd,, all ", "gpu", true},
      {"gpu, cd", "gpu", true},
      {"gpu, cd", "cd", true},
      {"gpu, cd", "spu", false},
      {"gpu, cd", " cd", false},
      {"GPU", "gpu", false},
      {"ALL", "gpu", false},
      {"ALL", "ALL", true},
  };
  for (const Case& c : cases) {
    freshChannels(c.list);
    EXPECT_EQ(brisel::channel_on(c.channel), c.enabled)
        << "list '" << c.list.value_or("<unset>") << "' channel '" << c.channel << "'";
    // Starts over so that the handle does its own first lookup rather than profiting from the
    // channel_on() call above.
    freshChannels(c.list);
    const brisel::Channel handle(c.channel);
    // Asked twice because a handle caches its state: the repeated answer must agree with the
    // first.
    EXPECT_EQ(handle.enabled(), c.enabled);
    EXPECT_EQ(handle.enabled(), c.enabled);
  }
}

TEST_F(Logger, DisabledDebugFormatsNothing) {
  freshChannels("gpu");
  captureLines();
  static const brisel::Channel cd("cd");
  static const brisel::Channel gpu("gpu");
  Counted::formats = 0;
  brisel::debug(cd, "{}", Counted{});
  brisel::debug("cd", "{}", Counted{});
  brisel::Line line;
  line.append("kept");
  // Flushing to a disabled channel writes nothing but still empties the line, so "kept" cannot
  // turn up in a later message.
  line.flush_debug(cd);
  EXPECT_EQ(Counted::formats, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(line.text().empty());

  brisel::debug(gpu, "{}", Counted{});
  brisel::debug("gpu", "{} {}", Counted{}, 1);
  // One for each of the two enabled calls, by handle and by name: an enabled line formats its
  // argument exactly once.
  EXPECT_EQ(Counted::formats, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, std::string(kStamp) + "[gpu] counted");
  EXPECT_EQ(lines[1].line, std::string(kStamp) + "[gpu] counted 1");
}

TEST_F(Logger, ExplicitChannelsOutliveEnvironmentChanges) {
  freshChannels("gpu");
  static const brisel::Channel gpu("gpu");
  static const brisel::Channel cd("cd");
  EXPECT_TRUE(gpu.enabled());

  // A cached handle follows an explicit choice through the generation counter.
  brisel::enable_channels("cd");
  // enable_channels() replaces the whole list, so gpu, which came from the environment, goes off.
  EXPECT_FALSE(gpu.enabled());
  EXPECT_TRUE(cd.enabled());

  // An empty list is a choice too: it turns the channels off and does not fall back to the
  // environment.
  brisel::enable_channels("");
  EXPECT_FALSE(cd.enabled());
  EXPECT_FALSE(brisel::channel_on("gpu"));
  // The variable now says "all", and the cache reset and both prefix changes are occasions to read
  // it again. The explicit choice has to win over each of them.
  setenv("KESTRUN_DEBUG", "all", 1);
  brisel::config::reset_cache();
  brisel::config::set_prefix("X_");
  brisel::config::set_prefix("");
  EXPECT_FALSE(brisel::channel_on("gpu"));
  EXPECT_FALSE(gpu.enabled());
}

TEST_F(Logger, RearmRereadsTheEnvironmentList) {
  freshChannels("gpu");
  EXPECT_TRUE(brisel::channel_on("gpu"));
  setenv("KESTRUN_DEBUG", "cd", 1);
  EXPECT_TRUE(brisel::channel_on("gpu"));  // frozen until the cache is cleared
  brisel::config::reset_cache();
  // The newly read list replaces the old one, so gpu goes off as cd comes on. Without an explicit
  // choice, clearing the configuration cache is enough; the logger needs no reset.
  EXPECT_FALSE(brisel::channel_on("gpu"));
  EXPECT_TRUE(brisel::channel_on("cd"));
}

// enable_channel() changes a single name on top of the environment's list, where enable_channels()
// would drop that list.
TEST_F(Logger, EnableChannelKeepsTheEnvironmentList) {
  freshChannels("gpu");
  brisel::enable_channel("cd", true);
  EXPECT_TRUE(brisel::channel_on("gpu"));
  EXPECT_TRUE(brisel::channel_on("cd"));
  brisel::enable_channel("gpu", false);
  EXPECT_FALSE(brisel::channel_on("gpu"));

  freshChannels("all");
  brisel::enable_channel("gpu", false);
  EXPECT_TRUE(brisel::channel_on("gpu"));  // "all" still covers it
}

TEST_F(Logger, LogFileFromEnvironmentIsAppendedPerLine) {
  TempDir dir;
  const auto path = dir / "run.log";
  // Earlier content must survive, which shows that the file is opened for appending and not
  // truncated.
  kestrun::test::writeFile(path, {'o', 'l', 'd', '\n'});
  ScopedEnv file("KESTRUN_LOG_FILE", path.string());
  brisel::config::reset_cache();
  CapturedStderr err;
  brisel::warn("io", "first {}", 1);
  // Flushed per line: the file holds the line before anything else happens.
  EXPECT_EQ(kestrun::test::readText(path), "old\n" + std::string(kStamp) + "[io:warn] first 1\n");
  brisel::info("io", "second");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(kestrun::test::readText(path), "old\n" + std::string(kStamp) + "[io:warn] first 1\n" + kStamp +
                               "[io] second\n");
}

// Standard error is told once why, then takes the log.
TEST_F(Logger, UnopenableLogFileFallsBackToStderr) {
  // The directory "missing" is never created, so opening the file fails with ENOENT.
  TempDir dir;
  const std::string path = (dir / "missing" / "run.log").string();
  ScopedEnv file("KESTRUN_LOG_FILE", path);
  brisel::config::reset_cache();
  CapturedStderr err;
  brisel::error("io", "one");
  brisel::info("io", "two");
  // The notice is a log line itself, on channel "log", and comes before the line that triggered
  // the open. That line is not lost, and the second one brings no second notice.
  EXPECT_EQ(err.text(), std::string(kStamp) + "[log:error] cannot write the log file " + path +
                            ": No such file or directory; the log goes to standard error\n" + kStamp +
                            "[io:error] one\n" + kStamp + "[io] two\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(Logger, LogOutputsWithStderrCopy) {
  TempDir dir;
  // Unset, so that the outputs come from set_log_outputs() alone.
  ScopedEnv file("KESTRUN_LOG_FILE", std::nullopt);
  brisel::config::reset_cache();
  brisel::set_log_outputs({(dir / "a.log").string(), true});
  {
    CapturedStderr err;
    brisel::info("out", "both");
    EXPECT_EQ(err.text(), std::string(kStamp) + "[out] both\n");
  }
  // Switches files in mid-run: a.log must keep just its one line, and with false standard error
  // gets no copy.
  brisel::set_log_outputs({(dir / "b.log").string(), false});
  {
    CapturedStderr err;
    brisel::info("out", "file only");
    EXPECT_EQ(err.text(), "");
  }
  EXPECT_EQ(kestrun::test::readText(dir / "a.log"), std::string(kStamp) + "[out] both\n");
  EXPECT_EQ(kestrun::test::readText(dir / "b.log"), std::string(kStamp) + "[out] file only\n");
}

// Text is capped at 4096 bytes and then marked once with "...": 5000 bytes become 4096 + 3 = 4099,
// and a further append adds neither text nor a second mark.
TEST_F(Logger, LineCapsItsText) {
  captureLines();
  brisel::Line line;
  line.append(std::string(5000, 'x'));
  EXPECT_EQ(line.text(), std::string(4096, 'x') + "...");
  EXPECT_TRUE(line.truncated());
  line.append("more");
  EXPECT_EQ(line.text().size(), 4099u);
  line.flush(brisel::Level::Info, "big");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, std::string(kStamp) + "[big] " + std::string(4096, 'x') + "...");

  // The flush has emptied the line and lifted the cap, so it can be filled again.
  line.add("{}-{}", 1, 2).append("!");
  EXPECT_EQ(line.text(), "1-2!");
  line.flush(brisel::Level::Warn, "w");
  line.flush(brisel::Level::Warn, "w");  // empty: nothing
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].line, std::string(kStamp) + "[w:warn] 1-2!");

  // 4090 + 8 is 2 over the cap, so the second append is cut to its first 6 bytes rather than
  // refused whole.
  line.append(std::string(4090, 'y'));
  line.append("abcdefgh");
  EXPECT_EQ(line.text(), std::string(4090, 'y') + "abcdef...");
}

// Run under ThreadSanitizer too: channel tests race with publishing and with cache updates.
TEST_F(Logger, ConcurrentLoggingAndChannelChanges) {
  // Atomic because the sink runs on the worker threads while the main thread polls the count.
  std::atomic<int> written{0};
  brisel::set_sink([&](brisel::Level, std::string_view line) {
    EXPECT_TRUE(line.starts_with(kStamp));
    ++written;
  });
  static const brisel::Channel hot("hot");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        brisel::debug(hot, "tick {}", 1);
        brisel::debug("hot", "tick {}", 2);
        brisel::info("busy", "line");
      }
    });
  }
  // Keep switching until the workers have written a good number of lines alongside.
  for (int i = 0; i < 300 || written < 200; ++i) {
    brisel::enable_channels(i % 2 ? "hot" : "cold");
    brisel::enable_channel("x", i % 3 == 0);
  }
  // Set before joining, as the workers loop until they see it; destroying a thread that is still
  // joinable would end the process.
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(written.load(), 0);
  // How many rounds the loop made is not fixed, so neither is the list it left. Setting it once
  // more gives a known state that the handle must follow.
  brisel::enable_channels("hot");
  EXPECT_TRUE(hot.enabled());
}

}  // namespace

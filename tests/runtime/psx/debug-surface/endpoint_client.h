// A debug-endpoint client for the end-to-end tests: command lines posted with curl to a
// kestrun-synth run, and the synthetic title's disc placed in the run's directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "synth_title.h"

namespace kestrun::endpoint {

struct Answer {
  int status = 0;
  std::string body;
};

// One request with curl; the status is the last line curl writes.
inline Answer request(std::uint16_t port, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/command");
  const kestrun::test::ProcessResult r = kestrun::test::runProgram(argv);
  const std::size_t cut = r.output.rfind('\n');
  if (cut == std::string::npos) return {};
  return {std::atoi(r.output.c_str() + cut + 1), r.output.substr(0, cut)};
}
inline Answer post(std::uint16_t port, const std::string& line) { return request(port, {"--data-binary", line}); }

// The presenter's frame count in a "frame" reply.
inline long frameOf(const std::string& reply) {
  std::smatch m;
  return std::regex_search(reply, m, std::regex(R"(^frame=(\d+) )")) ? std::stol(m[1]) : -1;
}

// Waits, as a client does before it sends a line that changes the machine, until the run answers
// the harmless probe "frame" (it changes nothing, so it may be sent again) with at least `frames`
// pictures shown. A run that is still starting refuses the connection or times the probe out.
inline bool waitForFrame(std::uint16_t port, long frames) {
  for (int tries = 0; tries < 600; ++tries) {
    if (frameOf(post(port, "frame").body) >= frames) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Sends a line once and returns its reply. A line whose reply timed out may still have run, so it
// is never sent again: the time-out fails the test.
inline std::string sendOnce(std::uint16_t port, const std::string& line) {
  const Answer answer = post(port, line);
  EXPECT_EQ(answer.status, 200) << "'" << line << "': " << answer.body;
  EXPECT_EQ(answer.body.find("(debug server: command timed out"), std::string::npos)
      << "'" << line << "' timed out; it may still have run";
  return answer.body;
}

// The synthetic title's disc in the run's directory.
inline testing::AssertionResult placeDisc(const kestrun::test::TempDir& dir) {
  const kestrun::synth::SynthTitle title{SYNTH_EXE};
  std::string error;
  if (!title.loaded()) return testing::AssertionFailure() << "cannot read " << SYNTH_EXE;
  if (!kestrun::synth::makeDisc(title.exe(), dir / "synth.chd", &error)) return testing::AssertionFailure() << error;
  return testing::AssertionSuccess();
}

}  // namespace kestrun::endpoint

/*
 * Tests the census of memory calls on two levels. The fixture tests call the counting function
 * directly with invented site addresses and read the totals back in the same process. The program
 * tests run the separate probe with its knobs set through env, then read the report it writes on
 * exit and trace the recorded address back to a source line. The census state is shared by the
 * whole process, so the fixture resets it around each test.
 */
#include "runtime/psx/debug/memcensus.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace census = psx::debug::memcensus;
using kestrun::test::runProgram;
using kestrun::test::TempDir;

// The table position of a site: the top 12 bits of its product with 2^64 over the golden ratio.
std::size_t homeOf(std::uint64_t site) { return static_cast<std::size_t>((site * 0x9E3779B97F4A7C15ull) >> 52); }

class MemoryCensus : public ::testing::Test {
 protected:
  // Counting is switched on directly, without the environment knobs, and only after the reset, so
  // each test starts from empty totals.
  void SetUp() override {
    census::resetForTest();
    census::on.store(true);
  }
  void TearDown() override { census::resetForTest(); }
};

TEST_F(MemoryCensus, ThreadsRacingOnOneSiteGiveExactTotals) {
  constexpr int kPerThread = 200'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread adds its own size, 1 to 4 bytes, to the same site, so they compete both to
      // enter it and to add to it. A lost update shows as a total below 800,001 calls or 2,000,000
      // bytes.
      for (int i = 0; i < kPerThread; ++i) census::note(0x401234, static_cast<std::size_t>(t + 1));
    });
  }
  for (std::thread& thread : threads) thread.join();
  census::note(0x401234, 0);  // a zero-length copy is a call of no bytes
  const census::Totals site = census::site(0x401234);
  EXPECT_EQ(site.calls, 4u * kPerThread + 1);
  EXPECT_EQ(site.bytes, (1u + 2 + 3 + 4) * kPerThread);
  const census::Totals all = census::totals();
  EXPECT_EQ(all.calls, site.calls);
  EXPECT_EQ(all.bytes, site.bytes);
  EXPECT_EQ(all.droppedCalls, 0u);
}

TEST_F(MemoryCensus, ASiteFindingItsProbesTakenIsOnlyInTheTotals) {
  // Sites sharing one table position: the first 32 take that slot and the next 31.
  std::vector<std::uint64_t> sites;
  // About one number in 4,096 lands on a given position, so the search passes over many candidates
  // before it has one site more than a probe run can hold.
  for (std::uint64_t site = 1; sites.size() < census::kProbes + 1; ++site) {
    if (homeOf(site) == 100) sites.push_back(site);
  }
  for (std::uint64_t site : sites) census::note(site, 10);
  // The last site is noted twice, with 10 and then 5 bytes, and finds no slot either time: 2
  // dropped calls and 15 dropped bytes. Those still count in the overall totals.
  census::note(sites.back(), 5);
  for (std::size_t i = 0; i < census::kProbes; ++i) EXPECT_EQ(census::site(sites[i]).calls, 1u) << i;
  EXPECT_EQ(census::site(sites.back()).calls, 0u);
  const census::Totals all = census::totals();
  EXPECT_EQ(all.calls, census::kProbes + 2);
  EXPECT_EQ(all.bytes, 10 * (census::kProbes + 1) + 5);
  EXPECT_EQ(all.droppedCalls, 2u);
  EXPECT_EQ(all.droppedBytes, 15u);
}

TEST(MemoryCensusProgram, TheReportNamesTheCallSiteAndItsMapping) {
  if (!KESTRUN_MEMCENSUS_PROBE_WRAPPED) {
    GTEST_SKIP() << "this build links programs unwrapped (its sanitizer runtime owns memcpy): the census counts nothing";
  }
  TempDir dir;
  const fs::path out = dir / "census.txt";
  const auto run = runProgram({"env", "KESTRUN_MEMCENSUS=1", "KESTRUN_MEMCENSUS_OUT=" + out.string(), KESTRUN_MEMCENSUS_PROBE});
  ASSERT_EQ(run.status, 0) << run.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex("copy line ([0-9]+)"))) << run.output;
  // Copied to a string because the match object is used again for the header.
  const std::string line = m[1];

  std::istringstream report(kestrun::test::readText(out));
  std::string header;
  std::getline(report, header);
  ASSERT_TRUE(std::regex_match(header, m, std::regex(R"(# memcensus calls=(\d+) bytes=(\d+) sites=(\d+)/4096 )"
                                                     R"(dropped_calls=0 dropped_bytes=0)")))
      << header;
  // A lower bound, since other wrapped calls in the probe may be counted besides its 1,000 copies.
  EXPECT_GE(std::stoull(m[1]), 1000u);
  std::string blind1, blind2;
  std::getline(report, blind1);
  std::getline(report, blind2);
  EXPECT_EQ(blind1, "# BLIND TO: compiler-inlined copies (no call to wrap), copies made INSIDE a shared object");
  EXPECT_EQ(blind2, "# (--wrap only rewrites references from this link), and anything outside the armed window.");

  std::uint64_t site = 0;
  bool mapped = false;
  // The map lines are compared with this path as text, so links and relative parts must be
  // resolved first.
  const std::string probe = fs::canonical(KESTRUN_MEMCENSUS_PROBE).string();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> probeMaps;
  for (std::string text; std::getline(report, text);) {
    std::smatch f;
    // A row holds address, calls and bytes; the probe's loop makes 1,000 calls of 100 bytes, hence
    // 100000. The site stays 0 if no row matches.
    if (std::regex_match(text, f, std::regex(R"(([0-9a-f]{16}) 1000 100000)"))) site = std::stoull(f[1], nullptr, 16);
    if (std::regex_match(text, f, std::regex(R"(# map ([0-9a-f]+) ([0-9a-f]+) (.+))")) && f[3] == probe) {
      probeMaps.emplace_back(std::stoull(f[1], nullptr, 16), std::stoull(f[2], nullptr, 16));
    }
    if (text.rfind("# map ", 0) == 0) {
      EXPECT_TRUE(std::regex_match(text, std::regex(R"(# map [0-9a-f]+ [0-9a-f]+ \S.*)"))) << text;
    }
  }
  ASSERT_NE(site, 0u) << kestrun::test::readText(out);
  // The end of a mapping is exclusive, and one mapping of the probe that holds the site is enough.
  for (const auto& [start, end] : probeMaps) mapped = mapped || (start <= site && site < end);
  EXPECT_TRUE(mapped) << "no executable mapping of " << probe << " holds the site";

  // The probe is linked at a fixed address, so the site resolves directly to its source line.
  const auto where = runProgram({"addr2line", "-e", probe, fmt::format("{:x}", site - 1)});
  ASSERT_EQ(where.status, 0) << where.output;
  EXPECT_NE(where.output.find("memcensus_probe.cpp:" + line), std::string::npos) << where.output;
}

TEST(MemoryCensusProgram, NothingIsWrittenWhenOffOrWithoutTheDefaultDirectory) {
  TempDir dir;
  // Inherited knobs are removed first, so the caller's environment cannot arm the census. An
  // output name alone must not produce a report.
  const auto off = runProgram({"env", "-C", dir.path().string(), "-u", "KESTRUN_MEMCENSUS", "-u",
                               "KESTRUN_MEMCENSUS_OUT", "KESTRUN_MEMCENSUS_OUT=census.txt", KESTRUN_MEMCENSUS_PROBE});
  EXPECT_EQ(off.status, 0) << off.output;
  EXPECT_FALSE(fs::exists(dir / "census.txt"));
  // Armed with no output name and no scratch/raw folder, the probe must still exit normally, say
  // nothing of the census and not create the folder.
  const auto missing = runProgram({"env", "-C", dir.path().string(), "-u", "KESTRUN_MEMCENSUS_OUT",
                                   "KESTRUN_MEMCENSUS=1", KESTRUN_MEMCENSUS_PROBE});
  EXPECT_EQ(missing.status, 0) << missing.output;
  EXPECT_EQ(missing.output.find("census"), std::string::npos) << missing.output;
  EXPECT_TRUE(fs::is_empty(dir.path()));
  fs::create_directories(dir / "scratch/raw");
  // The same command as before; only the folder is new, so its presence alone decides whether the
  // default report appears.
  EXPECT_EQ(runProgram({"env", "-C", dir.path().string(), "-u", "KESTRUN_MEMCENSUS_OUT", "KESTRUN_MEMCENSUS=1",
                        KESTRUN_MEMCENSUS_PROBE})
                .status,
            0);
  EXPECT_TRUE(fs::exists(dir / "scratch/raw/memcensus.txt"));
}

}  // namespace

// Guest programs of our own (C compiled for the R3000) run to completion on the recompiler,
// once translated and once with translation off; the results they store must equal those of the
// same source compiled for the host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "programs/workloads.h"
#include "recompiler/harness.h"
#include "recompiler/translate.h"
#include "support/test_support.h"

namespace kestrun::test {
namespace {

constexpr uint32_t kResults = 0x80100000;

uint32_t word(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

class GuestPrograms : public testing::TestWithParam<bool> {};

TEST_P(GuestPrograms, WorkloadsMatchTheHost) {
  const bool translate = GetParam();
  const std::vector<uint8_t> exe = readFile(WORKLOADS_EXE);
  ASSERT_GT(exe.size(), 2048u);
  const bool saved = dynarec_translation_enabled;
  dynarec_translation_enabled = translate;
  testing::internal::CaptureStdout();
  GuestMachine m;
  testing::internal::GetCapturedStdout();
  dynarec_translation_enabled = saved;
  if (translate) {
    ASSERT_EQ(dynarec_attach_translator(m.state(), &dynarec_x86_translator), 0);
  }

  const uint32_t pc0 = word(exe, 0x10), gp0 = word(exe, 0x14), text = word(exe, 0x18);
  std::vector<uint32_t> image((exe.size() - 2048) / 4);
  std::memcpy(image.data(), exe.data() + 2048, image.size() * 4);
  m.load(text, image);
  m.gpr(REG_GP) = gp0;
  m.gpr(REG_SP) = word(exe, 0x30);

  m.run(pc0, 0xFFFFFFFFu);
  ASSERT_EQ(m.flags(), DYNAREC_EXIT_BREAK);

  u32 expected[WORKLOAD_COUNT] = {};
  run_workloads(expected);
  for (int i = 0; i < WORKLOAD_COUNT; ++i) {
    EXPECT_EQ(m.read32(kResults + 4 * uint32_t(i)), expected[i]) << "workload " << i;
  }
  const dynarec_execution_stats* st = dynarec_get_execution_stats(m.state());
  if (translate) {
    EXPECT_GT(st->recompiled_instructions, 10000u);
  } else {
    EXPECT_EQ(st->recompiled_instructions, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Recompiler, GuestPrograms, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Translated" : "TranslationOff");
                         });

}  // namespace
}  // namespace kestrun::test

/*
 * The C hooks write into one process-wide log; interrupt lines other than 0 and 1 are ignored, as
 * its array holds two.
 */
#include "gpu_fixture.h"

namespace gpu_test {
HookLog& hooks() {
  static HookLog log;
  return log;
}
}  // namespace gpu_test

extern "C" void PSX_RequestMLExit() { ++gpu_test::hooks().ml_exits; }
extern "C" void IRQ_Assert(int line, bool asserted) {
  if (line == 0 || line == 1) gpu_test::hooks().irq[line] = asserted;
}

// A process of its own for the start-up report and the audit at exit: the report is asked for
// twice and must be given once; the audit runs from the exit handlers.
#include "runtime/psx/config/config.h"

int main() {
  psx::config::report_once();
  psx::config::report_once();
  return 0;
}

// Feeds arbitrary bytes to the settings-file reader (with variables of every type registered),
// the ./.env line matcher and the strict knob parsers. None of them may crash or hang.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "brisel/cvar.h"
#include "brisel/log.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/config/parse.h"

namespace {

brisel::cvar::Var<bool> g_flag("flag", false);
brisel::cvar::Var<long> g_number("number", 0);
brisel::cvar::Var<double> g_real("real", 0.0);
brisel::cvar::Var<std::string> g_text("text", "");
brisel::cvar::Var<std::string> g_run_only("run_only", "", {true, {}});

void registerAll() {
  for (brisel::cvar::VarBase* var : std::initializer_list<brisel::cvar::VarBase*>{
           &g_flag, &g_number, &g_real, &g_text, &g_run_only}) {
    var->clear(brisel::cvar::Layer::Settings);
    brisel::cvar::register_var(*var);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    brisel::set_sink([](brisel::Level, std::string_view) {});
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  brisel::cvar::reset_for_test();
  registerAll();
  brisel::cvar::detail::load_text(text, "fuzz.ini");

  psx::config::detail::env_file_value(text, "KESTRUN_DISC");
  psx::config::detail::env_file_value(text, "");
  psx::config::parseUnsignedList(text, 0);
  psx::config::parseSigned(text, 0);
  psx::config::parseFloat(text);
  psx::config::parsePair(text, {'x', 10});
  return 0;
}

// Debug command lines from arbitrary bytes, run as the endpoint runs a posted line: the endpoint's
// own verbs first, then the verb table and the title, on a machine with no title code. No line
// ends the process, and whatever paths it names, nothing is written or made outside the scratch folder
// of the working directory (which is emptied after each line, so big dumps do not pile up).
#include <SDL3/SDL.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_machine.h"
#include "runtime/psx/debug-surface/debug_surface.h"

using kestrun::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;
  static Game& game = []() -> Game& {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) fail("debug_verb_fuzz", SDL_GetError());
    Game& bare = kestrun::fuzz::bareGame();
    bare.pad.init();
    return bare;
  }();
  const std::filesystem::path& work = kestrun::fuzz::workDirectory();
  const std::string line(reinterpret_cast<const char*>(data), size);

  std::string reply;
  psx::debug::runCommand(game.dbgServer, game.core, line.c_str(), reply);
  if (!reply.empty() && reply.back() != '\n') fail("debug_verb_fuzz", "a reply line without its line feed: " + line);
  game.dbgServer.paused = false;
  game.dbgServer.stepBudget = 0;

  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    if (entry.path().filename() != "scratch") fail("debug_verb_fuzz", "written outside the scratch folder: " + line);
  }
  std::error_code ignored;
  std::filesystem::remove_all(work / "scratch", ignored);
  return 0;
}

#pragma once
// The one table of developer verbs that the loopback debug endpoint and the REPL both run. It maps
// a line's first word to a handler, hands the lines it does not know to the title's debug menu,
// lists every verb for `help`, and tells the endpoint which verbs read or change the machine.
// Everything here runs on the game thread, between field turns.

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/psx/game/command_args.h"
#include "runtime/psx/machine/platform/fs.h"

class Core;

namespace psx::debug {

using Reply = std::function<void(std::string_view)>;

// A usage text and a help text of a verb the endpoint or the REPL serves itself.
struct VerbUsage {
  std::string_view usage;
  std::string_view help;
};

class DebugCommands {
 public:
  struct Call {
    Core& core;
    const CommandArgs& args;
    const Reply& reply;
    // The folders made on the way to the files this line names; those the verb left empty go
    // when it is done, so a write that failed leaves no folder behind.
    std::vector<std::unique_ptr<Fs::NewFolders>>& madeFolders;
  };

  // True when a table verb or a title verb took the line.
  static bool run(Core& core, const CommandArgs& args, const Reply& reply);
  // The extra verbs, the table and the title's verbs, one line each.
  static void help(Core& core, std::span<const VerbUsage> extra, const Reply& reply);
  // False only for a table verb that never touches the emulated machine.
  static bool reachesMachine(std::string_view verb);
};

}  // namespace psx::debug

#pragma once
// The `frame` verb's line, which the endpoint and the REPL both answer: the present counters, the
// debug pause and the display's origin.

#include <string>

class Core;

namespace psx::debug {

std::string frameLine(const Core& core);

}  // namespace psx::debug

#pragma once
// Runs a writer of a C stream on an in-memory stream and hands back what it wrote, so a text view
// can be logged line by line or sent as a reply.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace psx::debug {

// The text the writer produced; no value when no memory stream could be opened.
std::optional<std::string> captureText(const std::function<void(std::FILE*)>& writer);

// Calls `line` for every line of the text, without its line feed; a last line without one counts
// too, and a final line feed adds no empty line.
void forEachLine(std::string_view text, const std::function<void(std::string_view)>& line);

}  // namespace psx::debug

/*
 * Captures what a stdio writer prints as a string and splits such text into lines.
 */
#include "runtime/psx/machine/debug/text_capture.h"

#include <cstdlib>

namespace psx::debug {

std::optional<std::string> captureText(const std::function<void(std::FILE*)>& writer) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) return std::nullopt;
  writer(stream);
  // Closing flushes the stream and makes buffer and size final, so both are read only afterwards;
  // the buffer then has to be freed here.
  std::fclose(stream);
  std::string text = buffer != nullptr ? std::string(buffer, size) : std::string();
  std::free(buffer);
  return text;
}

void forEachLine(std::string_view text, const std::function<void(std::string_view)>& line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a line feed end is npos, and substr returns the whole rest.
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace psx::debug

#include "runtime/psx/platform/fs.h"

#include <filesystem>

#include "brisel/log.h"

namespace {

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string Fs::findFirstWithExtension(const std::string& directory, const std::string& extension) {
  namespace fs = std::filesystem;
  const std::string want = lowered(extension);
  std::string first;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    if (!fs::is_regular_file(it->path(), statusError) || statusError) continue;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    // A name that is only an extension (".chd") has none.
    if (dot == std::string::npos || dot == 0 || lowered(name.substr(dot)) != want) continue;
    if (first.empty()) {
      first = it->path().string();
      continue;
    }
    brisel::warn("fs", "multiple {} candidates in {}; using {}", extension, directory, first);
    break;
  }
  return first;
}

/*
 * Wraps host file access so that failures come back as short reasons and writes leave little
 * behind. Reads and writes go through brisel's platform helpers, while the code here prepares
 * folders, words the errors and refuses symbolic links at or below the scratch folder. writeFile
 * ties these together: NewFolders creates the missing parents, the file is written atomically, and
 * the folders are removed again unless the write succeeded.
 */
#include "runtime/psx/machine/platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "brisel/log.h"
#include "brisel/platform.h"

namespace {
const brisel::Channel kFsChannel{"fs"};
}  // namespace

namespace {

std::string lowered(std::string text) {
  for (char& c : text) {
    // Changes ASCII letters alone, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The extension of a file name from its last dot; a name that starts with its only dot has none.
std::string extensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot);
}

std::string systemReason(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return "no such file";
    case EISDIR: return "is a directory";
    case EACCES:
    case EPERM: return "permission denied";
    default: return lowered(std::strerror(error));
  }
}

}  // namespace

// On success the caller owns the descriptor and must close it; reason is then left untouched.
int Fs::openToRead(const std::string& path, std::string& reason) {
  using Kind = brisel::platform::ReadFailure::Kind;
  brisel::platform::ReadFailure failure;
  const int fd = brisel::platform::open_regular_file(path, failure);
  if (fd >= 0) return fd;
  switch (failure.kind) {
    case Kind::missing: reason = systemReason(ENOENT); break;
    case Kind::refused:
      // Refusals share one kind, so the directory case is recognised by the exact wording of the
      // helper's reason. The two texts must stay in step.
      reason = failure.reason == "it is a directory" ? systemReason(EISDIR) : "is not a regular file";
      break;
    default: reason = lowered(failure.reason); break;
  }
  return -1;
}

// An empty result means the file could be opened.
std::string Fs::unreadableReason(const std::string& path) {
  std::string reason;
  const int fd = openToRead(path, reason);
  if (fd >= 0) ::close(fd);
  return reason;
}

bool Fs::exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !error;
}

bool Fs::ensureParentDirs(const std::string& path, std::string* linked) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return true;
  // Checked before anything is created, because create_directories would follow a link and make
  // folders at its target.
  if (const std::optional<Link> link = scratchLink(parent.string())) {
    if (linked != nullptr) *linked = refusal(*link);
    return false;
  }
  std::error_code error;
  if (std::filesystem::is_directory(parent, error)) return true;
  std::filesystem::create_directories(parent, error);
  return !error && std::filesystem::is_directory(parent, error);
}

Fs::NewFolders::NewFolders(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  // Records the missing parents, outermost first, before ensureParentDirs creates them: for
  // "a/b/c.txt" with neither folder present, made_ is "a", "a/b". symlink_status does not follow
  // links, so a dangling link counts as present and is not listed for removal.
  while (!folder.empty() &&
         !std::filesystem::exists(std::filesystem::symlink_status(folder, error))) {
    made_.insert(made_.begin(), folder.string());
    // The parent of "/" is "/" itself, so the climb has to stop here.
    if (!folder.has_relative_path()) break;
    folder = folder.parent_path();
  }
  ready_ = ensureParentDirs(path, &linked_);
  if (!linked_.empty()) made_.clear();  // nothing was made, and nothing is removed through the link
}

Fs::NewFolders::~NewFolders() {
  // Innermost first, since rmdir takes empty folders only. Once one cannot be removed, its parents
  // are not empty either, so the loop stops.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) break;
  }
}

std::optional<Fs::Link> Fs::scratchLink(const std::string& folder) {
  std::error_code error;
  const std::filesystem::path root = std::filesystem::absolute(kScratchFolder, error);
  if (error) return std::nullopt;
  const std::filesystem::path asked = std::filesystem::absolute(folder, error).lexically_normal();
  if (error) return std::nullopt;
  auto part = asked.begin();
  for (const std::filesystem::path& step : root) {
    // Compares whole path components, so a folder whose name merely begins like the scratch
    // folder's does not match. Paths outside it are not checked for links.
    if (part == asked.end() || *part != step) return std::nullopt;
    ++part;
  }
  // The same folder named from the scratch folder on: only the links from there down count.
  std::filesystem::path inside = kScratchFolder;
  for (; part != asked.end(); ++part) inside /= *part;
  const std::string at = linkOnTheWay(inside.string());
  if (at.empty()) return std::nullopt;
  std::error_code unread;
  const std::filesystem::path target = std::filesystem::read_symlink(at, unread);
  // A link whose target cannot be read is still reported; only the text of the message changes.
  return Link{at, unread ? std::string("somewhere it cannot read") : target.string()};
}

std::string Fs::refusal(const Link& link) {
  return link.path + " is a link (to " + link.target +
         "): the run writes nothing through a link out of its own folder; make " + link.path +
         " a folder";
}

// Returns the outermost link on the path, the last component included, or an empty string.
// Components that do not exist yet make lstat fail and are passed over.
std::string Fs::linkOnTheWay(const std::string& path) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : std::filesystem::path(path)) {
    prefix /= part;
    struct stat status {};
    if (part != "/" && ::lstat(prefix.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return prefix.string();
  }
  return {};
}

bool Fs::writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t count, std::string& error) {
  NewFolders folders(path);
  if (!folders.ready()) {
    error = folders.why("cannot create the directory for '" + path + "'");
    return false;
  }
  std::string reason;
  // A null pointer is written as an empty file, whatever count says.
  const std::string_view data(reinterpret_cast<const char*>(bytes), bytes != nullptr ? count : 0);
  if (!brisel::platform::write_file_atomically(path, data, reason)) {
    error = "writing " + std::to_string(count) + " bytes to '" + path + "' failed: " + reason;
    return false;
  }
  // Reached only after the write succeeded. On the earlier returns the destructor still removes
  // the folders made for this file.
  folders.keep();
  return true;
}

void Fs::discardPartial(const std::string& path) {
  struct stat status {};
  // lstat looks at the name itself, so a link, folder or device at this path is left alone.
  if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(path.c_str());
}

std::optional<std::vector<std::uint8_t>> Fs::readFile(const std::string& path, std::string& error,
                                                     std::uint64_t limit) {
  brisel::platform::ReadFailure failure;
  const std::optional<std::string> text = brisel::platform::read_regular_file(path, limit, failure);
  if (!text) {
    using Kind = brisel::platform::ReadFailure::Kind;
    // The wording separates a file that could not be opened from one that was opened or found but
    // not accepted or read.
    error = failure.kind == Kind::missing || failure.kind == Kind::unopened
                ? "cannot open '" + path + "' for reading: " + failure.reason
                : "cannot read '" + path + "': " + failure.reason;
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

std::string Fs::findFirstWithExtension(const std::string& directory, const std::string& extension) {
  // The comparison ignores ASCII case and includes the dot: ".BIN" matches "game.bin", while "bin"
  // does not.
  const std::string wanted = lowered(extension);
  std::string first;
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return {};
  // Directory order is unspecified, so "first" does not mean alphabetical. The scan goes on after
  // a match just far enough to warn about a second one.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code statusError;
    if (!std::filesystem::is_regular_file(it->path(), statusError) || statusError) continue;
    if (lowered(extensionOf(it->path().filename().string())) != wanted) continue;
    if (first.empty()) {
      first = it->path().string();
      continue;
    }
    brisel::warn(kFsChannel.name(), "multiple {} candidates in {}; using {}", extension, directory, first);
    break;
  }
  return first;
}

// What a title remembers between runs, and its disc: a named file in the title's per-user data
// directory replaced atomically, the saved "disc-path" with the step that hands it to a disc, and
// a disc prepared for a title.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/cd/disc.h"

namespace psx::host {

class TitleUserFile final {
 public:
  TitleUserFile(const TitleIdentity& identity, std::string_view name);

  // Writes the file through "<name>.pending" and renames it over the target, so a reader sees the
  // old or the new file, never half of one. Returns the failure, or nothing on success. Once the
  // directory exists the writer is called exactly once, even when the file could not be opened.
  std::optional<std::string> replace(unsigned mode, const std::function<void(std::ostream&)>& writer);

  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

class SavedDisc final {
 public:
  static constexpr const char* kFileName = "disc-path";

  explicit SavedDisc(const TitleIdentity& identity);

  // The file is read through brisel's bounded reader: a regular file of at most this size.
  static constexpr std::uintmax_t kMaxFileBytes = 64 << 10;

  // The saved path's first line, trimmed; nothing when there is none or it is blank. Anything but
  // a regular file of at most kMaxFileBytes (a pipe, a device, a link to one, a huge file) is
  // refused without being waited on or read, with a warning naming it and why, once a run.
  std::optional<std::string> load() const;
  bool save(const std::filesystem::path& path);
  // Sets the disc's title variable and its first-run choice from the saved path.
  void bind(psx::cd::Disc& disc) const;

 private:
  const TitleIdentity& identity_;
  TitleUserFile file_;
};

class TitleDisc final {
 public:
  // Bound to the title's disc sources, opened on first use.
  explicit TitleDisc(const TitleIdentity& identity);
  // Opened from this image at once; it never falls back to another disc source. A failure is not
  // logged: the caller says in its own words why the image cannot be used.
  explicit TitleDisc(const std::filesystem::path& image);

  bool opened();

  psx::cd::Disc disc;
};

}  // namespace psx::host

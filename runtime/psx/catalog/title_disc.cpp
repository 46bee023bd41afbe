/*
 * Keeps small per-title files in the user-data directory and uses one of them to remember which
 * disc image a title reads. SavedDisc::save writes the path through TitleUserFile::replace, load
 * reads it back, and bind hands it to a disc as its first-run choice. TitleDisc wraps a disc that
 * is either bound this way and opened on the first opened() call, or tied to a single image and
 * opened in the constructor. Failures come back as text, false or an empty optional, not as
 * exceptions of its own.
 */
#include "runtime/psx/catalog/title_disc.h"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "brisel/text.h"

namespace {
const brisel::Channel kDiscChannel{"disc"};
}  // namespace

namespace psx::host {

namespace {
constexpr size_t kMaxDiscPath = psx::cd::kFirstRunChoiceBytes - 1;
}

// Without a user-data directory path_ stays empty; replace then reports an error and
// SavedDisc::load finds nothing.
TitleUserFile::TitleUserFile(const TitleIdentity& identity, std::string_view name) {
  if (auto dir = brisel::platform::user_data_directory(identity.slug)) path_ = *dir / name;
}

std::optional<std::string> TitleUserFile::replace(unsigned mode,
                                                  const std::function<void(std::ostream&)>& writer) {
  if (!path_) return "the title has no user-data directory";
  auto dir = path_->parent_path();
  std::string reason;
  if (!brisel::platform::ensure_user_data_directory(dir, reason))
    return fmt::format("cannot create {}: {}", dir.string(), reason);
  // The pending file sits beside the target, so the rename stays within one directory and can
  // replace the target in a single step.
  auto pending = *path_;
  pending += ".pending";
  // The content is collected first, then the ".pending" file is made anew: a stale one is removed,
  // the new one is created exclusively without following a link, written and synced.
  std::ostringstream content(std::ios::out | std::ios::openmode(mode));
  writer(content);
  if (!content) return fmt::format("cannot write {}", pending.string());
  ::unlink(pending.c_str());  // a file or a link; a directory there stays and fails the create
  if (!brisel::platform::write_new_file(pending, content.view(), reason))
    return fmt::format("cannot write {}", pending.string());
  std::error_code ec;
  // If this fails the old target is untouched and the pending file stays behind until the next
  // replace unlinks it.
  std::filesystem::rename(pending, *path_, ec);
  if (ec) return fmt::format("cannot replace {}: {}", path_->string(), ec.message());
  brisel::platform::flush_directory_of(*path_);
  return std::nullopt;
}

// Only a reference to the identity is kept, so it must outlive this object.
SavedDisc::SavedDisc(const TitleIdentity& identity)
    : identity_(identity), file_(identity, kFileName) {}

std::optional<std::string> SavedDisc::load() const {
  if (!file_.path()) return std::nullopt;
  const std::filesystem::path& path = *file_.path();
  brisel::platform::ReadFailure failure;
  const std::optional<std::string> text = brisel::platform::read_regular_file(path, kMaxFileBytes, failure);
  if (!text) {
    // A missing file is no choice yet; anything else there is refused once a run, by name.
    if (failure.kind != brisel::platform::ReadFailure::Kind::missing) {
      // Shared by all instances. The key joins path and reason, so the same path failing for a
      // different reason is warned about again.
      static std::mutex lock;
      static std::set<std::string> said;
      std::lock_guard guard(lock);
      if (said.insert(path.string() + '\n' + failure.reason).second)
        brisel::warn(kDiscChannel.name(), "the saved disc {} cannot be read: {}; it is not used", path.string(),
                     failure.reason);
    }
    return std::nullopt;
  }
  auto trimmed = brisel::text::trim(std::string_view(*text).substr(0, text->find('\n')));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool SavedDisc::save(const std::filesystem::path& path) {
  // native() writes the bare path; streaming the path object itself would add quotes that load
  // does not strip.
  auto error = file_.replace(std::ios::out, [&](std::ostream& out) { out << path.native() << '\n'; });
  if (error) {
    brisel::error(kDiscChannel.name(), "{} cannot remember its disc: {}", identity_.title, *error);
    return false;
  }
  brisel::info(kDiscChannel.name(), "{} will read its disc from {}", identity_.title, path.string());
  return true;
}

void SavedDisc::bind(psx::cd::Disc& disc) const {
  disc.setTitleDiscVariable(identity_.discEnvVar);
  // Set before load so that both early returns below replace a choice left by an earlier bind.
  disc.setFirstRunChoice("");
  auto saved = load();
  if (!saved) return;
  if (saved->size() > kMaxDiscPath) {
    brisel::warn(kDiscChannel.name(), "the saved disc path {} is too long to use", *saved);
    return;
  }
  disc.setFirstRunChoice(*saved);
}

TitleDisc::TitleDisc(const TitleIdentity& identity) { SavedDisc(identity).bind(disc); }

TitleDisc::TitleDisc(const std::filesystem::path& image) {
  // The restriction and the silenced logging must be in place before openImage, or they would not
  // cover that attempt.
  disc.restrictToImage(image.string());
  disc.logOpenFailures(false);
  disc.openImage(image.string());
}

// A disc that failed to open is tried again on each call.
bool TitleDisc::opened() { return disc.isOpen() || disc.open(); }

}  // namespace psx::host

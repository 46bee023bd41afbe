#include <ctime>
#include <fstream>
#include <system_error>

#include "bug_report/report.h"

namespace bug_report {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDraftSuffix = ".draft";

bool writeWhole(const fs::path& path, std::string_view bytes, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) {
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

// parent/(name + suffix) when nothing is there, else the first free parent/(name-N + suffix) for
// N = 2, 3, …. Anything that exists counts, a dangling link too. A probe that fails for another
// reason than absence ends the search with that error, so an unreadable parent cannot spin.
std::optional<fs::path> freshPath(const fs::path& parent, const std::string& name, std::string_view suffix,
                                  std::error_code& failure) {
  for (std::uint64_t n = 1;; ++n) {
    std::string wanted = n == 1 ? name : name + "-" + std::to_string(n);
    wanted += suffix;
    fs::path candidate = parent / wanted;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(candidate, ec);
    if (status.type() == fs::file_type::not_found) return candidate;
    if (ec) {
      failure = ec;
      return std::nullopt;
    }
  }
}

bool isDraftDirectory(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() < kDraftSuffix.size() + 1 || !name.ends_with(kDraftSuffix)) return false;
  std::error_code ec;
  return fs::is_regular_file(path / kMarkerFile, ec);
}

std::string stemOf(const std::tm& when) {
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &when));
}

std::string createdOf(const std::tm& when) {
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when));
}

}  // namespace

Draft::Draft(Draft&& other) noexcept : state_(std::move(other.state_)) {}

Draft& Draft::operator=(Draft&& other) noexcept {
  if (this != &other) {
    discard();
    state_ = std::move(other.state_);
  }
  return *this;
}

Draft::~Draft() { discard(); }

std::optional<Draft> Draft::open(const fs::path& root, std::string_view application,
                                 std::chrono::system_clock::time_point created, std::string& error) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    error = "cannot create " + root.string() + ": " + ec.message();
    return std::nullopt;
  }

  const std::time_t seconds = std::chrono::system_clock::to_time_t(created);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) {
    error = "cannot create a report: the creation time has no calendar date";
    return std::nullopt;
  }
  auto state = std::make_unique<State>();
  state->stem = stemOf(utc);

  // A directory that appears between the probe and the creation only moves us to the next name.
  for (;;) {
    std::error_code probe;
    std::optional<fs::path> path = freshPath(root, state->stem, kDraftSuffix, probe);
    if (!path) {
      error = "cannot create " + (root / (state->stem + std::string(kDraftSuffix))).string() + ": " + probe.message();
      return std::nullopt;
    }
    if (fs::create_directory(*path, ec)) {
      state->directory = *path;
      break;
    }
    if (ec && ec != std::errc::file_exists) {
      error = "cannot create " + path->string() + ": " + ec.message();
      return std::nullopt;
    }
  }

  if (!writeWhole(state->directory / kMarkerFile, {}, error)) {
    fs::remove_all(state->directory, ec);
    return std::nullopt;
  }
  state->report.application = std::string(application);
  state->report.created = createdOf(utc);
  return Draft(std::move(state));
}

void Draft::pruneAbandoned(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  // Collected first: removing while iterating leaves the iterator's position unspecified.
  std::vector<fs::path> doomed;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type;
    if (it->is_directory(type) && !type && isDraftDirectory(it->path())) doomed.push_back(it->path());
  }
  // remove_all takes a link away as a link; what it points at stays.
  for (const fs::path& path : doomed) fs::remove_all(path, ec);
}

std::optional<fs::path> Draft::pathFor(std::string_view name, std::string& error) const {
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of("/\\") == std::string_view::npos;
  if (!plain) {
    error = "attachment name must be one plain file name: '" + std::string(name) + "'";
    return std::nullopt;
  }
  if (name == kJsonFile || name == kReadmeFile || name == kMarkerFile) {
    error = "attachment name is reserved for the report itself: " + std::string(name);
    return std::nullopt;
  }
  return state_->directory / std::string(name);
}

bool Draft::attach(std::string_view name, AttachmentRole role, std::string_view label, std::string& error) {
  std::optional<fs::path> path = pathFor(name, error);
  if (!path) return false;
  for (const Attachment& attachment : state_->report.attachments) {
    if (attachment.file == name) {
      error = "already attached: " + std::string(name);
      return false;
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) {
    error = "attachment was not written: " + path->string();
    return false;
  }
  state_->report.attachments.push_back({std::string(name), role, std::string(label)});
  return true;
}

void Draft::addFact(std::string_view name, std::string_view value) {
  state_->report.facts.push_back({std::string(name), std::string(value)});
}

void Draft::setReproduction(Reproduction reproduction) { state_->report.reproduction = std::move(reproduction); }

std::optional<fs::path> Draft::commit(const PlayerText& text, std::string& error) {
  if (!state_) {
    error = "this draft was already committed or discarded";
    return std::nullopt;
  }
  if (text.summary.find_first_not_of(" \t\n\r") == std::string::npos) {
    error = "write a one-line summary first";
    return std::nullopt;
  }
  Report& report = state_->report;
  report.summary = text.summary;
  report.description = text.description;
  if (!writeWhole(state_->directory / kJsonFile, toJson(report), error) ||
      !writeWhole(state_->directory / kReadmeFile, toMarkdown(report), error))
    return std::nullopt;

  std::string slug = slugOf(text.summary);
  if (slug.empty()) slug = "report";
  const fs::path parent = state_->directory.parent_path();
  const std::string wanted = state_->stem + "-" + slug;
  std::error_code ec;
  std::optional<fs::path> final = freshPath(parent, wanted, "", ec);
  if (final) fs::rename(state_->directory, *final, ec);
  if (!final || ec) {
    error = "cannot move the report to " + final.value_or(parent / wanted).string() + ": " + ec.message();
    return std::nullopt;
  }
  fs::remove(*final / kMarkerFile, ec);
  state_.reset();
  return final;
}

void Draft::discard() {
  if (!state_) return;
  if (isDraftDirectory(state_->directory)) {
    std::error_code ec;
    fs::remove_all(state_->directory, ec);
  }
  state_.reset();
}

}  // namespace bug_report

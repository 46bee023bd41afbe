#pragma once
// One bug report kept as a directory from the moment it is started. While it is unfinished it is a
// draft: a directory named "....draft" holding the empty marker ".bug-report-draft" beside the
// files attached to it. The texts of the report (facts, attachment list, reproduction, the
// player's summary and description) stay in memory until the commit writes "report.json" and
// "README.md", renames the directory to its final name and drops the marker. Drafts left by a
// process that died keep their marker and are deleted the next time their root is pruned.
//
// Failures are one finished sentence in a caller-owned string; nothing here throws for an ordinary
// failure. The library knows nothing of the emulator.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bug_report {

enum class AttachmentRole : std::uint8_t { screenshot = 0, reference = 1, reproduction = 2, context = 3 };

// "screenshot", "reference", "reproduction"; "context" for every value above.
const char* roleName(AttachmentRole role);
// Pictures are shown (on the form and in README.md); the rest are listed.
bool isPicture(AttachmentRole role);

struct Attachment {
  std::string file;  // a plain file name inside the report directory
  AttachmentRole role = AttachmentRole::context;
  std::string label;  // a one-line caption for people
};

struct Fact {
  std::string name;
  std::string value;
};

struct Reproduction {
  std::string summary;
  std::vector<std::string> steps;
  std::string command;
};

struct PlayerText {
  std::string summary;
  std::string description;
};

// Every text is kept as the bytes it was given; nothing is trimmed or normalised.
struct Report {
  std::string application;
  std::string created;
  std::string summary;
  std::string description;
  std::vector<Fact> facts;
  std::vector<Attachment> attachments;
  Reproduction reproduction;
};

inline constexpr const char* kMarkerFile = ".bug-report-draft";
inline constexpr const char* kJsonFile = "report.json";
inline constexpr const char* kReadmeFile = "README.md";

// The text of report.json (two-space indented JSON, format "bug-report/1") and of README.md.
std::string toJson(const Report& report);
std::string toMarkdown(const Report& report);
// The summary as a file-name part: ASCII letters and digits lower-cased, every other run of bytes
// between them one "-", cut after at most 49 characters; empty when nothing is left.
std::string slugOf(std::string_view summary);

class Draft {
 public:
  struct State {
    std::filesystem::path directory;
    std::string stem;  // creation time "%Y%m%d-%H%M%S" in UTC, reused for the final name
    Report report;
  };

  Draft() = default;
  Draft(Draft&& other) noexcept;
  // Discards this draft first; assigning a draft to itself changes nothing.
  Draft& operator=(Draft&& other) noexcept;
  Draft(const Draft&) = delete;
  Draft& operator=(const Draft&) = delete;
  ~Draft();

  // A new draft directory under root (created with its parents when missing).
  static std::optional<Draft> open(const std::filesystem::path& root, std::string_view application,
                                   std::chrono::system_clock::time_point created, std::string& error);
  // Deletes every unfinished draft directly under root; a symlinked draft goes as a link, never its
  // target. Reports nothing.
  static void pruneAbandoned(const std::filesystem::path& root);

  bool isOpen() const { return state_ != nullptr; }
  // Only for an open draft.
  const std::filesystem::path& directory() const { return state_->directory; }
  const Report& report() const { return state_->report; }

  // Where an attachment of that name is to be written; refuses anything but one plain file name
  // and the report's own names.
  std::optional<std::filesystem::path> pathFor(std::string_view name, std::string& error) const;
  // Lists a file already written into the draft directory; never writes anything.
  bool attach(std::string_view name, AttachmentRole role, std::string_view label, std::string& error);
  void addFact(std::string_view name, std::string_view value);
  void setReproduction(Reproduction reproduction);

  // Writes report.json and README.md, moves the directory to "<stem>-<slug>" (with "-2", "-3", …
  // on a clash) and drops the marker. On failure the draft stays open and marked.
  std::optional<std::filesystem::path> commit(const PlayerText& text, std::string& error);
  // Deletes the directory when it is still recognisably a draft, then closes. A closed draft is
  // left alone.
  void discard();

 private:
  explicit Draft(std::unique_ptr<State> state) : state_(std::move(state)) {}

  std::unique_ptr<State> state_;
};

}  // namespace bug_report

#pragma once
// Whole-file operations on host paths: save states, recordings, dumps, reports, the provisioned
// executable. Failures come back as false or an empty result with a sentence for the caller to
// show; nothing here logs except the ambiguity warning of the search. Folders are never made or
// written through a link inside the run's scratch folder, so nothing the run writes there by
// default lands where such a link leads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Fs final {
 public:
  // The folder of the run's own files, relative to the directory it runs in.
  static constexpr const char* kScratchFolder = "scratch";

  // A folder on the way that is a link, and where it leads as the link says.
  struct Link {
    std::string path;
    std::string target;
  };

  // The folders missing on the way to a file, made at construction; unless kept, those of them
  // still empty are removed again at destruction, deepest first, so a write that failed leaves no
  // trace. A folder something else filled meanwhile stays.
  class NewFolders final {
   public:
    explicit NewFolders(const std::string& path);
    ~NewFolders();
    NewFolders(const NewFolders&) = delete;
    NewFolders& operator=(const NewFolders&) = delete;

    // The file's folder is there (made now or before).
    bool ready() const { return ready_; }
    // Why the folder is not there when a link inside the scratch folder was refused on the way;
    // `otherwise` for any other failure.
    std::string why(std::string otherwise) const {
      return linked_.empty() ? std::move(otherwise) : linked_;
    }
    void keep() { made_.clear(); }

   private:
    std::vector<std::string> made_;  // shallowest first
    std::string linked_;
    bool ready_ = false;
  };

  // True when the path exists, whatever kind of file; links are followed; errors count as absent.
  static bool exists(const std::string& path);
  // Why the path cannot be opened as a file to read, in the system's few words ("no such file",
  // "is a directory", "is not a regular file", "permission denied", ...); empty when it can be.
  // What is not a regular file is never opened, and nothing at the path is waited on.
  static std::string unreadableReason(const std::string& path);
  // The same check, keeping the file open: a descriptor of the regular file at the path (links
  // followed; close-on-exec), for a file read in parts that no size cap fits (a disc image), or -1
  // with unreadableReason's words in `reason`.
  static int openToRead(const std::string& path, std::string& reason);
  // Creates every missing directory of the path's parent. True for a bare file name. False,
  // making nothing, when a folder on the way inside the scratch folder is a link; `linked` then
  // says so when given.
  static bool ensureParentDirs(const std::string& path, std::string* linked = nullptr);
  // The first folder from the scratch folder down to `folder`, both included, that is a link;
  // none when none is or when the folder is not inside the scratch folder (a place a knob named
  // elsewhere is the user's to choose).
  static std::optional<Link> scratchLink(const std::string& folder);
  // "<link> is a link (to <target>): ...", the reason a write under it is refused.
  static std::string refusal(const Link& link);
  // The first part of the path, from its start, that is a symbolic link (the path up to and
  // including it); empty when none is.
  static std::string linkOnTheWay(const std::string& path);
  // Writes the whole file under a unique temporary name and renames it over the target, so a
  // failed write leaves the previous file as it was. On failure `error` holds the reason.
  static bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t count, std::string& error);
  // The whole content of a regular file of at most `limit` bytes. A directory, a device, a pipe or
  // a socket is refused before anything is read, and so is a larger file; `error` says why.
  // Removes what a write that failed after opening the path left there: only a regular file, never
  // a device, a pipe or a link.
  static void discardPartial(const std::string& path);
  static std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& error,
                                                           std::uint64_t limit = kReadLimit);
  // No file this program reads whole comes near this.
  static constexpr std::uint64_t kReadLimit = std::uint64_t{1} << 30;
  // The first regular file of the directory whose extension (dot included) matches, ignoring
  // ASCII case; empty when none.
  static std::string findFirstWithExtension(const std::string& directory, const std::string& extension);
};

/*
 * Decides whether a PS-X EXE is exactly the one a known title expects, and supplies a missing one
 * from the title's disc. selectExecutable holds the check of the bytes; the file and disc variants
 * fetch the bytes, run them through it and attach them to the result only when it selects them.
 * provisionExecutable joins the two: it keeps a file that passes, moves one that fails aside, and
 * writes only disc bytes that passed the same check. A result's identity points into the caller's
 * titles, so those must outlive it.
 */
#include "runtime/psx/catalog/executable_selection.h"

#include <fmt/format.h>

#include <system_error>

#include "brisel/content.h"
#include "brisel/log.h"
#include "brisel/platform.h"
#include "brisel/text.h"
#include "runtime/psx/catalog/title_disc.h"
#include "runtime/psx/machine/hle/psx_exe_image.h"
#include "runtime/psx/machine/platform/fs.h"

namespace {
const brisel::Channel kProvisionChannel{"provision"};
}  // namespace

namespace psx::host {

namespace {

// Matches the serial exactly, letter case included, and takes the first of any duplicates. On no
// match it returns null and leaves index untouched.
const TitleIdentity* findTitle(std::string_view serial, std::span<const TitleIdentity> titles,
                               size_t& index) {
  for (size_t i = 0; i < titles.size(); ++i) {
    if (titles[i].serial == serial) {
      index = i;
      return &titles[i];
    }
  }
  return nullptr;
}

SelectionResult unsupported(std::string_view serial) {
  SelectionResult r;
  r.kind = SelectionKind::UnsupportedSerial;
  r.message = "unsupported executable serial " + std::string(serial);
  return r;
}

// The index is reckoned from the address, so identity must be an element of titles itself: a
// reference to the third entry gives 2, while one to a copy would give nonsense.
SelectionResult mismatch(std::span<const TitleIdentity> titles, const TitleIdentity& identity,
                         const std::string& detail) {
  SelectionResult r;
  r.kind = SelectionKind::IdentityMismatch;
  r.identity = &identity;
  r.index = size_t(&identity - titles.data());
  r.message = std::string(identity.serial) + " identity mismatch: " + detail;
  return r;
}

SelectionResult unreadable(const TitleIdentity* identity, size_t index, std::string message) {
  SelectionResult r;
  r.kind = SelectionKind::Unreadable;
  r.identity = identity;
  r.index = index;
  r.message = std::move(message);
  return r;
}

std::string sizeDetail(uint64_t expected, uint64_t actual) {
  return fmt::format("expected {} bytes, got {}", expected, actual);
}

}  // namespace

// Upper-case digits without padding: 255 gives 0xFF and 0 gives 0x0.
std::string hexadecimal(uint32_t word) { return fmt::format("0x{:X}", word); }

// Runs the checks from cheapest to dearest and reports the first that fails. The result's bytes
// stay empty even on success; callers that own the buffer move it in afterwards.
SelectionResult selectExecutable(std::string_view serial, std::span<const uint8_t> bytes,
                                 std::span<const TitleIdentity> titles) {
  size_t index = 0;
  const TitleIdentity* identity = findTitle(serial, titles, index);
  if (!identity) return unsupported(serial);
  // Comes before parsing, so the header reader sees only images of the title's exact size.
  if (bytes.size() != identity->executableSize)
    return mismatch(titles, *identity, sizeDetail(identity->executableSize, bytes.size()));

  auto parsed = psx::cpu::readPsxExeImage(bytes);
  if (!parsed.ok) {
    SelectionResult r;
    r.kind = SelectionKind::NotPsxExe;
    r.identity = identity;
    r.index = index;
    r.message = std::string(identity->serial) + " is not a PS-X EXE: " + parsed.error;
    return r;
  }
  const auto& h = parsed.header;
  // Compared ahead of the digest, which covers these words too, because a differing word can be
  // named in the message while a differing digest says only that something changed.
  const struct {
    const char* label;
    uint32_t expected, actual;
  } words[] = {
      {"entry", identity->entry, h.entry},
      {"global pointer", identity->globalPointer, h.globalPointer},
      {"text address", identity->textAddress, h.textAddress},
      {"text size", identity->textSize, h.textSize},
      {"stack address", identity->stackAddress, h.stackBase},
      {"stack offset", identity->stackOffset, h.stackOffset},
  };
  for (const auto& w : words)
    if (w.expected != w.actual)
      return mismatch(titles, *identity,
                      fmt::format("{} expected {}, got {}", w.label, hexadecimal(w.expected),
                                  hexadecimal(w.actual)));

  std::string digest = brisel::content::sha256_hex(brisel::content::sha256(bytes));
  // Compared as text, so the title's digest must be written just as sha256_hex writes it, letter
  // case included.
  if (digest != identity->sha256)
    return mismatch(titles, *identity,
                    fmt::format("SHA-256 expected {}, got {}", identity->sha256, digest));

  SelectionResult r;
  r.kind = SelectionKind::Selected;
  r.identity = identity;
  r.index = index;
  r.message = std::string(identity->serial) + " selected " + std::string(identity->title);
  return r;
}

// The whole file name is taken as the serial, with no extension stripped, so a copy with ".bak"
// added matches no title even if its bytes are right.
SelectionResult selectExecutableFile(const std::filesystem::path& path,
                                     std::span<const TitleIdentity> titles) {
  std::string serial = path.filename().string();
  size_t index = 0;
  const TitleIdentity* identity = findTitle(serial, titles, index);
  if (!identity) {
    SelectionResult r = unsupported(serial);
    // A path that cannot be read is told as such first; the advice about names is given only when
    // no such reason is found.
    const std::string reason = Fs::unreadableReason(path.string());
    if (!reason.empty()) {
      r.detail = path.string() + ": " + reason;
    } else {
      std::string names;
      for (const TitleIdentity& title : titles)
        names += (names.empty() ? "" : ", ") + std::string(title.serial);
      r.detail = titles.size() == 1 ? "the executable must be named " + names
                                    : "the executable must be named one of " + names;
    }
    return r;
  }
  // Read through the bounded reader, no further than the title's size: a pipe or a device is
  // refused without being waited on or read, and a larger file without being read.
  brisel::platform::ReadFailure failure;
  const std::optional<std::string> content =
      brisel::platform::read_regular_file(path, identity->executableSize, failure);
  if (!content) {
    using Kind = brisel::platform::ReadFailure::Kind;
    // A regular file refused for its size is the wrong executable; a path the system cannot size
    // says the system's words, and anything else there (a pipe, a device) the reader's.
    std::error_code ec;
    // Asked only after the read failed, to tell a file of the wrong size from a path that could
    // not be read at all.
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (failure.kind == Kind::refused && !ec && size > identity->executableSize)
      return mismatch(titles, *identity, sizeDetail(identity->executableSize, size));
    const bool systemWords = ec && (failure.kind == Kind::missing || failure.kind == Kind::unopened);
    return unreadable(identity, index, "cannot read " + path.string() + ": " + (systemWords ? ec.message() : failure.reason));
  }
  // The reader's limit stops only larger files; a shorter one arrives here and is turned away
  // before its content is copied.
  if (content->size() != identity->executableSize)
    return mismatch(titles, *identity, sizeDetail(identity->executableSize, content->size()));
  std::vector<uint8_t> bytes(content->begin(), content->end());
  SelectionResult r = selectExecutable(serial, bytes, titles);
  if (r.kind == SelectionKind::Selected) r.bytes = std::move(bytes);
  return r;
}

// The serial comes from the identity itself and the list holds just that one title, so the lookup
// always matches and the index is 0.
SelectionResult selectDiscExecutable(psx::cd::Disc& disc, const TitleIdentity& identity) {
  std::string name(identity.discExecutable);
  std::vector<uint8_t> bytes;
  if (name.empty() || !psx::cd::readDiscFile(disc, name.c_str(), bytes)) {
    SelectionResult r = unreadable(&identity, 0, "cannot read '" + name + "' from the disc");
    r.detail = name.empty() ? "the title names no executable on its disc" : disc.failure();
    return r;
  }
  SelectionResult r = selectExecutable(identity.serial, bytes, {&identity, 1});
  if (r.kind == SelectionKind::Selected) r.bytes = std::move(bytes);
  return r;
}

namespace {

// An executable that fails its check must not block every later start: it is moved aside (kept
// for the player to inspect) so that it can be extracted again. False when it could not be.
bool moveAside(const TitleIdentity& identity, const std::filesystem::path& path,
               const SelectionResult& check) {
  std::error_code ec;
  auto aside = path;
  aside += ".rejected";
  // symlink_status does not follow links, so a link counts as no plain file and stays where it is,
  // as does a directory. The rename only appends to the name, which keeps the file in its
  // directory, and it replaces an earlier rejected copy.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)))
    std::filesystem::rename(path, aside, ec);
  else
    ec = std::make_error_code(std::errc::not_a_directory);  // stands for "not a plain file"
  if (ec) {
    brisel::error(kProvisionChannel.name(),
                  "{} fails its check ({}) and cannot be moved aside; remove {} so that it can be "
                  "extracted again from {}'s disc",
                  path.string(), check.message, path.string(), identity.title);
    return false;
  }
  brisel::warn(kProvisionChannel.name(), "{} fails its check ({}); moved it to {} to extract it again",
               path.string(), check.message, aside.string());
  return true;
}

}  // namespace

// The last part of path must be the title's serial, since selectExecutableFile identifies the file
// by its name; under another name even the right executable would fail and be moved aside.
ProvisionOutcome provisionExecutable(const TitleIdentity& identity, const std::filesystem::path& path) {
  std::error_code ec;
  // Looks at the entry itself: a link whose target is gone still counts as present, fails the
  // check and ends in Missing instead of being written through.
  auto status = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::exists(status)) {
    SelectionResult check = selectExecutableFile(path, {&identity, 1});
    if (check.kind == SelectionKind::Selected) return ProvisionOutcome::Present;
    // Stops here when the entry could not be moved, so the extraction below does not write over
    // it.
    if (!moveAside(identity, path, check)) return ProvisionOutcome::Missing;
  }
  if (identity.discExecutable.empty()) {
    brisel::warn(kProvisionChannel.name(), "{} is missing and {} names no executable on its disc", path.string(),
                 identity.title);
    return ProvisionOutcome::Missing;
  }
  SelectionResult result;
  // These three are copied out while the disc is open, because the messages below are made after
  // it has been closed.
  bool opened = false;
  bool holdsExecutable = false;
  std::string image;
  {
    TitleDisc disc(identity);  // closed again before anything is written
    result = selectDiscExecutable(disc.disc, identity);
    opened = disc.disc.isOpen();
    if (opened) {
      image = std::filesystem::path(disc.disc.imagePath()).filename().string();
      // Tells a disc of something else, which lacks the file, from the right disc whose file
      // cannot be read; the two get different messages.
      holdsExecutable = disc.disc.findFile(identity.discExecutable).has_value();
    }
  }
  if (result.kind != SelectionKind::Selected) {
    // A disc that did not open has said why itself; one that opened is refused in the player's words.
    if (!opened) {
      brisel::info(kProvisionChannel.name(), "{} is missing and no disc of {} supplied it", path.string(),
                   identity.title);
    } else {
      // The title's own variable is named only if it has one: with "X" the text reads "in X or
      // KESTRUN_DISC", without it "in KESTRUN_DISC".
      const std::string next = fmt::format("Name your own {} disc image ({}) in {}KESTRUN_DISC, or put it in the "
                                           "directory you run from.",
                                           identity.title, identity.serial,
                                           identity.discEnvVar ? std::string(identity.discEnvVar) + " or " : "");
      if (!holdsExecutable) {
        brisel::error(kProvisionChannel.name(), "{} is not {}'s disc: it has no {}, so it is refused. {}", image,
                      identity.title, identity.discExecutable, next);
      } else if (result.kind == SelectionKind::Unreadable) {
        if (!result.detail.empty()) brisel::error(kProvisionChannel.name(), "{}", brisel::text::printable(result.detail));
        brisel::error(kProvisionChannel.name(), "{} cannot be used: its {} cannot be read, so it is refused. {}", image,
                      identity.discExecutable, next);
      } else {
        brisel::error(kProvisionChannel.name(), "{} is not {}'s disc: its {} is not the game's ({}), so it is refused. {}",
                      image, identity.title, identity.discExecutable, result.message, next);
      }
    }
    return ProvisionOutcome::Missing;
  }
  std::string error;
  // Only bytes that passed the full check get here. A failed write counts as Missing, and whatever
  // is at the path is checked afresh on the next call.
  if (!Fs::writeFile(path.string(), result.bytes.data(), result.bytes.size(), error)) {
    brisel::error(kProvisionChannel.name(), "{}", error);
    return ProvisionOutcome::Missing;
  }
  brisel::info(kProvisionChannel.name(), "extracted {} from {}'s disc to {}", identity.discExecutable,
               identity.title, path.string());
  return ProvisionOutcome::Extracted;
}

}  // namespace psx::host

// The memory card's host image. The file is read whole on first use and the card is kept in
// memory; changed frames reach the disk as one whole image through the safe write, after a burst
// of guest writes ends (the guest closes its card file, or a field passes without a card write)
// and when the card is destroyed. A kill or a crash therefore leaves the previous or the new image
// whole, never a mixture. A missing or empty file becomes a formatted blank card; a short one is
// padded with zeros to the card's size, with a warning; an existing file that is not a card image
// (no "MC" header, larger than a card, a directory, a device, unreadable) is never touched: the
// machine runs without a card instead, and the image is never written back at another size. A card
// named through a symbolic link is saved into the file the link leads to, beside it; one with more
// than one name (a hard link) is refused, since a save that replaces it would part the names.

#include "runtime/psx/machine/platform/memcard.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "brisel/content.h"
#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/machine/core/core.h"
#include "runtime/psx/machine/core/machine_parts.h"
#include "runtime/psx/machine/platform/fs.h"

namespace {
const brisel::Channel kCardChannel{"card"};
}  // namespace

Memcard::~Memcard() {
  if (!commit())
    brisel::error(kCardChannel.name(),
                  "the card's changes since its last save are lost: {} could not be saved as the "
                  "card closed",
                  path);
}

std::string Memcard::resolvePath(std::string_view titleCardPath) {
  if (std::string knob = psx::config::card_path(); !knob.empty()) return knob;
  if (!titleCardPath.empty()) return std::string(titleCardPath);
  return kDefaultPath;
}

std::array<std::uint8_t, 16 * Memcard::kFrameBytes> Memcard::formattedDirectory() {
  std::array<std::uint8_t, 16 * kFrameBytes> bytes{};
  bytes[0] = 'M';
  bytes[1] = 'C';
  bytes[127] = 'M' ^ 'C';
  for (std::uint32_t n = 1; n <= kDirectoryFrames; ++n) {
    std::uint8_t* frame = &bytes[n * kFrameBytes];
    frame[0] = kStateFree;
    frame[8] = 0xFF;
    frame[9] = 0xFF;
    frame[127] = kStateFree;  // 0xFF ^ 0xFF cancels
  }
  return bytes;
}

std::string Memcard::titleCardPath() const {
  if (parts == nullptr) return {};
  return parts->host.titleCardPath();
}

// A blank card is written whole through the safe write, so no half-made image is ever left at
// the path.
std::vector<std::uint8_t> Memcard::blankImage() {
  std::vector<std::uint8_t> blank(kImageBytes, 0);
  const auto directory = formattedDirectory();
  std::copy(directory.begin(), directory.end(), blank.begin());
  return blank;
}

bool Memcard::createBlank() {
  image = blankImage();
  std::string error;
  if (!Fs::writeFile(path, image.data(), image.size(), error)) {
    image.clear();
    fail(fmt::format("FAILED to open/create card image: {} ({})", path, error));
    return false;
  }
  brisel::info(kCardChannel.name(), "formatted blank card image (MC header + 15 free dir entries)");
  return true;
}

bool Memcard::openExisting() {
  std::string error;
  std::optional<std::vector<std::uint8_t>> bytes = Fs::readFile(path, error, kImageBytes);
  if (!bytes) {
    // A directory, a device, an unreadable or an oversized file: never a card this machine has.
    refused = true;
    brisel::error(kCardChannel.name(), "refusing the card image: {}; it is left untouched and the machine runs without a card",
                  error);
    return false;
  }
  // An empty file holds nothing of the user's: it becomes a blank card.
  if (bytes->empty()) return createBlank();
  if (bytes->size() < 2 || (*bytes)[0] != 'M' || (*bytes)[1] != 'C') {
    refused = true;
    brisel::error(kCardChannel.name(),
                  "refusing {}: it is not a memory card image (no MC header), and it is left untouched; the "
                  "machine runs without a card",
                  path);
    return false;
  }
  image = std::move(*bytes);
  if (image.size() < kImageBytes) {
    // A short image keeps what it holds and gains zeros up to exactly the card's size.
    const std::size_t had = image.size();
    image.resize(kImageBytes, 0);
    if (!Fs::writeFile(path, image.data(), image.size(), error)) {
      image.clear();
      fail(fmt::format("FAILED to open/create card image: {} ({})", path, error));
      return false;
    }
    brisel::warn(kCardChannel.name(), "{} held {} bytes, not the card's {}; padded with zeros to {}", path, had,
                 kImageBytes, kImageBytes);
  }
  return true;
}

void Memcard::init() {
  if (opened || refused) return;
  const std::string named = resolvePath(titleCardPath());
  // A card kept elsewhere through a link (in a synced folder, say) is saved into the file the link
  // names, found once, here: the link stays a link and that file gets every save. A folder of the
  // run's own that is a link is not followed: the card's file is named there, not its folder.
  std::string why;
  std::optional<std::filesystem::path> target;
  if (const std::optional<Fs::Link> link =
          Fs::scratchLink(std::filesystem::path(named).parent_path().string())) {
    why = Fs::refusal(*link);
  } else {
    target = brisel::platform::save_target(named, why);
  }
  if (!target) {
    path = named;
    refused = true;
    brisel::error(
        kCardChannel.name(),
        "refusing the card image {}: {}; it is left untouched and the machine runs without a card",
        named, why);
    return;
  }
  path = target->string();
  if (path != named)
    brisel::info(kCardChannel.name(), "{} is a link: the card is read from and saved to {}", named,
                 path);
  Fs::NewFolders folders(path);  // a failure shows up as the open failing
  // Only the temporaries of the card and of its backup: its folder may be shared with other
  // programs, whose temporaries may be named the same way.
  for (const std::string& own : {path, path + ".bak"}) {
    for (const std::filesystem::path& stale : brisel::platform::remove_stale_temporaries_of(own))
      brisel::info(kCardChannel.name(), "removed {}, left by a write that did not finish",
                   stale.string());
  }
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (!(present ? openExisting() : createBlank())) return;
  folders.keep();
  opened = true;
  pending = false;
  writtenThisField = false;
  failing = false;
  brisel::info(kCardChannel.name(), "{} ({} frames / 128 KB)", path, kFrames);
}

// A card that cannot be opened is tried again at its next use, and every frame the guest asks of it
// fails meanwhile: the reason is logged at the first failure, and again only after the card has
// opened (the temporary each try writes names the reason anew, so the texts always differ).
void Memcard::fail(const std::string& reason) {
  if (failing) return;
  brisel::error(kCardChannel.name(), "{}", reason);
  failing = true;
}

// A failing save is tried again at every later commit (every field while changes are pending);
// it is logged when the failing begins and when a save succeeds again, not at every try.
bool Memcard::commit() {
  if (!opened || !pending) return true;
  std::string error;
  if (!Fs::writeFile(path, image.data(), image.size(), error)) {
    if (!saveFailing)
      brisel::error(
          kCardChannel.name(),
          "cannot save the card image: {}; the card keeps its changes in memory and saves them "
          "when it can",
          error);
    saveFailing = true;
    return false;
  }
  if (saveFailing)
    brisel::info(kCardChannel.name(), "{} saved again: the changes kept in memory are in it", path);
  saveFailing = false;
  pending = false;
  return true;
}

bool Memcard::saveRestoredImage(std::string& error) {
  if (!opened) {
    error = "the memory card is not open (" + path + ")";
    return false;
  }
  if (!pending) return true;  // the file already holds this card
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    const std::optional<std::vector<std::uint8_t>> previous = Fs::readFile(path, error);
    if (!previous || !Fs::writeFile(path + ".bak", previous->data(), previous->size(), error)) return false;
  }
  if (!Fs::writeFile(path, image.data(), image.size(), error)) {
    pending = true;
    return false;
  }
  pending = false;
  return true;
}

void Memcard::endField() {
  if (pending && !writtenThisField) commit();
  writtenThisField = false;
}

bool Memcard::readFrame(std::uint32_t frame, std::span<std::uint8_t, kFrameBytes> buffer) {
  std::fill(buffer.begin(), buffer.end(), 0);
  if (!opened) init();
  if (!opened) return false;  // why was logged when the card was refused or failed to open
  if (frame >= kFrames) {
    brisel::error(kCardChannel.name(), "read frame {} is past the end of a {}-frame card — refusing", frame, kFrames);
    return false;
  }
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(frame * kFrameBytes), kFrameBytes, buffer.begin());
  return true;
}

bool Memcard::writeFrame(std::uint32_t frame, std::span<const std::uint8_t, kFrameBytes> bytes) {
  if (!opened) init();
  if (!opened) return false;  // why was logged when the card was refused or failed to open
  if (frame >= kFrames) {
    brisel::error(kCardChannel.name(), "write frame {} is past the end of a {}-frame card — refusing", frame, kFrames);
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(frame * kFrameBytes));
  pending = true;
  writtenThisField = true;
  return true;
}

psx::input::CardSnapshot Memcard::snapshot() {
  psx::input::CardSnapshot snap;
  if (opened) {
    snap.bytes.assign(image.begin(), image.begin() + kImageBytes);
    snap.identityKind = 2;
    snap.sha256 = brisel::content::sha256(snap.bytes);
    return snap;
  }
  const std::string source = resolvePath(titleCardPath());
  std::error_code ec;
  std::vector<std::uint8_t> bytes;
  if (std::filesystem::exists(source, ec)) {
    std::string error;
    std::optional<std::vector<std::uint8_t>> read = Fs::readFile(source, error, kImageBytes);
    if (!read) {
      brisel::error(kCardChannel.name(), "cannot read the card image: {}", error);
      return snap;
    }
    bytes = std::move(*read);
  }
  // A missing or empty image is the blank card it will be formatted as.
  if (bytes.empty()) bytes = blankImage();
  snap.identityKind = 2;
  snap.sha256 = brisel::content::sha256(bytes);
  snap.bytes = std::move(bytes);
  return snap;
}

// The memory card's host image. The file is opened on first use and kept open; every frame
// written is flushed at once, so the image on disk is current after each write. A missing or
// empty file becomes a formatted blank card; an existing file that is not a card image (no "MC"
// header) is never touched: the machine runs without a card instead.

#include "runtime/psx/platform/memcard.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "brisel/content.h"
#include "brisel/log.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/game/game.h"
#include "runtime/psx/platform/fs.h"

namespace {

const brisel::Channel kCard{"card"};

std::uint64_t fileBytes(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(file);
  return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

}  // namespace

Memcard::~Memcard() {
  if (file != nullptr) std::fclose(file);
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
  if (game == nullptr) return {};
  const psx::game::HostIdentity identity = game->hostIdentity();
  return identity.cardPath != nullptr ? identity.cardPath : "";
}

// A blank card goes to a temporary name first and is renamed into place, so no half-made image is
// ever left at the path.
bool Memcard::createBlank() {
  std::vector<std::uint8_t> image(kImageBytes, 0);
  const auto directory = formattedDirectory();
  std::copy(directory.begin(), directory.end(), image.begin());
  std::string error;
  if (!Fs::writeFile(path, image.data(), image.size(), error)) {
    brisel::error("card", "FAILED to open/create card image: {} ({})", path, error);
    return false;
  }
  file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr) {
    brisel::error("card", "FAILED to open/create card image: {}", path);
    return false;
  }
  brisel::info("card", "formatted blank card image (MC header + 15 free dir entries)");
  return true;
}

bool Memcard::openExisting() {
  std::FILE* existing = std::fopen(path.c_str(), "r+b");
  if (existing == nullptr) {
    brisel::error("card", "FAILED to open/create card image: {}", path);
    return false;
  }
  const std::uint64_t size = fileBytes(existing);
  if (size == 0) {
    // An empty file holds nothing of the user's: it becomes a blank card.
    std::fclose(existing);
    return createBlank();
  }
  std::array<std::uint8_t, 2> magic{};
  std::fseek(existing, 0, SEEK_SET);
  if (std::fread(magic.data(), 1, magic.size(), existing) != magic.size() || magic[0] != 'M' || magic[1] != 'C') {
    std::fclose(existing);
    refused = true;
    brisel::error("card",
                  "refusing {}: it is not a memory card image (no MC header), and it is left untouched; the "
                  "machine runs without a card",
                  path);
    return false;
  }
  file = existing;
  if (size < kImageBytes) {
    // A short image keeps what it holds and gains zero frames up to the card's size.
    std::fseek(file, 0, SEEK_END);
    const Frame zeros{};
    for (std::uint64_t have = size; have < kImageBytes; have += kFrameBytes) {
      std::fwrite(zeros.data(), 1, zeros.size(), file);
    }
    std::fflush(file);
  }
  return true;
}

void Memcard::init() {
  if (file != nullptr || refused) return;
  path = resolvePath(titleCardPath());
  Fs::ensureParentDirs(path);  // a failure shows up as the open failing
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (!(present ? openExisting() : createBlank())) return;
  brisel::info("card", "{} ({} frames / 128 KB)", path, kFrames);
}

bool Memcard::readFrame(std::uint32_t frame, std::span<std::uint8_t, kFrameBytes> buffer) {
  std::fill(buffer.begin(), buffer.end(), 0);
  if (file == nullptr) init();
  if (file == nullptr) {
    brisel::error("card", "read frame {}: no card image is open ({})", frame, path);
    return false;
  }
  if (frame >= kFrames) {
    brisel::error("card", "read frame {} is past the end of a {}-frame card — refusing", frame, kFrames);
    return false;
  }
  if (std::fseek(file, static_cast<long>(frame) * kFrameBytes, SEEK_SET) != 0) return false;
  return std::fread(buffer.data(), 1, kFrameBytes, file) == kFrameBytes;
}

bool Memcard::writeFrame(std::uint32_t frame, std::span<const std::uint8_t, kFrameBytes> bytes) {
  if (file == nullptr) init();
  if (file == nullptr) {
    brisel::error("card", "write frame {}: no card image is open ({})", frame, path);
    return false;
  }
  if (frame >= kFrames) {
    brisel::error("card", "write frame {} is past the end of a {}-frame card — refusing", frame, kFrames);
    return false;
  }
  if (std::fseek(file, static_cast<long>(frame) * kFrameBytes, SEEK_SET) != 0) return false;
  const bool written = std::fwrite(bytes.data(), 1, kFrameBytes, file) == kFrameBytes;
  return std::fflush(file) == 0 && written;
}

psx::input::CardSnapshot Memcard::snapshot() {
  psx::input::CardSnapshot snap;
  std::string source = path;
  if (file != nullptr) {
    std::fflush(file);
  } else {
    source = resolvePath(titleCardPath());
    std::error_code ec;
    if (!std::filesystem::exists(source, ec)) {
      snap.bytes.assign(kImageBytes, 0);
      const auto directory = formattedDirectory();
      std::copy(directory.begin(), directory.end(), snap.bytes.begin());
      snap.identityKind = 2;
      snap.sha256 = brisel::content::sha256(snap.bytes);
      return snap;
    }
  }
  std::FILE* in = std::fopen(source.c_str(), "rb");
  std::vector<std::uint8_t> bytes(kImageBytes);
  const std::size_t got = in != nullptr ? std::fread(bytes.data(), 1, bytes.size(), in) : 0;
  if (in != nullptr) std::fclose(in);
  if (got == 0) {
    brisel::error("card", "cannot read the card image {}", source);
    return snap;
  }
  bytes.resize(got);
  snap.identityKind = 2;
  snap.sha256 = brisel::content::sha256(bytes);
  snap.bytes = std::move(bytes);
  return snap;
}

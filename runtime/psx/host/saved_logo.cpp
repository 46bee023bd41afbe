/*
 * Keeps one title's logo as a small binary file and turns a loaded logo into a GPU texture on
 * demand. SavedLogo::load checks the magic, the header, the sides and the pixel count in that
 * order before it copies a pixel. SavedLogo::save applies the same side limits, so what it writes
 * passes those checks later. PanelLogo works apart from the file: it remembers one texture
 * together with the device that made it.
 */
#include "runtime/psx/host/saved_logo.h"

#include <array>
#include <cstring>

#include "brisel/log.h"
#include "brisel/platform.h"
#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/render/render_device.h"

namespace psx::host {
namespace {

const brisel::Channel kLogoChannel{"picker"};
constexpr std::array<char, 8> kMagic = {'P', 'S', 'X', 'L', 'O', 'G', 'O', '1'};

// Shifting bytes gives the same value on any host byte order: 40 01 00 00 (hex) is 0x40 | 0x01 <<
// 8 = 320. Widening to 32 unsigned bits first keeps a top byte of 0x80 or more out of a sign bit.
std::uint32_t littleEndian(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

void putLittleEndian(std::ostream& out, std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                         static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
  out.write(bytes, sizeof bytes);
}

}  // namespace

SavedLogo::SavedLogo(const TitleIdentity& identity) : file_(identity, kFileName) {}

std::optional<LogoImage> SavedLogo::load() const {
  if (!file_.path()) return std::nullopt;
  const std::filesystem::path& path = *file_.path();
  brisel::platform::ReadFailure failure;
  const std::optional<std::string> bytes = brisel::platform::read_regular_file(path, kMaxFileBytes, failure);
  if (!bytes) {
    // No file is no logo yet; anything else there is refused by name, never waited on or read.
    if (failure.kind != brisel::platform::ReadFailure::Kind::missing)
      brisel::warn(kLogoChannel.name(), "{} cannot be read: {}; the selector shows no saved logo", path.string(),
                   failure.reason);
    return std::nullopt;
  }
  const auto* at = reinterpret_cast<const unsigned char*>(bytes->data());
  // The length is tested first, so memcmp never reads past the end of a short or empty file.
  if (bytes->size() < kMagic.size() || std::memcmp(at, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  // A file of 8 to 15 bytes can carry the magic but not both sizes; the reads at offsets 8 and 12
  // need all 16.
  if (bytes->size() < kHeaderBytes) return std::nullopt;
  LogoImage logo;
  logo.width = littleEndian(at + 8);
  logo.height = littleEndian(at + 12);
  if (logo.width == 0 || logo.width > kMaxLogoSide || logo.height == 0 ||
      logo.height > kMaxLogoSide) {
    brisel::warn(kLogoChannel.name(), "{} holds a {}x{} logo; ignored", path.string(), logo.width,
                 logo.height);
    return std::nullopt;
  }
  // With both sides at most 1024 this is at most 4,194,304. A 320x200 logo takes 256,000 bytes.
  const std::size_t pixels = std::size_t{logo.width} * logo.height * 4;
  // The subtraction cannot wrap, since at least kHeaderBytes are present. Bytes beyond the pixels
  // are tolerated and not copied.
  if (bytes->size() - kHeaderBytes < pixels) {
    brisel::warn(kLogoChannel.name(), "{} is cut short; ignored", path.string());
    return std::nullopt;
  }
  logo.rgba.assign(at + kHeaderBytes, at + kHeaderBytes + pixels);
  return logo;
}

bool SavedLogo::save(const LogoImage& logo) const {
  // A logo that load would refuse is never written: its sides are in range and its pixels fill
  // them exactly.
  if (logo.width == 0 || logo.width > kMaxLogoSide || logo.height == 0 || logo.height > kMaxLogoSide ||
      logo.rgba.size() != std::size_t{logo.width} * logo.height * 4) {
    brisel::warn(kLogoChannel.name(), "cannot keep a {}x{} logo of {} bytes; not saved", logo.width, logo.height,
                 logo.rgba.size());
    return false;
  }
  // An empty result means success; otherwise it holds the error text. Binary mode matters because
  // pixel bytes equal to a newline must not be translated.
  const std::optional<std::string> error =
      file_.replace(std::ios::out | std::ios::binary, [&](std::ostream& out) {
        // The write order fixes the offsets load uses: magic at 0, width at 8, height at 12,
        // pixels at 16.
        out.write(kMagic.data(), kMagic.size());
        putLittleEndian(out, logo.width);
        putLittleEndian(out, logo.height);
        out.write(reinterpret_cast<const char*>(logo.rgba.data()),
                  static_cast<std::streamsize>(logo.rgba.size()));
      });
  if (!error) return true;
  brisel::warn(kLogoChannel.name(), "cannot keep the logo: {}", *error);
  return false;
}

// The device is held by plain pointer, so it must outlive this object once a texture has been
// made.
PanelLogo::~PanelLogo() {
  if (device_ != nullptr && texture_ != nullptr) device_->release(texture_);
}

SDL_GPUTexture* PanelLogo::texture(psx::render::RenderDevice& device) const {
  if (image_.width == 0 || image_.height == 0 || device.gpu() == nullptr) return nullptr;
  if (texture_ != nullptr && device_ == &device) return texture_;
  // The old texture goes back through its own device, so this must come before device_ is
  // overwritten.
  if (texture_ != nullptr) device_->release(texture_);
  // The pixels stay in image_, so they can be uploaded again for another device. A null result is
  // not cached as a success: the next call tries again.
  texture_ = device.makeFilledTexture({image_.width, image_.height}, image_.rgba);
  device_ = &device;
  return texture_;
}

}  // namespace psx::host

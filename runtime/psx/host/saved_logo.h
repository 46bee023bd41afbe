#pragma once
// A title's own logo, kept beside its other per-user files once the title selector has read it from
// the title screen, so the next selector shows it before the title has booted. The file
// "picker-logo.rgba" holds the magic "PSXLOGO1", the width and height (u32, little-endian) and the
// RGBA pixels row by row.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/psx/catalog/title_disc.h"
#include "runtime/psx/machine/core/title_services.h"

struct SDL_GPUTexture;

namespace psx::render {
class RenderDevice;
}

namespace psx::host {

struct TitleIdentity;

struct LogoSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const LogoSize&) const = default;
};

// The largest logo side the file may hold.
inline constexpr std::uint32_t kMaxLogoSide = 1024;

class SavedLogo final {
 public:
  static constexpr const char* kFileName = "picker-logo.rgba";

  explicit SavedLogo(const TitleIdentity& identity);

  // The magic and the two sizes, then the pixels.
  static constexpr std::size_t kHeaderBytes = 16;
  // The largest file load reads: a logo of the largest sides.
  static constexpr std::uintmax_t kMaxFileBytes = kHeaderBytes + std::uintmax_t{kMaxLogoSide} * kMaxLogoSide * 4;

  // The saved logo; nothing when there is none or the file is unusable (a damaged file is named in
  // the log, never deleted or repaired). The file is read through brisel's bounded reader: anything
  // but a regular file of at most kMaxFileBytes (a pipe, a device, a link to one, a huge file) is
  // refused by name without being waited on or read.
  std::optional<LogoImage> load() const;
  // Replaces the file as a whole; false, with a warning, when it cannot be written (the previous
  // file stays).
  bool save(const LogoImage& logo) const;

 private:
  mutable TitleUserFile file_;
};

// A logo a selector panel shows, with its texture made on first use.
class PanelLogo final {
 public:
  explicit PanelLogo(LogoImage image) : image_(std::move(image)) {}
  // Releases the texture through the device it was made on.
  ~PanelLogo();
  PanelLogo(const PanelLogo&) = delete;
  PanelLogo& operator=(const PanelLogo&) = delete;

  const LogoImage& image() const { return image_; }
  LogoSize size() const {
    return {static_cast<std::int32_t>(image_.width), static_cast<std::int32_t>(image_.height)};
  }
  // The logo's texture on that device: null for an empty logo; made once per device (a texture
  // made on another device is released first).
  SDL_GPUTexture* texture(psx::render::RenderDevice& device) const;

 private:
  LogoImage image_;
  mutable psx::render::RenderDevice* device_ = nullptr;
  mutable SDL_GPUTexture* texture_ = nullptr;
};

}  // namespace psx::host

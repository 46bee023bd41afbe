// Saved title logos from arbitrary bytes, read as the title selector reads them before the title
// has booted. A logo that loads has sides within the limit and exactly its pixels; saved again and
// read back it is the same logo. Anything else is refused without a partial logo.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_machine.h"
#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/host/saved_logo.h"

using kestrun::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const psx::host::TitleIdentity identity = [] {
    // The per-user directory the logo lives in (under XDG_CONFIG_HOME) is the fuzzer's own.
    setenv("XDG_CONFIG_HOME", kestrun::fuzz::workDirectory().c_str(), 1);
    psx::host::TitleIdentity title;
    title.title = "Fuzz";
    title.serial = "FUZZ_000.01";
    title.slug = "fuzz";
    return title;
  }();
  const psx::host::SavedLogo saved(identity);
  const psx::host::TitleUserFile file(identity, "picker-logo.rgba");
  if (!file.path()) fail("saved_logo_fuzz", "no per-user directory");
  std::filesystem::create_directories(file.path()->parent_path());
  {
    std::ofstream out(*file.path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  const std::optional<psx::host::LogoImage> logo = saved.load();
  if (!logo) return 0;
  if (logo->width == 0 || logo->height == 0 || logo->width > psx::host::kMaxLogoSide ||
      logo->height > psx::host::kMaxLogoSide) {
    fail("saved_logo_fuzz", "a logo outside the size limit was taken");
  }
  if (logo->rgba.size() != std::size_t{logo->width} * logo->height * 4) fail("saved_logo_fuzz", "pixels and size disagree");
  if (!saved.save(*logo)) fail("saved_logo_fuzz", "a loaded logo could not be saved");
  const std::optional<psx::host::LogoImage> again = saved.load();
  if (!again || again->width != logo->width || again->height != logo->height || again->rgba != logo->rgba) {
    fail("saved_logo_fuzz", "a saved logo reads back different");
  }
  return 0;
}

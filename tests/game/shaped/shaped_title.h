// The retail-shaped test title: our own resident executable and boot module laid out at the
// title's guest addresses (tracing stubs at the game routines the native code calls), the
// other six modules as generated payloads, a synthetic TitleData computed from all of them, and
// a disc carrying the executable in its file system and each module at its own LBA.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "game/runtime/title_data.h"
#include "runtime/psx/catalog/title_catalog.h"
#include "runtime/psx/host/title_session.h"
#include "shaped.h"
#include "synth_title.h"

namespace kestrun::shaped {

inline constexpr std::uint32_t kTrace = SHAPED_TRACE;
inline constexpr std::uint32_t kTraceCap = SHAPED_TRACE_CAP;
inline constexpr std::uint32_t kFieldsWord = SHAPED_FIELDS;
inline constexpr std::uint32_t kBootReadWord = SHAPED_BOOT_READ;
inline constexpr std::uint32_t kUpdatesWord = SHAPED_UPDATES;
inline constexpr std::uint32_t kPresentsWord = SHAPED_PRESENTS;

// One module of the title: its spec (with the digest and witness of `bytes`) and its bytes.
struct ShapedModule {
  const jostleton::AuthenticatedModuleSpec* spec = nullptr;
  std::vector<std::uint8_t> bytes;
};

class ShapedTitle final {
 public:
  // The resident executable and the boot module's PS-X EXE, both of the build tree.
  ShapedTitle(const std::filesystem::path& resident, const std::filesystem::path& bootModule);
  ShapedTitle(const ShapedTitle&) = delete;
  ShapedTitle& operator=(const ShapedTitle&) = delete;

  bool loaded() const { return !exe_.empty(); }
  const std::vector<std::uint8_t>& exe() const { return exe_; }
  // The boot module, the menu, then the five data overlays, in the order of the title's tables.
  const std::array<ShapedModule, 7>& modules() const { return modules_; }
  // Points into this object.
  const jostleton::TitleData& data() const { return data_; }

 private:
  std::vector<std::uint8_t> exe_;
  std::string sha256_;
  std::array<std::string, 7> digests_;
  jostleton::TitleData data_;
  std::array<ShapedModule, 7> modules_;
};

// The title's disc at `chd`: SYSTEM.CNF and the executable under the serial's name, and every
// module's sectors at its LBA; compressed, so the mostly empty image stays small.
bool makeShapedDisc(const ShapedTitle& title, const std::filesystem::path& chd, std::string* error);

// The catalog of the title alone over jostleton::Runtime with the title's data, provisioned under
// "scratch/bin".
std::unique_ptr<psx::host::TitleCatalog> makeShapedCatalog(const ShapedTitle& title);

// A headless, unpaced title session over the title in this process, booted from the disc at
// `disc` (the build tree's), with its card in a temporary directory of its own.
class ShapedSession final {
 public:
  explicit ShapedSession(const std::filesystem::path& disc);
  ~ShapedSession();
  ShapedSession(const ShapedSession&) = delete;
  ShapedSession& operator=(const ShapedSession&) = delete;

  bool booted() const { return booted_; }
  psx::host::TitleSession& session() { return *session_; }
  Game& game() { return *session_->game(); }

 private:
  std::filesystem::path directory_;
  ShapedTitle title_{SHAPED_EXE, SHAPED_BOOT_EXE};
  std::unique_ptr<psx::host::TitleCatalog> catalog_;
  psx::host::TitleAvailability availability_;
  kestrun::synth::HeadlessServices process_;
  std::unique_ptr<psx::host::TitleSession> session_;
  bool booted_ = false;
};

}  // namespace kestrun::shaped

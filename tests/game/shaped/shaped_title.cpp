/*
 * Turns two executables from the build tree into a complete test title, writes that title to a
 * disc image and boots a session from it. The constructor copies the retail title data, then
 * replaces the executable identity and the module digests with values computed from the bytes at
 * hand. The disc writer takes its contents from the finished title, placing sectors by the same
 * specs that the runtime is given. A session owns a title of its own and needs a disc made from
 * the same executables. If either executable is missing or too short, the title stays unloaded and
 * the session is not booted.
 */
#include "shaped_title.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "brisel/content.h"
#include "game/entry/retail.h"
#include "game/runtime/runtime.h"
#include "runtime/psx/config/config.h"
#include "support/cd_fixtures.h"
#include "support/synthetic_identity.h"
#include "support/test_support.h"

namespace kestrun::shaped {
namespace {

constexpr std::size_t kExeHeader = 0x800;
constexpr std::uint32_t kSectorBytes = 2048;

// A file that cannot be opened gives an empty vector, which the constructor's size check then
// catches.
std::vector<std::uint8_t> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A module that is not code of ours: bytes that differ from module to module, with the witness
// word, where the module has one, pointing inside it.
std::vector<std::uint8_t> generatedModule(const jostleton::AuthenticatedModuleSpec& spec) {
  std::vector<std::uint8_t> bytes(spec.bytes);
  // The term i * 31 repeats every 256 bytes, so i >> 11 adds the sector number to keep sectors
  // apart: byte 0 is the low byte of the LBA, byte 2048 is one more.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + spec.lba + (i >> 11));
  if (spec.expectedEntryWord != 0) kestrun::test::putWord(bytes, spec.entryWordOffset, spec.loadAddress + 0x100);
  return bytes;
}

}  // namespace

ShapedTitle::ShapedTitle(const std::filesystem::path& resident, const std::filesystem::path& bootModule) {
  std::vector<std::uint8_t> exe = readAll(resident);
  const std::vector<std::uint8_t> boot = readAll(bootModule);
  data_ = jostleton::kRetail;
  const std::uint64_t bootBytes = data_.boot.bytes;
  // This runs before exe_ is set because loaded() looks only at exe_. It also keeps the boot copy
  // below within the file.
  if (exe.size() < kExeHeader || boot.size() < kExeHeader + bootBytes) return;
  exe_ = std::move(exe);
  sha256_ = brisel::content::sha256_hex(brisel::content::sha256(exe_));
  const psx::host::TitleIdentity synthetic = kestrun::test::syntheticIdentity(exe_, sha256_, "", "");
  // Only the fields assigned here change. The others, such as the serial that names the executable
  // on the disc, keep their retail values.
  psx::host::TitleIdentity& identity = data_.identity;
  identity.executableSize = synthetic.executableSize;
  identity.sha256 = sha256_;
  identity.entry = synthetic.entry;
  identity.globalPointer = synthetic.globalPointer;
  identity.textAddress = synthetic.textAddress;
  identity.textSize = synthetic.textSize;
  identity.stackAddress = synthetic.stackAddress;
  identity.stackOffset = synthetic.stackOffset;

  jostleton::AuthenticatedModuleSpec* specs[7] = {&data_.boot, &data_.menu};
  // Two fixed specs plus the nested ones must fill all seven slots, so nested has to hold exactly
  // five.
  for (std::size_t i = 0; i < data_.nested.size(); ++i) specs[2 + i] = &data_.nested[i];
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    jostleton::AuthenticatedModuleSpec& spec = *specs[i];
    std::vector<std::uint8_t> bytes =
        i == 0 ? std::vector<std::uint8_t>(boot.begin() + kExeHeader, boot.begin() + kExeHeader + bootBytes)
               : generatedModule(spec);
    digests_[i] = brisel::content::sha256_hex(brisel::content::sha256(bytes));
    spec.expectedDigest = digests_[i];
    // The witness is read back from the actual bytes, so the boot module is checked against its
    // own word. Zero means no witness and stays zero.
    if (spec.expectedEntryWord != 0) spec.expectedEntryWord = kestrun::test::getWord(bytes, spec.entryWordOffset);
    modules_[i] = {&spec, std::move(bytes)};
  }
}

bool makeShapedDisc(const ShapedTitle& title, const std::filesystem::path& chd, std::string* error) {
  const psx::host::TitleIdentity& identity = title.data().identity;
  const std::string serial(identity.serial);
  const std::string cnf = "BOOT = cdrom:\\" + serial + ";1\r\n";
  kestrun::test::DiscBuilder disc;
  const std::filesystem::path work = chd.parent_path() / (chd.stem().string() + "-work");
  std::filesystem::create_directories(work);
  if (!disc.addIsoFiles({{"SYSTEM.CNF", {cnf.begin(), cnf.end()}}, {serial, title.exe()}}, work, error)) return false;
  std::filesystem::remove_all(work);
  for (const ShapedModule& module : title.modules()) {
    // Each module must hold at least sectors * 2048 bytes; sector 3, for example, is copied from
    // offset 6144.
    for (std::uint32_t s = 0; s < module.spec->sectors; ++s) {
      const auto from = module.bytes.begin() + static_cast<std::ptrdiff_t>(s * kSectorBytes);
      disc.placeData(module.spec->lba + s, {from, from + kSectorBytes});
    }
  }
  kestrun::test::ChdOptions options;
  options.compression = "cdzl";
  const bool made = kestrun::test::makeChd(disc.raw(), chd, error, options);
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(chd).replace_extension(".bin"), ignored);
  std::filesystem::remove(std::filesystem::path(chd).replace_extension(".cue"), ignored);
  return made;
}

std::unique_ptr<psx::host::TitleCatalog> makeShapedCatalog(const ShapedTitle& title) {
  return std::make_unique<psx::host::SingleTitleCatalog>(title.data().identity, "scratch/bin",
                                                         std::make_unique<jostleton::Runtime>(title.data()));
}

ShapedSession::ShapedSession(const std::filesystem::path& disc) {
  // The process id and the object's address keep the directories of concurrent sessions apart.
  directory_ = std::filesystem::temp_directory_path() / ("kestrun-shaped-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::filesystem::create_directories(directory_);
  psx::config::set_runtime("KESTRUN_CARD", (directory_ / "card.mcr").string());
  psx::config::set_runtime("KESTRUN_PAD_RECORD", "0");
  ::setenv("KESTRUN_DISC", disc.c_str(), 1);
  catalog_ = makeShapedCatalog(title_);
  // This points into the catalog, so catalog_ has to outlive the session that is given it.
  availability_.identity = &catalog_->titles().front();
  availability_.executable = std::string(title_.data().identity.serial);
  availability_.bytes = title_.exe();
  session_ = std::make_unique<psx::host::TitleSession>(*catalog_, availability_, psx::host::TitleSession::Role::Window,
                                                       false, process_.services);
  booted_ = title_.loaded() && session_->boot();
}

ShapedSession::~ShapedSession() {
  // The session goes first because its memory card file lies in the directory removed next.
  session_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

}  // namespace kestrun::shaped

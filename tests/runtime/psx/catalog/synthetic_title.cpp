/*
 * Reads the boot executable once, derives a title identity from its bytes, and builds disc images
 * around it, throwing when either step fails so that a test stops at the cause.
 */
#include "synthetic_title.h"

#include <stdexcept>

#include "brisel/content.h"
#include "support/synthetic_identity.h"

namespace kestrun::test {

SyntheticTitle::SyntheticTitle() : exe_(readFile(SYNTHETIC_BOOT_EXE)) {
  // The tests change bytes as far in as offset 0x900, so a file shorter than 0x1000 is turned away
  // here.
  if (exe_.size() < 0x1000) throw std::runtime_error("the synthetic boot executable is missing");
  sha256_ = brisel::content::sha256_hex(brisel::content::sha256(exe_));
  identity_ = syntheticIdentity(exe_, sha256_, kSyntheticSerial, kSyntheticDiscVariable);
}

std::filesystem::path SyntheticTitle::makeDisc(const std::filesystem::path& chdPath,
                                               std::vector<uint8_t> exe, bool withExe) const {
  // The BOOT line names the serial even when withExe is false, so such a disc points at a file it
  // does not hold.
  std::string cnf = std::string("BOOT = cdrom:\\") + kSyntheticSerial + ";1\r\nTCB = 4\r\n";
  std::vector<DiscFile> files = {{"SYSTEM.CNF", {cnf.begin(), cnf.end()}}};
  if (withExe) files.push_back({kSyntheticSerial, std::move(exe)});
  else files.push_back({"OTHER.EXE", std::move(exe)});
  std::string error;
  if (!makeDataDisc(files, chdPath, &error)) throw std::runtime_error(error);
  return chdPath;
}

}  // namespace kestrun::test

#include "synthetic_title.h"

#include <stdexcept>

#include "brisel/content.h"

namespace kestrun::test {

void putWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

uint32_t getWord(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

SyntheticTitle::SyntheticTitle() : exe_(readFile(SYNTHETIC_BOOT_EXE)) {
  if (exe_.size() < 0x1000) throw std::runtime_error("the synthetic boot executable is missing");
  sha256_ = brisel::content::sha256_hex(brisel::content::sha256(exe_));
  identity_.title = "Synthetic Title";
  identity_.serial = kSyntheticSerial;
  identity_.slug = "synthetic";
  identity_.executableSize = exe_.size();
  identity_.sha256 = sha256_;
  identity_.entry = getWord(exe_, 0x10);
  identity_.globalPointer = getWord(exe_, 0x14);
  identity_.textAddress = getWord(exe_, 0x18);
  identity_.textSize = getWord(exe_, 0x1C);
  identity_.stackAddress = getWord(exe_, 0x30);
  identity_.stackOffset = getWord(exe_, 0x34);
  identity_.discEnvVar = kSyntheticDiscVariable;
  identity_.discExecutable = kSyntheticSerial;
}

std::filesystem::path SyntheticTitle::makeDisc(const std::filesystem::path& chdPath,
                                               std::vector<uint8_t> exe, bool withExe) const {
  std::string cnf = std::string("BOOT = cdrom:\\") + kSyntheticSerial + ";1\r\nTCB = 4\r\n";
  std::vector<DiscFile> files = {{"SYSTEM.CNF", {cnf.begin(), cnf.end()}}};
  if (withExe) files.push_back({kSyntheticSerial, std::move(exe)});
  else files.push_back({"OTHER.EXE", std::move(exe)});
  std::string error;
  if (!makeDataDisc(files, chdPath, &error)) throw std::runtime_error(error);
  return chdPath;
}

}  // namespace kestrun::test

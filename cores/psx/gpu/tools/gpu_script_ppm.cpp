// Renders a script of GP0/GP1 words into a PPM picture of the whole VRAM, for a person to look
// at what the software GPU core drew.
//
//   gpu_script_ppm SCRIPT OUT.ppm
//
// Script lines: "gp0 WORD [WORD...]", "gp1 WORD", or bare words (GP0); words in hex with or
// without 0x; "#" starts a comment. Draw time is granted before every word, as the device does.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cores/psx/gpu/gpu.h"

namespace {

bool parseWord(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 16);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool runScript(const char* path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = std::string("The script ") + path + " cannot be opened.";
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string token;
    if (!(words >> token)) continue;
    uint32_t address = 0x1F801810;
    if (token == "gp0" || token == "gp1") {
      if (token == "gp1") address = 0x1F801814;
      if (!(words >> token)) {
        error = "Line " + std::to_string(number) + " names a port but gives no word.";
        return false;
      }
    }
    do {
      uint32_t word;
      if (!parseWord(token, word)) {
        error = "Line " + std::to_string(number) + " holds \"" + token + "\", which is not a hex word.";
        return false;
      }
      kestrun_gpu_grant_drawtime();
      GPU_Write(nullptr, address, word);
    } while (words >> token);
  }
  return true;
}

// Written under a temporary name and renamed, so a reader never sees half a picture.
bool writePpm(const char* path, std::string& error) {
  std::string tmp = std::string(path) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = std::string("A temporary file beside ") + path + " cannot be created.";
    return false;
  }
  std::string bytes = "P6\n1024 512\n255\n";
  const uint16_t* vram = GPU_get_vram();
  for (uint32_t i = 0; i < 1024 * 512; ++i) {
    const uint16_t p = vram[i];
    bytes.push_back(static_cast<char>((p & 31) << 3));
    bytes.push_back(static_cast<char>(((p >> 5) & 31) << 3));
    bytes.push_back(static_cast<char>(((p >> 10) & 31) << 3));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == bytes.size() && close(fd) == 0;
  if (!ok || std::rename(name.data(), path) != 0) {
    std::remove(name.data());
    error = std::string("The picture ") + path + " cannot be written.";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCRIPT OUT.ppm\n", argv[0]);
    return 2;
  }
  if (!GPU_Init(false, 0, 239, 0)) {
    std::fprintf(stderr, "VRAM cannot be allocated.\n");
    return 2;
  }
  GPU_Power();
  std::string error;
  const bool ok = runScript(argv[1], error) && writePpm(argv[2], error);
  GPU_Destroy();
  if (!ok) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  return 0;
}

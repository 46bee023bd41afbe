// Every test program's own per-user folder and temporary folder: a fresh folder made for this
// process (each CTest test is a process of its own) holds `home`, which XDG_CONFIG_HOME names, and
// `tmp`, which TMPDIR names, and is removed when the process ends, so that no test meets what
// another left there (a GPU fault marker, settings, a saved disc path), neither does the user's
// own, and nothing a test makes in its temporary folder outlives it. Programs a test starts
// inherit both; a test that names another still may. A test program that a test program started
// (a death test's program run again) gets a per-user folder of its own inside its starter's
// folder, which the starter removes, however the started one ended (a death test ends with
// _exit or abort, which run no destructor).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr std::string_view kPrefix = "kestrun-test-home-";

// The folder of the test program that started this process, if one did: the one its
// XDG_CONFIG_HOME lies in.
std::filesystem::path starterFolder() {
  const char* home = ::getenv("XDG_CONFIG_HOME");
  if (home == nullptr) return {};
  const std::filesystem::path folder = std::filesystem::path(home).parent_path();
  std::error_code error;
  if (!folder.filename().string().starts_with(kPrefix) ||
      !std::filesystem::is_directory(folder, error))
    return {};
  return folder;
}

class OwnHome final {
 public:
  OwnHome() : owner_(::getpid()) {
    if (const std::filesystem::path starter = starterFolder(); !starter.empty()) {
      std::string pattern = (starter / "home-XXXXXX").string();
      if (::mkdtemp(pattern.data()) != nullptr) ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
      return;
    }
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / (std::string(kPrefix) + "XXXXXX")).string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    const std::filesystem::path home = path_ / "home";
    const std::filesystem::path tmp = path_ / "tmp";
    if (!std::filesystem::create_directory(home, error) ||
        !std::filesystem::create_directory(tmp, error))
      return;
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  // A forked child that exits leaves the folder to its parent.
  ~OwnHome() {
    std::error_code ignored;
    if (!path_.empty() && ::getpid() == owner_) std::filesystem::remove_all(path_, ignored);
  }
  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;

 private:
  pid_t owner_;
  std::filesystem::path path_;
};

const OwnHome g_home;

}  // namespace

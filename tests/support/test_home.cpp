// Every test program's own per-user folder: XDG_CONFIG_HOME names a fresh folder made for this
// process (each CTest test is a process of its own) and removed when it ends, so that no test meets
// what another left there (a GPU fault marker, settings, a saved disc path), and neither does the
// user's own. Programs a test starts inherit it; a test that names another still may.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class OwnHome final {
 public:
  OwnHome() : owner_(::getpid()) {
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "kestrun-test-home-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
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
  std::string path_;
};

const OwnHome g_home;

}  // namespace

/*
 * Drops the scheduling priority of threads by raising their nice value, finding those new to the
 * process by comparing two listings of /proc/self/task.
 */
#include "runtime/psx/render/background_threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace psx::render {
namespace {

std::vector<pid_t> threads() {
  std::vector<pid_t> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string name = entry.path().filename().string();
    pid_t id = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), id).ec == std::errc{}) ids.push_back(id);
  }
  // Sorted because lower() runs a binary search over the listing taken at construction.
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool lowerThread(pid_t thread) {
  // getpriority can return -1 as a real niceness, so errno, cleared first, is what tells failure
  // apart.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
  if (errno != 0) return false;
  // A thread already at 10 or above counts as lowered without a call, so one at 15 stays at 15.
  return now >= kPreparingNice || ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), kPreparingNice) == 0;
}

}  // namespace

void lowerThisThread() { lowerThread(::gettid()); }

ThreadsStartedHere::ThreadsStartedHere() : before_(threads()) {}

std::size_t ThreadsStartedHere::lower(std::string_view keep) {
  std::size_t lowered = 0;
  for (const pid_t id : threads()) {
    if (std::binary_search(before_.begin(), before_.end(), id)) continue;
    if (!keep.empty()) {
      std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.find(keep) != std::string::npos) continue;
    }
    if (lowerThread(id)) lowered += 1;
  }
  return lowered;
}

}  // namespace psx::render

// What outside hands may put where the program reads a file by path, none of which is a file to
// read: a pipe (a FIFO), a device, a link to an endless device and a huge file (a hole of 8 GiB,
// taking no room on the disk). Every reader of such a path must refuse each at once with a line
// naming the file and why, never waiting on it and never reading it whole. And a way to run a
// reader so that one that does wait or read on (as the readers did) fails its test instead of
// holding or filling the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrun::test {

enum class Placed { pipe, device, endlessLink, hugeFile };

struct PlacedFile {
  Placed kind;
  const char* name;
};

inline constexpr PlacedFile kPlacedFiles[] = {
    {Placed::pipe, "a pipe"},
    {Placed::device, "a device"},
    {Placed::endlessLink, "a link to /dev/zero"},
    {Placed::hugeFile, "an 8 GiB file"},
};

inline constexpr std::uint64_t kHugeFileBytes = std::uint64_t{8} << 30;

// What brisel's bounded reader says of each (read_regular_file with that limit).
std::string boundedReaderReason(Placed kind, std::uint64_t limit);

// Puts the kind at the path, replacing whatever is there (its folder must exist). The device is a
// character device like /dev/zero made there, or, where this user may not make one, a link to
// /dev/null.
void place(Placed kind, const std::filesystem::path& path);

// Runs `work` in a child process and gives back the text it returned; none when it had not returned
// within `budget` (it is then killed, so a reader that waits on a pipe or reads an endless device
// costs the test that much and no more) or when it died. The child leaves through _exit, running
// no destructor or exit handler of the test program.
std::optional<std::string> inChildWithin(std::chrono::milliseconds budget, const std::function<std::string()>& work);

}  // namespace kestrun::test

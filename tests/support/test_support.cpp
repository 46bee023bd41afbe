/*
 * Gives tests their surroundings: scratch folders, refused or limited writes, child processes and
 * small disc images. The process helpers fork or spawn, then reap the child before they return, so
 * callers can look at what it left behind. Disc building is a chain in which a folder of files
 * becomes an ISO image, its sectors are wrapped in raw CD framing, and chdman packs them with a
 * cue sheet. Objects that change a folder or a process limit undo the change when destroyed, so
 * their scope decides how long it holds.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrun::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, which is why the pattern is a string of its
  // own.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrun-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Sets or clears the directory's immutable flag; false when the file system or the user cannot.
bool setImmutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first so that only the immutable bit changes and the others are
  // written back as they were.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Empty when a file can still be made in the directory (and removes it again); otherwise the
// system's reason it cannot.
std::string creationRefusal(const std::filesystem::path& path) {
  const std::filesystem::path probe = path / ".read_only_probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The reason is taken straight away, before another call can overwrite errno.
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace

// Permission bits do not hold root back, so root gets the immutable flag instead. Whether either
// measure worked is not assumed: a trial file creation decides, and made_ is true only if the
// system refused it.
ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path path) : path_(std::move(path)) {
  if (::geteuid() == 0) {
    immutable_ = setImmutable(path_, true);
  } else {
    std::filesystem::permissions(path_, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                            std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
  }
  refusal_ = creationRefusal(path_);
  made_ = !refusal_.empty();
}

// Must run before the folder is deleted, since neither an immutable folder nor one without write
// permission lets its entries be removed. The permission branch gives back the owner's write bit
// only; those of group and others stay cleared.
ReadOnlyFolder::~ReadOnlyFolder() {
  if (immutable_) {
    setImmutable(path_, false);
  } else {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add,
                                 ignored);
  }
}

// The child exits at once and is reaped, so its id names no process until the system hands the
// number out again. Returns -1 when the fork fails.
pid_t goneProcessId() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child > 0) waitpid(child, nullptr, 0);
  return child;
}

// The work runs in a forked child, so the limit and any change to memory stay there, and only the
// exit status comes back. That status keeps the low 8 bits: a result of 256 arrives as 0. A child
// ended by a signal gives -1, as does a failed fork.
int runWithFileSizeLimit(std::uint64_t bytes, const std::function<int()>& work) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips static destructors and exit handlers, which belong to the parent, and it does
    // not flush stdio buffers: the work must flush or close what it wants kept.
    _exit(work());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Limits the whole process, not just one thread or file. Only the soft limit is lowered, because
// an ordinary user could not raise the hard one again.
FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  soft_ = limit.rlim_cur;
  handler_ = ::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// The limit goes back before the signal handler does, so no write in between can meet the low
// limit with the old handling of SIGXFSZ.
FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = soft_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, handler_);
}

TempDir::~TempDir() {
  // The error code form does not throw for a file system error, which would end the program if it
  // left a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Finds the first occurrence of the text, then goes back to the nearest line start that has a
// bracket. A match in a line without a stamp therefore gets the time of an earlier stamped line.
std::optional<std::chrono::system_clock::time_point> lineTime(const std::string& output,
                                                              const std::string& text) {
  const std::size_t at = output.find(text);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = output.rfind("\n[", at);
  // A stamp such as 2031-05-06T07:08:09.123 is 23 characters. Without an earlier line break and
  // bracket, the match is taken to be in the first line, whose bracket is at position 0.
  const std::string stamp = output.substr(begin == std::string::npos ? 1 : begin + 2, 23);
  std::tm parts{};
  int millis = 0;
  if (std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%d", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
    return std::nullopt;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the parts as UTC, whatever the time zone of the machine.
  return std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(millis);
}

ProcessResult runProgram(const std::vector<std::string>& argv) {
  ProcessResult result;
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program. The copies made as 1 and 2
  // do not inherit that flag, so they stay open in it.
  if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go first, or the read loop would never see the end of the
  // output.
  close(pipeFds[1]);
  if (rc == 0) {
    // Output is drained before the wait: a program that fills the pipe would otherwise block while
    // the parent waits for it to end.
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) result.output.append(buf, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    result.output = "cannot start " + argv[0];
  }
  close(pipeFds[0]);
  return result;
}

// Times the unit in undisturbed children, then forks one child per round that repeats the unit
// until it is killed, and checks what it left. The unit runs only in children, the check only in
// the parent. Timing runs use round 0 and are not checked; real rounds count from 1.
void killAtRandomPoints(int rounds, std::uint32_t seed, const std::function<void(int round, int step)>& unit,
                        const std::function<void(int round)>& check) {
  using Clock = std::chrono::steady_clock;
  // T is the median of a few timed units: on a busy machine one unit may wait seconds for the disk,
  // and a single measurement taken then would make every later round wait as long.
  std::vector<std::chrono::microseconds> units;
  for (int i = 0; i < 5; ++i) {
    const auto started = Clock::now();
    const pid_t once = fork();
    ASSERT_GE(once, 0);
    if (once == 0) {
      // SIGALRM ends a child that hangs after 60 s, unless the unit changes the alarm or its
      // handling.
      alarm(60);
      unit(0, 0);
      _exit(0);
    }
    ASSERT_EQ(waitpid(once, nullptr, 0), once);
    units.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
  }
  // Puts the middle of the five values at index 2: units of 4, 5, 5, 6 and 900 ms give 5 ms, and
  // the outlier has no effect.
  std::nth_element(units.begin(), units.begin() + 2, units.end());
  const std::chrono::microseconds unitTime = units[2];
  // Kill within four unit times: under a loaded machine a measured unit can be quicker than the
  // children's later ones, and some children must finish a whole write before they die.
  const std::uint64_t span = std::max<std::uint64_t>(1000, 4 * std::uint64_t(unitTime.count()));
  // The same seed gives the same random numbers, but the delays also depend on the measured span.
  std::mt19937_64 random(seed);
  for (int round = 1; round <= rounds; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(60);
      for (int step = 0;; ++step) unit(round, step);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % span));
    kill(child, SIGKILL);
    // Reaping comes before the check, so the child can no longer write while its files are
    // examined.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    check(round);
    // A fatal assertion inside the check leaves only the check, so the loop has to ask for it.
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("killAtRandomPoints: all %d rounds ran, each child killed within %.1f ms\n", rounds,
              double(span) / 1000.0);
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Cuts the data into sectors and puts sync bytes, an address, the mode and a subheader before each
// piece. The last piece is padded with zeros, and the bytes behind the data stay zero, as no
// checksums are worked out. Empty input gives an empty result.
std::vector<uint8_t> wrapMode2Form1(const std::vector<uint8_t>& userData) {
  size_t sectors = (userData.size() + kDataSectorSize - 1) / kDataSectorSize;
  std::vector<uint8_t> raw(sectors * kRawSectorSize, 0);
  auto bcd = [](unsigned v) { return uint8_t(((v / 10) << 4) | (v % 10)); };
  for (size_t i = 0; i < sectors; ++i) {
    uint8_t* s = raw.data() + i * kRawSectorSize;
    s[0] = 0x00;
    for (int k = 1; k <= 10; ++k) s[k] = 0xFF;
    s[11] = 0x00;
    // Disc addresses start two seconds in, at 75 sectors a second. Sector 0 becomes 00:02:00, and
    // sector 1000 becomes 1150, that is 00:15:25, stored as the bytes 0x00 0x15 0x25.
    unsigned lba = unsigned(i) + 150;
    s[12] = bcd(lba / (60 * 75));
    s[13] = bcd((lba / 75) % 60);
    s[14] = bcd(lba % 75);
    s[15] = 2;  // mode 2
    // Subheader, twice: file 0, channel 0, submode data (0x08), coding 0.
    s[18] = s[22] = 0x08;
    size_t from = i * kDataSectorSize;
    size_t n = std::min(kDataSectorSize, userData.size() - from);
    std::copy_n(userData.begin() + long(from), n, s + 24);
  }
  return raw;
}

// Low byte first: 78 56 34 12 in hexadecimal reads as 0x12345678. The index is not checked, so
// four bytes must exist from `at` on.
uint32_t getWord(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

void putWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// Leaves the .bin and .cue files beside the result under the same stem, replacing earlier ones.
// The cue sheet names the .bin without a folder, so the two must stay together.
bool makeChd(const std::vector<uint8_t>& rawSectors, const std::filesystem::path& chdPath,
             std::string* error, const ChdOptions& options) {
  auto dir = chdPath.parent_path();
  auto bin = chdPath;
  bin.replace_extension(".bin");
  auto cue = chdPath;
  cue.replace_extension(".cue");
  writeFile(bin, rawSectors);
  {
    // The inner block closes the stream, so the sheet is on file before chdman reads it.
    std::ofstream c(cue, std::ios::trunc);
    c << "FILE \"" << bin.filename().string() << "\" BINARY\n"
      << "  TRACK 01 " << options.trackType << "\n"
      << "    INDEX 01 00:00:00\n";
  }
  std::vector<std::string> argv = {KESTRUN_CHDMAN, "createcd", "-f", "-i", cue.string(), "-o",
                                   chdPath.string()};
  if (options.hunkBytes) argv.insert(argv.end(), {"-hs", std::to_string(options.hunkBytes)});
  if (!options.compression.empty()) argv.insert(argv.end(), {"-c", options.compression});
  auto r = runProgram(argv);
  if (r.status != 0) {
    if (error) *error = r.output;
    return false;
  }
  return true;
}

std::string chdmanProgram() { return KESTRUN_CHDMAN; }

bool makeIso(const std::filesystem::path& root, const std::filesystem::path& isoPath,
             std::string* error) {
  auto r = runProgram({KESTRUN_GENISOIMAGE, "-quiet", "-iso-level", "1", "-sysid", "PLAYSTATION",
                       "-V", "KESTRUN_TEST", "-o", isoPath.string(), root.string()});
  if (r.status != 0) {
    if (error) *error = r.output;
    return false;
  }
  return true;
}

bool makeDataDisc(const std::vector<DiscFile>& files, const std::filesystem::path& chdPath,
                  std::string* error, const ChdOptions& options) {
  auto root = chdPath;
  root.replace_extension(".root");
  auto iso = chdPath;
  iso.replace_extension(".iso");
  std::error_code ec;
  // A folder left from an earlier build under this name would otherwise add its files to the new
  // disc.
  std::filesystem::remove_all(root, ec);
  for (const auto& file : files) {
    auto target = root / file.path;
    std::filesystem::create_directories(target.parent_path());
    writeFile(target, file.bytes);
  }
  // With no files the loop creates nothing, and genisoimage still needs a folder to read.
  std::filesystem::create_directories(root);
  if (!makeIso(root, iso, error)) return false;
  return makeChd(wrapMode2Form1(readFile(iso)), chdPath, error, options);
}

// Binding to port 0 lets the system choose, and getsockname tells which port it chose. The socket
// is closed again, so the port is not reserved for the caller. Returns 0 on failure.
std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

PpmPicture readPpm(const std::filesystem::path& path) {
  PpmPicture p;
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> p.width >> p.height >> maxval;
  // Exactly one whitespace byte separates the header from the pixels. Skipping more could swallow
  // pixel bytes that happen to look like spaces.
  in.get();
  if (magic != "P6" || maxval != 255 || p.width <= 0 || p.height <= 0) return {};
  // Three bytes a pixel: 320 by 240 needs 230400. The size is widened before multiplying so that
  // it does not overflow int.
  p.rgb.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3);
  in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
  return p;
}

}  // namespace kestrun::test

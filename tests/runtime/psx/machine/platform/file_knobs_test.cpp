// Every knob that names a file to read, pointed at things that are not a readable file, and every
// knob that names a file to write, pointed at things that cannot take one: each is refused with a
// line that says why, nothing at the path changes, and the run goes on (without a card, a replay,
// the settings, the state, the capture or the report).

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "brisel/cvar.h"
#include "runtime/psx/audio/wav_writer.h"
#include "runtime/psx/debug/memcensus.h"
#include "runtime/psx/machine/debug/snapshot.h"
#include "runtime/psx/machine/exec/function_reach.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/machine/hle/bios_fixture.h"
#include "runtime/psx/input/pad_record_replay.h"
#include "runtime/psx/machine/platform/fs.h"
#include "runtime/psx/machine/platform/memcard.h"
#include "runtime/psx/render/render_device.h"
#include "runtime/psx/state/machine_state.h"
#include "support/log_capture.h"
#include "support/log_lines.h"

namespace kestrun::test {
namespace {

namespace fs = std::filesystem;

struct PathKind {
  const char* name;
  std::function<std::string(const fs::path& dir)> make;
  const char* reason;  // what the refusal says about it
};

const PathKind kKinds[] = {
    {"directory",
     [](const fs::path& dir) {
       fs::create_directory(dir / "folder");
       return (dir / "folder").string();
     },
     "it is a directory"},
    {"device", [](const fs::path&) { return std::string("/dev/zero"); }, "it is not a regular file"},
    {"pipe",
     [](const fs::path& dir) {
       ::mkfifo((dir / "pipe").c_str(), 0600);
       return (dir / "pipe").string();
     },
     "it is not a regular file"},
    {"missing", [](const fs::path& dir) { return (dir / "absent").string(); }, "no such file"},
    // Opens, but every read fails: the process's own memory at address 0, for any user.
    {"unreadable", [](const fs::path&) { return std::string("/proc/self/mem"); }, "reading failed part way through"},
    {"link to a directory",
     [](const fs::path& dir) {
       fs::create_directory(dir / "target");
       fs::create_directory_symlink(dir / "target", dir / "link");
       return (dir / "link").string();
     },
     "it is a directory"},
};

class FileKnobs : public BiosTest {
 protected:
  ~FileKnobs() override {
    for (const char* knob : {"KESTRUN_CARD", "KESTRUN_LOAD_STATE", "KESTRUN_SETTINGS"}) psx::config::clear_runtime(knob);
  }
  TempWorkingDirectory cwd;
};

TEST_F(FileKnobs, EveryReadPathIsCheckedBeforeItIsRead) {
  for (const PathKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const std::string path = kind.make(dir.path());
    const bool missing = std::string(kind.name) == "missing";

    {  // The file utility itself: refused with the reason, never sized or read as a file.
      std::string error;
      EXPECT_FALSE(Fs::readFile(path, error));
      EXPECT_NE(error.find(kind.reason), std::string::npos) << error;
    }
    {  // KESTRUN_CARD: no card; a missing image is made as a blank card.
      LogCapture log;
      ASSERT_TRUE(psx::config::set_runtime("KESTRUN_CARD", path));
      Memcard card;
      card.init();
      Memcard::Frame frame{};
      EXPECT_EQ(card.readFrame(0, frame), missing);
      if (!missing) {
        EXPECT_TRUE(log.contains("refusing the card image: cannot ")) << log.all();
        EXPECT_TRUE(log.contains(kind.reason)) << log.all();
        EXPECT_EQ(linesHolding(log, "refusing the card image"), 1u) << "refused once, not at every access";
      }
      EXPECT_EQ(card.isOpen(), missing);
      psx::config::clear_runtime("KESTRUN_CARD");
    }
    if (missing) fs::remove(path);  // the blank card made there: the path is missing again
    for (const bool resume : {false, true}) {  // KESTRUN_PAD_REPLAY and KESTRUN_PAD_RESUME: no replay.
      LogCapture log;
      psx::input::PadSessionConfig config;
      (resume ? config.resumePath : config.replayPath) = path;
      config.recordPath = "0";
      psx::input::PadRecordReplay recorder;
      recorder.configure(config);
      EXPECT_FALSE(recorder.replayDriving());
      EXPECT_EQ(recorder.service(~std::uint64_t{0}, 0xBFFF), 0xBFFF) << "the live pad goes through";
      EXPECT_TRUE(log.contains(std::string(resume ? "resume" : "replay") + " REFUSED: cannot ")) << log.all();
      EXPECT_TRUE(log.contains(kind.reason)) << log.all();
    }
    {  // KESTRUN_LOAD_STATE: refused, the machine untouched.
      ASSERT_TRUE(psx::config::set_runtime("KESTRUN_LOAD_STATE", path));
      const auto ram = core.ram;
      std::string error;
      EXPECT_FALSE(psx::state::applyConfiguredState(core, error));
      EXPECT_NE(error.find(kind.reason), std::string::npos) << error;
      EXPECT_TRUE(core.ram == ram);
      psx::config::clear_runtime("KESTRUN_LOAD_STATE");
    }
    {  // KESTRUN_SETTINGS: nothing read, a warning unless the file does not exist yet.
      LogCapture log;
      ASSERT_TRUE(psx::config::set_runtime("KESTRUN_SETTINGS", path));
      psx::config::load_settings();
      EXPECT_EQ(linesHolding(log, "settings file " + path + ": "), missing ? 0u : 1u) << log.all();
      if (!missing) {
        EXPECT_TRUE(log.contains(kind.reason)) << log.all();
      }
      psx::config::clear_runtime("KESTRUN_SETTINGS");
    }
    {  // The GPU-fault marker an earlier run left: never waited on, never taken for a fault.
      LogCapture log;
      psx::render::reportFaultMarker(path);
      EXPECT_FALSE(log.contains("recorded a GPU fault")) << log.all();
      if (missing) {
        EXPECT_FALSE(log.contains(path)) << log.all();
      } else {
        EXPECT_TRUE(log.contains(path + " is no GPU-fault marker that can be read")) << log.all();
        const bool link = std::string(kind.name) == "link to a directory";
        EXPECT_TRUE(log.contains(link ? "it is a link (to " : kind.reason)) << log.all();
      }
    }
    {  // The disc image: refused with the system's reason, never handed to the CHD reader.
      LogCapture log;
      psx::cd::Disc disc;
      EXPECT_FALSE(disc.openImage(path));
      EXPECT_TRUE(log.contains("failed to open CHD: " + path)) << log.all();
    }
  }
}

// What a knob that names a file to write finds there: never waited on, never replaced when it is
// not a regular file, never written through when it is a link.
struct WriteKind {
  const char* name;
  std::function<std::string(const fs::path& dir)> make;
  const char* reason;  // what the refusal says, when the writer refuses
  bool parentMissing = false;
  bool fullDisk = false;  // the write runs out of room
};

const WriteKind kWriteKinds[] = {
    {"pipe",
     [](const fs::path& dir) {
       ::mkfifo((dir / "pipe").c_str(), 0600);
       return (dir / "pipe").string();
     },
     "it is not a regular file (a device, pipe or socket)"},
    {"directory",
     [](const fs::path& dir) {
       fs::create_directory(dir / "folder");
       return (dir / "folder").string();
     },
     "it is a directory"},
    {"missing parent", [](const fs::path& dir) { return (dir / "absent" / "file").string(); }, "No such file or directory",
     true},
    {"read-only folder",
     [](const fs::path& dir) {
       fs::create_directory(dir / "locked");
       return (dir / "locked" / "file").string();
     },
     nullptr},  // the reason the system gives for the folder (ReadOnlyFolder::refusal)
    {"full disk", [](const fs::path& dir) { return (dir / "file").string(); }, "File too large",
     false, true},
};

// One writer a knob drives; true when it wrote, with what it logged.
struct Writer {
  const char* knob;
  std::function<bool(Core& core, const std::string& path)> write;
  bool makesParents;  // a missing folder on the way is made
  bool keepsLinks = false;  // a file the user keeps: saved into what a symbolic link leads to
  bool refusesLinks = false;  // a link at its place is refused and left as it is
};

const Writer kWriters[] = {
    {"KESTRUN_WAV", [](Core&, const std::string& path) { return psx::audio::WavWriter(path, 44'100).isOpen(); }, false},
    {"KESTRUN_RAMDUMP", [](Core& core, const std::string& path) { return psx::debug::Snapshotter::writeRam(core, path); },
     true},
    {"KESTRUN_SETTINGS",
     [](Core&, const std::string& path) {
       psx::config::set_runtime("KESTRUN_SETTINGS", path);
       const bool saved = psx::config::save_settings();
       psx::config::clear_runtime("KESTRUN_SETTINGS");
       return saved;
     },
     false, true},
    {"KESTRUN_REACH_REPORT",
     [](Core& core, const std::string& path) {
       { psx::cpu::FunctionReach reach(core.imageCatalog(), path); }
       return fs::is_regular_file(path);
     },
     true},
    {"KESTRUN_MEMCENSUS_OUT",
     [](Core&, const std::string& path) {
       psx::config::set_runtime("KESTRUN_MEMCENSUS_OUT", path);
       psx::debug::memcensus::resetForTest();
       psx::debug::memcensus::on.store(true);
       psx::debug::memcensus::report();
       psx::debug::memcensus::resetForTest();
       psx::config::clear_runtime("KESTRUN_MEMCENSUS_OUT");
       return fs::is_regular_file(path);
     },
     false},
    {"KESTRUN_PAD_RECORD",
     [](Core&, const std::string& path) {
       psx::input::PadSessionConfig config;
       config.recordPath = path;
       psx::input::PadRecordReplay recorder;
       recorder.configure(config);
       recorder.service(~std::uint64_t{0}, 0xBFFF);
       return recorder.sink != nullptr && !recorder.sink->failed();
     },
     true},
    // Not a knob: its place is the per-user directory's "kestrun/gpu_fault", which nobody names.
    {"the GPU-fault marker",
     [](Core&, const std::string& path) { return psx::render::writeFaultMarker(path, "show", "lost"); }, false, false,
     true},
};

TEST_F(FileKnobs, EveryWritePathIsCheckedBeforeItIsWritten) {
  for (const WriteKind& kind : kWriteKinds) {
    for (const Writer& writer : kWriters) {
      SCOPED_TRACE(std::string(kind.name) + ", " + writer.knob);
      TempDir dir;
      const std::string path = kind.make(dir.path());
      std::optional<ReadOnlyFolder> locked;
      if (std::string(kind.name) == "read-only folder") {
        locked.emplace(dir / "locked");
        ASSERT_TRUE(locked->made());
      }
      const fs::file_type before = fs::symlink_status(path).type();
      LogCapture log;
      std::optional<FileSizeLimit> full;
      if (kind.fullDisk) full.emplace(0);
      const bool wrote = writer.write(core, path);  // returns: no pipe held it
      full.reset();
      if (kind.parentMissing && writer.makesParents) {
        EXPECT_TRUE(wrote) << log.all();
        continue;
      }
      EXPECT_FALSE(wrote);
      EXPECT_TRUE(log.contains(path)) << "the line names the path: " << log.all();
      const std::string reason = locked ? locked->refusal() : kind.reason;
      EXPECT_TRUE(log.contains(reason)) << "the line says why (" << reason << "): " << log.all();
      EXPECT_EQ(fs::symlink_status(path).type(), before) << "nothing replaced, nothing made";
      if (locked) {
        EXPECT_TRUE(fs::is_empty(dir / "locked")) << "no temporary left";
      }
      if (kind.fullDisk) {
        EXPECT_TRUE(fs::is_empty(dir.path())) << "no empty file, no temporary left";
      }
    }
  }
}

// A knob's file named through a link: a symbolic link, a dangling one, or a second name of another
// file (a hard link). No writer writes through it into the other file. A writer of a file the user
// keeps (the settings) saves into the file a symbolic link leads to, twice, the link staying a
// link; it refuses a dangling link and a hard link with a line, and changes neither. The GPU-fault
// marker refuses a symbolic link, dangling or not, with a line, and leaves it.
TEST_F(FileKnobs, AFileNamedThroughALinkIsNeverWrittenThroughIt) {
  enum class Link { symbolic, dangling, hard };
  for (const Link link : {Link::symbolic, Link::dangling, Link::hard}) {
    for (const Writer& writer : kWriters) {
      const char* linkName = link == Link::symbolic   ? "symbolic"
                             : link == Link::dangling ? "dangling"
                                                      : "hard";
      SCOPED_TRACE(std::string(linkName) + " link, " + writer.knob);
      TempDir dir;
      fs::create_directory(dir / "kept");
      const fs::path linked = dir / "kept" / "file";
      const fs::path path = dir / "named";
      if (link != Link::dangling) writeFile(linked, {'o', 'l', 'd'});
      if (link == Link::hard) {
        fs::create_hard_link(linked, path);
      } else {
        fs::create_symlink(linked, path);
      }
      for (int save = 0; save < 2; ++save) {
        if (link != Link::dangling)
          writeFile(linked, {'o', 'l', 'd'});  // each save must reach it anew
        LogCapture log;
        const bool wrote = writer.write(core, path.string());
        if (writer.refusesLinks && link != Link::hard) {
          EXPECT_FALSE(wrote);
          EXPECT_TRUE(log.contains(path.string() + ": it is a link (to " + linked.string() + ")")) << log.all();
          EXPECT_TRUE(fs::is_symlink(path)) << "the link stays a link";
        } else if (!writer.keepsLinks) {
          EXPECT_TRUE(wrote) << log.all();
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)))
              << "the link is replaced by the file";
        } else if (link == Link::symbolic) {
          EXPECT_TRUE(wrote) << log.all();
          EXPECT_TRUE(fs::is_symlink(path)) << "the link stays a link";
          EXPECT_NE(readFile(linked), (std::vector<std::uint8_t>{'o', 'l', 'd'}))
              << "the linked file got the save";
          EXPECT_EQ(fs::read_symlink(path), linked);
        } else {
          EXPECT_FALSE(wrote);
          EXPECT_TRUE(log.contains(path.string())) << log.all();
          EXPECT_TRUE(
              log.contains(link == Link::hard ? "2 names (hard links)" : "which does not exist"))
              << log.all();
          EXPECT_EQ(fs::symlink_status(path).type(),
                    link == Link::hard ? fs::file_type::regular : fs::file_type::symlink);
        }
      }
      if (writer.keepsLinks && link == Link::symbolic) continue;
      if (link == Link::dangling) {
        EXPECT_TRUE(fs::is_empty(dir / "kept")) << "the link's target was not made";
      } else {
        EXPECT_EQ(readFile(linked), (std::vector<std::uint8_t>{'o', 'l', 'd'}))
            << "the other file is untouched";
      }
    }
  }
}

// The memory card through a symbolic link, named by KESTRUN_CARD or lying at the default path:
// every save replaces the file the link leads to, beside it, and the link stays; a dangling link
// and a card with a second name (a hard link) are refused at the start with a line, changing
// nothing.
TEST_F(FileKnobs, ACardNamedThroughALinkKeepsEverySave) {
  for (const bool knob : {true, false}) {
    SCOPED_TRACE(knob ? "KESTRUN_CARD" : Memcard::kDefaultPath);
    TempDir dir;
    const fs::path linked = dir / "synced" / "card.mcr";
    fs::create_directories(linked.parent_path());
    writeFile(linked, Memcard::blankImage());
    const fs::path path = knob ? dir / "card.mcr" : fs::path(Memcard::kDefaultPath);
    fs::create_directories(path.parent_path());
    fs::create_symlink(linked, path);
    if (knob) {
      ASSERT_TRUE(psx::config::set_runtime("KESTRUN_CARD", path.string()));
    }
    {
      Memcard card;
      for (const std::uint8_t fill : {0x11, 0x22}) {
        Memcard::Frame frame;
        frame.fill(fill);
        ASSERT_TRUE(card.writeFrame(700, frame));
        ASSERT_TRUE(card.commit());
        const std::vector<std::uint8_t> saved = readFile(linked);
        ASSERT_EQ(saved.size(), Memcard::kImageBytes);
        EXPECT_EQ(saved[700 * Memcard::kFrameBytes], fill) << "the save reached the linked card";
        EXPECT_TRUE(fs::is_symlink(path)) << "the link stays a link";
        EXPECT_EQ(fs::read_symlink(path), linked);
      }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(linked.parent_path()), fs::directory_iterator()),
              1)
        << "no temporary left beside the card";

    // A card with a second name, and a link to no card: refused, left as they are.
    fs::remove(path);
    fs::create_hard_link(linked, path);
    for (const bool hard : {true, false}) {
      LogCapture log;
      Memcard card;
      card.init();
      EXPECT_FALSE(card.isOpen());
      EXPECT_TRUE(log.contains("refusing the card image " + path.string() + ": ")) << log.all();
      EXPECT_TRUE(log.contains(hard ? "2 names (hard links)" : "which does not exist"))
          << log.all();
      EXPECT_TRUE(log.contains("the machine runs without a card")) << log.all();
      Memcard::Frame frame{};
      EXPECT_FALSE(card.writeFrame(1, frame));
      EXPECT_EQ(fs::symlink_status(path).type(),
                hard ? fs::file_type::regular : fs::file_type::symlink);
      fs::remove(path);
      fs::create_symlink(dir / "none" / "card.mcr", path);
    }
    EXPECT_FALSE(fs::exists(dir / "none"));
    fs::remove(path);
    psx::config::clear_runtime("KESTRUN_CARD");
  }
}

// The card and the settings file, each a link into a folder shared with other programs: opening
// one sweeps what its own interrupted saves left beside the file it leads to (and, for the
// settings, beside the link), and no other program's temporary of the same pattern in either
// folder.
TEST_F(FileKnobs, OpeningACardOrSettingsFileSweepsOnlyItsOwnTemporaries) {
  const pid_t gone = goneProcessId();
  ASSERT_GT(gone, 0);
  const std::string tail = "." + std::to_string(gone) + "-abcdefghij.tmp";
  for (const bool card : {true, false}) {
    const std::string name = card ? "card.mcr" : "settings.ini";
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    writeFile(shared / name, card ? Memcard::blankImage() : std::vector<std::uint8_t>{});
    fs::create_symlink(shared / name, dir / name);
    std::vector<fs::path> own = {shared / (name + tail)};
    own.push_back(card ? shared / (name + ".bak" + tail) : dir / (name + tail));
    const std::vector<fs::path> others = {
        shared / ("notes.txt" + tail),
        shared / ("photo.jpg." + std::to_string(gone) + "-0123456789.tmp"),
        shared / ("report.odt" + tail), dir / ("notes.txt" + tail),
        shared / (name + ".old" + tail)};
    for (const fs::path& file : own) writeFile(file, {1});
    for (const fs::path& file : others) writeFile(file, {1});
    LogCapture log;
    if (card) {
      ASSERT_TRUE(psx::config::set_runtime("KESTRUN_CARD", (dir / name).string()));
      Memcard opened;
      opened.init();
      EXPECT_TRUE(opened.isOpen()) << log.all();
    } else {
      ASSERT_TRUE(psx::config::set_runtime("KESTRUN_SETTINGS", (dir / name).string()));
      psx::config::load_settings();
    }
    for (const fs::path& file : own) {
      EXPECT_FALSE(fs::exists(file)) << file;
      EXPECT_TRUE(
          log.contains("removed " + file.string() + ", left by a write that did not finish"))
          << log.all();
    }
    for (const fs::path& file : others)
      EXPECT_TRUE(fs::exists(file)) << "another program's: " << file;
  }
}

// The card's folder in the run's scratch folder that is a link is refused, even when the card
// there is itself a link to a card kept elsewhere: nothing is made or saved where the folder leads.
TEST_F(FileKnobs, ACardFolderOfTheRunThroughALinkIsRefused) {
  TempDir elsewhere;
  fs::create_directory("scratch");
  fs::create_directory_symlink(elsewhere.path(), "scratch/saves");
  for (const bool linkedCard : {false, true}) {
    if (linkedCard) {
      writeFile(cwd.path() / "card.mcr", Memcard::blankImage());
      fs::create_symlink(cwd.path() / "card.mcr", Memcard::kDefaultPath);
    }
    LogCapture log;
    Memcard card;
    card.init();
    EXPECT_FALSE(card.isOpen());
    EXPECT_TRUE(log.contains("refusing the card image " + std::string(Memcard::kDefaultPath) +
                             ": scratch/saves is a link (to " + elsewhere.path().string() + "): "))
        << log.all();
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()),
              linkedCard ? 1 : 0);
  }
  EXPECT_EQ(readFile(cwd.path() / "card.mcr"), Memcard::blankImage());
}

}  // namespace
}  // namespace kestrun::test

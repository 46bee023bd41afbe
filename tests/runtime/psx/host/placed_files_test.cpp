// Every file the program reads by a path someone else can place (the saved disc, the saved logo,
// ./.env, the settings, the boot executable, the disc image), with a pipe, a device, a link to
// /dev/zero or an 8 GiB file at its place: each reader returns at once without it, and says in a
// line which file it refused and why. The readers run in a child process each, killed after a few
// seconds, so a reader that waits on the pipe or reads the device on fails here instead of holding
// the test or filling the machine's memory. And kestrun-synth with its saved disc and ./.env so
// damaged, and under a file size limit that would end it at its first write.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brisel/platform.h"
#include "runtime/psx/catalog/executable_selection.h"
#include "runtime/psx/catalog/title_disc.h"
#include "runtime/psx/cd/disc.h"
#include "runtime/psx/config/config.h"
#include "runtime/psx/config/launch.h"
#include "runtime/psx/host/saved_logo.h"
#include "support/log_capture.h"
#include "support/placed_files.h"
#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

namespace fs = std::filesystem;
using kestrun::test::Placed;
using kestrun::test::PlacedFile;

constexpr std::chrono::seconds kBudget{10};
constexpr std::uint64_t kExecutableBytes = 4096;

psx::host::TitleIdentity readsTitle() {
  psx::host::TitleIdentity identity;
  identity.title = "Placed Files";
  identity.serial = "PLCD_000.01";
  identity.slug = "placed-files";
  identity.executableSize = kExecutableBytes;
  return identity;
}

const psx::host::TitleIdentity kTitle = readsTitle();

fs::path userFile(const char* name) {
  const std::optional<fs::path> directory = brisel::platform::user_data_directory(kTitle.slug);
  if (!directory) throw std::runtime_error("no per-user directory");
  fs::create_directories(*directory);
  return *directory / name;
}

// One reader of a file by path: where its file lies, what reading it gives (a text; "nothing"
// when it gave nothing), and the line its refusal must write.
struct Reader {
  const char* name;
  std::function<fs::path(const fs::path& dir)> place;
  std::function<std::string(const fs::path& file)> read;
  std::function<std::string(Placed kind, const fs::path& file)> line;
};

const Reader kReaders[] = {
    {"the saved disc (disc-path)", [](const fs::path&) { return userFile(psx::host::SavedDisc::kFileName); },
     [](const fs::path&) { return psx::host::SavedDisc(kTitle).load().value_or("nothing"); },
     [](Placed kind, const fs::path& file) {
       return "[disc:warn] the saved disc " + file.string() + " cannot be read: " +
              kestrun::test::boundedReaderReason(kind, psx::host::SavedDisc::kMaxFileBytes) + "; it is not used";
     }},
    {"the saved logo (picker-logo.rgba)", [](const fs::path&) { return userFile(psx::host::SavedLogo::kFileName); },
     [](const fs::path&) { return psx::host::SavedLogo(kTitle).load() ? "a logo" : "nothing"; },
     [](Placed kind, const fs::path& file) {
       return "[picker:warn] " + file.string() + " cannot be read: " +
              kestrun::test::boundedReaderReason(kind, psx::host::SavedLogo::kMaxFileBytes) +
              "; the selector shows no saved logo";
     }},
    {"./.env", [](const fs::path& dir) { return dir / ".env"; },
     [](const fs::path&) {
       const std::string value = psx::config::launch_setting({"KESTRUN_PLACED_FILES_DISC"});
       return value.empty() ? std::string("nothing") : value;
     },
     [](Placed kind, const fs::path&) {
       return std::string("[cfg:warn] ./.env cannot be read: ") +
              kestrun::test::boundedReaderReason(kind, psx::config::kMaxEnvFileBytes) +
              "; no launch settings are read from it";
     }},
    {"the settings (KESTRUN_SETTINGS)", [](const fs::path& dir) { return dir / "settings.ini"; },
     [](const fs::path& file) {
       psx::config::set_runtime("KESTRUN_SETTINGS", file.string());
       psx::config::load_settings();
       return std::string("nothing");
     },
     [](Placed kind, const fs::path& file) {
       return "[cfg:warn] settings file " + file.string() + ": " +
              kestrun::test::boundedReaderReason(kind, 1 << 20) + "; no settings are read from it";
     }},
    {"the boot executable", [](const fs::path& dir) { return dir / std::string(kTitle.serial); },
     [](const fs::path& file) {
       const psx::host::SelectionResult r = psx::host::selectExecutableFile(file, {&kTitle, 1});
       return r.kind == psx::host::SelectionKind::Selected ? std::string("selected") : r.message;
     },
     // Not logged here: the caller says the selection's message in its own line.
     [](Placed kind, const fs::path& file) {
       return kind == Placed::hugeFile
                  ? std::string(kTitle.serial) + " identity mismatch: expected " + std::to_string(kExecutableBytes) +
                        " bytes, got " + std::to_string(kestrun::test::kHugeFileBytes)
                  : "cannot read " + file.string() + ": " + kestrun::test::boundedReaderReason(kind, 0);
     }},
    {"the disc image", [](const fs::path& dir) { return dir / "disc.chd"; },
     [](const fs::path& file) {
       psx::cd::Disc disc;
       return disc.openImage(file.string()) ? std::string("opened") : "nothing (" + disc.failure() + ")";
     },
     // No size cap: an image is large. The huge file is read as far as its header, found to be no
     // CHD by libchdr, and refused in libchdr's words.
     [](Placed kind, const fs::path& file) {
       return "[disc:error] " + file.string() + ": " +
              (kind == Placed::hugeFile ? std::string("invalid data") : std::string("is not a regular file"));
     }},
};

TEST(PlacedFiles, EveryReaderRefusesWhatIsNoFileAtOnceByName) {
  for (const Reader& reader : kReaders) {
    for (const PlacedFile& placed : kestrun::test::kPlacedFiles) {
      SCOPED_TRACE(std::string(reader.name) + " as " + placed.name);
      const kestrun::test::TempDir dir;
      const fs::path file = reader.place(dir.path());
      kestrun::test::place(placed.kind, file);
      const auto started = std::chrono::steady_clock::now();
      const std::optional<std::string> answer = kestrun::test::inChildWithin(kBudget, [&] {
        fs::current_path(dir.path());
        kestrun::test::LogCapture log;
        const std::string outcome = reader.read(file);
        return outcome + "\n" + log.all();
      });
      fs::remove(file);  // the next place is clean, whatever this one was
      ASSERT_TRUE(answer) << "the reader did not return within " << kBudget.count()
                          << " s (it waits on the file or reads it on), or it died";
      const std::string outcome = answer->substr(0, answer->find('\n'));
      const std::string lines = answer->substr(answer->find('\n') + 1);
      const std::string line = reader.line(placed.kind, file);
      if (std::string(reader.name) == "the boot executable") {
        EXPECT_EQ(outcome, line);
      } else {
        EXPECT_EQ(outcome.substr(0, 7), "nothing") << outcome;
        EXPECT_NE(lines.find(line), std::string::npos) << "wanted: " << line << "\n" << lines;
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "at once";
    }
  }
}

// kestrun-synth with no disc named but a drop-in image beside it, and its saved disc and ./.env
// damaged alike: the run says it refused each, by name, finds the drop-in and reaches its end.
TEST(PlacedFiles, ARunRefusesTheSavedDiscAndTheEnvFileAndGoesOn) {
  const kestrun::synth::SynthTitle synth{SYNTH_EXE};
  for (const PlacedFile& placed : kestrun::test::kPlacedFiles) {
    SCOPED_TRACE(placed.name);
    const kestrun::test::TempDir dir;
    std::string error;
    ASSERT_TRUE(kestrun::synth::makeDisc(synth.exe(), dir / "synth.chd", &error)) << error;
    fs::create_directories(dir / "synthetic");
    const fs::path saved = dir / "synthetic" / psx::host::SavedDisc::kFileName;
    kestrun::test::place(placed.kind, saved);
    kestrun::test::place(placed.kind, dir / ".env");
    // At most a minute: a run that waits on a file is ended then, with status 124.
    const kestrun::test::ProcessResult r = kestrun::synth::runIn(
        dir.path(), "timeout", {"60", KESTRUN_SYNTH}, {"KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=3"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(kestrun::synth::holds(
        r, "[disc:warn] the saved disc " + saved.string() + " cannot be read: " +
               kestrun::test::boundedReaderReason(placed.kind, psx::host::SavedDisc::kMaxFileBytes) + "; it is not used"))
        << r.output;
    EXPECT_TRUE(kestrun::synth::holds(r, "[cfg:warn] ./.env cannot be read: " +
                                             kestrun::test::boundedReaderReason(placed.kind, psx::config::kMaxEnvFileBytes) +
                                             "; no launch settings are read from it"))
        << r.output;
    EXPECT_TRUE(kestrun::synth::holds(r, "run complete: product_steps=3")) << r.output;
    fs::remove(saved);
    fs::remove(dir / ".env");
  }
}

// kestrun-synth under a file size limit of 0 bytes (ulimit -f 0), its log named by KESTRUN_LOG_FILE:
// a limit whose signal would end it at its first write (leaving an empty log and no line). Every
// write that fails is said instead, the log's once, with the system's reason, and the run ends with
// the reason it cannot start (the executable it extracts cannot be written), status 2.
TEST(PlacedFiles, ARunUnderAFileSizeLimitSaysEveryWriteItCouldNotMake) {
  const kestrun::synth::SynthTitle synth{SYNTH_EXE};
  const kestrun::test::TempDir dir;
  std::string error;
  ASSERT_TRUE(kestrun::synth::makeDisc(synth.exe(), dir / "synth.chd", &error)) << error;
  const fs::path log = dir / "run.log";
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime writes a file of its own before the program's first line, where the
  // limit's signal would end it: there the shell has the signal ignored first, as a parent may,
  // which the program keeps.
  const std::string limit = "trap '' XFSZ && ulimit -f 0";
#else
  const std::string limit = "ulimit -f 0";
#endif
  const kestrun::test::ProcessResult r = kestrun::synth::runIn(
      dir.path(), "bash", {"-c", limit + " && exec timeout 60 \"$0\" \"$@\"", KESTRUN_SYNTH},
      {"KESTRUN_DISC=synth.chd", "KESTRUN_NOPACE=1", "KESTRUN_NATIVE_FRAMES=3",
       "KESTRUN_LOG_FILE=" + log.string()});
  EXPECT_EQ(r.status, 2) << "128 + " << SIGXFSZ << " is an end by the limit's signal\n" << r.output;
  const std::string said =
      "[log:error] writing the log file " + log.string() + " failed: File too large; the log goes to standard error";
  const std::size_t first = r.output.find(said);
  EXPECT_NE(first, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(said, first + 1), std::string::npos) << "said once\n" << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "[provision:error] writing ")) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, ": File too large")) << r.output;
  EXPECT_TRUE(kestrun::synth::holds(r, "[setup:error] Synthetic Title cannot start: synth.chd is its disc")) << r.output;
  EXPECT_EQ(fs::file_size(log), 0u);
}

}  // namespace

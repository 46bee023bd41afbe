// A shown run of kestrun-synth whose UI assets were damaged: a folder, a pipe, a link to an endless
// device or a file far too large at the place of a font or of the menu document. Each is refused
// with a line naming it, nothing waits on it, and the run goes on without it to the end of its
// budget, with status 0.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "synth_run.h"
#include "synth_title.h"

namespace {

using kestrun::synth::holds;
using kestrun::test::ProcessResult;

constexpr const char* kNotRegular = "it is not a regular file (a device, pipe or socket)";

enum class Damage { folder, pipe, endlessDevice, hugeFile };

struct Case {
  const char* file;  // in assets/ui
  Damage damage;
  std::string reason;
  std::string after;  // the line that says what the run does without it
};

TEST(AssetFiles, ADamagedAssetIsRefusedByNameAndTheShownRunReachesItsEnd) {
  const kestrun::synth::SynthTitle synth{SYNTH_EXE};
  const Case cases[] = {
      {"FiraSans-Regular.ttf", Damage::folder, "it is a directory", "assets: 3 of 4 found in "},
      {"FiraSans-Regular.ttf", Damage::pipe, kNotRegular, "assets: 3 of 4 found in "},
      {"FiraSans-Regular.ttf", Damage::endlessDevice, kNotRegular, "assets: 3 of 4 found in "},
      {"button-prompts.ttf", Damage::hugeFile,
       "it holds 41943040 bytes, more than the 33554432 expected", "assets: 3 of 4 found in "},
      {"menu.xml", Damage::pipe, kNotRegular,
       "MENU UNAVAILABLE: the overlay is up but has nothing to show. "},
  };
  for (const Case& c : cases) {
    const kestrun::test::TempDir dir;
    std::string error;
    ASSERT_TRUE(kestrun::synth::makeDisc(synth.exe(), dir / "synth.chd", &error)) << error;
    const std::filesystem::path ui = dir / "assets" / "ui";
    std::filesystem::create_directories(ui);
    std::filesystem::copy(std::filesystem::path(KESTRUN_BUILD_DIR) / "assets" / "ui", ui);
    const std::filesystem::path place = ui / c.file;
    std::filesystem::remove(place);
    switch (c.damage) {
      case Damage::folder: std::filesystem::create_directory(place); break;
      case Damage::pipe: ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); break;
      case Damage::endlessDevice: std::filesystem::create_symlink("/dev/zero", place); break;
      case Damage::hugeFile:
        kestrun::test::writeFile(place, {});
        std::filesystem::resize_file(place, 40 << 20);  // a hole, taking no room on the disk
        break;
    }
    // At most a minute: a run that waits on the damaged file is ended then, with status 124.
    const ProcessResult r = kestrun::synth::runIn(
        dir.path(), "timeout", {"60", KESTRUN_SYNTH},
        {"KESTRUN_DISC=synth.chd", "KESTRUN_SHOW_WINDOW=1", "KESTRUN_NATIVE_FRAMES=300",
         "KESTRUN_ASSET_DIR=" + dir.path().string()});
    SCOPED_TRACE(place.string());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(holds(r, "[ui:error] asset REFUSED: " + place.string() +
                             " cannot be read: " + c.reason + "; the run goes on without it"))
        << r.output;
    EXPECT_TRUE(holds(r, c.after)) << r.output;
    EXPECT_TRUE(holds(r, "run complete: product_steps=300 ")) << r.output;
  }
}

}  // namespace

// The saved panel logo: what loads, what is ignored and with which message, and a save that fails
// keeping the previous file.
#include "runtime/psx/host/saved_logo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/psx/catalog/title_catalog.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using kestrun::test::LogCapture;
using kestrun::test::ScopedEnv;
using kestrun::test::TempDir;

// Builds the 16 bytes that open a saved logo: the eight characters of the magic, then width and
// height as 32-bit values, lowest byte first. A width of 1025 becomes 01 04 00 00. The tests
// append pixel bytes to it, put the result on disk with the fixture's write, and see what load
// makes of it. The magic must have at least eight characters, since exactly eight are read.
std::string header(const char* magic, std::uint32_t width, std::uint32_t height) {
  std::string bytes(magic, 8);
  for (std::uint32_t v : {width, height})
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(v >> shift);
  return bytes;
}

class SavedLogoTest : public ::testing::Test {
 protected:
  // The slug has to match the directory named in file, or the tests would look at a different path
  // from the one SavedLogo uses.
  SavedLogoTest() { identity.slug = "logotitle"; }
  void write(const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, so it is closed and flushed when the statement ends, and the size
    // checks and load that follow see every byte. Opening it also truncates, so each case replaces
    // the one before.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // Fills four bytes per pixel with a count that starts at seed and wraps at 256, so logos with
  // different seeds differ from their first byte.
  static psx::host::LogoImage logo(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
    psx::host::LogoImage image{width, height, {}};
    for (std::uint32_t i = 0; i < width * height * 4; ++i)
      image.rgba.push_back(static_cast<std::uint8_t>(seed + i));
    return image;
  }

  // Must stay the first member: config and file are initialised from it, in declaration order.
  TempDir home;
  ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
  std::filesystem::path file = home / "config/logotitle/picker-logo.rgba";
  psx::host::TitleIdentity identity;
};

TEST_F(SavedLogoTest, SavesAndLoadsTheLargestLogo) {
  const psx::host::SavedLogo saved(identity);
  EXPECT_FALSE(saved.load()) << "nothing saved yet";
  const psx::host::LogoImage big = logo(1024, 1024, 3);
  ASSERT_TRUE(saved.save(big));
  EXPECT_EQ(std::filesystem::file_size(file), 16u + 1024u * 1024u * 4u);
  const std::optional<psx::host::LogoImage> loaded = saved.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->width, 1024u);
  EXPECT_EQ(loaded->height, 1024u);
  EXPECT_EQ(loaded->rgba, big.rgba);
}

TEST_F(SavedLogoTest, DamagedFilesAreIgnoredAndLeftAsTheyAre) {
  const std::string pixels(2 * 3 * 4, 'x');
  struct Case {
    std::string bytes;
    const char* message;  // nullptr: ignored without a word
  };
  // Each case breaks one thing. The 1025-wide logo carries all its 4100 pixel bytes, so only its
  // side can be refused; the 2x3 one has 23 of its 24. The ten-byte string needs its explicit
  // length because it holds a zero byte, and it ends inside the width.
  const Case cases[] = {
      {header("PSXLOGO1", 1025, 1) + std::string(1025 * 4, 'x'), "holds a 1025x1 logo; ignored"},
      {header("PSXLOGO1", 0, 5), "holds a 0x5 logo; ignored"},
      {header("PSXLOGO1", 2, 3) + pixels.substr(1), "is cut short; ignored"},
      {header("PSXLOGO2", 2, 3) + pixels, nullptr},
      {std::string("PSXLOGO1\x02\x00", 10), nullptr},
      {"PSX", nullptr},
  };
  const psx::host::SavedLogo saved(identity);
  for (const Case& c : cases) {
    write(c.bytes);
    // A new capture for each case keeps an earlier case's warning from satisfying this one.
    LogCapture log;
    EXPECT_FALSE(saved.load()) << c.bytes.size();
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has("picker:warn", file.string() + " " + c.message)) << log.all();
    } else {
      EXPECT_FALSE(log.contains("[picker")) << log.all();
    }
    EXPECT_EQ(std::filesystem::file_size(file), c.bytes.size())
        << "the reader never repairs the file";
  }
  // The same header and pixels undamaged do load, through the same object that just refused six
  // files.
  write(header("PSXLOGO1", 2, 3) + pixels);
  EXPECT_TRUE(saved.load());
}

TEST_F(SavedLogoTest, AFailedSaveKeepsThePreviousFile) {
  const psx::host::SavedLogo saved(identity);
  ASSERT_TRUE(saved.save(logo(2, 2, 1)));
  // A directory under the pending file's name makes opening that file for writing fail.
  std::filesystem::create_directories(file.string() + ".pending");
  LogCapture log;
  EXPECT_FALSE(saved.save(logo(4, 4, 9)));
  EXPECT_TRUE(log.contains("[picker:warn] cannot keep the logo: cannot write " + file.string() +
                           ".pending"))
      << log.all();
  const std::optional<psx::host::LogoImage> kept = saved.load();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->width, 2u);
  EXPECT_EQ(kept->rgba, logo(2, 2, 1).rgba);
}

// A logo whose pixels do not fill its sides exactly, or whose sides load would refuse, is never
// written: the file keeps the last good logo.
TEST_F(SavedLogoTest, ALogoThatWouldNotLoadBackIsNotSaved) {
  const psx::host::SavedLogo saved(identity);
  ASSERT_TRUE(saved.save(logo(2, 2, 1)));
  psx::host::LogoImage shortPixels = logo(3, 3, 4);
  shortPixels.rgba.pop_back();
  psx::host::LogoImage longPixels = logo(3, 3, 4);
  longPixels.rgba.push_back(0);
  // The 3x3 logos hold 35 and 37 bytes instead of 36. The 0x3 and 1025x1 ones have matching pixel
  // counts, so only their sides are wrong.
  const psx::host::LogoImage cases[] = {shortPixels, longPixels, {0, 3, {}}, logo(1025, 1, 2), {2, 2, {}}};
  for (const psx::host::LogoImage& bad : cases) {
    LogCapture log;
    EXPECT_FALSE(saved.save(bad)) << bad.width << "x" << bad.height << ", " << bad.rgba.size();
    EXPECT_TRUE(log.contains("[picker:warn] cannot keep a " + std::to_string(bad.width) + "x" +
                             std::to_string(bad.height) + " logo of " + std::to_string(bad.rgba.size()) +
                             " bytes; not saved"))
        << log.all();
  }
  // One read after the loop covers all five cases, as none of them has these pixels.
  EXPECT_EQ(saved.load()->rgba, logo(2, 2, 1).rgba);
}

}  // namespace

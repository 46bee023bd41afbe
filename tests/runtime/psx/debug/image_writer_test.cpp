/*
 * Exercises the picture and clip writers through their files: each successful case writes known
 * pixels, then has outside programs decode the result and compare it with those pixels. Pixel data
 * comes from a seeded generator, so a run can be repeated exactly. The checker script receives the
 * expected pixels as a raw file next to the picture, while pngcheck and apngdis give a second
 * opinion on clips. The refusal cases look at the return value, the logged reason and the file
 * system, because a refused or failed write must leave nothing behind.
 */
#include "runtime/psx/debug/image_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using kestrun::test::LogCapture;
using kestrun::test::runProgram;
using kestrun::test::TempDir;

// The same seed gives the same bytes on every run. The state wraps modulo 2^32 and only its top
// byte is used, since the low bits of such a generator repeat after short periods.
std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint32_t seed) {
  std::vector<std::uint8_t> out(bytes);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

std::span<const std::byte> asBytes(const std::vector<std::uint8_t>& v) { return std::as_bytes(std::span(v)); }

// Runs the independent checker on a written file; "ok" when Pillow and the chunk reader agree.
std::string check(const std::string& mode, const fs::path& file, const std::vector<std::uint8_t>& raw, int w,
                  int h, const std::string& delays = {}) {
  // The raw copy sits beside the picture under its full name, so "a.png" gets "a.png.raw" and the
  // picture itself is not overwritten.
  const fs::path rawPath = file.string() + ".raw";
  kestrun::test::writeFile(rawPath, raw);
  std::vector<std::string> argv = {KESTRUN_PYTHON, KESTRUN_CHECK_IMAGES, mode, file.string(), rawPath.string(),
                                   std::to_string(w), std::to_string(h)};
  // Without delays the argument is left out altogether, not passed as an empty string.
  if (!delays.empty()) argv.push_back(delays);
  const auto result = runProgram(argv);
  return result.status == 0 ? "ok" : result.output;
}

TEST(ImageWriter, PicturesDecodeToTheirPixelsAsPpmOrPng) {
  TempDir dir;
  const auto rgb = pattern(7 * 5 * 3, 1);
  struct Case {
    std::string name;
    const char* magic;
  };
  // The last extension decides the format and its case matters: only a final ".ppm" gives a PPM,
  // so "shot.PPM" and "shot.ppm.png" are PNGs. In the magic strings the hex escape ends before
  // "P", which is not a hex digit.
  const std::vector<Case> cases = {
      {"deep/er/shot.ppm", "P6\n7 5\n255\n"},  // parents created
      {"shot.PPM", "\x89PNG"},
      {"shot.ppm.png", "\x89PNG"},
      {"noext", "\x89PNG"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    ASSERT_TRUE(psx::debug::writeImageRgb24(path.c_str(), rgb.data(), 7, 5)) << c.name;
    const std::string text = kestrun::test::readText(path);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.magic, 0), 0u) << c.name;
    EXPECT_EQ(check("image", path, rgb, 7, 5), "ok") << c.name;
  }
  // The bare name ".ppm" has no stem: it is a PNG.
  const fs::path cwd = fs::current_path();
  // The name must reach the writer without any directory, so the working directory moves for one
  // call. That call is checked with EXPECT, which does not return on failure, so the old directory
  // is restored either way.
  fs::current_path(dir.path());
  EXPECT_TRUE(psx::debug::writeImageRgb24(".ppm", rgb.data(), 7, 5));
  fs::current_path(cwd);
  EXPECT_EQ(kestrun::test::readText(dir / ".ppm").rfind("\x89PNG", 0), 0u);
}

TEST(ImageWriter, ClipsAreValidAnimatedPngsToIndependentDecoders) {
  TempDir dir;
  struct Case {
    int w, h;
    std::vector<std::uint16_t> delays;
  };
  // 23 different delays, 10 to 32, so a delay attached to the wrong frame changes the list the
  // checker compares.
  std::vector<std::uint16_t> many(23);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(10 + i);
  const std::vector<Case> cases = {
      {9, 4, {40}},
      {1, 3, {16, 17, 33}},
      {33, 21, {10, 20, 30, 40, 50}},
      {2, 5, many},  // more frames than the writer has workers
  };
  for (const auto& c : cases) {
    std::string delayText;
    for (std::uint16_t delay : c.delays) delayText += (delayText.empty() ? "" : ",") + std::to_string(delay);
    // Files are named by width alone; the cases must keep distinct widths or they would overwrite
    // each other's clip.
    const fs::path path = dir / ("clip" + std::to_string(c.w) + ".png");
    // The frames lie back to back in one buffer, four bytes a pixel: 33x21 with 5 delays needs 33
    // * 21 * 4 * 5 = 13,860 bytes.
    const auto rgba = pattern(static_cast<std::size_t>(c.w * c.h * 4) * c.delays.size(), c.w);
    ASSERT_TRUE(psx::debug::writeAnimationRgba(path.c_str(), asBytes(rgba), c.w, c.h, c.delays));
    EXPECT_EQ(check("clip", path, rgba, c.w, c.h, delayText), "ok") << path;

    const auto verbose = runProgram({KESTRUN_PNGCHECK, "-v", path.string()});
    EXPECT_EQ(verbose.status, 0) << verbose.output;
    // pngcheck checks the CRCs and the order of the chunks it lists (it does not read the
    // animation chunks' contents; the checker script reads their sequence numbers).
    std::string order;
    const std::regex chunk("chunk ([A-Za-z]{4}) at");
    for (std::sregex_iterator it(verbose.output.begin(), verbose.output.end(), chunk), end; it != end; ++it) {
      order += (*it)[1].str() + " ";
    }
    // The first frame is the PNG's ordinary image, in IDAT; each later one adds an fcTL and a
    // single fdAT. Three delays give "IHDR acTL fcTL IDAT fcTL fdAT fcTL fdAT IEND ".
    std::string want = "IHDR acTL fcTL IDAT ";
    for (std::size_t i = 1; i < c.delays.size(); ++i) want += "fcTL fdAT ";
    EXPECT_EQ(order, want + "IEND ");

    // apngdis leaves its frames beside its input, so each clip is split in a folder of its own and
    // frames of different cases cannot mix.
    const fs::path split = dir / ("split" + std::to_string(c.w));
    fs::create_directories(split);
    fs::copy_file(path, split / "clip.png");
    const auto dis = runProgram({KESTRUN_APNGDIS, (split / "clip.png").string(), "frame"});
    ASSERT_EQ(dis.status, 0) << dis.output;
    const std::size_t frameBytes = static_cast<std::size_t>(c.w * c.h * 4);
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      // apngdis pads the frame numbers to the digits of the count.
      std::string number = std::to_string(i + 1);
      // With 23 frames, "1" becomes "01" and "12" stays; with 5 frames nothing is added. The
      // subtraction cannot wrap, as a frame number has no more digits than the count.
      number.insert(0, std::to_string(c.delays.size()).size() - number.size(), '0');
      const fs::path frame = split / ("frame" + number + ".png");
      std::vector<std::uint8_t> rgb;
      // Copies the three colour bytes of each pixel and drops the alpha, because the "image" check
      // expects RGB.
      for (std::size_t p = i * frameBytes; p < (i + 1) * frameBytes; p += 4) rgb.insert(rgb.end(), &rgba[p], &rgba[p + 3]);
      EXPECT_EQ(check("image", frame, rgb, c.w, c.h), "ok") << frame;
    }
  }
}

TEST(ImageWriter, FlatFramesFilterToZeroDifferencesAndAlphaIsIgnored) {
  TempDir dir;
  std::vector<std::uint8_t> a(4 * 3 * 4), b(4 * 3 * 4);
  for (std::size_t i = 0; i < a.size(); i += 4) {
    a[i] = 10, a[i + 1] = 20, a[i + 2] = 30, a[i + 3] = 0;
    // The alpha runs 0, 4, ... 44 over the twelve pixels, while the other picture has 0
    // throughout; the colours are equal.
    b[i] = 10, b[i + 1] = 20, b[i + 2] = 30, b[i + 3] = static_cast<std::uint8_t>(i);
  }
  const std::vector<std::uint16_t> delays = {100};
  ASSERT_TRUE(psx::debug::writeAnimationRgba((dir / "a.png").c_str(), asBytes(a), 4, 3, delays));
  ASSERT_TRUE(psx::debug::writeAnimationRgba((dir / "b.png").c_str(), asBytes(b), 4, 3, delays));
  // Comparing whole files also requires the output to depend on nothing but the input, such as the
  // time of writing.
  EXPECT_EQ(kestrun::test::readFile(dir / "a.png"), kestrun::test::readFile(dir / "b.png"));
  EXPECT_EQ(check("clip", dir / "a.png", a, 4, 3, "100"), "ok");
}

TEST(ImageWriter, BadRequestsAreRefusedAndLeaveNoFile) {
  TempDir dir;
  LogCapture log;
  const auto rgb = pattern(4 * 4 * 3, 2);
  // The parent "sub" does not exist. Its absence afterwards shows that a request is refused before
  // any directory is created.
  const fs::path under = dir / "sub" / "x.png";
  EXPECT_FALSE(psx::debug::writeImageRgb24(under.c_str(), nullptr, 4, 4));
  EXPECT_FALSE(psx::debug::writeImageRgb24(under.c_str(), rgb.data(), 0, 4));
  EXPECT_FALSE(psx::debug::writeImageRgb24(nullptr, rgb.data(), 4, 4));
  EXPECT_TRUE(log.contains("[image_write:error] refusing to write: path=(null) rgb="));
  EXPECT_TRUE(log.contains(" 0x4"));
  EXPECT_FALSE(fs::exists(dir / "sub"));

  const auto rgba = pattern(4 * 4 * 4 * 2, 3);
  const std::vector<std::uint16_t> two = {10, 10};
  // Two 4x4 frames need 4 * 4 * 4 * 2 = 128 bytes. These spans hold 127 and 64, and the longer
  // buffer below holds 129; the size must match exactly.
  const std::vector<std::span<const std::byte>> wrong = {asBytes(rgba).first(rgba.size() - 1),
                                                         asBytes(rgba).first(rgba.size() / 2)};
  for (const auto& frames : wrong) {
    EXPECT_FALSE(psx::debug::writeAnimationRgba(under.c_str(), frames, 4, 4, two));
  }
  std::vector<std::uint8_t> longer = rgba;
  longer.push_back(0);
  EXPECT_FALSE(psx::debug::writeAnimationRgba(under.c_str(), asBytes(longer), 4, 4, two));
  EXPECT_FALSE(psx::debug::writeAnimationRgba(under.c_str(), asBytes(rgba), 4, 4, {}));
  // The frame count in the message is the number of delays, not a figure worked out from the
  // bytes.
  EXPECT_TRUE(log.has("image_write:error", "refusing to write clip " + under.string() + ": 4x4, 2 frame(s)"));
  EXPECT_TRUE(log.has("image_write:error", "refusing to write clip " + under.string() + ": 4x4, 0 frame(s)"));
  EXPECT_FALSE(fs::exists(dir / "sub"));

  // A parent that is a file cannot become a directory.
  kestrun::test::writeFile(dir / "plain", {1});
  const fs::path blocked = dir / "plain" / "x.ppm";
  EXPECT_FALSE(psx::debug::writeImageRgb24(blocked.c_str(), rgb.data(), 4, 4));
  EXPECT_FALSE(psx::debug::writeAnimationRgba(blocked.c_str(), asBytes(rgba), 4, 4, two));
  EXPECT_TRUE(log.has("image_write:error", "cannot create the parent directory of " + blocked.string() +
                                               " — NOTHING written"));

  // A device or a pipe is neither written to nor replaced; a pipe is never opened, which would wait
  // for a reader.
  const fs::path pipe = dir / "pipe.ppm";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // /dev/full can be opened but fails on writing, so the expected message shows that the kind of
  // file was examined, not that a write ran out of space.
  for (const fs::path& special : {fs::path("/dev/full"), pipe}) {
    EXPECT_FALSE(psx::debug::writeImageRgb24(special.c_str(), rgb.data(), 4, 4));
    EXPECT_FALSE(psx::debug::writeAnimationRgba(special.c_str(), asBytes(rgba), 4, 4, two));
    EXPECT_TRUE(log.has("image_write:error", "nothing written to " + special.string() + ": " + special.string() +
                                                 ": it is not a regular file (a device, pipe or socket)"))
        << log.all();
  }
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  EXPECT_TRUE(fs::is_fifo(pipe));
  std::string why;
  // The optional last argument receives the same reason that goes to the log.
  EXPECT_FALSE(psx::debug::writeImageRgb24(pipe.c_str(), rgb.data(), 4, 4, &why));
  EXPECT_EQ(why, "nothing written to " + pipe.string() + ": " + pipe.string() +
                     ": it is not a regular file (a device, pipe or socket)");
}

// A write that fails after the file was opened (here: the disk allows only 1,000 bytes per file)
// leaves nothing at the path, for every kind of picture.
TEST(ImageWriter, AWriteThatFailsPartWayLeavesNoFile) {
  TempDir dir;
  // Noise hardly compresses, so the PNG and the clip also pass the 1,000-byte limit; the PPM needs
  // 12,288 bytes for its pixels alone.
  const std::vector<std::uint8_t> rgb = pattern(64 * 64 * 3, 5);
  const std::vector<std::uint8_t> rgba = pattern(64 * 64 * 4 * 2, 6);
  const std::vector<std::uint16_t> two = {100, 100};
  const int status = kestrun::test::runWithFileSizeLimit(1000, [&] {
    // The chain stops at the first write that succeeds, so all three kinds are tried only when
    // each one fails, which is what status 0 reports.
    const bool any = psx::debug::writeImageRgb24((dir / "a.ppm").c_str(), rgb.data(), 64, 64) ||
                     psx::debug::writeImageRgb24((dir / "a.png").c_str(), rgb.data(), 64, 64) ||
                     psx::debug::writeAnimationRgba((dir / "a.apng").c_str(), asBytes(rgba), 64, 64, two);
    return any ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "every write must fail";
  for (const char* name : {"a.ppm", "a.png", "a.apng"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

}  // namespace

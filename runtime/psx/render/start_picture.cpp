/*
 * Draws the picture shown while a title's start is prepared, straight into a caller's buffer of
 * four-byte pixels: the title, a line saying what is being done, and a progress bar with a light
 * sweeping along it. The constructor opens the two faces, and drawing goes on without text when
 * one is missing. Each call to draw compares its input with what it drew last, repaints as little
 * as that allows, and returns the range of rows it wrote. This relies on the caller keeping the
 * buffer's contents between calls, since unchanged rows are not painted again.
 */
#include "runtime/psx/render/start_picture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "brisel/log.h"
#include "runtime/psx/machine/platform/asset_set.h"
#include "runtime/psx/msdf/msdf_font.h"

namespace psx::render {

namespace {

constexpr const char* kPictureChannel = "render";
// The UI's own faces, then faces a desktop usually has.
constexpr const char* kTitleFaces[] = {"FiraSans-Bold.ttf", "FiraSans-Regular.ttf"};
constexpr const char* kTextFaces[] = {"FiraSans-Regular.ttf"};
// Tried in this order, and only after the asset names have failed.
constexpr const char* kSystemFaces[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf",
    "/usr/share/fonts/truetype/freefont/FreeSans.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
};
constexpr std::uint8_t kTitleInk[3] = {240, 242, 246};
constexpr std::uint8_t kTextInk[3] = {170, 178, 192};
// The sweeping light: its width as a share of the bar's, one pass along it, and how much it adds.
constexpr double kSweepShare = 0.18;
constexpr double kSweepSeconds = 1.4;
constexpr double kSweepLight = 70;

// The code points of UTF-8 text; a byte that starts no valid sequence stands for itself.
std::vector<std::uint32_t> codePoints(std::string_view text) {
  // For example C3 A9 has a lead with one byte to follow: 0x03 shifted left by 6, with 0x29 put
  // in, gives 0xE9.
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int more = lead < 0x80           ? 0
                     : (lead >> 5) == 0x6  ? 1
                     : (lead >> 4) == 0xE  ? 2
                     : (lead >> 3) == 0x1E ? 3
                                           : -1;
    std::uint32_t code = more == 0   ? lead
                         : more == 1 ? lead & 0x1Fu
                         : more == 2 ? lead & 0x0Fu
                                     : lead & 0x07u;
    // The whole sequence must lie inside the text before its later bytes are read. The max keeps
    // -1, a byte that cannot lead, from turning into a huge offset.
    bool valid = more >= 0 && i + static_cast<std::size_t>(std::max(more, 0)) < text.size();
    for (int k = 1; valid && k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Steps over the one bad byte only, so a good sequence right behind it is still read, and the
    // loop moves on in every case.
    if (!valid) {
      out.push_back(lead);
      i += 1;
      continue;
    }
    out.push_back(code);
    i += static_cast<std::size_t>(more) + 1;
  }
  return out;
}

// A view of the caller's pixels, with rows packed without padding. Colours are passed in as RGB
// and swapped on writing when the buffer is BGRA.
struct Canvas {
  std::span<std::uint8_t> pixels;
  psx::present::PixelSize size;
  bool bgra = false;

  // Does no bounds check: x and y must lie inside the size.
  void put(std::uint32_t x, std::uint32_t y, const std::uint8_t (&rgb)[3]) const {
    std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * size.width + x) * 4;
    p[0] = bgra ? rgb[2] : rgb[0];
    p[1] = rgb[1];
    p[2] = bgra ? rgb[0] : rgb[2];
    p[3] = 255;
  }
  // Ink over what is there, by coverage 0..255.
  void blend(std::int64_t x, std::int64_t y, const std::uint8_t (&ink)[3],
             unsigned coverage) const {
    // Glyphs may hang over any edge, so positions are signed and pixels outside are dropped here.
    if (x < 0 || y < 0 || x >= size.width || y >= size.height || coverage == 0) return;
    std::uint8_t* p = pixels.data() +
                      (static_cast<std::size_t>(y) * size.width + static_cast<std::size_t>(x)) * 4;
    const std::uint8_t rgb[3] = {bgra ? ink[2] : ink[0], ink[1], bgra ? ink[0] : ink[2]};
    // Adding 127 rounds to the nearest value. Ink 240 over 16 at coverage 128 gives (30720 + 2032
    // + 127) / 255 = 128.
    for (int c = 0; c < 3; ++c)
      p[c] = static_cast<std::uint8_t>((rgb[c] * coverage + p[c] * (255 - coverage) + 127) / 255);
  }
  void fillRows(std::uint32_t first, std::uint32_t count, const std::uint8_t (&rgb)[3]) const {
    for (std::uint32_t y = first; y < first + count && y < size.height; ++y)
      for (std::uint32_t x = 0; x < size.width; ++x) put(x, y, rgb);
  }
};

}  // namespace

// The font library is declared before the fonts, so it is destroyed after them.
struct StartPicture::Faces {
  psx::render::msdf::FontLibrary library;
  std::unique_ptr<psx::render::msdf::Font> title;
  std::unique_ptr<psx::render::msdf::Font> text;

  // The first face of the names that opens: under the asset root, else the system's. A face that
  // is there but cannot be read (a folder, a pipe, a device, a huge file) is named and passed over.
  std::unique_ptr<psx::render::msdf::Font> open(std::span<const char* const> names) {
    const psx::platform::AssetSet assets;
    for (const char* name : names)
      if (auto font = openFace(assets.resolve(name))) return font;
    for (const char* path : kSystemFaces)
      if (auto font = openFace(path)) return font;
    return nullptr;
  }

  std::unique_ptr<psx::render::msdf::Font> openFace(const std::string& path) {
    brisel::platform::ReadFailure unread;
    std::unique_ptr<psx::render::msdf::Font> font =
        psx::render::msdf::Font::open(library, path, &unread);
    // A missing file is the normal case while the names are tried in turn, so it is passed over
    // without a warning.
    if (!font && !unread.reason.empty() &&
        unread.kind != brisel::platform::ReadFailure::Kind::missing)
      brisel::warn(kPictureChannel,
                   "the text face {} cannot be read: {}; the start picture does without it", path,
                   unread.reason);
    return font;
  }

  // The width of the text at this pixel size.
  static std::int64_t measure(FT_Face face, const std::vector<std::uint32_t>& text) {
    // The face must already be set to the wanted pixel size. Advances are in 64ths of a pixel, so
    // 640 counts as 10; characters that fail to load are left out, as they are in `write`.
    std::int64_t width = 0;
    for (const std::uint32_t code : text) {
      if (FT_Load_Char(face, code, FT_LOAD_DEFAULT) != 0) continue;
      width += face->glyph->advance.x >> 6;
    }
    return width;
  }

  // Draws the text centred on x = middle with its baseline at `baseline`, at `pixels` high or as
  // much smaller as makes it fit `room`.
  static void write(const Canvas& canvas, psx::render::msdf::Font* font, std::string_view text,
                    std::int64_t middle, std::int64_t baseline, std::uint32_t pixels,
                    std::int64_t room, const std::uint8_t (&ink)[3]) {
    if (font == nullptr || text.empty() || pixels == 0) return;
    FT_Face face = font->face();
    const std::vector<std::uint32_t> codes = codePoints(text);
    std::int64_t width = 0;
    // Each try is an eighth smaller, rounded down: 50, 43, 37 and so on. The face stays at the
    // size that fitted, and the rendering below uses it.
    for (std::uint32_t size = pixels; size >= 8; size = size * 7 / 8) {
      if (FT_Set_Pixel_Sizes(face, 0, size) != 0) return;
      width = measure(face, codes);
      if (width <= room) break;
    }
    std::int64_t pen = middle - width / 2;
    for (const std::uint32_t code : codes) {
      if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot glyph = face->glyph;
      const FT_Bitmap& bitmap = glyph->bitmap;
      // Grey bitmaps hold one coverage byte per pixel, which is what blend takes. A glyph in
      // another format is not drawn but still moves the pen.
      if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        for (unsigned row = 0; row < bitmap.rows; ++row) {
          const unsigned char* line =
              bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
          for (unsigned column = 0; column < bitmap.width; ++column)
            canvas.blend(pen + glyph->bitmap_left + column, baseline - glyph->bitmap_top + row, ink,
                         line[column]);
        }
      }
      // Rounded just as in `measure`, so the drawn text keeps the width it was centred by.
      pen += glyph->advance.x >> 6;
    }
  }
};

StartPicture::StartPicture() : faces_(std::make_unique<Faces>()) {
  faces_->title = faces_->open(kTitleFaces);
  faces_->text = faces_->open(kTextFaces);
  if (!hasText())
    brisel::warn(
        kPictureChannel,
        "no text face was found (the UI's in KESTRUN_ASSET_DIR, or a system one): the picture "
        "shown while a title's start is prepared has no text");
}

// Defined here, where Faces is a complete type, as its unique_ptr needs in order to delete it.
StartPicture::~StartPicture() = default;

bool StartPicture::hasText() const { return faces_->title != nullptr && faces_->text != nullptr; }

// For 640 x 480 the bar is 320 x 7 at (160, 278). The inner min keeps the unsigned subtraction
// from wrapping when the picture is lower than the bar's least height of 4; y is then 0.
StartPicture::Bar StartPicture::barOf(psx::present::PixelSize size) {
  Bar bar;
  bar.width = size.width / 2;
  bar.height = std::max<std::uint32_t>(4, size.height / 64);
  bar.x = (size.width - bar.width) / 2;
  bar.y = std::min(size.height - std::min(size.height, bar.height), size.height * 58 / 100);
  return bar;
}

StartPicture::Rows StartPicture::draw(std::span<std::uint8_t> pixels, psx::present::PixelSize size,
                                      bool bgra, const StartStage& stage, double seconds) {
  // An empty picture or too small a buffer draws nothing and returns an empty range.
  if (size.width == 0 || size.height == 0 ||
      pixels.size() < std::size_t{size.width} * size.height * 4)
    return {};
  const Canvas canvas{pixels, size, bgra};
  const Bar bar = barOf(size);
  Rows rows{bar.y, std::min(bar.height, size.height - bar.y)};
  // Another buffer address means its contents are unknown, so everything is painted. The address
  // alone is compared: changes made to the same buffer by others go unnoticed.
  const bool whole = !(drawnSize_ == size) || drawnBgra_ != bgra || drawnTitle_ != stage.title ||
                     drawnPixels_ != pixels.data();
  const auto width = static_cast<std::int64_t>(size.width);
  const auto height = static_cast<std::int64_t>(size.height);
  // What is being prepared is said in a band of its own above the bar: when only that changes, the
  // band and the bar are all that is drawn again.
  const std::uint32_t band = std::min(rows.first, static_cast<std::uint32_t>(height * 47 / 100));
  if (whole) {
    canvas.fillRows(0, size.height, kBackground);
    Faces::write(canvas, faces_->title.get(), stage.title, width / 2, height * 44 / 100,
                 static_cast<std::uint32_t>(height * 7 / 100), width * 9 / 10, kTitleInk);
    drawnSize_ = size;
    drawnBgra_ = bgra;
    drawnTitle_ = stage.title;
    drawnPixels_ = pixels.data();
    rows = {0, size.height};
  }
  // A whole repaint has wiped this line too, so it is written again even when its words are the
  // same.
  if (whole || drawnDoing_ != stage.doing) {
    if (!whole) {
      // At 640 x 480 the band is rows 225 to 277 and the bar starts at 278, so the range returned
      // is 60 rows from 225.
      canvas.fillRows(band, rows.first - band, kBackground);
      rows = {band, rows.first + rows.count - band};
    }
    Faces::write(canvas, faces_->text.get(), stage.doing, width / 2, height * 52 / 100,
                 static_cast<std::uint32_t>(height * 3 / 100), width * 9 / 10, kTextInk);
    drawnDoing_ = stage.doing;
  }
  // The bar: its track, the part done, and the light that sweeps along the whole of it.
  const double done = std::clamp(stage.done, 0.0, 1.0);
  const auto filled = static_cast<std::uint32_t>(std::lround(done * bar.width));
  // At least 1, because the distance below is divided by it and a very narrow picture has a bar of
  // width 0.
  const double sweepWidth = std::max(1.0, kSweepShare * bar.width);
  const double phase = std::fmod(std::max(seconds, 0.0), kSweepSeconds) / kSweepSeconds;
  // Runs from one sweep width before the bar to one past it. For a bar of 320 that is -57.6 to
  // 377.6, so the light is off the bar when the phase wraps and does not jump.
  const double centre = -sweepWidth + phase * (bar.width + 2 * sweepWidth);
  for (std::uint32_t y = bar.y; y < bar.y + bar.height && y < size.height; ++y) {
    for (std::uint32_t x = 0; x < bar.width; ++x) {
      const std::uint8_t(&base)[3] = x < filled ? kFill : kTrack;
      const double distance = std::abs(static_cast<double>(x) - centre) / sweepWidth;
      // Falls off with the square: 70 at the centre, 17.5 halfway out and 0 at the edge. The sums
      // are held at 255 so that a bright base does not wrap.
      const double light = distance < 1 ? kSweepLight * (1 - distance) * (1 - distance) : 0;
      const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(std::min(255.0, base[0] + light)),
                                   static_cast<std::uint8_t>(std::min(255.0, base[1] + light)),
                                   static_cast<std::uint8_t>(std::min(255.0, base[2] + light))};
      canvas.put(bar.x + x, y, rgb);
    }
  }
  return rows;
}

}  // namespace psx::render

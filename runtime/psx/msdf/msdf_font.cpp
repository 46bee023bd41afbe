/*
 * Reads fonts through FreeType and moves outlines both ways between it and Shape. A Font opens a
 * face over bytes it owns, and glyphShape decomposes a glyph through four callbacks that share one
 * Decomposition, giving closed contours in em units. In the other direction rasterizeFill rebuilds
 * a FreeType outline from a Shape to learn which texels are filled, and generateCorrectedMsdf uses
 * that to repair the signs of a generated field.
 */
#include "runtime/psx/msdf/msdf_font.h"

#include FT_MULTIPLE_MASTERS_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace psx::render::msdf {

namespace {

// Passed to the callbacks as their user pointer. FreeType reports only where a segment goes, so
// cursor remembers where it starts, already scaled; each callback must move it even when its edge
// is dropped.
struct Decomposition {
  Shape* shape;
  double scale;
  Vec2 cursor;

  Vec2 point(const FT_Vector* v) const { return {double(v->x) * scale, double(v->y) * scale}; }
  void add(const Edge& e) {
    if (shape->contours.empty()) shape->contours.emplace_back();
    if (!e.degenerate()) shape->contours.back().edges.push_back(e);
  }
};

int moveTo(const FT_Vector* to, void* user) {
  auto* d = static_cast<Decomposition*>(user);
  // A contour that is still empty is reused, so moves in a row do not pile up empty contours.
  // Returning 0 tells FreeType to go on; another value would stop the decomposition.
  if (d->shape->contours.empty() || !d->shape->contours.back().edges.empty()) d->shape->contours.emplace_back();
  d->cursor = d->point(to);
  return 0;
}

int lineTo(const FT_Vector* to, void* user) {
  auto* d = static_cast<Decomposition*>(user);
  const Vec2 p = d->point(to);
  if (!(p == d->cursor)) d->add(Edge::line(d->cursor, p));
  d->cursor = p;
  return 0;
}

int conicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* d = static_cast<Decomposition*>(user);
  const Vec2 p = d->point(to);
  d->add(Edge::conic(d->cursor, d->point(control), p));
  d->cursor = p;
  return 0;
}

int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* d = static_cast<Decomposition*>(user);
  const Vec2 p = d->point(to);
  d->add(Edge::cubic(d->cursor, d->point(c1), d->point(c2), p));
  d->cursor = p;
  return 0;
}

}  // namespace

FontLibrary::FontLibrary() {
  if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
}

// FT_Done_FreeType also frees the faces still open, so every Font must be destroyed before its
// library.
FontLibrary::~FontLibrary() {
  if (library_) FT_Done_FreeType(library_);
}

std::unique_ptr<Font> Font::open(const FontLibrary& library, const std::string& path,
                                 brisel::platform::ReadFailure* unread) {
  brisel::platform::ReadFailure failure;
  std::optional<std::string> bytes = brisel::platform::read_regular_file(path, kFileLimit, failure);
  if (unread != nullptr) *unread = bytes ? brisel::platform::ReadFailure{} : failure;
  if (!bytes) return nullptr;
  return fromBytes(library, std::move(*bytes));
}

std::unique_ptr<Font> Font::fromBytes(const FontLibrary& library, std::string bytes) {
  if (!library.handle() || bytes.empty() || bytes.size() > size_t(std::numeric_limits<FT_Long>::max())) return nullptr;
  std::unique_ptr<Font> font(new Font());
  // FreeType reads the memory face from this buffer without copying it. The bytes must therefore
  // reach their final place before data() is taken, and stay unchanged until FT_Done_Face.
  font->bytes_ = std::move(bytes);
  if (FT_New_Memory_Face(library.handle(), reinterpret_cast<const FT_Byte*>(font->bytes_.data()),
                         FT_Long(font->bytes_.size()), 0, &font->face_) != 0) {
    font->face_ = nullptr;
    return nullptr;
  }
  return font;
}

Font::~Font() {
  if (face_) FT_Done_Face(face_);
}

bool Font::setVariationAxis(const char* tag, double value) {
  if (!FT_HAS_MULTIPLE_MASTERS(face_)) return false;
  FT_MM_Var* mm = nullptr;
  if (FT_Get_MM_Var(face_, &mm) != 0 || !mm) return false;
  const FT_ULong wanted = FT_MAKE_TAG(tag[0], tag[1], tag[2], tag[3]);
  std::vector<FT_Fixed> coords(mm->num_axis);
  bool found = false;
  // Starting from the current coordinates keeps the other axes as they are; the defaults are the
  // fallback.
  if (FT_Get_Var_Design_Coordinates(face_, mm->num_axis, coords.data()) != 0)
    for (FT_UInt i = 0; i < mm->num_axis; ++i) coords[i] = mm->axis[i].def;
  for (FT_UInt i = 0; i < mm->num_axis; ++i) {
    if (mm->axis[i].tag != wanted) continue;
    const double lo = double(mm->axis[i].minimum) / 65536.0, hi = double(mm->axis[i].maximum) / 65536.0;
    // Axis values are 16.16 fixed point: 700 is stored as 45875200. A request beyond the axis
    // takes its nearest end, so 1000 on an axis of 100 to 900 sets 900.
    coords[i] = FT_Fixed(std::lround(std::clamp(value, lo, hi) * 65536.0));
    found = true;
  }
  const bool ok = found && FT_Set_Var_Design_Coordinates(face_, mm->num_axis, coords.data()) == 0;
  FT_Done_MM_Var(face_->glyph->library, mm);
  return ok;
}

uint32_t Font::glyphIndex(uint32_t code) const { return FT_Get_Char_Index(face_, code); }

bool Font::glyphShape(uint32_t index, Shape& shape) const {
  shape = Shape{};
  if (face_->units_per_EM == 0) return false;
  // Unscaled loading gives coordinates in font units, so dividing by units_per_EM yields ems: 1024
  // in a 2048-unit font becomes 0.5.
  if (FT_Load_Glyph(face_, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
  if (face_->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return false;
  return shapeFromOutline(face_->glyph->outline, 1.0 / face_->units_per_EM, shape);
}

bool Font::metrics(FontMetrics& out) const {
  if (face_->units_per_EM == 0) return false;
  const double em = face_->units_per_EM;
  out.ascender = face_->ascender / em;
  out.descender = face_->descender / em;
  return true;
}

bool shapeFromOutline(const FT_Outline& outline, double scale, Shape& shape) {
  shape = Shape{};
  FT_Outline_Funcs funcs{};
  funcs.move_to = moveTo;
  funcs.line_to = lineTo;
  funcs.conic_to = conicTo;
  funcs.cubic_to = cubicTo;
  Decomposition d{&shape, scale, {}};
  FT_Outline copy = outline;
  if (FT_Outline_Decompose(&copy, &funcs, &d) != 0) {
    shape = Shape{};
    return false;
  }
  for (Contour& contour : shape.contours) {
    if (contour.edges.empty()) continue;
    const Vec2 first = contour.edges.front().start(), last = contour.edges.back().end();
    if (!(first == last)) contour.edges.push_back(Edge::line(last, first));
  }
  std::erase_if(shape.contours, [](const Contour& c) { return c.edges.empty(); });
  // TrueType outlines run their filled contours clockwise, PostScript ones counter-clockwise.
  // Reversing the former gives one direction for both, which generateMsdf needs because it reads
  // inside and outside from the winding.
  if (FT_Outline_Get_Orientation(&copy) == FT_ORIENTATION_TRUETYPE) shape.reverse();
  return true;
}

// Samples the shape's coverage at the centre of each region texel, rows bottom first. An empty
// result means rasterising failed, and correctSigns then leaves the field alone; a shape without
// edges gives all kFillEmpty instead.
std::vector<uint8_t> rasterizeFill(const FontLibrary& library, const Shape& shape, const Projection& projection,
                                   const Region& region) {
  std::vector<uint8_t> inside(size_t(std::max(region.width, 0)) * size_t(std::max(region.height, 0)), 0);
  if (!library.handle() || inside.empty()) return {};
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> ends;
  // Drawn at three times the field's resolution: the middle sample of each texel is its centre.
  constexpr int kSub = 3;
  auto push = [&](Vec2 s, char tag) {
    const Vec2 f = projection.toField(s);
    // FreeType takes 26.6 fixed point, 64 units to a pixel. A texel centre 0.5 from the region's
    // edge becomes 0.5 × 64 × 3 = 96, or 1.5 small pixels, the middle of the second one. The clamp
    // keeps far points within range for the conversion.
    const double x = std::clamp((f.x - region.x) * 64.0 * kSub, -1e9, 1e9);
    const double y = std::clamp((f.y - region.y) * 64.0 * kSub, -1e9, 1e9);
    points.push_back({FT_Pos(std::lround(x)), FT_Pos(std::lround(y))});
    tags.push_back(tag);
  };
  for (const Contour& contour : shape.contours) {
    if (contour.edges.empty()) continue;
    push(contour.edges.front().start(), FT_CURVE_TAG_ON);
    for (const Edge& e : contour.edges) {
      if (e.kind == Edge::kConic) push(e.p[1], FT_CURVE_TAG_CONIC);
      if (e.kind == Edge::kCubic) {
        push(e.p[1], FT_CURVE_TAG_CUBIC);
        push(e.p[2], FT_CURVE_TAG_CUBIC);
      }
      push(e.end(), FT_CURVE_TAG_ON);
    }
    // The closing point repeats the first.
    points.pop_back();
    tags.pop_back();
    if (points.size() > size_t(std::numeric_limits<short>::max())) return {};
    // Ends are indices into the shared point list: contours of 4 and 3 points give 3 and 6.
    ends.push_back(short(points.size() - 1));
  }
  if (ends.empty()) return inside;
  FT_Outline outline{};
  outline.n_contours = short(ends.size());
  outline.n_points = short(points.size());
  outline.points = points.data();
  outline.tags = tags.data();
  outline.contours = ends.data();
  // Without the even-odd flag the nonzero rule applies, so overlapping contours of the same
  // direction stay filled.
  outline.flags = FT_OUTLINE_HIGH_PRECISION;

  const int w = region.width * kSub, h = region.height * kSub;
  std::vector<uint8_t> gray(size_t(w) * size_t(h), 0);
  FT_Bitmap bitmap{};
  bitmap.rows = unsigned(h);
  bitmap.width = unsigned(w);
  bitmap.pitch = w;
  bitmap.buffer = gray.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  if (FT_Outline_Get_Bitmap(library.handle(), &outline, &bitmap) != 0) return {};
  for (int y = 0; y < region.height; ++y)
    for (int x = 0; x < region.width; ++x) {
      // The positive pitch stores the top row first, hence the flip: with 2 texel rows, h is 6 and
      // y = 0 reads row 4, the middle of the bottom three.
      const uint8_t centre = gray[size_t(h - 1 - (y * kSub + 1)) * size_t(w) + size_t(x * kSub + 1)];
      inside[size_t(y) * size_t(region.width) + size_t(x)] = centre == 255 ? kFillInk : centre == 0 ? kFillEmpty : kFillEdge;
    }
  return inside;
}

void generateCorrectedMsdf(FieldBitmap& out, const FontLibrary& library, const Shape& shape,
                           const Projection& projection, const DistanceMapping& mapping, const Region& region) {
  generateMsdf(out, shape, projection, mapping, region);
  // Signs come before clashes because correctClashes takes its edge texels from the medians; a
  // wrongly signed texel would look like a crossing and be protected.
  correctSigns(out, rasterizeFill(library, shape, projection, region));
  correctClashes(out, shape, projection, mapping, 10.0 / 9.0);
}

}  // namespace psx::render::msdf

// Draws the default window icon at build time.
//
//   draw_icon PIXELS PNG [SIZE=PNG]...
//
// PIXELS receives the 1024x1024 picture as premultiplied R,G,B,A bytes, row by row from the top
// (the form the program embeds); PNG the same picture as a PNG file; each SIZE=PNG a PNG of the
// picture redrawn at that edge length, for the bundle's icon container.

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kEdge = 1024;

// The tile: centred, with a fully transparent margin of 92 px on every side.
constexpr double kMargin = 92;
constexpr double kTile = kEdge - 2 * kMargin;  // 840
constexpr double kTileRadius = 186;
constexpr double kOutlineInset = 70;
constexpr double kOutlineWidth = 4;

struct Rgb {
  double r, g, b;
};

constexpr Rgb hex(std::uint32_t rgb) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
}

constexpr Rgb kCreamTop = hex(0xF9F6EE);
constexpr Rgb kBeigeBottom = hex(0xE3D7C0);
constexpr Rgb kOutline = hex(0xB09B7A);
constexpr Rgb kStroke = hex(0x211A13);
constexpr Rgb kDiamond = hex(0xA22F23);

void set_colour(cairo_t* cr, Rgb c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void rounded_square(cairo_t* cr, double left, double top, double edge, double radius) {
  const double right = left + edge;
  const double bottom = top + edge;
  constexpr double kQuarter = 3.14159265358979323846 / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - radius, top + radius, radius, -kQuarter, 0);
  cairo_arc(cr, right - radius, bottom - radius, radius, 0, kQuarter);
  cairo_arc(cr, left + radius, bottom - radius, radius, kQuarter, 2 * kQuarter);
  cairo_arc(cr, left + radius, top + radius, radius, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(cr);
}

void draw_tile(cairo_t* cr) {
  rounded_square(cr, kMargin, kMargin, kTile, kTileRadius);
  const std::unique_ptr<cairo_pattern_t, decltype(&cairo_pattern_destroy)> shade(
      cairo_pattern_create_linear(0, kMargin, 0, kMargin + kTile), cairo_pattern_destroy);
  cairo_pattern_add_color_stop_rgb(shade.get(), 0, kCreamTop.r, kCreamTop.g, kCreamTop.b);
  cairo_pattern_add_color_stop_rgb(shade.get(), 1, kBeigeBottom.r, kBeigeBottom.g, kBeigeBottom.b);
  cairo_set_source(cr, shade.get());
  cairo_fill(cr);

  rounded_square(cr, kMargin + kOutlineInset, kMargin + kOutlineInset, kTile - 2 * kOutlineInset,
                 kTileRadius - kOutlineInset);
  set_colour(cr, kOutline);
  cairo_set_line_width(cr, kOutlineWidth);
  cairo_stroke(cr);
}

// A brush-like wedge: pointed at the left, a flat lower edge, an upper edge that rises to about
// 60 px of thickness, and a slanted cut at the right.
void draw_stroke(cairo_t* cr) {
  cairo_move_to(cr, 250, 598);
  cairo_curve_to(cr, 420, 596, 600, 578, 752, 560);
  cairo_line_to(cr, 788, 620);
  cairo_line_to(cr, 274, 620);
  cairo_close_path(cr);
  set_colour(cr, kStroke);
  cairo_fill(cr);
}

// A square turned 45 degrees, 120 px from corner to corner.
void draw_diamond(cairo_t* cr) {
  constexpr double kX = 700, kY = 455, kHalf = 60;
  cairo_move_to(cr, kX, kY - kHalf);
  cairo_line_to(cr, kX + kHalf, kY);
  cairo_line_to(cr, kX, kY + kHalf);
  cairo_line_to(cr, kX - kHalf, kY);
  cairo_close_path(cr);
  set_colour(cr, kDiamond);
  cairo_fill(cr);
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

Surface draw(int edge) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, edge, edge),
                  cairo_surface_destroy);
  cairo_t* cr = cairo_create(surface.get());
  cairo_scale(cr, edge / double(kEdge), edge / double(kEdge));
  draw_tile(cr);
  draw_stroke(cr);
  draw_diamond(cr);
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "draw_icon: %s\n", cairo_status_to_string(status));
    std::exit(1);
  }
  cairo_surface_flush(surface.get());
  return surface;
}

// Cairo keeps each pixel as one native-endian 32-bit word A,R,G,B (already premultiplied); the
// program wants the bytes R,G,B,A.
std::vector<std::uint8_t> rgba_bytes(cairo_surface_t* surface) {
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t argb = row[x];
      out.push_back(std::uint8_t(argb >> 16));
      out.push_back(std::uint8_t(argb >> 8));
      out.push_back(std::uint8_t(argb));
      out.push_back(std::uint8_t(argb >> 24));
    }
  }
  return out;
}

void write_png(cairo_surface_t* surface, const std::string& path) {
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "draw_icon: cannot write %s: %s\n", path.c_str(),
                 cairo_status_to_string(status));
    std::exit(1);
  }
}

void write_bytes(const std::vector<std::uint8_t>& bytes, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "draw_icon: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: draw_icon PIXELS PNG [SIZE=PNG]...\n");
    return 2;
  }
  {
    const Surface full = draw(kEdge);
    write_bytes(rgba_bytes(full.get()), argv[1]);
    write_png(full.get(), argv[2]);
  }
  for (int i = 3; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto equals = argument.find('=');
    const int edge =
        equals == std::string::npos ? 0 : std::atoi(argument.substr(0, equals).c_str());
    if (edge <= 0 || edge > kEdge) {
      std::fprintf(stderr, "draw_icon: bad size argument %s\n", argv[i]);
      return 2;
    }
    const Surface scaled = draw(edge);
    write_png(scaled.get(), argument.substr(equals + 1));
  }
  cairo_debug_reset_static_data();
  return 0;
}

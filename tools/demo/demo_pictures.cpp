/*
 * Computes three pictures pixel by pixel and compresses them to JPEG in memory. Each picture
 * function fills a row-by-row array of 0x00RRGGBB values, working in floating point and leaving
 * rgb() to limit and pack the channels, then hands the array to the shared encoder. No random
 * source or outside state is used, so the pixels depend only on the formulas and the size
 * constants.
 */
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/rules.h"
#include "demo.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Limits before rounding, so sums that overshoot are cut to 255 rather than spilling into the
// neighbouring channel when rgb() packs them.
int clamp_channel(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); }

std::uint32_t rgb(double r, double g, double b) {
  return static_cast<std::uint32_t>(clamp_channel(r)) << 16 | static_cast<std::uint32_t>(clamp_channel(g)) << 8 |
         static_cast<std::uint32_t>(clamp_channel(b));
}

}  // namespace

// pixels must hold at least width * height values. The standard libjpeg error manager ends the
// process on a fatal error, so there is no failure result to check.
DemoBytes demo_encode_jpeg(const std::vector<std::uint32_t>& pixels, int width, int height, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, libjpeg allocates the memory and enlarges it as needed; buffer
  // and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
  // jpeg_write_scanlines advances next_scanline, which is what moves this loop on.
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint32_t* src = &pixels[static_cast<std::size_t>(cinfo.next_scanline) * width];
    for (int x = 0; x < width; ++x) {
      row[3 * x] = static_cast<JSAMPLE>(src[x] >> 16);
      row[3 * x + 1] = static_cast<JSAMPLE>(src[x] >> 8);
      row[3 * x + 2] = static_cast<JSAMPLE>(src[x]);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  DemoBytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  // jpeg_destroy_compress does not release the output buffer, so it is freed here, after the copy
  // into out.
  std::free(buffer);
  return out;
}

DemoBytes demo_background_jpeg() {
  const int w = kFrameWidth, h = kBandRows;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
  // Copper bars: centre row, colour at full strength.
  struct Bar {
    double centre;
    double r, g, b;
  };
  // The centres leave rows 118 to 226 without a bar, around the plasma's centre row 172.
  const Bar bars[] = {{18, 255, 140, 40},  {62, 60, 200, 255},  {104, 255, 70, 180},
                      {240, 80, 255, 160}, {282, 255, 200, 60}, {326, 120, 110, 255}};
  const double half = 14.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double dx = x - 400.0, dy = y - 172.0;
      // Four sines keep v between -4 and 4, so p below spans up to two full turns each way. The
      // offsets 2.1 and 4.2 set the channels about a third of a turn apart.
      double v = std::sin(x / 37.0) + std::sin(y / 23.0 + x / 51.0) + std::sin(std::sqrt(dx * dx + dy * dy) / 19.0) +
                 std::sin((x + y) / 61.0);
      double p = v * kPi / 2.0;
      double r = 34 + 26 * std::sin(p), g = 12 + 12 * std::sin(p + 2.1), b = 66 + 40 * std::sin(p + 4.2);
      // The middle strip, where the text runs, stays calmer than the edges.
      double reach = std::clamp((std::fabs(dx) - 150.0) / 80.0, 0.0, 1.0);
      // A smooth step from 0.3 within 150 pixels of column 400 to 1 beyond 230: at a distance of
      // 190, reach is 0.5 and strip is 0.65.
      double strip = 0.3 + 0.7 * reach * reach * (3 - 2 * reach);
      for (const Bar& bar : bars) {
        double d = std::fabs(y - bar.centre) / half;
        if (d >= 1.0) continue;
        double shine = std::cos(d * kPi / 2.0);
        // This squares the cosine as well as scaling it: halfway to a bar's edge the cosine is
        // 0.707, and its square 0.5.
        shine *= shine * strip * (0.85 + 0.15 * std::sin(x / 90.0 + bar.centre));
        r += bar.r * shine;
        g += bar.g * shine;
        b += bar.b * shine;
      }
      // A soft vignette towards the left and right edges.
      double edge = 1.0 - 0.35 * std::pow(std::fabs(dx) / 400.0, 3.0);
      pixels[static_cast<std::size_t>(y) * w + x] = rgb(r * edge, g * edge, b * edge);
    }
  }
  return demo_encode_jpeg(pixels, w, h, 90);
}

// Paints back to front in each pixel: sky or floor, then the shadow that darkens the floor, then
// the ball, which replaces the colour.
DemoBytes demo_sphere_jpeg() {
  const int n = kTileSize;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(n) * n);
  const double cx = 64, cy = 56, radius = 40;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double r, g, b;
      if (y >= 80) {
        // The floor: a checkerboard in perspective, darker towards the horizon.
        double depth = 24.0 / (y - 78.0);
        // Depth falls from 12 at row 80 to 1 at row 102, where a square is 8 pixels wide. The
        // horizon offset of 78 keeps the divisor at 2 or more.
        double u = (x - 64.0) * depth / 8.0, v = depth * 4.0;
        // floor keeps the squares left of the centre apart: -0.4 becomes -1, where a plain cast
        // would merge it with square 0.
        bool dark = (static_cast<int>(std::floor(u)) + static_cast<int>(std::floor(v))) & 1;
        double fade = std::min(1.0, (y - 80.0) / 30.0);
        r = (dark ? 30 : 200) * fade;
        g = (dark ? 20 : 160) * fade;
        b = (dark ? 60 : 220) * fade;
      } else {
        // Sky: from deep blue to violet at the horizon.
        double t = y / 80.0;
        r = 10 + 90 * t;
        g = 10 + 20 * t;
        b = 50 + 90 * t;
      }
      // The ball's shadow on the floor.
      double sx = (x - cx) / 36.0, sy = (y - 100.0) / 8.0;
      if (y >= 80 && sx * sx + sy * sy < 1.0) {
        // The factor rises from 0.35 in the middle to 1 at the rim, so the shadow ends without a
        // visible edge.
        double s = 0.35 + 0.65 * (sx * sx + sy * sy);
        r *= s;
        g *= s;
        b *= s;
      }
      double dx = (x - cx) / radius, dy = (y - cy) / radius;
      double d2 = dx * dx + dy * dy;
      if (d2 < 1.0) {
        // With d2 below 1 the root is real, and (dx, dy, dz) is the unit surface normal used for
        // the lighting.
        double dz = std::sqrt(1.0 - d2);
        // Light from the upper left, plus a highlight.
        double lx = -0.5, ly = -0.6, lz = 0.62;
        double diffuse = std::max(0.0, dx * lx + dy * ly + dz * lz);
        double highlight = std::pow(std::max(0.0, diffuse), 24.0) * 255;
        // The angle is mapped to 0..8, giving eight sectors of alternating colour; adding dz
        // twists them towards the middle.
        bool stripe = static_cast<int>(std::floor((std::atan2(dy, dx) + kPi) * 4 / kPi + dz * 2)) & 1;
        double base_r = stripe ? 255 : 230, base_g = stripe ? 120 : 40, base_b = stripe ? 20 : 60;
        double light = 0.18 + 0.82 * diffuse;
        r = base_r * light + highlight;
        g = base_g * light + highlight;
        b = base_b * light + highlight;
      }
      pixels[static_cast<std::size_t>(y) * n + x] = rgb(r, g, b);
    }
  }
  return demo_encode_jpeg(pixels, n, n, 90);
}

DemoBytes demo_tunnel_jpeg() {
  const int n = kTileSize;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(n) * n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // The half pixel puts the centre between pixels 63 and 64, so no pixel has distance 0.
      double dx = x - 64.0 + 0.5, dy = y - 64.0 + 0.5;
      double dist = std::sqrt(dx * dx + dy * dy);
      double angle = std::atan2(dy, dx);
      int u = static_cast<int>(std::floor(2048.0 / (dist + 4.0))) & 255;
      // A full turn maps to 0..128, two periods of the 64-wide pattern, so the texture meets
      // itself without a seam.
      int v = static_cast<int>(std::floor((angle + kPi) * 64.0 / kPi)) & 255;
      int texel = ((u ^ v) & 63) * 4;  // the classic XOR texture
      double shade = std::min(1.0, dist / 64.0);
      double t = (texel & 255) / 255.0;
      double r = (20 + 60 * t) * shade;
      double g = (60 + 190 * t) * shade;
      double b = (90 + 160 * (1 - t)) * shade;
      pixels[static_cast<std::size_t>(y) * n + x] = rgb(r, g, b);
    }
  }
  return demo_encode_jpeg(pixels, n, n, 90);
}

#include "frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace morvax_sim {
namespace {

constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;

// splitmix64's finaliser: a strong 64-bit mix, cheap enough per pixel.
inline std::uint64_t mix(std::uint64_t z) {
  z += golden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline std::uint64_t key(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return mix(a ^ mix(b ^ mix(c)));
}

// Domain separators, so noise, hot pixels, stars and jitter draw from
// independent streams of the one seed.
enum Stream : std::uint64_t { noise_stream = 1, hot_stream = 2, star_stream = 3, shift_stream = 4 };

inline double unit16(std::uint64_t bits) { return static_cast<double>(bits & 0xFFFF) / 65536.0; }

// Approximately standard normal: the sum of four 16-bit uniforms.
inline double gaussian(std::uint64_t h) {
  const double sum = static_cast<double>((h & 0xFFFF) + ((h >> 16) & 0xFFFF) + ((h >> 32) & 0xFFFF) +
                                         (h >> 48));
  return (sum - 131070.0) / 37837.2;
}

constexpr double sky_rate = 20.0;          // electrons per second per unbinned pixel
constexpr double hot_rate = 400.0;         // electrons per second in a hot pixel
constexpr double star_cell = 128.0;        // stars are placed per cell of unbinned pixels
constexpr double psf_sigma = 1.3;          // unbinned pixels
constexpr double psf_reach = 6.0;          // beyond this a star adds nothing
constexpr double full_well = 40000.0;      // electrons per unbinned pixel
constexpr double black_per_offset = 16.0;  // ADU (16-bit scale) per offset step

// Channel of pixel (x, y) in the RGGB mosaic: 0 red, 1 green, 2 blue.
inline int mosaic_channel(std::uint64_t x, std::uint64_t y) {
  return static_cast<int>((y & 1) + (x & 1));
}

struct Star {
  double x, y, flux;  // unbinned pixels, electrons per second
  double colour[3];
};

// The stars of one cell: 0 to 3 of them, mostly faint.
int stars_of_cell(std::uint32_t seed, std::uint64_t cx, std::uint64_t cy, Star *out) {
  const std::uint64_t h = key(std::uint64_t{seed} << 8 | star_stream, cx, cy);
  const std::uint64_t pick = h & 0xFF;
  const int n = pick < 102 ? 0 : pick < 192 ? 1 : pick < 243 ? 2 : 3;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t s = mix(h + static_cast<std::uint64_t>(i) + 1);
    const double t = unit16(s >> 48);
    out[i] = {(static_cast<double>(cx) + unit16(s)) * star_cell,
              (static_cast<double>(cy) + unit16(s >> 16)) * star_cell,
              1500.0 * std::pow(10.0, 3.5 * std::pow(unit16(s >> 32), 2.5)),
              {0.6 + 0.8 * t, 1.0, 1.4 - 0.8 * t}};
  }
  return n;
}

// Fraction of a unit Gaussian's mass in [a, b).
inline double mass(double a, double b, double centre, double sigma) {
  const double k = 1.0 / (sigma * std::sqrt(2.0));
  return 0.5 * (std::erf((b - centre) * k) - std::erf((a - centre) * k));
}

void put_le16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_le16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get_le32(const std::uint8_t *p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t fnv1a(const std::uint8_t *p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace

FrameSettings frame_settings(const SensorProfile &p, const CameraSettings &s, std::uint32_t seed) {
  FrameSettings f;
  f.kind = p.kind;
  f.adc_bits = p.bits_per_pixel;
  f.chip_width = p.image_width;
  f.chip_height = p.image_height;
  f.bin_x = s.bin_x;
  f.bin_y = s.bin_y;
  f.x = s.roi_x;
  f.y = s.roi_y;
  f.width = s.roi_width;
  f.height = s.roi_height;
  f.channels = channels_of(p, s);
  f.bits = s.bits;
  f.read_mode = s.read_mode;
  f.exposure_us = s.exposure_us;
  f.gain = s.gain;
  f.offset = s.offset;
  f.wb_r = s.wb_r;
  f.wb_g = s.wb_g;
  f.wb_b = s.wb_b;
  f.seed = seed;
  return f;
}

Stamp stamp_of(const FrameSettings &s, std::uint32_t frame_number) {
  Stamp st;
  st.frame_number = frame_number;
  st.exposure_us = static_cast<std::uint32_t>(s.exposure_us);
  st.gain = static_cast<std::uint16_t>(s.gain);
  st.offset = static_cast<std::uint16_t>(s.offset);
  st.bin_x = static_cast<std::uint8_t>(s.bin_x);
  st.bin_y = static_cast<std::uint8_t>(s.bin_y);
  st.bits = static_cast<std::uint8_t>(s.bits);
  st.channels = static_cast<std::uint8_t>(s.channels);
  st.width = s.width;
  st.height = s.height;
  return st;
}

void write_stamp(std::uint8_t *frame, std::uint64_t bytes, const Stamp &st) {
  std::uint8_t b[MORVAX_SIM_STAMP_BYTES];
  std::memcpy(b, MORVAX_SIM_STAMP_MAGIC, 4);
  put_le32(b + 4, st.frame_number);
  put_le32(b + 8, st.exposure_us);
  put_le16(b + 12, st.gain);
  put_le16(b + 14, st.offset);
  b[16] = st.bin_x;
  b[17] = st.bin_y;
  b[18] = st.bits;
  b[19] = st.channels;
  put_le32(b + 20, st.width);
  put_le32(b + 24, st.height);
  put_le32(b + 28, fnv1a(b, 28));
  std::memcpy(frame, b, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, sizeof b)));
}

std::optional<Stamp> read_stamp(const std::uint8_t *frame, std::uint64_t bytes) {
  if (frame == nullptr || bytes < MORVAX_SIM_STAMP_BYTES) return std::nullopt;
  if (std::memcmp(frame, MORVAX_SIM_STAMP_MAGIC, 4) != 0) return std::nullopt;
  if (get_le32(frame + 28) != fnv1a(frame, 28)) return std::nullopt;
  Stamp st;
  st.frame_number = get_le32(frame + 4);
  st.exposure_us = get_le32(frame + 8);
  st.gain = get_le16(frame + 12);
  st.offset = get_le16(frame + 14);
  st.bin_x = frame[16];
  st.bin_y = frame[17];
  st.bits = frame[18];
  st.channels = frame[19];
  st.width = get_le32(frame + 20);
  st.height = get_le32(frame + 24);
  return st;
}

std::pair<std::uint32_t, std::uint32_t> frame_shift(std::uint32_t seed, std::uint32_t frame_number) {
  const std::uint64_t h = key(std::uint64_t{seed} << 8 | shift_stream, frame_number, 0);
  return {static_cast<std::uint32_t>(h % max_shift),
          static_cast<std::uint32_t>((h >> 32) % max_shift)};
}

void render_window(const FrameSettings &s, std::uint64_t x0, std::uint64_t y0, std::uint32_t w,
                   std::uint32_t h, std::uint8_t *dst, std::size_t stride) {
  if (w == 0 || h == 0) return;
  const std::uint32_t ch = s.channels;
  const bool mosaic = s.kind == SensorKind::color && ch == 1;
  const bool color = s.kind == SensorKind::color;
  const double bx = s.bin_x, by = s.bin_y, area = bx * by;
  const double seconds = s.exposure_us * 1e-6;
  const double adu_per_e = 0.25 * std::pow(10.0, s.gain / 200.0);
  const double black = s.offset * black_per_offset;
  const double read_noise = (s.read_mode == 0 ? 2.5 : 4.0) * std::sqrt(area);
  const double well = full_well * area;
  const std::uint32_t adc = std::clamp<std::uint32_t>(s.adc_bits, 8, 16);
  const std::uint32_t quantum_mask = 0xFFFFu & ~((1u << (16 - adc)) - 1u);
  const std::uint32_t bps = s.bytes_per_sample();
  // Sky colour and channel sensitivity of the colour sensor; white balance
  // is applied to debayered output only.
  const double sky_colour[3] = {0.8, 1.0, 1.2};
  const double qe[3] = {0.75, 1.0, 0.65};
  const double wb[3] = {ch == 3 ? s.wb_r / 128.0 : 1.0, ch == 3 ? s.wb_g / 128.0 : 1.0,
                        ch == 3 ? s.wb_b / 128.0 : 1.0};
  const double chip_w = std::max<double>(s.chip_width, 1.0), chip_h = std::max<double>(s.chip_height, 1.0);
  const std::uint64_t seed = s.seed;

  const std::uint32_t tile_w = std::min<std::uint32_t>(w, 1024);
  const std::uint32_t tile_h = std::min<std::uint32_t>(h, 64);
  std::vector<float> flux(static_cast<std::size_t>(tile_w) * tile_h * ch);
  Star stars[3];

  for (std::uint32_t ty = 0; ty < h; ty += tile_h) {
    const std::uint32_t th = std::min(tile_h, h - ty);
    for (std::uint32_t tx = 0; tx < w; tx += tile_w) {
      const std::uint32_t tw = std::min(tile_w, w - tx);
      const std::uint64_t X0 = x0 + tx, Y0 = y0 + ty;

      // Sky with vignetting and a gradient, plus hot pixels.
      for (std::uint32_t r = 0; r < th; ++r) {
        const std::uint64_t Y = Y0 + r;
        const double v = (static_cast<double>(Y) + 0.5) * by / chip_h - 0.5;
        float *row = flux.data() + static_cast<std::size_t>(r) * tw * ch;
        for (std::uint32_t c = 0; c < tw; ++c) {
          const std::uint64_t X = X0 + c;
          const double u = (static_cast<double>(X) + 0.5) * bx / chip_w - 0.5;
          double sky = sky_rate * area * (1.0 - 0.6 * (u * u + v * v)) * (1.1 + 0.2 * u);
          const bool hot = (key(seed << 8 | hot_stream, X, Y) & 0x3FFF) == 0;
          if (!color) {
            row[c] = static_cast<float>(sky + (hot ? hot_rate * area : 0.0));
          } else if (mosaic) {
            const int k = mosaic_channel(X, Y);
            row[c] = static_cast<float>(sky * sky_colour[k] * qe[k] + (hot ? hot_rate * area : 0.0));
          } else {
            for (int k = 0; k < 3; ++k)
              row[c * 3 + k] =
                  static_cast<float>(sky * sky_colour[k] * qe[k] + (hot ? hot_rate * area : 0.0));
          }
        }
      }

      // Stars whose light reaches the tile.
      const double ux0 = std::max(0.0, static_cast<double>(X0) * bx - psf_reach);
      const double ux1 = static_cast<double>(X0 + tw) * bx + psf_reach;
      const double uy0 = std::max(0.0, static_cast<double>(Y0) * by - psf_reach);
      const double uy1 = static_cast<double>(Y0 + th) * by + psf_reach;
      const auto cx0 = static_cast<std::uint64_t>(ux0 / star_cell);
      const auto cx1 = static_cast<std::uint64_t>(ux1 / star_cell);
      const auto cy0 = static_cast<std::uint64_t>(uy0 / star_cell);
      const auto cy1 = static_cast<std::uint64_t>(uy1 / star_cell);
      const double sx_sigma = psf_sigma / bx, sy_sigma = psf_sigma / by;
      for (std::uint64_t cy = cy0; cy <= cy1; ++cy) {
        for (std::uint64_t cx = cx0; cx <= cx1; ++cx) {
          const int n = stars_of_cell(s.seed, cx, cy, stars);
          for (int i = 0; i < n; ++i) {
            const Star &star = stars[i];
            // Affected binned pixels, clipped to the tile.
            const double bxc = star.x / bx, byc = star.y / by;
            const double xa = std::floor((star.x - psf_reach) / bx), xb = std::floor((star.x + psf_reach) / bx);
            const double ya = std::floor((star.y - psf_reach) / by), yb = std::floor((star.y + psf_reach) / by);
            const double lo_x = std::max(xa, static_cast<double>(X0));
            const double hi_x = std::min(xb, static_cast<double>(X0 + tw - 1));
            const double lo_y = std::max(ya, static_cast<double>(Y0));
            const double hi_y = std::min(yb, static_cast<double>(Y0 + th - 1));
            if (lo_x > hi_x || lo_y > hi_y) continue;
            double wx[16];
            const int nx = static_cast<int>(hi_x - lo_x) + 1;
            for (int i2 = 0; i2 < nx && i2 < 16; ++i2)
              wx[i2] = mass(lo_x + i2, lo_x + i2 + 1, bxc, sx_sigma);
            for (double Yd = lo_y; Yd <= hi_y; Yd += 1.0) {
              const double wy = mass(Yd, Yd + 1, byc, sy_sigma) * star.flux;
              const auto r = static_cast<std::size_t>(Yd - static_cast<double>(Y0));
              float *row = flux.data() + r * tw * ch;
              for (int i2 = 0; i2 < nx && i2 < 16; ++i2) {
                const auto c = static_cast<std::size_t>(lo_x - static_cast<double>(X0)) + i2;
                const double e = wy * wx[i2];
                if (!color) {
                  row[c] += static_cast<float>(e);
                } else if (mosaic) {
                  const int k = mosaic_channel(X0 + c, static_cast<std::uint64_t>(Yd));
                  row[c] += static_cast<float>(e * star.colour[k] * qe[k]);
                } else {
                  for (int k = 0; k < 3; ++k) row[c * 3 + k] += static_cast<float>(e * star.colour[k] * qe[k]);
                }
              }
            }
          }
        }
      }

      // Electrons with shot and read noise, then ADU at gain and offset,
      // quantised to the ADC's depth.
      for (std::uint32_t r = 0; r < th; ++r) {
        const std::uint64_t Y = Y0 + r;
        const std::uint64_t row_key = key(seed << 8 | noise_stream, Y, 0);
        const float *in = flux.data() + static_cast<std::size_t>(r) * tw * ch;
        std::uint8_t *out = dst + static_cast<std::size_t>(ty + r) * stride +
                            static_cast<std::size_t>(tx) * ch * bps;
        for (std::uint32_t i = 0; i < tw * ch; ++i) {
          const std::uint64_t X = X0 + i / ch;
          const std::uint32_t k = i % ch;
          const double e = std::min(static_cast<double>(in[i]) * seconds, well);
          const double noisy = e + std::sqrt(e + read_noise * read_noise) *
                                       gaussian(mix(row_key ^ ((X * 4 + k) * golden)));
          const double adu = std::clamp(black + std::max(noisy, 0.0) * adu_per_e * wb[k], 0.0, 65535.0);
          const std::uint32_t value = static_cast<std::uint32_t>(adu + 0.5) & quantum_mask;
          if (bps == 1) {
            out[i] = static_cast<std::uint8_t>(value >> 8);
          } else {
            const auto v16 = static_cast<std::uint16_t>(value);
            std::memcpy(out + 2 * static_cast<std::size_t>(i), &v16, 2);
          }
        }
      }
    }
  }
}

void FrameRenderer::render(const FrameSettings &s, std::uint32_t frame_number, std::uint8_t *out) {
  const std::uint64_t bytes = s.bytes();
  if (bytes == 0) return;
  const auto [dx, dy] = frame_shift(s.seed, frame_number);
  const std::size_t row = static_cast<std::size_t>(s.width) * s.channels * s.bytes_per_sample();
  if (bytes <= pool_limit_bytes) {
    std::lock_guard lock(mutex_);
    const std::size_t pool_row =
        static_cast<std::size_t>(s.width + max_shift) * s.channels * s.bytes_per_sample();
    try {
      if (!pooled_ || !(*pooled_ == s)) {
        pooled_.reset();
        pool_.resize(pool_row * (s.height + max_shift));
        render_window(s, s.x, s.y, s.width + max_shift, s.height + max_shift, pool_.data(), pool_row);
        pooled_ = s;
      }
      const std::uint8_t *src = pool_.data() + static_cast<std::size_t>(dy) * pool_row +
                                static_cast<std::size_t>(dx) * s.channels * s.bytes_per_sample();
      for (std::uint32_t r = 0; r < s.height; ++r)
        std::memcpy(out + r * row, src + r * pool_row, row);
      write_stamp(out, bytes, stamp_of(s, frame_number));
      return;
    } catch (const std::bad_alloc &) {
      // No room for a pool: render this frame directly.
      pooled_.reset();
      std::vector<std::uint8_t>().swap(pool_);
    }
  }
  render_window(s, s.x + std::uint64_t{dx}, s.y + std::uint64_t{dy}, s.width, s.height, out, row);
  write_stamp(out, bytes, stamp_of(s, frame_number));
}

}  // namespace morvax_sim

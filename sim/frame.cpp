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

// Domain separators, so noise, hot pixels, stars and row placement draw from
// independent streams of the one seed.
enum Stream : std::uint64_t {
  noise_stream = 1,
  hot_stream = 2,
  star_stream = 3,
  row_stream = 4,
  lit_stream = 5,
  variant_stream = 6
};

inline double unit16(std::uint64_t bits) {
  return static_cast<double>(bits & 0xFFFF) / 65536.0;
}

// Approximately standard normal: the sum of four 16-bit uniforms.
inline double gaussian(std::uint64_t h) {
  const double sum =
      static_cast<double>((h & 0xFFFF) + ((h >> 16) & 0xFFFF) + ((h >> 32) & 0xFFFF) + (h >> 48));
  return (sum - 131070.0) / 37837.2;
}

constexpr double sky_rate = 20.0;          // electrons per second per unbinned pixel
constexpr double hot_rate = 400.0;         // electrons per second in a hot pixel
constexpr std::uint64_t hot_cell = 128;    // at most one hot pixel per cell of binned pixels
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

namespace {

// Electrons to output samples: shot and read noise, gain, offset, the ADC's
// depth, white balance on debayered output, 8 or 16 bits.
struct Conversion {
  double seconds, adu_per_e, black, read_noise_sq, well;
  std::uint32_t mask, bytes_per_sample;
  double wb[3];
  double sky_e[3];  // sky electrons per sample in one exposure, by channel
  double star_weight[3];

  explicit Conversion(const FrameSettings &s) {
    const double area = static_cast<double>(s.bin_x) * s.bin_y;
    seconds = s.exposure_us * 1e-6;
    adu_per_e = 0.25 * std::pow(10.0, s.gain / 200.0);
    black = s.offset * black_per_offset;
    const double read_noise = (s.read_mode == 0 ? 2.5 : 4.0) * std::sqrt(area);
    read_noise_sq = read_noise * read_noise;
    well = full_well * area;
    const std::uint32_t adc = std::clamp<std::uint32_t>(s.adc_bits, 8, 16);
    mask = 0xFFFFu & ~((1u << (16 - adc)) - 1u);
    bytes_per_sample = s.bytes_per_sample();
    // Sky colour and channel sensitivity of the colour sensor.
    const double sky_colour[3] = {0.8, 1.0, 1.2};
    const double qe[3] = {0.75, 1.0, 0.65};
    const bool color = s.kind == SensorKind::color;
    for (int k = 0; k < 3; ++k) {
      wb[k] = s.channels == 3 ? (k == 0 ? s.wb_r : k == 1 ? s.wb_g : s.wb_b) / 128.0 : 1.0;
      sky_e[k] = sky_rate * area * seconds * (color ? sky_colour[k] * qe[k] : 1.0);
      star_weight[k] = color ? qe[k] : 1.0;
    }
  }

  std::uint32_t value(double e, double g, int k) const {
    e = std::min(e, well);
    const double noisy = e + std::sqrt(e + read_noise_sq) * g;
    const double adu = std::clamp(black + std::max(noisy, 0.0) * adu_per_e * wb[k], 0.0, 65535.0);
    return static_cast<std::uint32_t>(adu + 0.5) & mask;
  }
  void store(std::uint8_t *to, std::uint32_t v) const {
    if (bytes_per_sample == 1) {
      *to = static_cast<std::uint8_t>(v >> 8);
    } else {
      const auto v16 = static_cast<std::uint16_t>(v);
      std::memcpy(to, &v16, 2);
    }
  }
};

// Samples copied from one place of the pool; a multiple of 2 and 3, so
// every chunk of a row starts on the same colour phase.
constexpr std::size_t chunk_samples = 16380;

struct Lit {
  std::uint64_t index;  // sample of the frame
  float e;              // electrons beyond the sky
  bool always;          // hot pixels are kept however faint
};

}  // namespace

struct FrameRenderer::Prepared {
  FrameSettings settings;
  bool mosaic = false;      // colour sensor, raw: rows alternate R G and G B
  std::uint32_t align = 1;  // pool offsets step by this many samples
  std::uint32_t phase = 0;  // and start at this remainder
  std::vector<std::uint8_t> pools[2];
  std::uint32_t variant_count = 1;
  std::vector<std::uint64_t> lit_index;
  std::vector<std::uint8_t> lit_values;  // variant-major: [variant][lit] samples
};

void FrameRenderer::prepare(const FrameSettings &s) {
  auto p = std::make_shared<Prepared>();
  p->settings = s;
  const Conversion conv(s);
  const std::uint32_t ch = s.channels;
  const std::uint32_t bps = s.bytes_per_sample();
  p->mosaic = s.kind == SensorKind::color && ch == 1;
  p->align = ch == 3 ? 3 : p->mosaic ? 2 : 1;
  p->phase = p->mosaic ? s.x & 1u : 0u;
  const std::uint64_t seed = std::uint64_t{s.seed} << 8;

  // Sky and noise; for a mosaic one pool per row parity, the pool's sample
  // parity being the column's.
  for (int kind = 0; kind < (p->mosaic ? 2 : 1); ++kind) {
    std::vector<std::uint8_t> &pool = p->pools[kind];
    pool.resize(pool_samples * bps);
    for (std::size_t i = 0; i < pool_samples; ++i) {
      const int k = ch == 3     ? static_cast<int>(i % 3)
                    : p->mosaic ? kind + static_cast<int>(i & 1)
                                : 0;
      conv.store(pool.data() + i * bps,
                 conv.value(conv.sky_e[k], gaussian(key(seed | noise_stream, kind, i)), k));
    }
  }

  // Stars and hot pixels within the region.
  std::vector<Lit> lit;
  const double bx = s.bin_x, by = s.bin_y;
  const std::uint64_t x0 = s.x, y0 = s.y, x1 = x0 + s.width, y1 = y0 + s.height;
  const auto add = [&](std::uint64_t X, std::uint64_t Y, double e, const double *colour,
                       bool always) {
    const std::uint64_t pixel = (Y - y0) * s.width + (X - x0);
    if (ch == 3) {
      for (int k = 0; k < 3; ++k)
        lit.push_back(
            {pixel * 3 + k, static_cast<float>(e * colour[k] * conv.star_weight[k]), always});
    } else {
      const int k = p->mosaic ? mosaic_channel(X, Y) : 0;
      lit.push_back({pixel, static_cast<float>(e * colour[k] * conv.star_weight[k]), always});
    }
  };
  const double grey[3] = {1.0, 1.0, 1.0};
  const double ux0 = std::max(0.0, static_cast<double>(x0) * bx - psf_reach);
  const double ux1 = static_cast<double>(x1) * bx + psf_reach;
  const double uy0 = std::max(0.0, static_cast<double>(y0) * by - psf_reach);
  const double uy1 = static_cast<double>(y1) * by + psf_reach;
  const double sx_sigma = psf_sigma / bx, sy_sigma = psf_sigma / by;
  Star stars[3];
  for (auto cy = static_cast<std::uint64_t>(uy0 / star_cell);
       cy <= static_cast<std::uint64_t>(uy1 / star_cell); ++cy) {
    for (auto cx = static_cast<std::uint64_t>(ux0 / star_cell);
         cx <= static_cast<std::uint64_t>(ux1 / star_cell); ++cx) {
      const int n = stars_of_cell(s.seed, cx, cy, stars);
      for (int i = 0; i < n; ++i) {
        const Star &star = stars[i];
        const double total = star.flux * conv.seconds;
        // Binned pixels the star reaches, clipped to the region.
        const double lo_x =
            std::max(std::floor((star.x - psf_reach) / bx), static_cast<double>(x0));
        const double hi_x =
            std::min(std::floor((star.x + psf_reach) / bx), static_cast<double>(x1) - 1);
        const double lo_y =
            std::max(std::floor((star.y - psf_reach) / by), static_cast<double>(y0));
        const double hi_y =
            std::min(std::floor((star.y + psf_reach) / by), static_cast<double>(y1) - 1);
        if (lo_x > hi_x || lo_y > hi_y) continue;
        double wx[16];
        const int nx = std::min(16, static_cast<int>(hi_x - lo_x) + 1);
        for (int j = 0; j < nx; ++j) wx[j] = mass(lo_x + j, lo_x + j + 1, star.x / bx, sx_sigma);
        for (double Y = lo_y; Y <= hi_y; Y += 1.0) {
          const double wy = mass(Y, Y + 1, star.y / by, sy_sigma) * total;
          for (int j = 0; j < nx; ++j)
            add(static_cast<std::uint64_t>(lo_x) + j, static_cast<std::uint64_t>(Y), wy * wx[j],
                star.colour, false);
        }
      }
    }
  }
  for (std::uint64_t cy = y0 / hot_cell; cy <= (y1 - 1) / hot_cell; ++cy) {
    for (std::uint64_t cx = x0 / hot_cell; cx <= (x1 - 1) / hot_cell; ++cx) {
      const std::uint64_t h = key(seed | hot_stream, cx, cy);
      if ((h & 3) != 0) continue;
      const std::uint64_t X = cx * hot_cell + ((h >> 8) % hot_cell),
                          Y = cy * hot_cell + ((h >> 24) % hot_cell);
      if (X >= x0 && X < x1 && Y >= y0 && Y < y1)
        add(X, Y, hot_rate * bx * by * conv.seconds, grey, true);
    }
  }

  // One entry per sample; only what lifts a sample by an ADU or more.
  std::sort(lit.begin(), lit.end(), [](const Lit &a, const Lit &b) { return a.index < b.index; });
  std::vector<Lit> merged;
  for (const Lit &l : lit) {
    if (!merged.empty() && merged.back().index == l.index) {
      merged.back().e += l.e;
      merged.back().always = merged.back().always || l.always;
    } else {
      merged.push_back(l);
    }
  }
  std::vector<int> channel;
  for (const Lit &l : merged) {
    if (!l.always && l.e * conv.adu_per_e < 1.0) continue;
    p->lit_index.push_back(l.index);
    int k = 0;
    if (ch == 3) {
      k = static_cast<int>(l.index % 3);
    } else if (p->mosaic) {
      k = mosaic_channel(x0 + l.index % s.width, y0 + l.index / s.width);
    }
    channel.push_back(k);
  }
  std::vector<float> e(p->lit_index.size());
  for (std::size_t i = 0, j = 0; i < merged.size(); ++i)
    if (merged[i].always || merged[i].e * conv.adu_per_e >= 1.0) e[j++] = merged[i].e;

  // Fewer noisy variants for a huge region, to bound the memory.
  const std::size_t count = p->lit_index.size();
  const std::size_t budget = std::size_t{64} << 20;
  p->variant_count = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(count == 0 ? variants : budget / (count * bps), 1, variants));
  p->lit_values.resize(std::size_t{p->variant_count} * count * bps);
  for (std::uint32_t v = 0; v < p->variant_count; ++v) {
    std::uint8_t *values = p->lit_values.data() + std::size_t{v} * count * bps;
    for (std::size_t i = 0; i < count; ++i) {
      const int k = channel[i];
      const double g = gaussian(key(seed | lit_stream, p->lit_index[i], v));
      conv.store(values + i * bps, conv.value(conv.sky_e[k] + e[i], g, k));
    }
  }
  prepared_ = std::move(p);
}

void FrameRenderer::render(const FrameSettings &s, std::uint32_t frame_number, std::uint8_t *out) {
  if (s.bytes() == 0) return;
  std::shared_ptr<const Prepared> p;
  {
    std::lock_guard lock(mutex_);
    if (!prepared_ || !(prepared_->settings == s)) prepare(s);
    p = prepared_;
  }
  const std::uint32_t bps = s.bytes_per_sample();
  const std::uint64_t row_samples = std::uint64_t{s.width} * s.channels;
  const std::uint64_t positions = (pool_samples - chunk_samples - p->phase) / p->align + 1;
  const std::uint64_t seed = std::uint64_t{s.seed} << 8;
  const std::uint64_t frame_key = key(seed | row_stream, frame_number, 0);
  const std::size_t count = p->lit_index.size();
  const std::uint32_t v = static_cast<std::uint32_t>(
      mix(key(seed | variant_stream, frame_number, 0)) % p->variant_count);
  const std::uint8_t *values = p->lit_values.data() + std::size_t{v} * count * bps;
  std::size_t lit = 0;  // lit samples are sorted: each row takes its own while it is in cache
  std::uint8_t *row = out;
  for (std::uint32_t r = 0; r < s.height; ++r) {
    const std::uint8_t *pool = p->pools[p->mosaic ? (s.y + r) & 1u : 0].data();
    for (std::uint64_t start = 0; start < row_samples; start += chunk_samples) {
      const std::uint64_t n = std::min<std::uint64_t>(chunk_samples, row_samples - start);
      const std::uint64_t at =
          p->phase + p->align * (mix(frame_key ^ (r * golden) ^ start) % positions);
      std::memcpy(row + start * bps, pool + at * bps, n * bps);
    }
    const std::uint64_t row_end = (std::uint64_t{r} + 1) * row_samples;
    if (bps == 2) {
      for (; lit < count && p->lit_index[lit] < row_end; ++lit)
        std::memcpy(out + p->lit_index[lit] * 2, values + lit * 2, 2);
    } else {
      for (; lit < count && p->lit_index[lit] < row_end; ++lit)
        out[p->lit_index[lit]] = values[lit];
    }
    row += row_samples * bps;
  }
  write_stamp(out, s.bytes(), stamp_of(s, frame_number));
}

std::size_t FrameRenderer::lit_samples() {
  std::lock_guard lock(mutex_);
  return prepared_ ? prepared_->lit_index.size() : 0;
}

}  // namespace morvax_sim

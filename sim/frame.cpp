#include "frame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sched.h>
#  include <unistd.h>
#endif
#if defined(__GLIBC__)
#  include <malloc.h>
#endif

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

FrameSettings frame_settings(const SensorProfile &p, const CameraSettings &s, std::uint32_t seed,
                             bool stamp) {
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
  f.stamp = stamp;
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
  double seconds, adu_per_e, black, read_noise_sq, well, half_step;
  std::uint32_t mask, bytes_per_sample;
  double wb[3];
  double sky_e[3];  // sky electrons per sample in one exposure, by channel
  double star_weight[3];

  explicit Conversion(const FrameSettings &s) {
    const double area = static_cast<double>(s.bin_x) * s.bin_y;
    seconds = s.exposure_us * 1e-6;
    bytes_per_sample = s.bytes_per_sample();
    // Values are worked in the 16-bit scale. An output step is one step of
    // the ADC's depth, or of the 8-bit frame (the ADC then runs at 8 bits):
    // one electron a step at gain 0, so read noise spans a few steps at any
    // depth and setting instead of vanishing into one value.
    const std::uint32_t adc = std::clamp<std::uint32_t>(s.adc_bits, 8, 16);
    const std::uint32_t out_bits = bytes_per_sample == 1 ? 8 : adc;
    const double step = static_cast<double>(1u << (16 - out_bits));
    adu_per_e = step * std::pow(10.0, s.gain / 200.0);
    black = s.offset * (bytes_per_sample == 1 ? step : black_per_offset);
    const double read_noise = (s.read_mode == 0 ? 2.5 : 4.0) * std::sqrt(area);
    read_noise_sq = read_noise * read_noise;
    well = full_well * area;
    mask = 0xFFFFu & ~((1u << (16 - out_bits)) - 1u);
    half_step = step / 2;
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
    // Read noise falls either side of the black level (clipped there it
    // left a flat sky); rounded to the nearest output step.
    const double adu = std::clamp(black + noisy * adu_per_e * wb[k] + half_step, 0.0, 65535.0);
    return static_cast<std::uint32_t>(adu) & mask;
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
  std::vector<std::uint64_t> lit_index;  // ascending
  std::vector<float> lit_e;              // electrons of each lit sample
  std::vector<std::uint8_t> lit_channel;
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
  {
    // Room for every pixel each star can reach and every hot pixel, so that
    // the list is never copied as it grows.
    std::uint64_t star_count = 0;
    for (auto cy = static_cast<std::uint64_t>(uy0 / star_cell);
         cy <= static_cast<std::uint64_t>(uy1 / star_cell); ++cy)
      for (auto cx = static_cast<std::uint64_t>(ux0 / star_cell);
           cx <= static_cast<std::uint64_t>(ux1 / star_cell); ++cx)
        star_count += static_cast<std::uint64_t>(stars_of_cell(s.seed, cx, cy, stars));
    const auto reach = [](double bin) {
      return std::min<std::uint64_t>(16, static_cast<std::uint64_t>(2 * psf_reach / bin) + 2);
    };
    const std::uint64_t hot_cells =
        ((y1 - 1) / hot_cell - y0 / hot_cell + 1) * ((x1 - 1) / hot_cell - x0 / hot_cell + 1);
    lit.reserve(static_cast<std::size_t>((star_count * reach(bx) * reach(by) + hot_cells) *
                                         (ch == 3 ? 3 : 1)));
  }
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

  // One entry per sample, in sample order; only what lifts a sample by an
  // ADU or more. The entries are grouped by row first (a counting pass), so
  // only each row's few entries are sorted.
  std::vector<std::uint32_t> row_start(std::size_t{s.height} + 1, 0);
  const std::uint64_t row_samples = std::uint64_t{s.width} * ch;
  for (const Lit &l : lit) ++row_start[l.index / row_samples + 1];
  for (std::size_t r = 0; r < s.height; ++r) row_start[r + 1] += row_start[r];
  std::vector<Lit> by_row(lit.size());
  {
    std::vector<std::uint32_t> next(row_start.begin(), row_start.end() - 1);
    for (const Lit &l : lit) by_row[next[l.index / row_samples]++] = l;
  }
  lit.clear();
  lit.shrink_to_fit();
  const auto keep = [&](const Lit &l) {
    if (!l.always && l.e * conv.adu_per_e < 1.0) return;
    p->lit_index.push_back(l.index);
    p->lit_e.push_back(l.e);
    int k = 0;
    if (ch == 3) {
      k = static_cast<int>(l.index % 3);
    } else if (p->mosaic) {
      k = mosaic_channel(x0 + l.index % s.width, y0 + l.index / s.width);
    }
    p->lit_channel.push_back(static_cast<std::uint8_t>(k));
  };
  for (std::size_t r = 0; r < s.height; ++r) {
    const auto first = by_row.begin() + row_start[r], last = by_row.begin() + row_start[r + 1];
    if (first == last) continue;
    std::sort(first, last, [](const Lit &a, const Lit &b) { return a.index < b.index; });
    Lit merged = *first;
    for (auto it = first + 1; it != last; ++it) {
      if (it->index == merged.index) {
        merged.e += it->e;
        merged.always = merged.always || it->always;
      } else {
        keep(merged);
        merged = *it;
      }
    }
    keep(merged);
  }

  // Fewer noisy variants for a huge region: the count the variants' memory
  // once bounded, kept so that every frame keeps its bytes.
  const std::size_t count = p->lit_index.size();
  const std::size_t budget = std::size_t{64} << 20;
  p->variant_count = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(count == 0 ? variants : budget / (count * bps), 1, variants));
  prepared_ = std::move(p);
  by_row.clear();
  by_row.shrink_to_fit();
#if defined(__GLIBC__)
  // The star list's working copies are freed, but the allocator keeps their
  // pages (often in a thread's arena of its own): hand them back before the
  // frame buffer is written, so that they never add to a process's peak.
  malloc_trim(0);
#endif
}

namespace {

// What one frame's rows are made from.
struct RowSource {
  const std::uint8_t *pools[2];
  bool mosaic;
  std::uint32_t align, phase, y, bps;
  std::uint64_t row_samples, positions, frame_key;
  const std::uint64_t *lit_index;
  std::size_t lit_count;
  const float *lit_e;
  const std::uint8_t *lit_channel;
  const Conversion *conv;
  std::uint64_t lit_key;  // the lit samples' noise stream of the seed
  std::uint32_t variant;  // the frame's variant of their noise
};

// Copies `bytes` from `from` to `to` with non-temporal stores where the
// machine has them: a frame larger than the cache would only push out what
// is there, and each destination line would be read before it is written.
void stream_out(std::uint8_t *to, const std::uint8_t *from, std::size_t bytes) {
#if defined(__SSE2__)
  std::size_t i = 0;
  const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(to) & 15)) & 15;
  if (head >= bytes) return void(std::memcpy(to, from, bytes));
  std::memcpy(to, from, head);
  for (i = head; i + 64 <= bytes; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i *>(to + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i *>(to + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i *>(to + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i *>(to + i + 48), d);
  }
  for (; i + 16 <= bytes; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i *>(to + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)));
  std::memcpy(to + i, from + i, bytes - i);
#else
  std::memcpy(to, from, bytes);
#endif
}

// Lit sample `i` of the frame, noisy as its variant says: made as the row
// is, rather than kept for every variant (half a MiB at full size).
std::uint32_t lit_value(const RowSource &src, std::size_t i) {
  const int k = src.lit_channel[i];
  const double g = gaussian(key(src.lit_key, src.lit_index[i], src.variant));
  return src.conv->value(src.conv->sky_e[k] + src.lit_e[i], g, k);
}

// Rows [first, last) of the frame into `out` (the frame's start): each row
// its chunks of the pool, then its lit samples. With `streaming`, a row is
// made in a buffer that stays in cache and streamed out whole.
void render_rows(const RowSource &src, std::uint8_t *out, std::uint32_t first, std::uint32_t last,
                 bool streaming) {
  const std::uint32_t bps = src.bps;
  const std::uint64_t row_bytes = src.row_samples * bps;
  thread_local std::vector<std::uint8_t> staging;
  if (streaming && staging.size() < row_bytes) staging.resize(row_bytes);
  std::size_t lit = static_cast<std::size_t>(
      std::lower_bound(src.lit_index, src.lit_index + src.lit_count, first * src.row_samples) -
      src.lit_index);
  for (std::uint32_t r = first; r < last; ++r) {
    std::uint8_t *const frame_row = out + r * row_bytes;
    std::uint8_t *const row = streaming ? staging.data() : frame_row;
    const std::uint8_t *pool = src.pools[src.mosaic ? (src.y + r) & 1u : 0];
    for (std::uint64_t start = 0; start < src.row_samples; start += chunk_samples) {
      const std::uint64_t n = std::min<std::uint64_t>(chunk_samples, src.row_samples - start);
      const std::uint64_t at =
          src.phase + src.align * (mix(src.frame_key ^ (r * golden) ^ start) % src.positions);
      std::memcpy(row + start * bps, pool + at * bps, n * bps);
    }
    const std::uint64_t row_begin = std::uint64_t{r} * src.row_samples;
    const std::uint64_t row_end = row_begin + src.row_samples;
    for (; lit < src.lit_count && src.lit_index[lit] < row_end; ++lit) {
      const std::uint64_t index = src.lit_index[lit];
      src.conv->store(row + (index - row_begin) * bps, lit_value(src, lit));
    }
    if (streaming) stream_out(frame_row, row, row_bytes);
  }
#if defined(__SSE2__)
  if (streaming) _mm_sfence();
#endif
}

// Bytes of the last-level cache one core shares (the size of one instance).
std::uint64_t last_level_cache_bytes() {
  std::uint64_t bytes = 0;
#if defined(_WIN32)
  DWORD length = 0;
  GetLogicalProcessorInformation(nullptr, &length);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(length / sizeof(info[0]) + 1);
  if (GetLogicalProcessorInformation(info.data(), &length)) {
    for (std::size_t i = 0; i < length / sizeof(info[0]); ++i)
      if (info[i].Relationship == RelationCache && info[i].Cache.Level >= 2)
        bytes = std::max<std::uint64_t>(bytes, info[i].Cache.Size);
  }
#elif defined(__linux__)
  for (const char *index : {"index3", "index2"}) {
    std::FILE *f = std::fopen(
        (std::string("/sys/devices/system/cpu/cpu0/cache/") + index + "/size").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long kib = 0;
    if (std::fscanf(f, "%lluK", &kib) == 1) bytes = kib * 1024;
    std::fclose(f);
    if (bytes != 0) break;
  }
#endif
  return bytes != 0 ? bytes : std::uint64_t{16} << 20;
}

// Cores this process may run on.
unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

inline void pause() {
#if defined(__SSE2__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Helper threads for large frames, made on first use and kept: a frame is a
// few hundred microseconds of work, less than starting threads for it
// would cost. One frame at a time uses them; another renders on its own.
class RenderThreads {
 public:
  static RenderThreads &instance() {
    // Never destroyed: helpers may still wait on it at exit.
    static RenderThreads *threads = new RenderThreads();
#if !defined(_WIN32)
    // A forked child has none of the parent's helpers: it starts afresh.
    if (threads->pid_ != ::getpid()) threads = new RenderThreads();
#endif
    return *threads;
  }

  // Runs body(band) for every band in [0, bands) on `helpers` helper
  // threads and the caller's; false (nothing run) when another frame has
  // them, or they cannot be started.
  bool run(unsigned helpers, std::size_t bands, const std::function<void(std::size_t)> &body) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy) return false;
    try {
      while (threads_.size() < helpers)
        threads_.emplace_back([this, n = threads_.size()] { work(static_cast<unsigned>(n)); });
    } catch (...) {
      if (threads_.empty()) return false;
      helpers = static_cast<unsigned>(threads_.size());
    }
    {
      std::lock_guard lock(mutex_);
      body_ = &body;
      bands_ = bands;
      next_.store(0);
      helpers_ = helpers;
      finished_ = 0;
      latest_.store(++generation_, std::memory_order_release);
    }
    start_.notify_all();
    take_bands();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_ == helpers_; });
    body_ = nullptr;
    return true;
  }

 private:
  RenderThreads() {
#if !defined(_WIN32)
    pid_ = ::getpid();
#endif
  }

  void take_bands() {
    for (std::size_t band; (band = next_.fetch_add(1)) < bands_;) (*body_)(band);
  }

  void work(unsigned n) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      // Live frames come back to back: a helper looks for the next one a
      // little while before it sleeps, as waking it takes about as long as
      // its share of a frame.
      lock.unlock();
      for (int i = 0; i < 4000 && latest_.load(std::memory_order_acquire) == seen; ++i) pause();
      lock.lock();
      start_.wait(lock, [&] { return generation_ != seen && n < helpers_; });
      seen = generation_;
      lock.unlock();
      take_bands();
      lock.lock();
      if (++finished_ == helpers_) done_.notify_one();
    }
  }

  std::mutex busy_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(std::size_t)> *body_ = nullptr;
  std::size_t bands_ = 0;
  std::atomic<std::size_t> next_{0};
  unsigned helpers_ = 0, finished_ = 0;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> latest_{0};  // generation_, read without the lock
#if !defined(_WIN32)
  pid_t pid_ = 0;
#endif
};

FrameRenderer::FrameRenderer(unsigned threads) : threads_(threads) {}

unsigned FrameRenderer::default_threads() {
  static const unsigned threads = std::clamp(usable_cores(), 1u, 4u);
  return threads;
}

void FrameRenderer::prepare_for(const FrameSettings &s) {
  if (s.bytes() == 0) return;
  std::lock_guard lock(mutex_);
  if (!prepared_ || !(prepared_->settings == s)) prepare(s);
}

void FrameRenderer::render(const FrameSettings &s, std::uint32_t frame_number, std::uint8_t *out) {
  if (s.bytes() == 0) return;
  std::shared_ptr<Prepared> p;
  const std::uint64_t seed = std::uint64_t{s.seed} << 8;
  {
    std::lock_guard lock(mutex_);
    if (!prepared_ || !(prepared_->settings == s)) prepare(s);
    p = prepared_;
  }
  const Conversion conv(s);
  RowSource src{};
  src.pools[0] = p->pools[0].data();
  src.pools[1] = p->mosaic ? p->pools[1].data() : nullptr;
  src.mosaic = p->mosaic;
  src.align = p->align;
  src.phase = p->phase;
  src.y = s.y;
  src.bps = s.bytes_per_sample();
  src.row_samples = std::uint64_t{s.width} * s.channels;
  src.positions = (pool_samples - chunk_samples - p->phase) / p->align + 1;
  src.frame_key = key(seed | row_stream, frame_number, 0);
  src.lit_index = p->lit_index.data();
  src.lit_count = p->lit_index.size();
  src.lit_e = p->lit_e.data();
  src.lit_channel = p->lit_channel.data();
  src.conv = &conv;
  src.lit_key = seed | lit_stream;
  src.variant = static_cast<std::uint32_t>(mix(key(seed | variant_stream, frame_number, 0)) %
                                           p->variant_count);

  // Rows are independent: a large frame is made in bands on a few threads,
  // byte for byte the frame one thread makes.
  const std::uint64_t bytes = s.bytes();
  static const std::uint64_t streaming_from = last_level_cache_bytes() / 2;
  const bool streaming = bytes > streaming_from;
  const unsigned threads = threads_ != 0 ? threads_ : default_threads();
  constexpr std::uint64_t bytes_per_thread = std::uint64_t{1} << 20;
  const unsigned used = static_cast<unsigned>(
      std::clamp<std::uint64_t>(bytes / bytes_per_thread, 1, std::max(threads, 1u)));
  const std::uint32_t band_rows =
      std::max<std::uint32_t>(1, s.height / (used * 8) + (s.height % (used * 8) != 0));
  const std::size_t bands = (s.height + band_rows - 1) / band_rows;
  const auto band = [&](std::size_t b) {
    const auto first = static_cast<std::uint32_t>(b * band_rows);
    render_rows(src, out, first, std::min<std::uint32_t>(s.height, first + band_rows), streaming);
  };
  if (used <= 1 || bands <= 1 || !RenderThreads::instance().run(used - 1, bands, band))
    render_rows(src, out, 0, s.height, streaming);
  if (s.stamp) write_stamp(out, bytes, stamp_of(s, frame_number));
}

std::size_t FrameRenderer::lit_samples() {
  std::lock_guard lock(mutex_);
  return prepared_ ? prepared_->lit_index.size() : 0;
}

}  // namespace morvax_sim

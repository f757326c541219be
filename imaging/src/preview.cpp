#include "morvax/imaging/preview.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>

#include "morvax/imaging/file_output.h"

namespace morvax::imaging {

namespace {

constexpr double asinh_softening = 10.0;
constexpr double shadows_clip_deviations = 2.8;
constexpr double target_background = 0.25;
constexpr double mad_to_sigma = 1.4826;

std::size_t value_count(const FrameView &frame) {
  return frame.sample_bytes() == 1 ? 256 : 65536;
}

// Histogram of each channel's samples, in one pass over the frame. The
// work on one frame runs on the calling thread: frames overlap in the
// capture's stages instead, on threads made once for the run.
std::vector<std::vector<std::uint64_t>> histograms_of(const FrameView &frame) {
  const std::size_t values = value_count(frame), channels = frame.channels;
  const std::size_t end = std::size_t{frame.width} * frame.height * channels;
  const std::uint8_t *d = frame.data;
  // One table of channels x values: channel c's count of v at c * values + v.
  std::vector<std::uint32_t> counts(channels * values, 0);
  if (channels == 1 && frame.sample_bytes() == 1) {
    for (std::size_t i = 0; i < end; ++i) ++counts[d[i]];
  } else if (channels == 1) {
    for (std::size_t i = 0; i < end; ++i) ++counts[little_endian_16(d + 2 * i)];
  } else if (frame.sample_bytes() == 1) {
    for (std::size_t i = 0; i < end; i += channels)
      for (std::size_t c = 0; c < channels; ++c) ++counts[c * values + d[i + c]];
  } else {
    for (std::size_t i = 0; i < end; i += channels)
      for (std::size_t c = 0; c < channels; ++c)
        ++counts[c * values + little_endian_16(d + 2 * (i + c))];
  }
  std::vector<std::vector<std::uint64_t>> h(channels, std::vector<std::uint64_t>(values, 0));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t v = 0; v < values; ++v) h[c][v] = counts[c * values + v];
  return h;
}

// The value below which at most half of `total` counts lie.
std::uint32_t median_of(const std::vector<std::uint64_t> &histogram, std::uint64_t total) {
  const std::uint64_t half = (total + 1) / 2;
  std::uint64_t seen = 0;
  for (std::uint32_t v = 0; v < histogram.size(); ++v) {
    seen += histogram[v];
    if (seen >= half) return v;
  }
  return static_cast<std::uint32_t>(histogram.size() - 1);
}

// Full scale of the samples: their depth, or the container's when a
// sample lies above it (samples aligned to the top of their word).
double full_scale(const FrameView &frame, std::uint32_t maximum) {
  const double container = frame.sample_bytes() == 1 ? 255.0 : 65535.0;
  const double depth = std::ldexp(1.0, static_cast<int>(frame.bits_per_pixel)) - 1.0;
  return maximum > depth ? container : std::min(depth, container);
}

std::uint32_t maximum_of(const std::vector<std::uint64_t> &histogram) {
  for (std::size_t v = histogram.size(); v-- > 0;)
    if (histogram[v]) return static_cast<std::uint32_t>(v);
  return 0;
}

// Median and normalised median absolute deviation of a channel, in units of
// full scale; none for a channel with no samples.
struct Spread {
  double median = 0, madn = 0;
  double level = 0;  // the median finer than the samples' step
};

std::optional<Spread> spread_of(const std::vector<std::uint64_t> &histogram, double full) {
  std::uint64_t total = 0;
  for (auto n : histogram) total += n;
  if (total == 0) return std::nullopt;
  const std::uint32_t median = median_of(histogram, total);
  // The samples are quantised (in steps of `step`: 16 for 12-bit samples
  // in 16-bit words), so the medians are also taken over the steps as
  // intervals: a sky where most samples share one value still has a
  // spread, and a faint sky a few steps above black still has a level
  // finer than a step. The step is that of the values seen more than
  // once: a few samples off the grid (a stamp, a hot pixel) do not make
  // it 1.
  std::uint32_t step = 0, any_step = 0;
  for (std::uint32_t v = 0; v < histogram.size(); ++v) {
    if (histogram[v]) any_step = std::gcd(any_step, v);
    if (histogram[v] > 1) step = std::gcd(step, v);
  }
  if (step == 0) step = any_step;
  if (step == 0) step = 1;
  std::uint64_t below = 0;
  for (std::uint32_t v = 0; v < median; ++v) below += histogram[v];
  const double level =
      median == 0
          ? 0.0
          : std::max(0.0, median - step / 2.0 +
                              (static_cast<double>(total) / 2 - static_cast<double>(below)) /
                                  static_cast<double>(histogram[median]) * step);
  std::vector<std::uint64_t> deviations(histogram.size(), 0);
  for (std::uint32_t v = 0; v < histogram.size(); ++v)
    if (histogram[v]) deviations[v > median ? v - median : median - v] += histogram[v];
  const double half = static_cast<double>(total) / 2;
  double seen = 0, deviation = 0;
  for (std::uint32_t d = 0; d < deviations.size(); d += step) {
    if (!deviations[d]) continue;
    const double low = d == 0 ? 0.0 : d - step / 2.0, width = d == 0 ? step / 2.0 : step;
    const double n = static_cast<double>(deviations[d]);
    if (seen + n >= half) {
      deviation = mad_to_sigma * (low + (half - seen) / n * width);
      break;
    }
    seen += n;
  }
  return Spread{median / full, deviation / full, level / full};
}

// The automatic stretch of each channel from its histogram; see
// auto_stretch(). Colour channels share one deviation (their mean), so
// that each channel's sky lands on the same level with the same spread:
// a grey sky comes out grey, not tinted by the channel with less noise
// (the superpixel's green, an average of two).
std::vector<AutoStretch> auto_stretch_of(const std::vector<std::vector<std::uint64_t>> &histograms,
                                         double full) {
  std::vector<std::optional<Spread>> spreads;
  double shared = 0;
  int counted = 0;
  for (const auto &histogram : histograms) {
    spreads.push_back(spread_of(histogram, full));
    if (spreads.back()) {
      shared += spreads.back()->madn;
      ++counted;
    }
  }
  if (counted) shared /= counted;
  std::vector<AutoStretch> result;
  for (const auto &spread : spreads) {
    AutoStretch s;
    if (spread) {
      // Colour channels are balanced on their finer levels: on a faint
      // sky a few steps above black, each channel's whole-step median is
      // off by up to half a step, a tint (red a step below green at gain 0).
      const bool colour = histograms.size() == 3;
      const double m = colour ? spread->level : spread->median;
      const double madn = colour ? shared : spread->madn;
      if (madn == 0) {
        // A constant channel: a linear ramp, black at its value.
        s.shadows = m;
        s.midtones = 0.5;
      } else {
        // The lookup maps the samples above the clip onto [0, 1]: the
        // median lands at (m - shadows) / (1 - shadows), and that is what
        // the balance must take to the target. Taken as m - shadows, a
        // bright channel (a high clip) came out brighter than a faint one
        // of the same sky: green above red on a grey sky at high gain.
        s.shadows = std::max(0.0, m - shadows_clip_deviations * madn);
        s.midtones = midtones_transfer(target_background, (m - s.shadows) / (1.0 - s.shadows));
      }
    }
    result.push_back(s);
  }
  return result;
}

std::vector<std::vector<std::uint8_t>> lookup_tables(const FrameView &frame, Stretch stretch) {
  const std::size_t values = value_count(frame);
  std::vector<std::vector<std::uint8_t>> tables;
  const auto histograms = histograms_of(frame);
  std::uint32_t maximum = 0;
  for (const auto &h : histograms) maximum = std::max(maximum, maximum_of(h));
  if (stretch == Stretch::automatic) {
    const double full = full_scale(frame, maximum);
    for (const AutoStretch &s : auto_stretch_of(histograms, full)) {
      std::vector<std::uint8_t> table(values);
      for (std::size_t v = 0; v < values; ++v) {
        double x = std::min(1.0, static_cast<double>(v) / full);
        x = s.shadows >= 1.0 ? 0.0 : std::max(0.0, (x - s.shadows) / (1.0 - s.shadows));
        table[v] = static_cast<std::uint8_t>(std::lround(midtones_transfer(s.midtones, x) * 255.0));
      }
      tables.push_back(std::move(table));
    }
    return tables;
  }
  std::uint32_t low = static_cast<std::uint32_t>(values - 1), high = maximum;
  for (const auto &h : histograms) {
    auto first = std::find_if(h.begin(), h.end(), [](auto n) { return n != 0; });
    low = std::min(low, static_cast<std::uint32_t>(first - h.begin()));
  }
  const double span = high > low ? high - low : 1.0;
  std::vector<std::uint8_t> table(values);
  for (std::uint32_t v = 0; v < values; ++v) {
    double x = v <= low ? 0.0 : v >= high ? 1.0 : (v - low) / span;
    if (stretch == Stretch::asinh)
      x = std::asinh(asinh_softening * x) / std::asinh(asinh_softening);
    table[v] = static_cast<std::uint8_t>(std::lround(x * 255.0));
  }
  tables.assign(frame.channels, table);
  return tables;
}

void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto *out = static_cast<std::vector<std::uint8_t> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

void png_flush_nothing(png_structp) {}

}  // namespace

double midtones_transfer(double m, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  if (m <= 0) return 1;
  if (m >= 1) return 0;
  return ((m - 1) * x) / ((2 * m - 1) * x - m);
}

std::vector<AutoStretch> auto_stretch(const FrameView &frame) {
  const auto histograms = histograms_of(frame);
  std::uint32_t maximum = 0;
  for (const auto &h : histograms) maximum = std::max(maximum, maximum_of(h));
  return auto_stretch_of(histograms, full_scale(frame, maximum));
}

namespace {

// stretch_to_8bit() into `out`, whose memory is used again.
void stretch_into(const FrameView &frame, Stretch stretch, std::vector<std::uint8_t> &out);

}  // namespace

std::vector<std::uint8_t> stretch_to_8bit(const FrameView &frame, Stretch stretch) {
  std::vector<std::uint8_t> out;
  stretch_into(frame, stretch, out);
  return out;
}

namespace {

// Samples [first, first + count) of the frame, in delivery order, through
// their channel's table into `out`.
void stretch_span(const FrameView &frame, const std::vector<std::vector<std::uint8_t>> &tables,
                  std::size_t first, std::size_t count, std::uint8_t *out) {
  const std::uint8_t *d = frame.data;
  const bool bytes = frame.sample_bytes() == 1;
  if (frame.channels == 1) {
    const std::uint8_t *table = tables[0].data();
    if (bytes) {
      for (std::size_t i = 0; i < count; ++i) out[i] = table[d[first + i]];
      return;
    }
    const std::uint8_t *from = d + 2 * first;
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Four samples a load and four bytes a store: half the time of one
      // at a time, and this is the preview's longest pass.
      for (; i + 4 <= count; i += 4) {
        std::uint64_t four;
        std::memcpy(&four, from + 2 * i, sizeof four);
        const std::uint32_t bytes_out = std::uint32_t{table[four & 0xffff]} |
                                        std::uint32_t{table[(four >> 16) & 0xffff]} << 8 |
                                        std::uint32_t{table[(four >> 32) & 0xffff]} << 16 |
                                        std::uint32_t{table[four >> 48]} << 24;
        std::memcpy(out + i, &bytes_out, sizeof bytes_out);
      }
    }
    for (; i < count; ++i) out[i] = table[little_endian_16(from + 2 * i)];
    return;
  }
  const std::size_t channels = frame.channels;
  std::size_t c = first % channels;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = first + i;
    out[i] = tables[c][bytes ? d[at] : little_endian_16(d + 2 * at)];
    if (++c == channels) c = 0;
  }
}

void stretch_into(const FrameView &frame, Stretch stretch, std::vector<std::uint8_t> &out) {
  const auto tables = lookup_tables(frame, stretch);
  out.resize(frame.samples());
  stretch_span(frame, tables, 0, out.size(), out.data());
}

}  // namespace

ColourFrame superpixel_debayer(const FrameView &frame, const std::string &pattern) {
  ColourFrame colour;
  const std::uint32_t w = frame.width / 2, h = frame.height / 2;
  colour.bytes.resize(std::size_t{w} * h * 3 * 2);
  // Channel of each cell position: 0 red, 1 green, 2 blue.
  int at[4];
  for (int i = 0; i < 4; ++i) at[i] = pattern[i] == 'R' ? 0 : pattern[i] == 'G' ? 1 : 2;
  // 8-bit samples are widened to 16 bits (x 257) so that the result
  // has one layout whatever the input's depth.
  const std::uint32_t scale = frame.sample_bytes() == 1 ? 257 : 1;
  // Where each colour sits in the cell, for the sums: red and blue once,
  // green twice.
  int red = 0, blue = 0, green[2] = {0, 0}, greens = 0;
  for (int i = 0; i < 4; ++i) {
    if (at[i] == 0) red = i;
    if (at[i] == 2) blue = i;
    if (at[i] == 1 && greens < 2) green[greens++] = i;
  }
  for (std::size_t y = 0; y < h; ++y) {
    auto *out = colour.bytes.data() + y * w * 6;
    const std::size_t top = 2 * y * frame.width, bottom = top + frame.width;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t cell[4] = {frame.sample(top + 2 * x), frame.sample(top + 2 * x + 1),
                                     frame.sample(bottom + 2 * x),
                                     frame.sample(bottom + 2 * x + 1)};
      const std::uint32_t rgb[3] = {
          cell[red] * scale, (cell[green[0]] + cell[green[1]]) / 2 * scale, cell[blue] * scale};
      for (std::uint32_t v : rgb) {
        *out++ = static_cast<std::uint8_t>(v);
        *out++ = static_cast<std::uint8_t>(v >> 8);
      }
    }
  }
  colour.view = {colour.bytes.data(), w, h, scale == 1 ? frame.bits_per_pixel : 16u, 3};
  return colour;
}

namespace {

// The image data of a PNG, each row filter type 0 and the stretched
// samples, in either of two forms. Stored (uncompressed) deflate blocks,
// the rows written straight into them, 16 blocks (about 1 MiB) an IDAT
// chunk: one pass, the stretch's own. Deflated by libdeflate at its
// fastest level, in one IDAT chunk: a sky's noise shrinks by a fifth to a
// half, at about 35 ms of a CPU for a mono full frame, which a live series
// on two CPUs cannot spare (BENCHMARKS.md). The checksums are libdeflate's,
// several times zlib's speed.
constexpr std::size_t stored_block = 65535;  // the most one stored block holds
constexpr std::size_t blocks_per_chunk = 16;

constexpr int deflate_level = 1;
constexpr std::size_t max_chunk = 0x7fffffff;  // the longest chunk a PNG may hold

void put_u32(std::uint8_t *at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A chunk whose data are the `length` bytes from `at` + 8: its length and
// type before them, its CRC after. Returns the end of the chunk.
std::uint8_t *frame_chunk(std::uint8_t *at, const char (&type)[5], std::size_t length) {
  put_u32(at, static_cast<std::uint32_t>(length));
  std::memcpy(at + 4, type, 4);
  put_u32(at + 8 + length, libdeflate_crc32(0, at + 4, length + 4));
  return at + 8 + length + 4;
}

struct ImageData {
  std::size_t stride = 0;  // bytes of a row, without its filter byte
  std::size_t length = 0;  // of the filtered rows
  std::size_t blocks = 0, chunks = 0;
  std::size_t bytes() const {  // of the IDAT chunks and the IEND chunk
    return chunks * 12 + 2 + blocks * 5 + length + 4 + 12;
  }
};

ImageData image_data(const FrameView &frame) {
  ImageData d;
  d.stride = std::size_t{frame.width} * frame.channels;
  d.length = std::size_t{frame.height} * (d.stride + 1);
  d.blocks = std::max<std::size_t>(1, (d.length + stored_block - 1) / stored_block);
  d.chunks = (d.blocks + blocks_per_chunk - 1) / blocks_per_chunk;
  return d;
}

// Writes the IDAT chunks and the IEND chunk from `out`.
void write_image_data(const FrameView &frame, const std::vector<std::vector<std::uint8_t>> &tables,
                      const ImageData &d, std::uint8_t *out) {
  std::size_t row = 0, at = 0;  // the next byte: `at` of row `row`, 0 its filter byte
  auto rows = [&](std::uint8_t *to, std::size_t n) {
    while (n > 0) {
      if (at == 0) {
        *to++ = 0;  // filter type 0 (none)
        --n;
        at = 1;
        continue;
      }
      const std::size_t take = std::min(n, d.stride + 1 - at);
      stretch_span(frame, tables, row * d.stride + (at - 1), take, to);
      to += take;
      n -= take;
      at += take;
      if (at == d.stride + 1) {
        at = 0;
        ++row;
      }
    }
  };
  std::uint32_t adler = 1;
  std::size_t left = d.length, block = 0;
  for (std::size_t chunk = 0; chunk < d.chunks; ++chunk) {
    std::uint8_t *const start = out, *p = out + 8;
    if (chunk == 0) {
      *p++ = 0x78;  // deflate, 32 KB window
      *p++ = 0x01;
    }
    for (std::size_t k = 0; k < blocks_per_chunk && block < d.blocks; ++k, ++block) {
      const std::size_t n = std::min(stored_block, left);
      left -= n;
      *p++ = block + 1 == d.blocks ? 0x01 : 0x00;  // BFINAL on the last, type 00: stored
      *p++ = static_cast<std::uint8_t>(n);
      *p++ = static_cast<std::uint8_t>(n >> 8);
      *p++ = static_cast<std::uint8_t>(~n);
      *p++ = static_cast<std::uint8_t>(~n >> 8);
      rows(p, n);
      adler = libdeflate_adler32(adler, p, n);
      p += n;
    }
    if (chunk + 1 == d.chunks) {
      put_u32(p, adler);
      p += 4;
    }
    out = frame_chunk(start, "IDAT", static_cast<std::size_t>(p - start - 8));
  }
  frame_chunk(out, "IEND", 0);
}

// One compressor a thread, its memory kept from frame to frame.
libdeflate_compressor *compressor() {
  thread_local const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> kept(
      libdeflate_alloc_compressor(deflate_level), libdeflate_free_compressor);
  return kept.get();
}

// The IDAT chunk and the IEND chunk from `head`'s end: the filtered rows go
// behind room for the chunks, are deflated from there and cut off.
std::string write_deflated(const FrameView &frame,
                           const std::vector<std::vector<std::uint8_t>> &tables, std::size_t head,
                           std::vector<std::uint8_t> &bytes) {
  libdeflate_compressor *const deflater = compressor();
  if (!deflater) return "cannot encode the preview: no memory for the compressor";
  const std::size_t stride = std::size_t{frame.width} * frame.channels;
  const std::size_t length = std::size_t{frame.height} * (stride + 1);
  const std::size_t bound = libdeflate_zlib_compress_bound(deflater, length);
  if (bound > max_chunk) return "cannot encode the preview: too large for a PNG chunk";
  const std::size_t rows_at = head + 8 + bound + 4 + 12;
  bytes.resize(rows_at + length);
  std::uint8_t *const rows = bytes.data() + rows_at;
  for (std::size_t y = 0; y < frame.height; ++y) {
    rows[y * (stride + 1)] = 0;  // filter type 0 (none)
    stretch_span(frame, tables, y * stride, stride, rows + y * (stride + 1) + 1);
  }
  const std::size_t deflated =
      libdeflate_zlib_compress(deflater, rows, length, bytes.data() + head + 8, bound);
  if (deflated == 0) return "cannot encode the preview: its image data did not deflate";
  std::uint8_t *const iend = frame_chunk(bytes.data() + head, "IDAT", deflated);
  frame_chunk(iend, "IEND", 0);
  bytes.resize(static_cast<std::size_t>(iend + 12 - bytes.data()));
  return {};
}

}  // namespace

std::string encode_png(const FrameView &input, Stretch stretch, const std::string &bayer,
                       std::vector<std::uint8_t> &bytes, PngData data) {
  if (!input.valid()) return "the frame has no image to preview";
  ColourFrame colour;
  FrameView frame = input;
  if (!bayer.empty() && input.channels == 1 && input.width >= 2 && input.height >= 2) {
    colour = superpixel_debayer(input, bayer);
    frame = colour.view;
  }
  const auto tables = lookup_tables(frame, stretch);

  // libpng writes the signature and the header; the image data follow.
  std::vector<std::uint8_t> head;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::string error;
  if (!png || !info) {
    error = "cannot encode the preview: libpng could not start";
  } else if (setjmp(png_jmpbuf(png))) {
    error = "cannot encode the preview: libpng failed";
  } else {
    png_set_write_fn(png, &head, png_append, png_flush_nothing);
    png_set_IHDR(png, info, frame.width, frame.height, 8,
                 frame.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (!error.empty()) return error;

  // A preview is made of every frame of a series into the same vector: its
  // size is kept when it does not change, so that the memory is neither
  // cleared nor taken anew.
  if (data == PngData::deflated) {
    bytes.resize(head.size());
    std::memcpy(bytes.data(), head.data(), head.size());
    return write_deflated(frame, tables, head.size(), bytes);
  }
  const ImageData stored = image_data(frame);
  bytes.resize(head.size() + stored.bytes());
  std::memcpy(bytes.data(), head.data(), head.size());
  write_image_data(frame, tables, stored, bytes.data() + head.size());
  return {};
}

std::string write_png(const std::string &path, const FrameView &frame, Stretch stretch,
                      bool overwrite, const std::string &bayer, PngData data) {
  if (auto refusal = check_target(path, overwrite); !refusal.empty()) return refusal;
  std::vector<std::uint8_t> bytes;
  if (auto error = encode_png(frame, stretch, bayer, bytes, data); !error.empty()) return error;
  return write_file_atomically(path, bytes, overwrite);
}

}  // namespace morvax::imaging

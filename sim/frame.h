// Frame generation. A frame is a pure function of its settings, the seed and
// its frame number: a star field on a flat sky with hot pixels and noise,
// converted by exposure, gain and offset, with the stamp in its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "model.h"
#include "morvax_sim.h"

namespace morvax_sim {

// Everything a frame's pixels depend on, besides the frame number.
struct FrameSettings {
  SensorKind kind = SensorKind::mono;
  std::uint32_t adc_bits = 16;
  std::uint32_t chip_width = 0, chip_height = 0;  // unbinned
  std::uint32_t bin_x = 1, bin_y = 1;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;  // region, binned pixels
  std::uint32_t channels = 1;
  std::uint32_t bits = 16;
  std::uint32_t read_mode = 0;
  double exposure_us = 0, gain = 0, offset = 0, wb_r = 128, wb_g = 128, wb_b = 128;
  std::uint32_t seed = 1;
  bool stamp = true;  // the 32-byte stamp over the frame's first bytes

  bool operator==(const FrameSettings &) const = default;
  std::uint32_t bytes_per_sample() const { return bits == 8 ? 1 : 2; }
  std::uint64_t bytes() const { return frame_bytes(width, height, channels, bytes_per_sample()); }
};

FrameSettings frame_settings(const SensorProfile &p, const CameraSettings &s, std::uint32_t seed,
                             bool stamp = true);

struct Stamp {
  std::uint32_t frame_number = 0, exposure_us = 0;
  std::uint16_t gain = 0, offset = 0;
  std::uint8_t bin_x = 0, bin_y = 0, bits = 0, channels = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Stamp &) const = default;
};

Stamp stamp_of(const FrameSettings &s, std::uint32_t frame_number);
// Writes the stamp over the first bytes of a frame of `bytes` bytes.
void write_stamp(std::uint8_t *frame, std::uint64_t bytes, const Stamp &stamp);
// The stamp of a frame, if its first bytes hold a whole, intact one.
std::optional<Stamp> read_stamp(const std::uint8_t *frame, std::uint64_t bytes);

// Produces frames. For one set of settings it prepares, once, a pool of
// sky-and-noise samples small enough to stay in cache and the list of
// pixels that stars and hot pixels light, whose noise comes in a few
// variants. A frame is then its rows copied from frame-dependent places in
// the pool, those pixels written over with one variant's noise (made as the
// row is: kept for every variant they took half a MiB at full size), and
// the stamp: about the cost of writing the frame's bytes once.
class FrameRenderer {
 public:
  // Samples of a pool (per row kind); enough for noise that does not repeat
  // visibly, few enough for a core's cache.
  static constexpr std::size_t pool_samples = std::size_t{1} << 16;
  static constexpr std::uint32_t variants = 16;

  // `threads` renders a large frame on at most that many threads (0: as
  // many as default_threads()); the bytes are the same for every count.
  explicit FrameRenderer(unsigned threads = 0);
  // The cores this process may use, at most 4.
  static unsigned default_threads();

  // Prepares for frames of `s` ahead of the first one (when an exposure or
  // live capture starts, so that the work overlaps it).
  void prepare_for(const FrameSettings &s);
  // Writes frame `frame_number` (s.bytes() bytes) into `out`.
  void render(const FrameSettings &s, std::uint32_t frame_number, std::uint8_t *out);
  // Number of star and hot samples of the prepared settings (for tests).
  std::size_t lit_samples();

 private:
  struct Prepared;
  void prepare(const FrameSettings &s);
  unsigned threads_;
  std::mutex mutex_;
  std::shared_ptr<Prepared> prepared_;
};

}  // namespace morvax_sim

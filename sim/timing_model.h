// How fast the simulated camera makes frames: the one formula the camera
// itself waits by, for benchmarks and tests to quote instead of their own
// copies. Header-only and free of the rest of the model, so that any program
// (or, through `morvax_sim_timing`, any script) can use it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace morvax_sim::timing {

// One frame's shape and the settings its timing depends on. `width` and
// `height` are the selected region in binned pixels; `bin_y` the vertical
// bin factor (the sensor reads height x bin_y rows).
struct FrameSetup {
  std::uint32_t width = 0, height = 0;
  std::uint32_t bin_y = 1;
  std::uint32_t channels = 1;  // 3 for a debayered frame
  std::uint32_t bits = 16;     // 8 or 16 bits a sample
  double exposure_us = 10000;
  std::uint32_t read_mode = 0;  // 0: the standard mode; others read rows twice as fast
  double traffic = 30;          // 0 to 100
};

// Rows take 10 us each in the standard read mode, 5 us in the others.
constexpr double row_time_us(std::uint32_t read_mode) {
  return read_mode == 0 ? 10.0 : 5.0;
}

// The link carries 400 MB/s at traffic 0, a fifth of it at 100.
constexpr double link_bytes_per_us(double traffic) {
  return 400.0 / (1.0 + traffic / 25.0);
}

// Bytes of one frame, saturated at 2^64 - 1 (a frame's size may exceed 32
// bits: such a frame is reported, never made).
constexpr std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t channels, std::uint32_t bytes_per_sample) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t per_pixel = std::uint64_t{channels} * bytes_per_sample;
  if (per_pixel != 0 && pixels > UINT64_MAX / per_pixel) return UINT64_MAX;
  return pixels * per_pixel;
}

inline std::uint64_t frame_bytes(const FrameSetup &f) {
  return frame_bytes(f.width, f.height, f.channels, f.bits == 8 ? 1 : 2);
}

// Sensor readout plus transfer over the link, whole microseconds of camera
// time (rounded up).
inline std::int64_t readout_us(const FrameSetup &f) {
  const double rows = static_cast<double>(f.height) * f.bin_y;
  const double transfer_us = static_cast<double>(frame_bytes(f)) / link_bytes_per_us(f.traffic);
  return static_cast<std::int64_t>(std::ceil(rows * row_time_us(f.read_mode) + transfer_us));
}

inline std::int64_t exposure_us(const FrameSetup &f) {
  return static_cast<std::int64_t>(f.exposure_us);
}

// A single frame is ready this long after its exposure starts.
inline std::int64_t single_frame_us(const FrameSetup &f) {
  return exposure_us(f) + readout_us(f);
}

// Live frames follow each other at this interval: the exposure of the next
// frame overlaps the readout of the last.
inline std::int64_t live_interval_us(const FrameSetup &f) {
  return std::max<std::int64_t>({exposure_us(f), readout_us(f), 1});
}

// Live frames a second, at `time_scale` 1.
inline double live_fps(const FrameSetup &f) {
  return 1e6 / static_cast<double>(live_interval_us(f));
}

}  // namespace morvax_sim::timing

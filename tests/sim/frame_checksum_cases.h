// The frames whose checksums tests/sim/data/frame_checksums.json records:
// seeds, settings, sizes, mono and colour (raw and debayered), binned, 8 and
// 16 bits, regions on odd columns, frames smaller than the stamp. The
// renderer must reproduce every one byte for byte, whatever its threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"

namespace sim_tests {

// Builds the list of frames to render and reduces a frame's bytes to one 64-bit number.
// checksum_cases starts each case from a mono or a colour base, changes whatever settings the case
// is about and stores them with a name and the frame numbers to render. The test finds the
// recorded checksum by that name and number, so renaming a case or changing its settings needs a
// new table.
struct ChecksumCase {
  std::string name;
  morvax_sim::FrameSettings settings;
  std::vector<std::uint32_t> frame_numbers;
};

// 64-bit FNV-1a over 8-byte words (and the tail byte by byte): quick enough
// for frames of many MiB, and the same on every platform.
inline std::uint64_t frame_checksum(const std::uint8_t *data, std::uint64_t bytes) {
  std::uint64_t h = 14695981039346656037ull;
  std::uint64_t i = 0;
  // Adding 8 to i, not taking 8 from bytes, keeps the unsigned test right for inputs under 8
  // bytes, which go straight to the tail loop.
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t word = 0;
    // The byte at the lowest address lands in the lowest bits whatever the host's byte order: 01
    // 02 and six zeros give 0x0201.
    for (int b = 7; b >= 0; --b) word = (word << 8) | data[i + b];
    h = (h ^ word) * 1099511628211ull;
  }
  for (; i < bytes; ++i) h = (h ^ data[i]) * 1099511628211ull;
  // The length goes in last; an empty input returns the starting value unchanged.
  return h ^ bytes;
}

inline std::vector<ChecksumCase> checksum_cases() {
  using morvax_sim::FrameSettings;
  using morvax_sim::SensorKind;
  // Fields not set here keep the defaults of FrameSettings, so changing a default can change
  // recorded checksums.
  const auto mono = [](std::uint32_t w, std::uint32_t h) {
    FrameSettings s;
    s.kind = SensorKind::mono;
    s.adc_bits = 16;
    s.chip_width = 3072;
    s.chip_height = 2048;
    s.width = w;
    s.height = h;
    s.exposure_us = 50000;
    s.gain = 50;
    s.offset = 50;
    s.seed = 1;
    return s;
  };
  const auto colour = [](std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
    FrameSettings s;
    s.kind = SensorKind::color;
    s.adc_bits = 12;
    s.chip_width = 3840;
    s.chip_height = 2160;
    s.width = w;
    s.height = h;
    s.channels = channels;
    s.exposure_us = 200000;
    s.gain = 100;
    s.offset = 10;
    s.seed = 1;
    return s;
  };
  std::vector<ChecksumCase> cases;
  const auto add = [&](std::string name, FrameSettings s, std::vector<std::uint32_t> numbers) {
    cases.push_back({std::move(name), s, std::move(numbers)});
  };

  // Keep this case first and colour_debayer_full_16 twelfth: the side-by-side test takes them by
  // position, at(0) and at(11), and looks up frame 1 of both.
  add("mono_full_16", mono(3072, 2048), {1, 2, 17});
  {
    FrameSettings s = mono(3072, 2048);
    s.bits = 8;
    s.seed = 7;
    add("mono_full_8_seed7", s, {1, 5});
  }
  {
    FrameSettings s = mono(3072, 2048);
    s.exposure_us = 30e6;
    s.gain = 300;
    s.offset = 0;
    s.read_mode = 1;
    s.seed = 0xDEADBEEF;
    add("mono_full_long_fast_readout", s, {1, 3});
  }
  {
    // Sizes count binned pixels: 1536 x 2 by 1024 x 2 covers the whole 3072 x 2048 chip.
    FrameSettings s = mono(1536, 1024);
    s.bin_x = s.bin_y = 2;
    s.seed = 3;
    add("mono_bin2_16", s, {1, 2});
  }
  {
    FrameSettings s = mono(768, 1024);
    s.bin_x = 4;
    s.bin_y = 2;
    s.bits = 8;
    add("mono_bin4x2_8", s, {4});
  }
  {
    FrameSettings s = mono(1001, 333);
    s.x = 517;
    s.y = 1201;
    s.exposure_us = 2e6;
    s.seed = 42;
    add("mono_region_odd", s, {1, 9});
  }
  {
    FrameSettings s = mono(12, 10);
    s.adc_bits = 12;
    add("mono_tiny_12bit_adc", s, {1});
  }
  add("mono_1x1", mono(1, 1), {1});
  add("mono_5x3", mono(5, 3), {2});
  add("colour_raw_full_16", colour(3840, 2160, 1), {1, 2});
  {
    FrameSettings s = colour(3840, 2160, 1);
    s.bits = 8;
    s.seed = 11;
    add("colour_raw_full_8", s, {1});
  }
  {
    FrameSettings s = colour(3840, 2160, 3);
    s.wb_r = 200;
    s.wb_b = 90;
    add("colour_debayer_full_16", s, {1, 6});
  }
  {
    FrameSettings s = colour(1920, 1080, 3);
    s.bin_x = s.bin_y = 2;
    s.bits = 8;
    add("colour_debayer_bin2_8", s, {1});
  }
  {
    FrameSettings s = colour(641, 479, 1);
    s.x = 101;
    s.y = 33;
    s.bin_x = 1;
    s.bin_y = 3;
    s.chip_height = 2160;
    s.seed = 5;
    add("colour_raw_region_odd_bin1x3", s, {1, 2});
  }
  {
    FrameSettings s = mono(8192, 8192);
    s.chip_width = s.chip_height = 8192;
    s.seed = 2;
    add("mono_8192_16", s, {1});
  }
  {
    // Stars saturating the wells over a long exposure.
    FrameSettings s = mono(4096, 4096);
    s.chip_width = s.chip_height = 4096;
    s.exposure_us = 3600e6;
    s.gain = 0;
    add("mono_4096_hour_exposure", s, {1, 2, 3});
  }
  return cases;
}

}  // namespace sim_tests

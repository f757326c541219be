/*
 * Fits a requested frame to whole bins on the chip, sizes frame buffers and makes text fit for
 * INDI's XML. These are pure functions: failure shows only in the result.
 */
#include "frame_layout.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace morvax_indi {

std::optional<FramePlan> plan_frame(uint32_t chip_width, uint32_t chip_height, uint32_t bin_x,
                                    uint32_t bin_y, int64_t x, int64_t y, int64_t width,
                                    int64_t height) {
  if (bin_x < 1 || bin_x > kMaxBin || bin_y < 1 || bin_y > kMaxBin) return std::nullopt;
  // The camera's binned chip: whole bins only.
  const int64_t binned_chip_w = chip_width / bin_x, binned_chip_h = chip_height / bin_y;
  // Checked before dividing: at bin 2, x = -1 would truncate to bin 0 and pass.
  if (x < 0 || y < 0 || width <= 0 || height <= 0) return std::nullopt;
  int64_t bx = x / bin_x, by = y / bin_y;
  int64_t bw = width / bin_x, bh = height / bin_y;
  // Also refuses a size under one bin, and leaves at least one bin for the cuts below.
  if (bx >= binned_chip_w || by >= binned_chip_h || bw < 1 || bh < 1) return std::nullopt;
  bw = std::min(bw, binned_chip_w - bx);
  bh = std::min(bh, binned_chip_h - by);
  FramePlan plan;
  plan.binned = {static_cast<uint32_t>(bx), static_cast<uint32_t>(by), static_cast<uint32_t>(bw),
                 static_cast<uint32_t>(bh)};
  // Chip 101 wide, bin 2, x 3, width 200: binned 1 and 49, so unbinned 2 and 98, adjusted.
  plan.unbinned = {static_cast<uint32_t>(bx * bin_x), static_cast<uint32_t>(by * bin_y),
                   static_cast<uint32_t>(bw * bin_x), static_cast<uint32_t>(bh * bin_y)};
  plan.adjusted = plan.unbinned.x != x || plan.unbinned.y != y || plan.unbinned.width != width ||
                  plan.unbinned.height != height;
  return plan;
}

uint64_t frame_bytes(uint32_t width, uint32_t height, uint32_t bits) {
  if (bits != 8 && bits != 16) return 0;
  // Widened first, as a large chip's product can exceed 32 bits.
  return uint64_t{width} * height * (bits / 8);
}

std::string xml_safe(std::string_view text) {
  std::string shown(text);
  for (char &c : shown)
    if (c < 0x20 || c > 0x7e || std::strchr("<>&\"'", c) != nullptr) c = '?';
  return shown;
}

}  // namespace morvax_indi

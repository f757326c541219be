// The frame buffer: one per run, image width x image height x 2 bytes of
// the chip information, allocated once. Nothing else enters its size: not
// the bits per pixel, not a read's geometry, not C_GetMORVAXMemLength
// (which the programs never call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "morvax/client/camera_session.h"

namespace morvax_demo {

// image width x image height x 2, counted in 64 bits so that no product wraps.
constexpr std::uint64_t frame_buffer_bytes(const morvax::client::ChipInfo &chip) {
  return std::uint64_t{chip.image_width} * chip.image_height * 2;
}

// Allocates the run's frame buffer, never released before the process ends.
// When there is none (a size of 0, one beyond the 32 bits a read counts
// in, an allocation that failed) it writes the line saying that
// `read_function` is skipped, and returns an empty span.
std::span<std::uint8_t> allocate_frame_buffer(const char *read_function,
                                              const morvax::client::ChipInfo &chip);

}  // namespace morvax_demo

// The frame buffer: one per run, sized by the client layer's frame-buffer
// rule (the larger of C_GetMORVAXMemLength and the frame the settings give;
// at the programs' settings image width x image height x 2 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "morvax/client/camera_session.h"

namespace morvax_demo {

// Allocates the run's frame buffer, never released before the process ends.
// When there is none (frame empty, beyond 32 bits, beyond what the chip can
// give, allocation failed) it writes the line saying that `read_function` is
// skipped, and returns an empty span.
std::span<std::uint8_t> allocate_frame_buffer(const char *read_function,
                                              morvax::client::CameraSession &session);

}  // namespace morvax_demo

// The bring-up and shutdown that both programs share: start the SDK, open
// and configure camera 0 by one fixed sequence, and later close it and
// release the SDK. Every call is followed by its report line.
#pragma once

#include <cstdint>
#include <optional>

#include "morvax_wrapper.h"

namespace morvax_demo {

enum class StreamMode : std::uint32_t { single_frame = 0, live = 1 };

// What the capture part works with, as the chip information gave it.
struct OpenCamera {
  MORVAX_HANDLE handle;
  std::uint32_t image_width;
  std::uint32_t image_height;
};

// Runs the bring-up sequence. Empty when the run must end at once: no camera
// was found, or the open gave no handle. Nothing is released then.
std::optional<OpenCamera> bring_up_camera(StreamMode stream_mode);

// Closes the camera and releases the SDK.
void shut_down_camera(MORVAX_HANDLE handle);

}  // namespace morvax_demo

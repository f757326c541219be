// live_demo: brings camera 0 up in live mode, reads 100 live frames into one
// buffer, stops live capture, and shuts down.
#include <chrono>
#include <cstdint>

#include "camera_session.h"
#include "demo_programs.h"
#include "frame_buffer.h"
#include "morvax_wrapper.h"
#include "report.h"

namespace morvax_demo {

namespace {

constexpr std::uint32_t frames_to_read = 100;

// Polls back to back: the loop's pace is the read's alone. A camera that
// stops delivering (or a live start that failed) must not keep the loop
// polling for ever: it ends after the timing's bound without a frame.
void read_live_frames(MORVAX_HANDLE handle, std::uint8_t *frame, const LiveDemoTiming &timing) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t channels = 0;
  std::uint32_t frame_count = 0;
  std::chrono::steady_clock::time_point last_frame = timing.now();
  while (frame_count < frames_to_read) {
    const std::uint32_t status =
        C_GetMORVAXLiveFrame(handle, &width, &height, &bits_per_pixel, &channels, frame);
    if (status == 0) {
      last_frame = timing.now();
      ++frame_count;
      report("C_GetMORVAXLiveFrame() ret = %d w = %d h = %d bpp = %d channels = %d count = %d\n",
             as_signed(status), as_signed(width), as_signed(height), as_signed(bits_per_pixel),
             as_signed(channels), as_signed(frame_count));
    } else if (timing.now() - last_frame >= timing.no_frame_bound) {
      report("C_GetMORVAXLiveFrame() no new frame for %d s, stopping after %d frames\n",
             static_cast<int>(timing.no_frame_bound.count()), as_signed(frame_count));
      return;
    }
  }
}

}  // namespace

int run_live_demo(const LiveDemoTiming &timing) {
  const auto camera = bring_up_camera(StreamMode::live);
  if (!camera) return 0;
  MORVAX_HANDLE handle = camera->handle;

  std::uint32_t status = C_SetMORVAXParam_Traffic(handle, 0.0);
  report("C_SetMORVAXParam_Traffic() traffic 0 ret = %d\n", as_signed(status));

  status = C_BeginMORVAXLive(handle);
  report("C_BeginMORVAXLive() ret = %d\n", as_signed(status));

  std::uint8_t *frame =
      allocate_frame_buffer("C_GetMORVAXLiveFrame", camera->image_width, camera->image_height);
  if (frame != nullptr) read_live_frames(handle, frame, timing);

  status = C_StopMORVAXLive(handle);
  report("C_StopMORVAXLive() ret = %d\n", as_signed(status));

  shut_down_camera(handle);
  return 0;
}

}  // namespace morvax_demo

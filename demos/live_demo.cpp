// live_demo: brings camera 0 up in live mode, reads 100 live frames into one
// buffer, stops live capture, and shuts down.
#include <chrono>
#include <cstdint>
#include <span>

#include "camera_session.h"
#include "demo_programs.h"
#include "frame_buffer.h"
#include "report.h"

namespace morvax_demo {

namespace {

constexpr std::uint32_t frames_to_read = 100;

// Polls back to back: the loop's pace is the read's alone. A camera that
// stops delivering (or a live start that failed) must not keep the loop
// polling for ever: it ends after the timing's bound without a frame. A
// read whose status is 0 counts, whatever geometry it reports (printed);
// the buffer is the program's own size, which no SDK answer changes.
void read_live_frames(CameraSession &session, std::span<std::uint8_t> frame,
                      const LiveDemoTiming &timing) {
  std::uint32_t frame_count = 0;
  std::chrono::steady_clock::time_point last_frame = timing.now();
  while (frame_count < frames_to_read) {
    const auto read = session.read_live_frame(frame, morvax::client::BufferSizing::by_caller);
    if (read.called() && read.call.ok()) {
      last_frame = timing.now();
      ++frame_count;
      const auto &g = read.reported;
      report("C_GetMORVAXLiveFrame() ret = %d w = %d h = %d bpp = %d channels = %d count = %d\n",
             as_signed(read.call.status), as_signed(g.width), as_signed(g.height),
             as_signed(g.bits_per_pixel), as_signed(g.channels), as_signed(frame_count));
    } else if (timing.now() - last_frame >= timing.no_frame_bound) {
      report("C_GetMORVAXLiveFrame() no new frame for %d s, stopping after %d frames\n",
             static_cast<int>(timing.no_frame_bound.count()), as_signed(frame_count));
      return;
    }
  }
}

}  // namespace

int run_live_demo(const LiveDemoTiming &timing) {
  CameraSession session;
  if (!bring_up_camera(session, StreamMode::live)) return 0;

  const auto traffic = session.set_control(morvax::client::Control::traffic, 0.0);
  report("C_SetMORVAXParam_Traffic() traffic 0 ret = %d\n", as_signed(traffic.status));

  const auto started = session.start_live();
  report("C_BeginMORVAXLive() ret = %d\n", as_signed(started.status));

  const auto frame = allocate_frame_buffer("C_GetMORVAXLiveFrame", session.chip());
  if (!frame.empty()) read_live_frames(session, frame, timing);

  const auto stopped = session.stop_live();
  report("C_StopMORVAXLive() ret = %d\n", as_signed(stopped.status));

  shut_down_camera(session);
  return 0;
}

}  // namespace morvax_demo

// single_frame_demo: brings camera 0 up in single-frame mode, takes one
// exposure, reads the frame, cancels exposing and readout, and shuts down.
#include <cstdint>

#include "camera_session.h"
#include "demo_programs.h"
#include "frame_buffer.h"
#include "report.h"

namespace morvax_demo {

int run_single_frame_demo() {
  CameraSession session;
  if (!bring_up_camera(session, StreamMode::single_frame)) return 0;

  const auto exposed = session.expose();
  report("C_ExpMORVAXSingleFrame() ret = %d\n", as_signed(exposed.status));

  const auto frame = allocate_frame_buffer("C_GetMORVAXSingleFrame", session.chip());
  if (!frame.empty()) {
    // The buffer is the program's own size, and the frame's geometry is
    // printed as the read wrote it, whether or not it is the one asked for.
    const auto read = session.read_single_frame(frame, morvax::client::BufferSizing::by_caller);
    report("C_GetMORVAXSingleFrame() ret = %d w = %d h = %d bpp = %d channels = %d\n",
           as_signed(read.call.status), as_signed(read.reported.width),
           as_signed(read.reported.height), as_signed(read.reported.bits_per_pixel),
           as_signed(read.reported.channels));
  }

  const auto cancelled = session.cancel();
  report("C_CancelMORVAXExposingAndReadout() ret = %d\n", as_signed(cancelled.status));

  shut_down_camera(session);
  return 0;
}

}  // namespace morvax_demo

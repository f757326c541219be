// The bring-up and shutdown sequence of the demo programs: start the SDK,
// open camera 0 and configure it by one fixed sequence, later close it and
// release the SDK; after each call a reporter hears what was called and
// what came back. The reporter is a function pointer and a context, so
// that reporting allocates nothing and starts nothing.
#pragma once

#include <cstdint>

#include "morvax/client/camera_session.h"

namespace morvax::client {

enum class BringUpStep {
  start_sdk,        // C_InitMORVAXResource
  scan,             // C_ScanMORVAX: count
  camera_id,        // C_GetMORVAXId: text
  open,             // C_OpenMORVAX: handle (null: the sequence ends)
  read_mode_count,  // C_GetMORVAXReadModeNumber: count
  read_mode_name,   // C_GetMORVAXReadModeName: text
  set_read_mode,    // C_SetMORVAXReadMode
  set_stream_mode,  // C_SetMORVAXStreamMode
  init_camera,      // C_InitMORVAX
  set_debayer,      // C_SetMORVAXDebayerOnOff
  set_bits,         // C_SetMORVAXParam_Bits
  chip_info,        // C_GetMORVAXChipInfo: chip
  set_binning,      // C_SetMORVAXBinMode
  set_region,       // C_SetMORVAXResolution: region
  set_exposure,     // C_SetMORVAXParam_Exposure
  set_gain,         // C_SetMORVAXParam_Gain
  set_offset,       // C_SetMORVAXParam_Offset
  close,            // C_CloseMORVAX
  release_sdk       // C_ReleaseMORVAXResource
};

// The fixed values of the sequence.
struct BringUpPlan {
  StreamMode stream_mode = StreamMode::single_frame;
  std::uint32_t camera_index = 0;
  std::uint32_t read_mode = 0;
  bool debayer = false;
  std::uint32_t bits = 16;
  std::uint32_t bin_x = 1, bin_y = 1;
  double exposure_us = 50000.0;
  double gain = 50.0;
  double offset = 50.0;
  // The region is the whole chip, as the chip information gives it.
};

// One step's report. `call` holds the step's export name and, for a
// status, the status; the other fields hold what the step read, for the
// steps that read it (the rest stay zero or null).
struct BringUpReport {
  BringUpReport(BringUpStep step_, CallStatus call_, const BringUpPlan *plan_)
      : step(step_), call(call_), plan(plan_) {}
  BringUpStep step;
  CallStatus call;
  const BringUpPlan *plan;  // null for the shutdown steps
  std::uint32_t count = 0;
  const SdkText *text = nullptr;
  MORVAX_HANDLE handle = nullptr;
  const ChipInfo *chip = nullptr;
  Region region;
};

// A reporter: a function and its context, owned by the caller.
struct Reporter {
  void (*report)(void *context, const BringUpReport &report) = nullptr;
  void *context = nullptr;
  void operator()(const BringUpReport &r) const {
    if (report != nullptr) report(context, r);
  }
};

// A reporter calling `f(report)` on a callable the caller keeps alive.
template <class F>
Reporter reporter_of(F &f) {
  return {[](void *context, const BringUpReport &r) { (*static_cast<F *>(context))(r); }, &f};
}

// Runs the sequence on `session`. True when the camera is open and the
// sequence ran to its end, whatever the statuses; false when it ended at
// once: no camera found, or the open gave no handle.
bool bring_up(CameraSession &session, const BringUpPlan &plan, Reporter reporter);

// Closes the camera and releases the SDK, each reported.
void shut_down(CameraSession &session, Reporter reporter);

}  // namespace morvax::client

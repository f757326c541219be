/*
 * Runs the client layer's bring-up and shutdown for the demo programs and prints their progress.
 * bring_up_camera() makes a plan and passes it to bring_up() with report_step as the callback;
 * shut_down_camera() passes the same callback to shut_down(). The callback chooses its line by the
 * report's step and reads the fields which that line prints. It keeps no state, so the context
 * pointer given with it is null.
 */
#include "camera_session.h"

#include "report.h"

namespace morvax_demo {

namespace {

using morvax::client::BringUpReport;
using morvax::client::BringUpStep;
using morvax::client::printable;

// Each step's report line.
void report_step(void *, const BringUpReport &r) {
  const std::int32_t ret = as_signed(r.call.status);
  switch (r.step) {
    case BringUpStep::start_sdk:
      report("C_InitMORVAXResource() ret = %d\n", ret);
      break;
    case BringUpStep::scan:
      // The scan returns a count and not a status, so a 0 here can mean no camera or a failed
      // call.
      report("C_ScanMORVAX() num = %d\n", as_signed(r.count));
      break;
    case BringUpStep::camera_id:
      // The temporary from printable() lives until the whole call ends, so its c_str() stays valid
      // while report() runs.
      report("C_GetMORVAXId() ret = %d id = %s\n", ret, printable(*r.text).c_str());
      break;
    case BringUpStep::open:
      // An open that gave no handle has no line.
      if (r.handle != nullptr) report("C_OpenMORVAX() handle = 0x%x\n", low_32_bits(r.handle));
      break;
    case BringUpStep::read_mode_count:
      report("C_GetMORVAXReadModeNumber() ret = %d modeNum = %d\n", ret, as_signed(r.count));
      break;
    case BringUpStep::read_mode_name:
      report("C_GetMORVAXReadModeName() ret = %d modeName = %s\n", ret, printable(*r.text).c_str());
      break;
    case BringUpStep::set_read_mode:
      report("C_SetMORVAXReadMode() read mode 0 ret = %d\n", ret);
      break;
    case BringUpStep::set_stream_mode:
      // The mode in the text follows the plan: single_frame prints 0 and any other mode prints 1.
      if (r.plan->stream_mode == StreamMode::single_frame)
        report("C_SetMORVAXStreamMode() stream mode 0 ret = %d\n", ret);
      else
        report("C_SetMORVAXStreamMode() stream mode 1 ret = %d\n", ret);
      break;
    case BringUpStep::init_camera:
      report("C_InitMORVAX() ret = %d\n", ret);
      break;
    case BringUpStep::set_debayer:
      report("C_SetMORVAXDebayerOnOff() debayer false ret = %d\n", ret);
      break;
    case BringUpStep::set_bits:
      report("C_SetMORVAXParam_Bits() 16 bits ret = %d\n", ret);
      break;
    case BringUpStep::chip_info:
      report(
          "C_GetMORVAXChipInfo() ret = %d chipw = %fmm chiph = %fmm imagew = %d imageh = %d "
          "pixelw = %fum pixelh = %fum bpp = %d\n",
          ret, r.chip->chip_width_mm, r.chip->chip_height_mm, as_signed(r.chip->image_width),
          as_signed(r.chip->image_height), r.chip->pixel_width_um, r.chip->pixel_height_um,
          as_signed(r.chip->bits_per_pixel));
      break;
    case BringUpStep::set_binning:
      report("C_SetMORVAXBinMode() bin 1x1 ret = %d\n", ret);
      break;
    case BringUpStep::set_region:
      // The size comes from the report, unlike the fixed values in the neighbouring lines.
      report("C_SetMORVAXResolution() resolution %d x %d ret = %d\n", as_signed(r.region.width),
             as_signed(r.region.height), ret);
      break;
    case BringUpStep::set_exposure:
      report("C_SetMORVAXParam_Exposure() exposure 50ms ret = %d\n", ret);
      break;
    case BringUpStep::set_gain:
      report("C_SetMORVAXParam_Gain() gain 50 ret = %d\n", ret);
      break;
    case BringUpStep::set_offset:
      report("C_SetMORVAXParam_Offset() offset 50 ret = %d\n", ret);
      break;
    case BringUpStep::close:
      report("C_CloseMORVAX() ret = %d\n", ret);
      break;
    case BringUpStep::release_sdk:
      report("C_ReleaseMORVAXResource() ret = %d\n", ret);
      break;
  }
}

// The programs' fixed values: read mode 0, no debayering, 16 bits, 1x1,
// exposure 50 ms, gain 50, offset 50.
morvax::client::BringUpPlan plan_for(StreamMode stream_mode) {
  // Only the stream mode is set here; the rest are BringUpPlan's defaults. report_step spells
  // several of them out as literal text, such as "gain 50", so a changed default or an override
  // here needs its line changed too.
  morvax::client::BringUpPlan plan;
  plan.stream_mode = stream_mode;
  return plan;
}

}  // namespace

bool bring_up_camera(CameraSession &session, StreamMode stream_mode) {
  const morvax::client::BringUpPlan plan = plan_for(stream_mode);
  if (morvax::client::bring_up(session, plan, {report_step, nullptr})) return true;
  // This path calls abandon() and not shut_down(), so the close and release steps are not run or
  // reported.
  session.abandon();
  return false;
}

void shut_down_camera(CameraSession &session) {
  morvax::client::shut_down(session, {report_step, nullptr});
}

}  // namespace morvax_demo

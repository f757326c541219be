/*
 * Takes a session from starting the SDK to a configured camera, and back down again, handing the
 * result of each step to the caller's reporter. Only an empty scan or a failed open ends the way
 * in early; when another step fails, that is reported and the next one still runs. Some reports
 * point at the plan or at locals of the step, so a reporter must copy what it wants to keep.
 */
#include "morvax/client/bring_up.h"

namespace morvax::client {

bool bring_up(CameraSession &session, const BringUpPlan &plan, Reporter reporter) {
  const auto report = [&](BringUpStep step, CallStatus call) {
    BringUpReport r{step, call, &plan};
    reporter(r);
  };

  report(BringUpStep::start_sdk, session.start_sdk());

  {
    // scan() gives a count and no status, so the call is entered with status 0 and the count alone
    // tells whether a camera was found.
    BringUpReport r{BringUpStep::scan, {"C_ScanMORVAX", 0}, &plan};
    r.count = session.scan();
    reporter(r);
    if (r.count == 0) return false;
  }

  SdkText id;
  {
    BringUpReport r{BringUpStep::camera_id, session.camera_id(plan.camera_index, id), &plan};
    r.text = &id;
    reporter(r);
  }

  {
    BringUpReport r{BringUpStep::open, {"C_OpenMORVAX", 0}, &plan};
    const bool opened = session.open(id);
    r.handle = session.handle();
    reporter(r);
    // The session keeps its hold on the SDK here; shut_down() gives it back.
    if (!opened) return false;
  }

  {
    std::uint32_t count = 0;
    BringUpReport r{BringUpStep::read_mode_count, session.read_mode_count(count), &plan};
    r.count = count;
    reporter(r);
  }
  {
    SdkText name;
    BringUpReport r{BringUpStep::read_mode_name, session.read_mode_name(plan.read_mode, name),
                    &plan};
    r.text = &name;
    reporter(r);
  }
  report(BringUpStep::set_read_mode, session.set_read_mode(plan.read_mode));
  report(BringUpStep::set_stream_mode, session.set_stream_mode(plan.stream_mode));
  report(BringUpStep::init_camera, session.init_camera());
  report(BringUpStep::set_debayer, session.set_debayer(plan.debayer));
  report(BringUpStep::set_bits, session.set_bits(plan.bits));

  ChipInfo chip;
  {
    BringUpReport r{BringUpStep::chip_info, session.chip_info(chip), &plan};
    r.chip = &chip;
    reporter(r);
  }
  // Binning goes before the region because set_binning() makes the session forget its region.
  report(BringUpStep::set_binning, session.set_binning(plan.bin_x, plan.bin_y));
  {
    // The whole chip, as the chip information gave it (also when that failed).
    const Region region{0, 0, chip.image_width, chip.image_height};
    BringUpReport r{BringUpStep::set_region, session.set_region(region), &plan};
    r.region = region;
    reporter(r);
  }
  report(BringUpStep::set_exposure, session.set_control(Control::exposure, plan.exposure_us));
  report(BringUpStep::set_gain, session.set_control(Control::gain, plan.gain));
  report(BringUpStep::set_offset, session.set_control(Control::offset, plan.offset));
  return true;
}

// Closes before it releases. It also fits after a bring_up() that returned false, as close()
// reports status 0 when no camera is open. The plan is null in both reports.
void shut_down(CameraSession &session, Reporter reporter) {
  BringUpReport closed{BringUpStep::close, session.close(), nullptr};
  reporter(closed);
  BringUpReport released{BringUpStep::release_sdk, session.release_sdk(), nullptr};
  reporter(released);
}

}  // namespace morvax::client

#include "capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"
#include "camera_limits.h"
#include "morvax/client/call_error.h"
#include "morvax/client/interrupt.h"
#include "console.h"
#include "imaging.h"
#include "interrupt.h"
#include "pipeline.h"

namespace morvax_capture {

namespace {

using steady = std::chrono::steady_clock;

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string bar(std::uint32_t done, std::uint32_t total, std::uint64_t not_kept) {
  constexpr int width = 30;
  const int filled = static_cast<int>(std::uint64_t{done} * width / total);
  std::ostringstream text;
  text << '[' << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done << '/'
       << total << (total == 1 ? " frame" : " frames");
  if (not_kept) text << ", " << not_kept << " not kept (writer behind)";
  return text.str();
}

// Every file the run will write, checked before the camera is touched.
void check_targets(const Options &o, std::uint32_t frames) {
  for (std::uint32_t i = 1; i <= frames; ++i) {
    const std::string fits_path = numbered_path(o.output, i, frames);
    if (auto refusal = check_target(fits_path, o.overwrite); !refusal.empty())
      throw Failure{refusal};
    // One folder and names of one length: the first and last name tell.
    if (i == 1 || i == frames)
      if (auto refusal = check_writable(fits_path); !refusal.empty()) throw Failure{refusal};
    if (!o.preview) continue;
    const std::string png_path = numbered_path(*o.preview, i, frames);
    if (auto refusal = check_target(png_path, o.overwrite); !refusal.empty())
      throw Failure{refusal};
    if (i == 1 || i == frames)
      if (auto refusal = check_writable(png_path); !refusal.empty()) throw Failure{refusal};
    if (same_file(fits_path, png_path))
      throw Failure{"the preview " + png_path + " and the FITS file " + fits_path +
                    " are the same file"};
  }
}

// The live reader's pace: a poll that finds no frame waits a fraction of
// the shortest interval seen between frames (at most 1 ms, none at all
// below 50 us), so that frames a fraction of a millisecond apart are
// still each read. Gaps between frames much longer than the camera's
// interval mean frames it made and this reader never saw: they are
// estimated from the gaps and said.
class LivePace {
 public:
  // Before the first gap is known, the exposure stands for the interval.
  LivePace(double exposure_ms, steady::time_point live_start)
      : exposure_(std::chrono::duration_cast<steady::duration>(
            std::chrono::duration<double, std::milli>(exposure_ms))),
        shortest_(exposure_),
        start_(live_start) {}
  void frame(steady::time_point now) {
    gaps_.push_back(now - (last_ ? *last_ : start_));
    if (last_) shortest_ = std::min(shortest_, gaps_.back());
    last_ = now;
  }
  void wait() const {
    const auto step = std::min<steady::duration>(shortest_ / 8, std::chrono::milliseconds(1));
    if (step < std::chrono::microseconds(50))
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(step);
  }
  // Frames that came and went unread, as the gaps tell: a gap of k
  // intervals holds k - 1 of them. The interval is the longer of the
  // exposure and the usual (median) gap; a gap counts from 1.5 intervals.
  // The first frame comes one exposure and one readout after the start
  // (at most two intervals): what comes later than that holds frames too.
  std::uint64_t skipped() const {
    if (gaps_.size() < 9) return 0;
    std::vector<steady::duration> sorted(gaps_.begin() + 1, gaps_.end());
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = std::chrono::duration<double>(sorted[sorted.size() / 2]).count();
    const double interval = std::max(median, std::chrono::duration<double>(exposure_).count());
    if (interval <= 0) return 0;
    std::uint64_t skipped = 0;
    for (std::size_t i = 0; i < gaps_.size(); ++i) {
      double ratio = std::chrono::duration<double>(gaps_[i]).count() / interval;
      if (i == 0) ratio -= 1;  // the readout of the first frame
      if (ratio >= 1.5) skipped += static_cast<std::uint64_t>(std::llround(ratio)) - 1;
    }
    return skipped;
  }

 private:
  steady::duration exposure_, shortest_;
  steady::time_point start_;
  std::optional<steady::time_point> last_;
  std::vector<steady::duration> gaps_;  // the first from the live start
};

// What was and was not written, for the last message of a run that ended early.
std::string written_counts(const Pipeline &p, std::uint32_t frames, bool previews) {
  std::string text = "written: " + std::to_string(p.fits_written()) + " of " +
                     std::to_string(frames) + " frame(s)";
  if (previews) text += " and " + std::to_string(p.previews_written()) + " preview(s)";
  text += "; not written: " + std::to_string(frames - p.fits_written()) + " frame(s)";
  if (previews) text += " and " + std::to_string(frames - p.previews_written()) + " preview(s)";
  return text;
}

// The steps of the camera's orderly end that failed (see Camera): each is
// said after what ended the run, and makes the run a failure.
class ShutdownFaults {
 public:
  Camera::ShutdownFault recorder() {
    return [this](const std::string &m) { faults_.push_back(m); };
  }
  bool any() const { return !faults_.empty(); }
  // Says each; true when there was one.
  bool say(Console &console) const {
    for (const auto &m : faults_) console.message(m);
    return any();
  }

 private:
  std::vector<std::string> faults_;
};

int list_cameras(Console &console) {
  ShutdownFaults faults;
  try {
    Camera camera(faults.recorder());
    std::ostringstream text;
    camera.list(text);
    camera.finish();
    console.line(text.str().substr(0, text.str().size() - 1));
    return faults.say(console) ? exit_failure : exit_ok;
  } catch (const Failure &failure) {
    console.message(failure.message);
    faults.say(console);
    return exit_failure;
  }
}

// A camera that went, or a read that did not return: said, then the camera
// opened again and set as before, or the run ends (--reconnect-timeout 0,
// or no return in time).
void recover(Camera &camera, const CameraLost &lost, const std::string &id, const Options &o,
             Console &console) {
  if (o.reconnect_timeout_s <= 0)
    throw Failure{lost.message + " (--reconnect-timeout 0: the run stops)"};
  console.message(lost.message + "; waiting up to " + number(o.reconnect_timeout_s) +
                  " s for camera " + morvax::client::printable(id).c_str() + " to open again");
  console.message(camera.reconnect(o.reconnect_timeout_s) +
                  "; the frame under way was lost, the run goes on");
}

int capture(const Options &o, Console &console) {
  const std::uint32_t frames = o.count.value_or(1);
  const bool previews = o.preview.has_value();
  std::uint64_t not_kept = 0, skipped = 0;
  std::optional<Pipeline> pipeline;
  ShutdownFaults faults;
  try {
    check_targets(o, frames);

    Camera camera(faults.recorder());
    const CameraSetup setup = camera.bring_up(o);

    Output output;
    output.fits_path = o.output;
    output.preview_path = o.preview.value_or("");
    output.frames = frames;
    output.numbered_frames = o.count.has_value();
    output.overwrite = o.overwrite;
    output.stretch = o.stretch;
    // A single frame's preview is deflated; a series' keeps the stored
    // form, whose one pass keeps up with the camera on two CPUs.
    output.preview_data = o.count ? PngData::stored : PngData::deflated;
    FitsHeader &header = output.header;
    header.instrument = setup.id;
    header.image_type = o.image_type;
    header.object = o.object;
    header.telescope = o.telescope;
    header.observer = o.observer;
    header.filter = o.filter;
    header.focal_length_mm = o.focal_length_mm;
    header.aperture_mm = o.aperture_mm;
    header.set_temp_c = o.cooler_c;
    header.read_mode = setup.read_mode;
    header.pixel_width_um = setup.pixel_width_um;
    header.pixel_height_um = setup.pixel_height_um;
    header.bin_x = o.bin_x;
    header.bin_y = o.bin_y;
    header.region_x = setup.region_x;
    header.region_y = setup.region_y;
    // What the camera holds, never a value it refused.
    header.exposure_s = setup.exposure_us / 1e6;
    header.gain = setup.gain;
    header.offset = setup.offset;
    for (const RefusedControl &r : setup.refused) {
      console.message("the camera refused " + r.control + " " + number(r.asked) + " (" + r.call +
                      "): the frames are taken at " + r.control + " " + number(r.held) +
                      ", the last value it accepted, as their headers say");
      header.history.push_back(r.control + " " + number(r.asked) + " was refused (" + r.call +
                               "): the camera held " + number(r.held));
    }
    // One mosaic for the header and the preview: the pattern as the raw
    // frame starts, binned or not (the imaging library's rule).
    header.bayer_pattern = o.bayer;
    output.preview_bayer = stored_bayer_pattern(header, setup.frame.channels);

    if (!camera.regulate_temperature(o, [&](const std::string &t) { console.progress(t); }))
      throw Interrupted{};

    // Live: the buffers hold what the stages have not written yet; the
    // reader keeps one to read into. One frame: one buffer.
    const std::uint64_t slots = o.count ? o.pool_bytes / setup.buffer_bytes : 1;
    if (o.count && slots < 2)
      throw Failure{"--pool-size " + std::to_string(o.pool_bytes) +
                    " holds fewer than 2 frames of " + std::to_string(setup.buffer_bytes) +
                    " bytes"};
    // No more buffers than the series needs, nor than the stages can fall
    // behind by in any use (tiny frames would make millions).
    constexpr std::uint64_t max_slots = 4096;
    pipeline.emplace(
        output, console,
        static_cast<std::size_t>(std::min<std::uint64_t>({slots, frames + 1, max_slots})),
        setup.buffer_bytes);
    try {
      // A signal during the bring-up: nothing is started.
      if (interrupt_signal()) throw Interrupted{};
      Slot *slot = pipeline->take_free();
      if (!o.count) {
        console.progress(bar(0, 1, 0));
        FrameData data = slot->data();
        for (bool again = false;; again = true) {
          try {
            camera.take_single(data, o.read_margin_s);
            break;
          } catch (const CameraLost &lost) {
            if (again) throw Failure{lost.message + ", again after the camera came back"};
            recover(camera, lost, setup.id, o, console);
          }
        }
        slot->shape = data.shape;
        slot->time = data.time;
        slot->index = 1;
        slot->ccd_temp_c = camera.temperature();
        pipeline->submit(slot);
        console.progress(bar(1, 1, 0));
      } else {
        const double timeout_s =
            o.timeout_s.value_or(morvax::client::live_frame_timeout_s(o.exposure_ms / 1000.0));
        const auto timeout =
            std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(timeout_s));
        camera.start_live();
        // A read that never returns is stopped where frames count as stopped.
        camera.watch_reads(timeout_s);
        console.progress(bar(0, frames, 0));
        LivePace pace(o.exposure_ms, steady::now());
        auto last = steady::now();
        // A failed read asks whether the camera went, at most this often.
        const auto look_every = std::chrono::milliseconds(500);
        auto looked = steady::now() - look_every;
        bool back_without_frame = false;  // came back, and no frame since
        for (std::uint32_t n = 1; n <= frames;) {
          if (interrupt_signal()) throw Interrupted{};
          if (pipeline->failed()) break;
          FrameData data = slot->data();
          std::uint32_t status = 0;
          const bool got = camera.read_live(data, status);
          std::optional<CameraLost> lost;
          if (!got && camera.read_stuck())
            lost = CameraLost{"a live read did not return within " + number(timeout_s) +
                              " s: live capture was stopped"};
          else if (!got && steady::now() - looked >= look_every &&
                   (looked = steady::now(), camera.gone()))
            lost = CameraLost{
                "the camera is gone from the bus after " + std::to_string(n - 1) + " frame(s) (" +
                morvax::client::CallStatus{"C_GetMORVAXLiveFrame", status}.message() + ")"};
          if (lost) {
            if (back_without_frame)
              throw Failure{lost->message + ", again after the camera came back"};
            skipped += pace.skipped();
            recover(camera, *lost, setup.id, o, console);
            camera.start_live();
            // A watch that had to close the camera under a read has ended.
            camera.watch_reads(timeout_s);
            back_without_frame = true;
            pace = LivePace(o.exposure_ms, steady::now());
            last = steady::now();
            continue;
          }
          if (got) {
            back_without_frame = false;
            last = steady::now();
            pace.frame(last);
            slot->shape = data.shape;
            slot->time = data.time;
            slot->index = n;
            slot->ccd_temp_c = camera.temperature();
            // No free buffer: the stages are a whole pool behind, and this
            // frame is not kept (counted, never silently).
            if (Slot *next = pipeline->take_free()) {
              pipeline->submit(slot);
              slot = next;
            } else {
              ++not_kept;
            }
            console.progress(bar(n, frames, not_kept));
            ++n;
            continue;
          }
          if (steady::now() - last > timeout)
            throw Failure{"no live frame for " + number(timeout_s) + " s after " +
                          std::to_string(n - 1) + " frame(s) (" +
                          morvax::client::CallStatus{"C_GetMORVAXLiveFrame", status}.message() +
                          ")"};
          pace.wait();
        }
        skipped += pace.skipped();
      }
    } catch (...) {
      // Live stop first, then the stages finish the files they are on.
      camera.stop_live();
      pipeline->finish();
      throw;
    }
    camera.stop_live();
    pipeline->finish();
    if (pipeline->failed())
      throw Failure{pipeline->error() + " (" + written_counts(*pipeline, frames, previews) + ")"};
    if (interrupt_signal()) throw Interrupted{};
    console.end_progress();
    camera.finish();
    int status = exit_ok;
    if (skipped)
      console.message("warning: the camera may have made about " + std::to_string(skipped) +
                      " frame(s) that were never read: gaps between the frames read were "
                      "longer than the camera's interval (a busy machine?)");
    if (not_kept) {
      console.message(std::to_string(not_kept) + " of " + std::to_string(frames) +
                      " frames could not be kept: the writer fell behind and the pool of " +
                      std::to_string(pipeline->slots()) +
                      " frames was full (a larger --pool-size or a slower rate helps); the "
                      "files of the frames kept are numbered by delivery");
      status = exit_failure;
    }
    // The frames are not those asked for, though labelled as they are.
    if (!setup.refused.empty()) status = exit_failure;
    // The files are whole, but the camera did not end cleanly.
    if (faults.say(console)) status = exit_failure;
    return status;
  } catch (const Failure &failure) {
    // The camera is gone by now: stopped, closed, released, or what of
    // that failed is said next.
    console.end_progress();
    console.message(failure.message);
    faults.say(console);
    return exit_failure;
  } catch (const std::exception &e) {
    // Out of memory and the like: the camera unwinds as for a failure.
    console.end_progress();
    console.message(std::string("cannot go on: ") + e.what());
    faults.say(console);
    return exit_failure;
  } catch (const Interrupted &) {
    console.end_progress();
    const int signal = interrupt_signal();
    const std::uint32_t written = pipeline ? pipeline->fits_written() : 0;
    const std::uint32_t read = pipeline ? pipeline->submitted() : 0;
    std::string text = std::string("interrupted by ") + morvax::client::signal_name(signal) +
                       " after " + std::to_string(written) + " frame(s) written: " +
                       (faults.any() ? "the camera's stop, close or release failed, as said next"
                                     : "the camera was stopped, closed and released");
    if (read > written)
      text += "; " + std::to_string(read - written) + " frame(s) read were not written";
    console.message(text);
    faults.say(console);
    // The status says the signal that ended the run, as without the fault.
    return exit_interrupted_base + signal;
  }
}

}  // namespace

int run_capture(const Options &o, std::ostream &out, std::ostream &err, bool progress) {
  Console console(out, err, progress);
  int status = o.list ? list_cameras(console) : capture(o, console);
  if (auto error = console.output_error(); !error.empty()) {
    console.message("cannot write to standard output: " + error);
    if (status == exit_ok) status = exit_failure;
  }
  return status;
}

}  // namespace morvax_capture

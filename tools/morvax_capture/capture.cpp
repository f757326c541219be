#include "capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#  include <sys/resource.h>
#  include <sys/syscall.h>
#  include <unistd.h>
#endif

#include "file_output.h"
#include "fits.h"
#include "frame.h"
#include "frame_pool.h"
#include "interrupt.h"
#include "morvax_wrapper.h"
#include "preview.h"

namespace morvax_capture {

namespace {

using steady = std::chrono::steady_clock;

// A failed step, in the tool's words.
struct Failure {
  std::string message;
};

// A signal arrived: shut down and exit with its status.
struct Interrupted {};

std::string status_text(const char *call, std::uint32_t status) {
  char text[32];
  std::snprintf(text, sizeof text, "%u", status);
  return std::string(call) + " returned status " + text;
}

void check(const char *call, std::uint32_t status, const std::string &doing) {
  if (status != 0) throw Failure{doing + ": " + status_text(call, status)};
}

std::string text_of(const char (&buffer)[MORVAX_TEXT_BUFFER_SIZE + 1]) {
  // The SDK may fill all 40 bytes with no terminator; the last byte is ours.
  const void *end = std::memchr(buffer, '\0', MORVAX_TEXT_BUFFER_SIZE);
  return std::string(buffer,
                     end ? static_cast<const char *>(end) - buffer : MORVAX_TEXT_BUFFER_SIZE);
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Sleeps up to `duration` in short steps; false when a signal came.
bool sleep_unless_interrupted(steady::duration duration) {
  const auto end = steady::now() + duration;
  while (steady::now() < end) {
    if (interrupt_signal()) return false;
    std::this_thread::sleep_for(
        std::min<steady::duration>(end - steady::now(), std::chrono::milliseconds(20)));
  }
  return !interrupt_signal();
}

// Output lines and the progress line, from both threads: the progress
// line is cleared before any other line and drawn again after it.
class Console {
 public:
  Console(std::ostream &out, std::ostream &err, bool progress)
      : out_(out), err_(err), progress_(progress) {}
  ~Console() { end_progress(); }

  void line(const std::string &text) {
    std::lock_guard lock(mutex_);
    clear();
    out_ << text << "\n" << std::flush;
    redraw();
  }
  void message(const std::string &text) {
    std::lock_guard lock(mutex_);
    clear();
    err_ << "morvax_capture: " << text << "\n" << std::flush;
    redraw();
  }
  void progress(const std::string &text) {
    if (!progress_) return;
    std::lock_guard lock(mutex_);
    clear();
    shown_ = text;
    redraw();
  }
  void end_progress() {
    std::lock_guard lock(mutex_);
    if (!shown_.empty()) err_ << "\n" << std::flush;
    shown_.clear();
  }

 private:
  void clear() {
    if (!shown_.empty()) err_ << "\r" << std::string(shown_.size(), ' ') << "\r" << std::flush;
  }
  void redraw() {
    if (!shown_.empty()) err_ << shown_ << std::flush;
  }
  std::ostream &out_, &err_;
  bool progress_;
  std::mutex mutex_;
  std::string shown_;
};

std::string bar(std::uint32_t done, std::uint32_t total, std::uint64_t not_kept) {
  constexpr int width = 30;
  const int filled = static_cast<int>(std::uint64_t{done} * width / total);
  std::ostringstream text;
  text << '[' << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done << '/'
       << total << (total == 1 ? " frame" : " frames");
  if (not_kept) text << ", " << not_kept << " not kept (writer behind)";
  return text.str();
}

// The SDK's resources and the open camera, and what runs on it, ended in
// order on every path: live stop or exposure cancel, close, release.
class Session {
 public:
  Session() {
    check("C_InitMORVAXResource", C_InitMORVAXResource(), "cannot start the camera SDK");
    started_ = true;
  }
  ~Session() { finish(nullptr); }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  void open(MORVAX_HANDLE handle) { handle_ = handle; }
  MORVAX_HANDLE handle() const { return handle_; }
  void live_started() { live_ = true; }
  void exposure_started() { exposing_ = true; }
  void exposure_read() { exposing_ = false; }

  // Stops live capture if it runs; the status is reported on `console`.
  void stop_live(Console *console) {
    if (!live_) return;
    live_ = false;
    warn(console, "C_StopMORVAXLive", C_StopMORVAXLive(handle_));
  }

  void finish(Console *console) {
    stop_live(console);
    if (exposing_) {
      exposing_ = false;
      warn(console, "C_CancelMORVAXExposingAndReadout", C_CancelMORVAXExposingAndReadout(handle_));
    }
    if (handle_) warn(console, "C_CloseMORVAX", C_CloseMORVAX(std::exchange(handle_, nullptr)));
    if (started_) {
      started_ = false;
      warn(console, "C_ReleaseMORVAXResource", C_ReleaseMORVAXResource());
    }
  }

 private:
  static void warn(Console *console, const char *call, std::uint32_t status) {
    if (status != 0 && console) console->message("warning: " + status_text(call, status));
  }
  bool started_ = false, live_ = false, exposing_ = false;
  MORVAX_HANDLE handle_ = nullptr;
};

// Writes the frames handed to it, in order, on a thread of its own.
class Writer {
 public:
  Writer(const Options &o, Console &console, FramePool &pool, const FitsHeader &header,
         std::uint32_t frames)
      : o_(o), console_(console), pool_(pool), header_(header), frames_(frames) {
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool failed() const { return failed_.load(); }
  const std::string &error() const { return error_; }  // after join()
  std::uint32_t written() const { return written_.load(); }
  std::uint32_t discarded() const { return discarded_.load(); }

 private:
  void run() {
    yield_to_reader();
    while (PooledFrame *frame = pool_.next()) {
      // After a failure or a signal the frames still waiting are not written.
      if (failed_ || interrupt_signal()) {
        ++discarded_;
      } else if (auto error = write_caught(*frame); !error.empty()) {
        error_ = error;
        failed_ = true;
      } else {
        ++written_;
      }
      pool_.give_back(frame);
    }
  }

  // The reader must take each frame within the camera's period; the
  // writer (and the threads its previews start, which inherit this) has
  // the pool to fall back on, so it runs at a lower priority.
  static void yield_to_reader() {
#if defined(__linux__)
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0) ::setpriority(PRIO_PROCESS, thread, std::min(nice + 5, 19));
#endif
  }

  std::string write_caught(const PooledFrame &frame) {
    try {
      return write(frame);
    } catch (const std::exception &e) {
      return std::string("cannot write frame ") + std::to_string(frame.index) + ": " + e.what();
    }
  }

  std::string write(const PooledFrame &frame) {
    FitsHeader header = header_;
    header.date_obs = iso8601_utc(frame.start_unix_ms);
    header.ccd_temp_c = frame.ccd_temp_c;
    if (o_.count) header.frame_number = frame.index;
    const FrameView view = frame.view();
    const std::string fits_path = numbered_path(o_.output, frame.index, frames_);
    if (auto error = write_fits(fits_path, view, header, o_.overwrite); !error.empty())
      return error;
    std::ostringstream line;
    line << "wrote " << fits_path << " (" << view.width << 'x' << view.height;
    if (view.channels != 1) line << 'x' << view.channels;
    line << ", " << view.bits_per_pixel << " bits)";
    console_.line(line.str());
    if (o_.preview) {
      const std::string png_path = numbered_path(*o_.preview, frame.index, frames_);
      if (auto error = write_png(png_path, view, o_.stretch, o_.overwrite, o_.bayer);
          !error.empty())
        return error;
      console_.line("wrote " + png_path);
    }
    return {};
  }

  const Options &o_;
  Console &console_;
  FramePool &pool_;
  const FitsHeader header_;
  const std::uint32_t frames_;
  std::atomic<bool> failed_{false};
  std::string error_;
  std::atomic<std::uint32_t> written_{0}, discarded_{0};
  std::thread thread_;
};

void check_geometry(const PooledFrame &f) {
  const FrameView frame = f.view();
  if (!frame.valid())
    throw Failure{"the camera delivered no image (" + std::to_string(f.width) + "x" +
                  std::to_string(f.height) + ", " + std::to_string(f.bits) + " bits, " +
                  std::to_string(f.channels) + " channels)"};
  if (frame.bytes() > f.size)
    throw Failure{"the camera reported a " + std::to_string(frame.bytes()) +
                  "-byte frame, larger than its frame size of " + std::to_string(f.size) +
                  " bytes"};
}

// Every file the run will write, checked before the camera is touched.
void check_targets(const Options &o, std::uint32_t frames) {
  for (std::uint32_t i = 1; i <= frames; ++i) {
    const std::string fits_path = numbered_path(o.output, i, frames);
    if (auto refusal = check_target(fits_path, o.overwrite); !refusal.empty())
      throw Failure{refusal};
    if (!o.preview) continue;
    const std::string png_path = numbered_path(*o.preview, i, frames);
    if (auto refusal = check_target(png_path, o.overwrite); !refusal.empty())
      throw Failure{refusal};
    if (same_file(fits_path, png_path))
      throw Failure{"the preview " + png_path + " and the FITS file " + fits_path +
                    " are the same file"};
  }
}

// Cooler to its target and, with a tolerance, the wait until it is there.
void regulate_temperature(const Options &o, MORVAX_HANDLE h, Console &console) {
  if (!o.cooler_c) return;
  check("C_SetMORVAXParam_TargetTemperature", C_SetMORVAXParam_TargetTemperature(h, *o.cooler_c),
        "the camera refused cooler target " + number(*o.cooler_c) + " C");
  if (!o.wait_tolerance_c) return;
  const auto start = steady::now();
  const auto limit = std::chrono::duration<double>(o.wait_timeout_s);
  for (;;) {
    const double t = C_GetMORVAXParam_CurTempture(h);
    if (!std::isfinite(t)) throw Failure{"the camera reports no sensor temperature"};
    if (std::fabs(t - *o.cooler_c) <= *o.wait_tolerance_c) break;
    if (steady::now() - start > limit)
      throw Failure{"the sensor did not reach " + number(*o.cooler_c) + " C within " +
                    number(*o.wait_tolerance_c) + " C in " + number(o.wait_timeout_s) +
                    " s (it is at " + number(t) + " C)"};
    char text[96];
    std::snprintf(text, sizeof text, "cooling: sensor at %.1f C, target %.1f C", t, *o.cooler_c);
    console.progress(text);
    if (!sleep_unless_interrupted(std::chrono::milliseconds(200))) throw Interrupted{};
  }
  console.progress("");
}

}  // namespace

int run_capture(const Options &o, std::ostream &out, std::ostream &err, bool progress) {
  const std::uint32_t frames = o.count.value_or(1);
  Console console(out, err, progress);
  std::uint32_t written = 0, discarded = 0;
  std::uint64_t not_kept = 0;
  try {
    check_targets(o, frames);

    Session session;
    const std::uint32_t cameras = C_ScanMORVAX();
    if (cameras == 0) throw Failure{"no camera found"};
    if (o.camera >= cameras)
      throw Failure{"--camera " + std::to_string(o.camera) + ": only " + std::to_string(cameras) +
                    " camera(s) found"};
    char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
    check("C_GetMORVAXId", C_GetMORVAXId(o.camera, id), "cannot read the camera identifier");
    session.open(C_OpenMORVAX(id));
    if (!session.handle()) throw Failure{"cannot open camera '" + text_of(id) + "'"};
    MORVAX_HANDLE h = session.handle();

    FitsHeader header;
    header.instrument = text_of(id);
    header.image_type = o.image_type;
    header.object = o.object;
    header.telescope = o.telescope;
    header.observer = o.observer;
    header.filter = o.filter;
    header.focal_length_mm = o.focal_length_mm;
    header.aperture_mm = o.aperture_mm;
    header.set_temp_c = o.cooler_c;
    header.bayer_pattern = o.bayer;

    std::uint32_t modes = 0;
    check("C_GetMORVAXReadModeNumber", C_GetMORVAXReadModeNumber(h, &modes),
          "cannot read the read modes");
    if (o.read_mode >= modes)
      throw Failure{"--read-mode " + std::to_string(o.read_mode) + ": the camera has " +
                    std::to_string(modes) + " read mode(s)"};
    char mode_name[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
    check("C_GetMORVAXReadModeName", C_GetMORVAXReadModeName(h, o.read_mode, mode_name),
          "cannot read the read mode's name");
    header.read_mode = text_of(mode_name);
    check("C_SetMORVAXReadMode", C_SetMORVAXReadMode(h, o.read_mode),
          "the camera refused read mode " + std::to_string(o.read_mode));
    check("C_SetMORVAXStreamMode", C_SetMORVAXStreamMode(h, o.count ? 1 : 0),
          "the camera refused the stream mode");
    check("C_InitMORVAX", C_InitMORVAX(h), "cannot initialise the camera");
    check("C_SetMORVAXDebayerOnOff", C_SetMORVAXDebayerOnOff(h, o.debayer ? 1 : 0),
          o.debayer ? "the camera cannot debayer" : "the camera refused debayer off");
    check("C_SetMORVAXParam_Bits", C_SetMORVAXParam_Bits(h, o.bits),
          "the camera refused " + std::to_string(o.bits) + " bits");

    double chip_w_mm = 0, chip_h_mm = 0, pixel_w = 0, pixel_h = 0;
    std::uint32_t image_w = 0, image_h = 0, chip_bits = 0;
    check("C_GetMORVAXChipInfo",
          C_GetMORVAXChipInfo(h, &chip_w_mm, &chip_h_mm, &image_w, &image_h, &pixel_w, &pixel_h,
                              &chip_bits),
          "cannot read the chip information");
    header.pixel_width_um = pixel_w;
    header.pixel_height_um = pixel_h;

    check("C_SetMORVAXBinMode", C_SetMORVAXBinMode(h, o.bin_x, o.bin_y),
          "the camera refused binning " + std::to_string(o.bin_x) + "x" + std::to_string(o.bin_y));
    header.bin_x = o.bin_x;
    header.bin_y = o.bin_y;
    const std::uint32_t binned_w = image_w / o.bin_x, binned_h = image_h / o.bin_y;
    Region region = o.region.value_or(Region{0, 0, binned_w, binned_h});
    if (std::uint64_t{region.x} + region.width > binned_w ||
        std::uint64_t{region.y} + region.height > binned_h || region.width == 0 ||
        region.height == 0)
      throw Failure{"--region " + std::to_string(region.x) + "," + std::to_string(region.y) + "," +
                    std::to_string(region.width) + "," + std::to_string(region.height) +
                    " does not fit the " + std::to_string(binned_w) + "x" +
                    std::to_string(binned_h) + " binned chip"};
    check("C_SetMORVAXResolution",
          C_SetMORVAXResolution(h, region.x, region.y, region.width, region.height),
          "the camera refused the region");
    header.region_x = region.x;
    header.region_y = region.y;

    check("C_SetMORVAXParam_Exposure", C_SetMORVAXParam_Exposure(h, o.exposure_ms * 1000.0),
          "the camera refused exposure " + number(o.exposure_ms) + " ms");
    check("C_SetMORVAXParam_Gain", C_SetMORVAXParam_Gain(h, o.gain),
          "the camera refused gain " + number(o.gain));
    check("C_SetMORVAXParam_Offset", C_SetMORVAXParam_Offset(h, o.offset),
          "the camera refused offset " + number(o.offset));
    header.exposure_s = o.exposure_ms / 1000.0;
    header.gain = o.gain;
    header.offset = o.offset;

    const std::uint32_t frame_size = C_GetMORVAXMemLength(h);
    if (frame_size == 0) throw Failure{"the camera reported a frame size of 0 bytes"};
    regulate_temperature(o, h, console);

    // Live: the pool holds what the writer has not written yet; the reader
    // keeps one buffer to read into. One frame: one buffer.
    const std::uint64_t slots = o.count ? o.pool_bytes / frame_size : 1;
    if (o.count && slots < 2)
      throw Failure{"--pool-size " + std::to_string(o.pool_bytes) +
                    " holds fewer than 2 frames of " + std::to_string(frame_size) + " bytes"};
    // No more buffers than the series needs, nor than a writer can fall
    // behind by in any use (tiny frames would make millions).
    constexpr std::uint64_t max_slots = 4096;
    FramePool pool(
        static_cast<std::size_t>(std::min<std::uint64_t>({slots, frames + 1, max_slots})),
        frame_size);
    Writer writer(o, console, pool, header, frames);
    // Ends the acquisition on every path: live stop first, then the writer
    // finishes the file it is on.
    const auto finish_acquisition = [&] {
      session.stop_live(&console);
      pool.close();
      writer.join();
      written = writer.written();
      discarded = writer.discarded();
    };
    try {
      // A signal during the bring-up: nothing is started.
      if (interrupt_signal()) throw Interrupted{};
      PooledFrame *slot = pool.take_free();
      if (!o.count) {
        console.progress(bar(0, 1, 0));
        slot->start_unix_ms = now_unix_ms();
        check("C_ExpMORVAXSingleFrame", C_ExpMORVAXSingleFrame(h), "cannot start the exposure");
        session.exposure_started();
        // The read blocks until the frame is there: wait out the exposure
        // here, where a signal can cancel it.
        if (!sleep_unless_interrupted(std::chrono::duration_cast<steady::duration>(
                std::chrono::duration<double, std::milli>(o.exposure_ms))))
          throw Interrupted{};
        const std::uint32_t status = C_GetMORVAXSingleFrame(
            h, &slot->width, &slot->height, &slot->bits, &slot->channels, slot->bytes.get());
        session.exposure_read();
        check("C_GetMORVAXSingleFrame", status, "cannot read the frame");
        check_geometry(*slot);
        slot->index = 1;
        slot->ccd_temp_c = C_GetMORVAXParam_CurTempture(h);
        pool.submit(slot);
        console.progress(bar(1, 1, 0));
      } else {
        const double timeout_s = o.timeout_s.value_or(10.0 + 3.0 * o.exposure_ms / 1000.0);
        const auto timeout =
            std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(timeout_s));
        check("C_BeginMORVAXLive", C_BeginMORVAXLive(h), "cannot start live capture");
        session.live_started();
        console.progress(bar(0, frames, 0));
        auto last = steady::now();
        for (std::uint32_t n = 1; n <= frames;) {
          if (interrupt_signal()) throw Interrupted{};
          if (writer.failed()) break;
          const std::uint32_t status = C_GetMORVAXLiveFrame(
              h, &slot->width, &slot->height, &slot->bits, &slot->channels, slot->bytes.get());
          if (status == 0) {
            slot->start_unix_ms = now_unix_ms() - static_cast<std::int64_t>(o.exposure_ms);
            check_geometry(*slot);
            slot->index = n;
            slot->ccd_temp_c = C_GetMORVAXParam_CurTempture(h);
            // No free buffer: the writer is a whole pool behind, and this
            // frame is not kept (counted, never silently).
            if (PooledFrame *next = pool.take_free()) {
              pool.submit(slot);
              slot = next;
            } else {
              ++not_kept;
            }
            console.progress(bar(n, frames, not_kept));
            ++n;
            last = steady::now();
            continue;
          }
          if (steady::now() - last > timeout)
            throw Failure{"no live frame for " + number(timeout_s) + " s after " +
                          std::to_string(n - 1) + " frame(s) (" +
                          status_text("C_GetMORVAXLiveFrame", status) + ")"};
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    } catch (...) {
      finish_acquisition();
      throw;
    }
    finish_acquisition();
    if (writer.failed()) throw Failure{writer.error()};
    if (interrupt_signal()) throw Interrupted{};
    console.end_progress();
    session.finish(&console);
    if (not_kept) {
      console.message(std::to_string(not_kept) + " of " + std::to_string(frames) +
                      " frames could not be kept: the writer fell behind and the pool of " +
                      std::to_string(pool.slots()) +
                      " frames was full (a larger --pool-size or a slower rate helps); the "
                      "files of the frames kept are numbered by delivery");
      return exit_failure;
    }
    return exit_ok;
  } catch (const Failure &failure) {
    // The session is gone by now: stopped, closed, released.
    console.end_progress();
    console.message(failure.message);
    return exit_failure;
  } catch (const std::exception &e) {
    // Out of memory and the like: the session unwinds as for a failure.
    console.end_progress();
    console.message(std::string("cannot go on: ") + e.what());
    return exit_failure;
  } catch (const Interrupted &) {
    console.end_progress();
    const int signal = interrupt_signal();
    std::string text = std::string("interrupted by ") + signal_name(signal) + " after " +
                       std::to_string(written) +
                       " frame(s) written: the camera was stopped, closed and released";
    if (discarded) text += "; " + std::to_string(discarded) + " frame(s) read were not written";
    console.message(text);
    return exit_interrupted_base + signal;
  }
}

}  // namespace morvax_capture

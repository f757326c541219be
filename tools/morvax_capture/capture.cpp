#include "capture.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fits.h"
#include "frame.h"
#include "morvax_wrapper.h"
#include "preview.h"

namespace morvax_capture {

namespace {

// A failed step: what the tool was doing, and the status if it had one.
struct Failure {
  std::string message;
};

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

// Resources and the open camera, released in reverse order on every path.
class Session {
 public:
  Session() {
    check("C_InitMORVAXResource", C_InitMORVAXResource(), "cannot start the camera SDK");
    started_ = true;
  }
  ~Session() {
    if (handle_) C_CloseMORVAX(handle_);
    if (started_) C_ReleaseMORVAXResource();
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  void open(MORVAX_HANDLE handle) { handle_ = handle; }
  MORVAX_HANDLE handle() const { return handle_; }

  // Closing and releasing where the caller can still report a failure.
  void finish(std::ostream &err) {
    if (handle_) {
      auto status = C_CloseMORVAX(std::exchange(handle_, nullptr));
      if (status != 0)
        err << "morvax_capture: warning: " << status_text("C_CloseMORVAX", status) << "\n";
    }
    if (started_) {
      started_ = false;
      auto status = C_ReleaseMORVAXResource();
      if (status != 0)
        err << "morvax_capture: warning: " << status_text("C_ReleaseMORVAXResource", status)
            << "\n";
    }
  }

 private:
  bool started_ = false;
  MORVAX_HANDLE handle_ = nullptr;
};

class ProgressBar {
 public:
  ProgressBar(std::ostream &err, bool enabled, std::uint32_t total)
      : err_(err), enabled_(enabled), total_(total) {}
  void show(std::uint32_t done) {
    if (!enabled_) return;
    constexpr int width = 30;
    int filled = static_cast<int>(static_cast<std::uint64_t>(done) * width / total_);
    err_ << "\r[" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done
         << "/" << total_ << (total_ == 1 ? " frame" : " frames") << std::flush;
    shown_ = true;
  }
  void end() {
    if (shown_) err_ << "\n" << std::flush;
    shown_ = false;
  }
  ~ProgressBar() { end(); }

 private:
  std::ostream &err_;
  bool enabled_;
  std::uint32_t total_;
  bool shown_ = false;
};

struct Capture {
  const Options &options;
  std::ostream &out;
  Session &session;
  FitsHeader header;
  std::vector<std::uint8_t> buffer;
  std::uint32_t frames = 1;
};

void write_frame(Capture &c, const FrameView &frame, std::uint32_t index, std::int64_t start_ms) {
  FitsHeader header = c.header;
  header.date_obs = iso8601_utc(start_ms);
  header.ccd_temp_c = C_GetMORVAXParam_CurTempture(c.session.handle());
  if (c.options.count) header.frame_number = index;
  const std::string fits_path = numbered_path(c.options.output, index, c.frames);
  if (auto error = write_fits(fits_path, frame, header, c.options.overwrite); !error.empty())
    throw Failure{error};
  c.out << "wrote " << fits_path << " (" << frame.width << "x" << frame.height;
  if (frame.channels != 1) c.out << "x" << frame.channels;
  c.out << ", " << frame.bits_per_pixel << " bits)\n";
  if (c.options.preview) {
    const std::string png_path = numbered_path(*c.options.preview, index, c.frames);
    if (auto error = write_png(png_path, frame, c.options.stretch, c.options.overwrite);
        !error.empty())
      throw Failure{error};
    c.out << "wrote " << png_path << "\n";
  }
}

FrameView checked_frame(const Capture &c, std::uint32_t w, std::uint32_t h, std::uint32_t bits,
                        std::uint32_t channels) {
  FrameView frame{c.buffer.data(), w, h, bits, channels};
  if (!frame.valid())
    throw Failure{"the camera delivered no image (" + std::to_string(w) + "x" + std::to_string(h) +
                  ", " + std::to_string(bits) + " bits, " + std::to_string(channels) +
                  " channels)"};
  if (frame.bytes() > c.buffer.size())
    throw Failure{"the camera reported a " + std::to_string(frame.bytes()) +
                  "-byte frame, larger than its frame size of " + std::to_string(c.buffer.size()) +
                  " bytes"};
  return frame;
}

}  // namespace

int run_capture(const Options &o, std::ostream &out, std::ostream &err, bool progress) {
  const std::uint32_t frames = o.count.value_or(1);
  // Refuse before touching the camera if any file would be replaced.
  if (!o.overwrite) {
    for (std::uint32_t i = 1; i <= frames; ++i) {
      std::error_code ec;
      for (const auto *path : {&o.output, o.preview ? &*o.preview : nullptr}) {
        if (!path) continue;
        auto file = numbered_path(*path, i, frames);
        if (std::filesystem::exists(file, ec)) {
          err << "morvax_capture: " << file << " exists (use --overwrite to replace it)\n";
          return exit_failure;
        }
      }
    }
  }

  try {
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

    Capture c{o, out, session, {}, {}, frames};
    c.header.instrument = text_of(id);

    std::uint32_t modes = 0;
    check("C_GetMORVAXReadModeNumber", C_GetMORVAXReadModeNumber(h, &modes),
          "cannot read the read modes");
    if (o.read_mode >= modes)
      throw Failure{"--read-mode " + std::to_string(o.read_mode) + ": the camera has " +
                    std::to_string(modes) + " read mode(s)"};
    char mode_name[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
    check("C_GetMORVAXReadModeName", C_GetMORVAXReadModeName(h, o.read_mode, mode_name),
          "cannot read the read mode's name");
    c.header.read_mode = text_of(mode_name);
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
    c.header.pixel_width_um = pixel_w;
    c.header.pixel_height_um = pixel_h;

    check("C_SetMORVAXBinMode", C_SetMORVAXBinMode(h, o.bin_x, o.bin_y),
          "the camera refused binning " + std::to_string(o.bin_x) + "x" + std::to_string(o.bin_y));
    c.header.bin_x = o.bin_x;
    c.header.bin_y = o.bin_y;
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
    c.header.region_x = region.x;
    c.header.region_y = region.y;

    check("C_SetMORVAXParam_Exposure", C_SetMORVAXParam_Exposure(h, o.exposure_ms * 1000.0),
          "the camera refused exposure " + number(o.exposure_ms) + " ms");
    check("C_SetMORVAXParam_Gain", C_SetMORVAXParam_Gain(h, o.gain),
          "the camera refused gain " + number(o.gain));
    check("C_SetMORVAXParam_Offset", C_SetMORVAXParam_Offset(h, o.offset),
          "the camera refused offset " + number(o.offset));
    c.header.exposure_s = o.exposure_ms / 1000.0;
    c.header.gain = o.gain;
    c.header.offset = o.offset;

    const std::uint32_t frame_size = C_GetMORVAXMemLength(h);
    if (frame_size == 0) throw Failure{"the camera reported a frame size of 0 bytes"};
    c.buffer.assign(frame_size, 0);

    ProgressBar bar(err, progress, frames);
    std::uint32_t w = 0, hgt = 0, bits = 0, channels = 0;
    if (!o.count) {
      bar.show(0);
      const std::int64_t start = now_unix_ms();
      check("C_ExpMORVAXSingleFrame", C_ExpMORVAXSingleFrame(h), "cannot start the exposure");
      check("C_GetMORVAXSingleFrame",
            C_GetMORVAXSingleFrame(h, &w, &hgt, &bits, &channels, c.buffer.data()),
            "cannot read the frame");
      write_frame(c, checked_frame(c, w, hgt, bits, channels), 1, start);
      bar.show(1);
    } else {
      using clock = std::chrono::steady_clock;
      const double timeout_s = o.timeout_s.value_or(10.0 + 3.0 * o.exposure_ms / 1000.0);
      const auto timeout =
          std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout_s));
      check("C_BeginMORVAXLive", C_BeginMORVAXLive(h), "cannot start live capture");
      bar.show(0);
      auto last = clock::now();
      std::uint32_t status = 0;
      for (std::uint32_t n = 1; n <= frames;) {
        status = C_GetMORVAXLiveFrame(h, &w, &hgt, &bits, &channels, c.buffer.data());
        if (status == 0) {
          const std::int64_t start = now_unix_ms() - static_cast<std::int64_t>(o.exposure_ms);
          write_frame(c, checked_frame(c, w, hgt, bits, channels), n, start);
          bar.show(n);
          ++n;
          last = clock::now();
          continue;
        }
        if (clock::now() - last > timeout) {
          C_StopMORVAXLive(h);
          throw Failure{"no live frame for " + number(timeout_s) + " s after " +
                        std::to_string(n - 1) + " frame(s) (" +
                        status_text("C_GetMORVAXLiveFrame", status) + ")"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      check("C_StopMORVAXLive", C_StopMORVAXLive(h), "cannot stop live capture");
    }
    bar.end();
    session.finish(err);
    return exit_ok;
  } catch (const Failure &failure) {
    err << "morvax_capture: " << failure.message << "\n";
    return exit_failure;
  }
}

}  // namespace morvax_capture

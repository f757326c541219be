// The camera as morvax_capture drives it. Every SDK call of the tool is
// made here: the bring-up with the command line's settings, the frame
// buffer's size, the frame reads and their checks, and the orderly end
// (live stop or exposure cancel, close, release) on every path out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "morvax_wrapper.h"
#include "options.h"

namespace morvax_capture {

// A failed step, in the tool's words.
struct Failure {
  std::string message;
};

// Width, height, bits per pixel and channels of a frame.
struct FrameShape {
  std::uint32_t width = 0, height = 0, bits = 0, channels = 0;
  bool operator==(const FrameShape &) const = default;
  std::uint64_t bytes() const;
};
std::string describe(const FrameShape &shape);  // "3072x2048, 16 bits, 1 channel(s)"

// The frame buffer for `frame` on a chip of `chip_width` x `chip_height`:
// the larger of what the SDK reports (`mem_length`) and the frame itself,
// so that a lie of the SDK never makes it smaller than the frame. None
// when the frame is empty or the buffer would exceed the largest frame the
// chip can give (3 channels of 2 bytes) or what one read can deliver.
std::optional<std::uint64_t> frame_buffer_size(std::uint32_t chip_width, std::uint32_t chip_height,
                                               const FrameShape &frame, std::uint32_t mem_length);

// Whether a frame read that reports `reported` is the frame asked for and
// fits the buffer.
bool frame_accepted(const FrameShape &request, std::uint64_t buffer, const FrameShape &reported);

// What the bring-up found and set, for the files' headers.
struct CameraSetup {
  std::string id, read_mode;
  double pixel_width_um = 0, pixel_height_um = 0;
  std::uint32_t region_x = 0, region_y = 0;
  FrameShape frame;                // what every read must deliver
  std::uint64_t buffer_bytes = 0;  // each frame buffer
  bool colour_sensor = false;      // known only when asked (--bayer)
};

// One frame as read: its buffer and what the camera said of it.
struct FrameData {
  std::uint8_t *bytes = nullptr;
  std::uint64_t size = 0;
  FrameShape shape;
};

class Camera {
 public:
  using Warn = std::function<void(const std::string &)>;
  // Starts the SDK's resources; `warn` hears shutdown steps that fail.
  explicit Camera(Warn warn);
  ~Camera();
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  // Opens camera `o.camera` and applies every setting of `o`; throws Failure.
  CameraSetup bring_up(const Options &o);

  // Cooler to its target; false when a signal ended the wait for it.
  bool regulate_temperature(const Options &o,
                            const std::function<void(const std::string &)> &progress);
  double temperature();

  // One exposure and its read into `frame`. A signal (see interrupt.h)
  // cancels a read that waits: the call then throws Interrupted.
  void take_single(FrameData &frame);
  void start_live();
  // One live read into `frame`: true with a frame, false with none yet
  // (`status` says why); throws Failure on a frame that is not the one asked for.
  bool read_live(FrameData &frame, std::uint32_t &status);
  void stop_live();

  // Live stop or cancel, close, release: once, in this order.
  void finish();

  // Lists every camera on `out`: index, identifier, sensor, size, read modes.
  void list(std::ostream &out);

 private:
  void check_frame(const FrameData &frame, const char *call) const;
  void warn(const char *call, std::uint32_t status);
  Warn warn_;
  bool started_ = false, live_ = false;
  std::atomic<bool> exposing_{false};
  MORVAX_HANDLE handle_ = nullptr;
  CameraSetup setup_;
};

// A signal arrived: shut down and exit with its status.
struct Interrupted {};

// "C_X returned status N (NAME)".
std::string status_text(const char *call, std::uint32_t status);

}  // namespace morvax_capture

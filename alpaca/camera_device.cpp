#include "camera_device.h"

#include "image_stream.h"
#include "morvax/imaging/utc_time.h"
#include "readout_modes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morvax_alpaca {

namespace {

// How long a new image waits for the downloads of the last one.
constexpr auto kDownloadWait = std::chrono::seconds(2);
// How long AbortExposure waits for the cancelled read to return.
constexpr auto kAbortWait = std::chrono::seconds(5);

}  // namespace

CameraDevice::CameraDevice(unsigned number, std::string id, PortOptions options)
    : number_(number), id_(std::move(id)), port_options_(options) {}

CameraDevice::~CameraDevice() {
  // The worker must be joined before worker_ is destroyed, since destroying a joinable std::thread
  // ends the process. A failure to close has no one to report to here and is dropped.
  disconnect();
}

std::string CameraDevice::name() const {
  return "Morvax camera " + id_;
}

std::string CameraDevice::unique_id() const {
  // Stable across restarts: two FNV-1a hashes of the camera's identifier,
  // written as a UUID.
  auto fnv = [this](std::uint64_t h) {
    for (unsigned char c : id_) h = (h ^ c) * 0x100000001b3ull;
    return h;
  };
  // The second hash starts from the first one, so the two differ though they run over the same
  // identifier. Changing a constant here changes the identity under which clients have stored the
  // camera.
  const std::uint64_t a = fnv(0xcbf29ce484222325ull), b = fnv(a ^ 0x6d6f72766178ull);
  char text[40];
  // The bits 0x4000 and 0x8000 set the UUID's version digit to 4 and its variant. The text is 36
  // characters and a terminator, which fits the buffer.
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", unsigned(a >> 32),
                unsigned((a >> 16) & 0xffff), unsigned(0x4000 | (a & 0x0fff)),
                unsigned(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return text;
}

void CameraDevice::require_connected() const {
  // Callers hold use_mutex_, so port_ stays set for the rest of the request once this has passed.
  if (!port_) throw AlpacaError{kNotConnected, "the camera is not connected"};
}

void CameraDevice::connect() {
  std::unique_lock use(use_mutex_);
  if (port_) return;
  std::unique_ptr<CameraPort> port;
  try {
    port = CameraPort::open(id_, port_options_);
  } catch (const CameraError &e) {
    throw driver_error(e);
  }
  {
    std::lock_guard lock(state_mutex_);
    settings_ = FrameSettings{};
    settings_.width = port->chip().width;
    settings_.height = port->chip().height;
    const CameraRanges &r = camera_ranges();
    settings_.gain = r.gain.start;
    settings_.offset = r.offset.start;
    settings_.exposure_us = r.exposure_us.start;
    read_mode_ = 0;
    cooler_on_ = false;
    target_temperature_ = r.target_temperature.start;
    phase_ = Phase::idle;
    job_ = started_ = aborted_ = quit_ = false;
    last_duration_.reset();
    last_start_time_.clear();
    error_.clear();
    current_.reset();
    port_ = std::move(port);
    ++connection_;
  }
  worker_ = std::thread([this] { worker_loop(); });
}

std::string CameraDevice::cancel_read() noexcept {
  std::lock_guard sdk(sdk_mutex_);
  try {
    port_->cancel();
    return {};
  } catch (const CameraError &e) {
    return e.what();
  }
}

std::string CameraDevice::disconnect() noexcept {
  return disconnect_connection(0);
}

std::string CameraDevice::disconnect_connection(std::uint64_t only) noexcept {
  std::unique_lock use(use_mutex_);
  if (!port_ || (only && connection_ != only)) return {};
  std::string failure;
  bool closed = false;
  {
    // Under the SDK lock the worker is not between starting an exposure
    // and saying so: an exposure that has not started never will.
    std::lock_guard sdk(sdk_mutex_);
    bool cancel = false;
    {
      std::lock_guard lock(state_mutex_);
      quit_ = true;
      if (job_) {
        aborted_ = true;
        cancel = started_;
      }
    }
    wake_.notify_all();
    // A wait for a camera that went ends with the connection.
    port_->stop_waiting();
    if (cancel) {
      try {
        port_->cancel();
      } catch (const CameraError &e) {
        // The read would wait for the whole exposure: the camera's close
        // ends it.
        failure = std::string(e.what()) + ": the camera was closed and its exposure dropped";
        closed = true;
        try {
          port_->close();
        } catch (const std::exception &c) {
          failure += std::string("; ") + c.what();
        }
      }
    }
  }
  worker_.join();
  std::unique_ptr<CameraPort> port;
  {
    std::lock_guard lock(state_mutex_);
    port = std::move(port_);
    current_.reset();
    image_.reset();
    frame_ = Frame{};
    phase_ = Phase::idle;
    job_ = false;
  }
  if (!closed) {
    try {
      port->close();
    } catch (const std::exception &e) {
      failure = e.what();
    }
  }
  return failure;
}

int CameraDevice::camera_state() const {
  switch (phase_) {
    case Phase::idle:
      return 0;
    case Phase::waiting:
      return 1;
    case Phase::exposing:
      // The worker stays in the exposing phase through the whole blocking read, so the clock tells
      // exposure from readout: with a duration of 10 s the state is 2 at 4 s and 3 from 10 s on.
      return std::chrono::steady_clock::now() - started_at_ <
                     std::chrono::duration<double>(duration_)
                 ? 2
                 : 3;
    case Phase::reading:
      return 3;
    case Phase::error:
      return 5;
  }
  return 5;
}

int CameraDevice::percent_completed() const {
  switch (phase_) {
    case Phase::idle:
      return current_ ? 100 : 0;
    case Phase::waiting:
      return 0;
    case Phase::exposing:
    case Phase::reading: {
      if (duration_ <= 0) return 100;
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at_).count();
      return int(std::clamp(std::floor(100 * elapsed / duration_), 0.0, 100.0));
    }
    case Phase::error:
      return 0;
  }
  return 0;
}

void CameraDevice::start_exposure(double duration, bool) {
  require_connected();
  const CameraRanges &r = camera_ranges();
  std::lock_guard lock(state_mutex_);
  if (job_) throw AlpacaError{kInvalidOperation, "an exposure is already running"};
  if (duration < 0 || duration * 1e6 > r.exposure_us.max)
    throw AlpacaError{kInvalidValue, "Duration " + std::to_string(duration) +
                                         " s is outside 0 to " +
                                         std::to_string(r.exposure_us.max / 1e6) + " s"};
  const ChipInfo &chip = port_->chip();
  const FrameSettings &s = settings_;
  const std::uint64_t binned_w = chip.width / s.bin_x, binned_h = chip.height / s.bin_y;
  if (s.width == 0 || s.height == 0 || std::uint64_t{s.x} + s.width > binned_w ||
      std::uint64_t{s.y} + s.height > binned_h)
    throw AlpacaError{kInvalidValue,
                      "the region " + std::to_string(s.x) + "," + std::to_string(s.y) + " " +
                          std::to_string(s.width) + " x " + std::to_string(s.height) +
                          " is outside the binned chip of " + std::to_string(binned_w) + " x " +
                          std::to_string(binned_h)};
  current_.reset();  // the image of the last exposure is gone
  settings_.exposure_us = std::max(r.exposure_us.min, std::round(duration * 1e6));
  settings_.read_mode = sdk_read_mode(read_mode_);
  settings_.bits = readout_bits(read_mode_);
  duration_ = duration;
  job_ = true;
  ++generation_;
  started_ = aborted_ = false;
  error_.clear();
  phase_ = Phase::waiting;
  wake_.notify_all();
}

void CameraDevice::abort_exposure() {
  std::shared_lock use(use_mutex_);
  require_connected();
  std::string failure;
  std::uint64_t generation = 0;
  {
    std::lock_guard sdk(sdk_mutex_);
    {
      std::lock_guard lock(state_mutex_);
      if (!job_) return;
      generation = generation_;
      if (!started_) {
        // The worker has not started it, and now never will.
        job_ = false;
        phase_ = Phase::idle;
        error_.clear();
        return;
      }
      aborted_ = true;
    }
    wake_.notify_all();
    try {
      port_->cancel();
    } catch (const CameraError &e) {
      failure = e.what();
    }
  }
  if (failure.empty()) {
    // Ended when the worker is out of the cancelled read, at once: the
    // next StartExposure is not refused as coming too soon.
    std::unique_lock lock(state_mutex_);
    wake_.wait_for(lock, kAbortWait, [&] { return !job_ || generation_ != generation; });
    return;
  }
  // The exposure goes on and only the camera's close ends it (this
  // camera's: not one connected again meanwhile).
  const std::uint64_t connection = connection_;
  use.unlock();
  const std::string closing = disconnect_connection(connection);
  throw AlpacaError{kDriverError, failure + ": the camera was closed and its exposure dropped" +
                                      (closing.empty() ? "" : "; " + closing)};
}

void CameraDevice::worker_loop() {
  std::unique_lock lock(state_mutex_);
  for (;;) {
    // The predicate is tested before sleeping, so a job or a quit posted before the worker got
    // here is not missed.
    wake_.wait(lock, [this] { return quit_ || job_; });
    // A pending job goes first even when quitting; run_exposure sees the flags, clears job_ and
    // returns without touching the camera.
    if (job_) run_exposure(lock);
    if (quit_) return;
  }
}

// Runs one exposure; called with state_mutex_ held, which it lets go while
// the camera works.
void CameraDevice::run_exposure(std::unique_lock<std::mutex> &lock) {
  const std::uint64_t generation = generation_;
  const FrameSettings settings = settings_;
  // An abort before the start ends the job itself (and a new one may have
  // begun since): the worker then leaves the state alone.
  auto finish = [&](Phase phase, std::string error) {
    if (!job_ || generation != generation_) return;
    job_ = false;
    phase_ = aborted_ ? Phase::idle : phase;
    error_ = aborted_ ? "" : std::move(error);
    wake_.notify_all();
  };
  if (aborted_ || quit_) return finish(Phase::idle, "");
  lock.unlock();
  std::string failure;
  {
    // Started and said so under the SDK lock, which abort and disconnect
    // take first: either they find it started and cancel it, or it is not
    // started at all.
    std::lock_guard sdk(sdk_mutex_);
    lock.lock();
    if (!job_ || generation != generation_ || aborted_ || quit_) return finish(Phase::idle, "");
    lock.unlock();
    try {
      port_->start_exposure(settings);
      port_->prepare_frame(frame_);
    } catch (const CameraError &e) {
      failure = e.what();
    } catch (const std::bad_alloc &) {
      failure = "no memory for a frame buffer of the frame";
    }
    lock.lock();
    if (!failure.empty()) return finish(Phase::error, failure);
    started_ = true;
    started_at_ = std::chrono::steady_clock::now();
    last_start_time_ = morvax::imaging::iso8601_utc_now();
    phase_ = Phase::exposing;
  }
  lock.unlock();
  try {
    port_->read_frame(frame_);  // waits: no lock held
  } catch (const CameraError &e) {
    failure = e.what();
  }
  lock.lock();
  if (!failure.empty() && !aborted_ && !quit_) {
    // A failed read leaves the exposure pending in the camera, which would
    // refuse every later one: cancelled.
    lock.unlock();
    const std::string cancel = cancel_read();
    lock.lock();
    if (!cancel.empty()) failure += "; " + cancel + ": disconnect and connect again";
  }
  if (!failure.empty() || aborted_ || quit_) return finish(Phase::error, failure);
  // The image buffer is rewritten once the downloads of the last image,
  // which StartExposure let go, have ended.  A download that stalls longer
  // keeps that image to itself (it goes with the download), and the camera
  // takes a new buffer: a slow client holds up no exposure.
  phase_ = Phase::reading;
  const auto give_up = std::chrono::steady_clock::now() + kDownloadWait;
  while (image_ && image_.use_count() > 1 && !aborted_ && !quit_ &&
         std::chrono::steady_clock::now() < give_up)
    wake_.wait_for(lock, std::chrono::milliseconds(5));
  if (aborted_ || quit_) return finish(Phase::idle, "");
  if (!image_ || image_.use_count() > 1) image_ = std::make_shared<Image>();
  const std::shared_ptr<Image> image = image_;
  lock.unlock();
  const std::size_t bps = frame_.bits <= 8 ? 1 : 2;
  try {
    image->samples.resize(std::size_t{frame_.width} * frame_.height * bps);
    transpose(frame_.bytes.data(), frame_.width, frame_.height, bps, image->samples.data());
    image->width = frame_.width;
    image->height = frame_.height;
    image->bits = frame_.bits;
    image->mosaic = port_->mosaic();
    image->bin_x = settings.bin_x;
    image->bin_y = settings.bin_y;
    image->x = settings.x;
    image->y = settings.y;
  } catch (const std::bad_alloc &) {
    failure = "no memory for the image of the frame";
  }
  lock.lock();
  if (failure.empty() && !aborted_) {
    current_ = image;
    last_duration_ = duration_;
    // The frame's own times, bracketed by the camera's calls (client
    // layer): the start rounded to the millisecond Alpaca writes, the
    // duration as the camera exposed it.
    if (frame_.uncertainty_us >= 0) {
      last_start_time_ = morvax::imaging::iso8601_utc((frame_.start_us + 500) / 1000);
      last_duration_ = static_cast<double>(frame_.end_us - frame_.start_us) / 1e6;
    }
  }
  finish(failure.empty() ? Phase::idle : Phase::error, failure);
}

std::shared_ptr<const Image> CameraDevice::image() {
  std::shared_lock use(use_mutex_);
  require_connected();
  std::lock_guard lock(state_mutex_);
  // A ready image is returned at once, and the caller's pointer keeps it valid through a later
  // exposure or disconnect. Without one, a failed exposure gives its reason, which is told apart
  // from none taken yet.
  if (current_) return current_;
  if (phase_ == Phase::error)
    throw AlpacaError{kDriverError, "the last exposure failed: " + error_};
  throw AlpacaError{kInvalidOperation, "no image is ready"};
}

std::shared_ptr<const Image> CameraDevice::last_image() {
  // Takes no use_mutex_, so it does not wait for a connect or disconnect in progress. Null when no
  // image is ready.
  std::lock_guard lock(state_mutex_);
  return current_;
}

CameraSummary CameraDevice::summary() {
  std::shared_lock use(use_mutex_);
  return summary_of_use();
}

CameraSummary CameraDevice::summary_of_use() {
  CameraSummary s;
  static const char *const names[] = {"idle",    "waiting",  "exposing",
                                      "reading", "download", "error"};
  {
    std::lock_guard lock(state_mutex_);
    s.connected = port_ != nullptr;
    s.state = camera_state();
    s.state_name = names[s.state];
    s.error = error_;
    s.image_ready = current_ != nullptr;
    if (port_) {
      s.width = port_->chip().width;
      s.height = port_->chip().height;
      s.sensor = port_->colour() ? "colour (" + port_->mosaic() + ")" : "monochrome";
    }
  }
  if (s.connected) {
    std::lock_guard sdk(sdk_mutex_);
    if (port_) {
      const double t = port_->temperature();
      if (std::isfinite(t)) s.temperature = t;
    }
  }
  return s;
}

}  // namespace morvax_alpaca

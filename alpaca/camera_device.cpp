#include "camera_device.h"

#include "image_stream.h"
#include "morvax/imaging/utc_time.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>

#include <morvax_wrapper_version.h>

namespace morvax_alpaca {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

constexpr std::uint32_t kMaxBin = 4;
// How long a new image waits for the downloads of the last one.
constexpr auto kDownloadWait = std::chrono::seconds(2);
// How long AbortExposure waits for the cancelled read to return.
constexpr auto kAbortWait = std::chrono::seconds(5);

// Each of the camera's read modes is offered at 16 bits and at 8 bits:
// readout mode 2k is mode k at 16 bits, 2k + 1 the same at 8 bits.
std::vector<std::string> readout_mode_names(const std::vector<std::string> &modes) {
  std::vector<std::string> names;
  for (const std::string &m : modes) {
    names.push_back(m);
    names.push_back(m + " (8 bits)");
  }
  return names;
}
std::uint32_t sdk_read_mode(std::uint32_t readout_mode) {
  return readout_mode / 2;
}
std::uint32_t readout_bits(std::uint32_t readout_mode) {
  return readout_mode % 2 ? 8 : 16;
}
// The largest sample a frame holds: 255 in the 8-bit modes; 16-bit frames
// carry the chip's depth in their top bits (a 12-bit chip's samples step by
// 16, up to 65520).
std::uint32_t max_sample(std::uint32_t readout_mode, std::uint32_t chip_bits) {
  if (readout_bits(readout_mode) == 8) return 255;
  const std::uint32_t bits = std::clamp(chip_bits, 1u, 16u);
  return ((1u << bits) - 1) << (16 - bits);
}

AlpacaError driver_error(const std::exception &e) {
  return {kDriverError, e.what()};
}

[[noreturn]] void not_implemented(const std::string &member) {
  throw AlpacaError{kNotImplemented, member + " is not implemented by this camera"};
}

// A disconnect whose camera did not close as it should is disconnected, and
// says so.
void disconnect_or_throw(CameraDevice &d) {
  const std::string failure = d.disconnect();
  if (!failure.empty()) throw AlpacaError{kDriverError, failure};
}

// The members that take the camera's use lock themselves: connecting and
// disconnecting take it exclusively, and an abort whose cancel fails
// disconnects.
bool locks_itself(const std::string &member) {
  return member == "connected" || member == "connect" || member == "disconnect" ||
         member == "abortexposure";
}

}  // namespace

void Params::add(std::string key, std::string value) {
  items_.emplace_back(std::move(key), std::move(value));
}

const std::string *Params::find_exact(std::string_view key) const {
  const std::string k = lower(key);
  for (const auto &[name, value] : items_)
    if (exact_ ? name == key : lower(name) == k) return &value;
  return nullptr;
}

const std::string *Params::find(std::string_view key) const {
  if (const std::string *v = find_exact(key)) return v;
  if (exact_) {
    const std::string k = lower(key);
    for (const auto &item : items_)
      if (lower(item.first) == k)
        throw BadRequest{"parameter " + item.first.substr(0, 40) + " is spelled " +
                         std::string(key)};
  }
  return nullptr;
}

const std::string &Params::text(std::string_view key) const {
  if (const std::string *v = find(key)) return *v;
  throw BadRequest{"missing parameter " + std::string(key)};
}

double Params::real(std::string_view key) const {
  const std::string &v = text(key);
  double d = 0;
  const char *end = v.data() + v.size();
  const auto [p, ec] = std::from_chars(v.data(), end, d);
  if (v.empty() || ec != std::errc() || p != end || !std::isfinite(d))
    throw BadRequest{"parameter " + std::string(key) + " is not a number: " + v.substr(0, 40)};
  return d;
}

long long Params::integer(std::string_view key) const {
  const std::string &v = text(key);
  long long n = 0;
  const char *end = v.data() + v.size();
  const auto [p, ec] = std::from_chars(v.data(), end, n);
  if (v.empty() || ec != std::errc() || p != end)
    throw BadRequest{"parameter " + std::string(key) + " is not an integer: " + v.substr(0, 40)};
  return n;
}

bool Params::boolean(std::string_view key) const {
  const std::string v = lower(text(key));
  if (v == "true") return true;
  if (v == "false") return false;
  throw BadRequest{"parameter " + std::string(key) + " is not True or False: " + v.substr(0, 40)};
}

CameraDevice::CameraDevice(unsigned number, std::string id) : number_(number), id_(std::move(id)) {}

CameraDevice::~CameraDevice() {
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
  const std::uint64_t a = fnv(0xcbf29ce484222325ull), b = fnv(a ^ 0x6d6f72766178ull);
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", unsigned(a >> 32),
                unsigned((a >> 16) & 0xffff), unsigned(0x4000 | (a & 0x0fff)),
                unsigned(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return text;
}

void CameraDevice::require_connected() const {
  if (!port_) throw AlpacaError{kNotConnected, "the camera is not connected"};
}

void CameraDevice::connect() {
  std::unique_lock use(use_mutex_);
  if (port_) return;
  std::unique_ptr<CameraPort> port;
  try {
    port = CameraPort::open(id_);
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
    wake_.wait(lock, [this] { return quit_ || job_; });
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
  }
  finish(failure.empty() ? Phase::idle : Phase::error, failure);
}

std::shared_ptr<const Image> CameraDevice::image() {
  std::shared_lock use(use_mutex_);
  require_connected();
  std::lock_guard lock(state_mutex_);
  if (current_) return current_;
  if (phase_ == Phase::error)
    throw AlpacaError{kDriverError, "the last exposure failed: " + error_};
  throw AlpacaError{kInvalidOperation, "no image is ready"};
}

std::shared_ptr<const Image> CameraDevice::last_image() {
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

namespace {

// What a PUT parameter must parse as.
enum class Kind { integer, real, boolean, text };
struct Parameter {
  const char *key;  // as the interface spells it
  Kind kind;
};

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::integer:
      return "integer";
    case Kind::real:
      return "real";
    case Kind::boolean:
      return "boolean";
    case Kind::text:
      return "text";
  }
  return "text";
}

// Each parameter present, spelled as the interface spells it, and of its
// kind: else a malformed request, whatever the member then does.
void check_parameters(const std::vector<Parameter> &parameters, const Params &p) {
  for (const Parameter &param : parameters) switch (param.kind) {
      case Kind::integer:
        static_cast<void>(p.integer(param.key));
        break;
      case Kind::real:
        static_cast<void>(p.real(param.key));
        break;
      case Kind::boolean:
        static_cast<void>(p.boolean(param.key));
        break;
      case Kind::text:
        static_cast<void>(p.text(param.key));
        break;
    }
}

}  // namespace

// The interface's members: a getter, a setter (PUT) with its parameters, or
// both.  A member without a handler for the request's method is a malformed
// request.
struct CameraDevice::Member {
  std::string name;  // as the interface spells it; routes take it in lower case
  std::function<nlohmann::json(CameraDevice &, const Params &)> get;
  std::function<void(CameraDevice &, const Params &)> put;
  std::vector<Parameter> parameters;  // of the PUT
  bool operational = false;           // listed in DeviceState
};

bool CameraDevice::known(const std::string &member) {
  return members().count(member) != 0;
}

nlohmann::json CameraDevice::get(const std::string &member, const Params &params) {
  const auto it = members().find(member);
  if (it == members().end() || !it->second.get)
    throw BadRequest{"GET is not a request of " + member.substr(0, 64)};
  std::shared_lock use(use_mutex_);
  return it->second.get(*this, params);
}

void CameraDevice::put(const std::string &member, const Params &params) {
  const auto it = members().find(member);
  if (it == members().end() || !it->second.put)
    throw BadRequest{"PUT is not a request of " + member.substr(0, 64)};
  check_parameters(it->second.parameters, params);
  if (locks_itself(it->first)) return it->second.put(*this, params);
  std::shared_lock use(use_mutex_);
  it->second.put(*this, params);
}

nlohmann::json CameraDevice::member_list() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto &[route, m] : members()) {
    nlohmann::json parameters = nlohmann::json::array();
    for (const Parameter &p : m.parameters)
      parameters.push_back({{"Name", p.key}, {"Type", kind_name(p.kind)}});
    list.push_back({{"Name", m.name},
                    {"Route", route},
                    {"Get", m.get != nullptr},
                    {"Put", m.put != nullptr},
                    {"Parameters", parameters},
                    {"Operational", m.operational}});
  }
  return list;
}

const std::map<std::string, CameraDevice::Member> &CameraDevice::members() {
  using json = nlohmann::json;
  using D = CameraDevice;
  using Get = std::function<json(D &, const Params &)>;
  using Put = std::function<void(D &, const Params &)>;
  enum Methods { kGet = 1, kPut = 2, kBoth = 3 };
  // A constant the interface defines for this camera.
  auto constant = [](const char *name, json value) {
    return Member{name, [value](D &, const Params &) { return value; }, nullptr, {}};
  };
  // A member this camera does not have: 0x400 for its methods.
  auto absent = [](const char *name, Methods methods, std::vector<Parameter> parameters = {}) {
    Member m{name, nullptr, nullptr, std::move(parameters)};
    if (methods & kGet) m.get = [name](D &, const Params &) -> json { not_implemented(name); };
    if (methods & kPut) m.put = [name](D &, const Params &) { not_implemented(name); };
    return m;
  };
  // A value read under the state lock while connected.
  auto state = [](const char *name, auto read) {
    return Member{name,
                  [read](D &d, const Params &) -> json {
                    d.require_connected();
                    std::lock_guard lock(d.state_mutex_);
                    return read(d);
                  },
                  nullptr,
                  {}};
  };
  // A region or binning setting: a whole number from `min` to `max`.
  auto setting = [](const char *key, std::uint32_t FrameSettings::*field, long long min,
                    long long max) {
    return Member{key,
                  [field](D &d, const Params &) -> json {
                    d.require_connected();
                    std::lock_guard lock(d.state_mutex_);
                    return d.settings_.*field;
                  },
                  [key, field, min, max](D &d, const Params &p) {
                    const long long v = p.integer(key);
                    d.require_connected();
                    if (v < min || v > max)
                      throw AlpacaError{kInvalidValue, std::string(key) + " " + std::to_string(v) +
                                                           " is outside " + std::to_string(min) +
                                                           " to " + std::to_string(max)};
                    std::lock_guard lock(d.state_mutex_);
                    d.settings_.*field = std::uint32_t(v);
                  },
                  {{key, Kind::integer}}};
  };
  // Gain or offset: a whole number within the camera's range.
  auto control = [](const char *key, double FrameSettings::*field, ControlRange range) {
    return Member{key,
                  [field](D &d, const Params &) -> json {
                    d.require_connected();
                    std::lock_guard lock(d.state_mutex_);
                    return static_cast<int>(d.settings_.*field);
                  },
                  [key, field, range](D &d, const Params &p) {
                    const long long v = p.integer(key);
                    d.require_connected();
                    if (v < range.min || v > range.max)
                      throw AlpacaError{kInvalidValue, std::string(key) + " " + std::to_string(v) +
                                                           " is outside " +
                                                           std::to_string(int(range.min)) + " to " +
                                                           std::to_string(int(range.max))};
                    std::lock_guard lock(d.state_mutex_);
                    d.settings_.*field = double(v);
                  },
                  {{key, Kind::integer}}};
  };
  auto chip = [](const char *name, auto read) {
    return Member{name,
                  [read](D &d, const Params &) -> json {
                    d.require_connected();
                    return read(d.port_->chip(), *d.port_);
                  },
                  nullptr,
                  {}};
  };
  auto colour_only = [](const char *name) {
    return Member{name,
                  [name](D &d, const Params &) -> json {
                    d.require_connected();
                    if (!d.port_->colour()) not_implemented(name);
                    return 0;
                  },
                  nullptr,
                  {}};
  };
  auto operational = [](Member m) {
    m.operational = true;
    return m;
  };
  auto method = [](const char *name, Put put, std::vector<Parameter> parameters = {}) {
    return Member{name, nullptr, std::move(put), std::move(parameters)};
  };
  auto property = [](const char *name, Get get, Put put = nullptr,
                     std::vector<Parameter> parameters = {}) {
    return Member{name, std::move(get), std::move(put), std::move(parameters)};
  };
  const CameraRanges &r = camera_ranges();
  const std::vector<Parameter> command = {{"Command", Kind::text}, {"Raw", Kind::boolean}};

  static const std::map<std::string, Member> table = [&] {
    const Member rows[] = {
        // Common members.
        method("Action",
               [](D &, const Params &) {
                 throw AlpacaError{kActionNotImplemented, "this camera has no actions"};
               },
               {{"Action", Kind::text}, {"Parameters", Kind::text}}),
        absent("CommandBlind", kPut, command),
        absent("CommandBool", kPut, command),
        absent("CommandString", kPut, command),
        property(
            "Connected", [](D &d, const Params &) -> json { return d.port_ != nullptr; },
            [](D &d, const Params &p) {
              if (p.boolean("Connected"))
                d.connect();
              else
                disconnect_or_throw(d);
            },
            {{"Connected", Kind::boolean}}),
        method("Connect", [](D &d, const Params &) { d.connect(); }),
        method("Disconnect", [](D &d, const Params &) { disconnect_or_throw(d); }),
        constant("Connecting", false),
        property("Description",
                 [](D &d, const Params &) -> json {
                   return "Camera " + d.id_ + " through morvax_wrapper";
                 }),
        // No comma: clients split DriverInfo into a list at commas.
        constant("DriverInfo",
                 "morvax_alpaca: the camera through morvax_wrapper as an ASCOM Alpaca camera "
                 "device"),
        constant("DriverVersion", MORVAX_WRAPPER_VERSION_STRING),
        constant("InterfaceVersion", 4),
        property("Name", [](D &d, const Params &) -> json { return d.name(); }),
        constant("SupportedActions", json::array()),
        property("DeviceState",
                 [](D &d, const Params &p) -> json {
                   d.require_connected();
                   // Every operational member this camera serves, read as
                   // its own request would read it.
                   json list = json::array();
                   for (const auto &[route, m] : members()) {
                     if (!m.operational) continue;
                     try {
                       list.push_back({{"Name", m.name}, {"Value", m.get(d, p)}});
                     } catch (const AlpacaError &) {
                       // not served by this camera, or not readable now
                     }
                   }
                   list.push_back(
                       {{"Name", "TimeStamp"}, {"Value", morvax::imaging::iso8601_utc_now()}});
                   return list;
                 }),

        // Geometry.
        chip("CameraXSize", [](const ChipInfo &c, CameraPort &) -> json { return c.width; }),
        chip("CameraYSize", [](const ChipInfo &c, CameraPort &) -> json { return c.height; }),
        chip("PixelSizeX",
             [](const ChipInfo &c, CameraPort &) -> json { return c.pixel_width_um; }),
        chip("PixelSizeY",
             [](const ChipInfo &c, CameraPort &) -> json { return c.pixel_height_um; }),
        chip("SensorType",
             [](const ChipInfo &, CameraPort &p) -> json { return p.colour() ? 2 : 0; }),
        colour_only("BayerOffsetX"),
        colour_only("BayerOffsetY"),
        // The SDK names no sensor: empty, as the interface says of an
        // unknown one.
        constant("SensorName", ""),
        constant("MaxBinX", kMaxBin),
        constant("MaxBinY", kMaxBin),
        constant("CanAsymmetricBin", true),
        setting("BinX", &FrameSettings::bin_x, 1, kMaxBin),
        setting("BinY", &FrameSettings::bin_y, 1, kMaxBin),
        setting("StartX", &FrameSettings::x, 0, 65535),
        setting("StartY", &FrameSettings::y, 0, 65535),
        setting("NumX", &FrameSettings::width, 1, 65535),
        setting("NumY", &FrameSettings::height, 1, 65535),
        state(
            "MaxADU",
            [](D &d) -> json { return max_sample(d.read_mode_, d.port_->chip().bits_per_pixel); }),

        // Gain, offset, readout.
        control("Gain", &FrameSettings::gain, r.gain),
        constant("GainMin", int(r.gain.min)),
        constant("GainMax", int(r.gain.max)),
        absent("Gains", kGet),
        control("Offset", &FrameSettings::offset, r.offset),
        constant("OffsetMin", int(r.offset.min)),
        constant("OffsetMax", int(r.offset.max)),
        absent("Offsets", kGet),
        absent("ElectronsPerADU", kGet),
        absent("FullWellCapacity", kGet),
        chip("ReadoutModes",
             [](const ChipInfo &, CameraPort &p) -> json {
               return readout_mode_names(p.read_modes());
             }),
        property("ReadoutMode", state("ReadoutMode", [](D &d) -> json { return d.read_mode_; }).get,
                 [](D &d, const Params &p) {
                   const long long v = p.integer("ReadoutMode");
                   d.require_connected();
                   const long long count = 2 * static_cast<long long>(d.port_->read_modes().size());
                   if (v < 0 || v >= count)
                     throw AlpacaError{kInvalidValue, "ReadoutMode " + std::to_string(v) +
                                                          " is outside 0 to " +
                                                          std::to_string(count - 1)};
                   std::lock_guard lock(d.state_mutex_);
                   d.read_mode_ = std::uint32_t(v);
                 },
                 {{"ReadoutMode", Kind::integer}}),
        constant("CanFastReadout", false),
        absent("FastReadout", kBoth, {{"FastReadout", Kind::boolean}}),

        // Cooling.
        constant("CanSetCCDTemperature", true),
        constant("CanGetCoolerPower", false),
        operational(absent("CoolerPower", kGet)),
        operational(absent("HeatSinkTemperature", kGet)),
        operational(property("CCDTemperature",
                             [](D &d, const Params &) -> json {
                               d.require_connected();
                               std::lock_guard sdk(d.sdk_mutex_);
                               const double t = d.port_->temperature();
                               if (!std::isfinite(t))
                                 throw AlpacaError{kDriverError,
                                                   "C_GetMORVAXParam_CurTempture gave no value"};
                               return t;
                             })),
        property("CoolerOn", state("CoolerOn", [](D &d) -> json { return d.cooler_on_; }).get,
                 [](D &d, const Params &p) {
                   const bool on = p.boolean("CoolerOn");
                   d.require_connected();
                   double target;
                   {
                     std::lock_guard lock(d.state_mutex_);
                     target = d.target_temperature_;
                   }
                   std::lock_guard sdk(d.sdk_mutex_);
                   try {
                     if (on)
                       d.port_->set_target_temperature(target);
                     else
                       d.port_->set_cooler_power(0);
                   } catch (const CameraError &e) {
                     throw driver_error(e);
                   }
                   std::lock_guard lock(d.state_mutex_);
                   d.cooler_on_ = on;
                 },
                 {{"CoolerOn", Kind::boolean}}),
        property("SetCCDTemperature",
                 state("SetCCDTemperature", [](D &d) -> json { return d.target_temperature_; }).get,
                 [r](D &d, const Params &p) {
                   const double t = p.real("SetCCDTemperature");
                   d.require_connected();
                   const ControlRange &range = r.target_temperature;
                   if (t < range.min || t > range.max)
                     throw AlpacaError{kInvalidValue, "SetCCDTemperature " + std::to_string(t) +
                                                          " is outside " +
                                                          std::to_string(range.min) + " to " +
                                                          std::to_string(range.max)};
                   bool on;
                   {
                     std::lock_guard lock(d.state_mutex_);
                     on = d.cooler_on_;
                   }
                   if (on) {
                     std::lock_guard sdk(d.sdk_mutex_);
                     try {
                       d.port_->set_target_temperature(t);
                     } catch (const CameraError &e) {
                       throw driver_error(e);
                     }
                   }
                   std::lock_guard lock(d.state_mutex_);
                   d.target_temperature_ = t;
                 },
                 {{"SetCCDTemperature", Kind::real}}),

        // Exposure.
        constant("CanAbortExposure", true),
        constant("CanStopExposure", false),
        constant("CanPulseGuide", false),
        constant("HasShutter", false),
        constant("ExposureMin", r.exposure_us.min / 1e6),
        constant("ExposureMax", r.exposure_us.max / 1e6),
        constant("ExposureResolution", 1e-6),
        operational(state("CameraState", [](D &d) -> json { return d.camera_state(); })),
        operational(state("PercentCompleted", [](D &d) -> json { return d.percent_completed(); })),
        operational(state("ImageReady", [](D &d) -> json { return d.current_ != nullptr; })),
        state("LastExposureDuration",
              [](D &d) -> json {
                if (!d.last_duration_) throw AlpacaError{kValueNotSet, "no exposure taken yet"};
                return *d.last_duration_;
              }),
        state("LastExposureStartTime",
              [](D &d) -> json {
                if (d.last_start_time_.empty())
                  throw AlpacaError{kValueNotSet, "no exposure taken yet"};
                return d.last_start_time_;
              }),
        method(
            "StartExposure",
            [](D &d, const Params &p) { d.start_exposure(p.real("Duration"), p.boolean("Light")); },
            {{"Duration", Kind::real}, {"Light", Kind::boolean}}),
        method("AbortExposure", [](D &d, const Params &) { d.abort_exposure(); }),
        absent("StopExposure", kPut),
        absent("PulseGuide", kPut, {{"Direction", Kind::integer}, {"Duration", Kind::integer}}),
        operational(absent("IsPulseGuiding", kGet)),
        absent("SubExposureDuration", kBoth, {{"SubExposureDuration", Kind::real}}),
        // Answered by the server, which streams the image.
        absent("ImageArray", kGet),
        absent("ImageArrayVariant", kGet),
    };
    std::map<std::string, Member> map;
    for (const Member &m : rows) map.emplace(lower(m.name), m);
    return map;
  }();
  return table;
}

}  // namespace morvax_alpaca

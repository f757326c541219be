// The camera's Alpaca interface: a request's parameters, the table of the
// members served, and each member's handlers.
#include "camera_device.h"

#include "morvax/imaging/mosaic.h"
#include "morvax/imaging/utc_time.h"
#include "readout_modes.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include <morvax_wrapper_version.h>

namespace morvax_alpaca {

// Only the bytes A to Z change, whatever the locale: any other byte, such as part of a UTF-8
// letter, passes through as it is. Route lookup, parameter keys and boolean values are folded with
// it, and the keys of the member table are made with it, so both sides of a lookup agree.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Keys keep the casing they were sent in, which find() needs to tell a misspelled PUT key from a
// missing one. A repeated key is stored again; the lookups return the first.
void Params::add(std::string key, std::string value) {
  items_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into items_, so it holds only until the next add(). `k` serves the lenient
// comparison alone; with exact_ set, the key must match byte for byte.
const std::string *Params::find_exact(std::string_view key) const {
  const std::string k = ascii_lower(key);
  for (const auto &[name, value] : items_)
    if (exact_ ? name == key : ascii_lower(name) == k) return &value;
  return nullptr;
}

const std::string *Params::find(std::string_view key) const {
  // An exact match wins before casing is looked at: a PUT with both "duration" and "Duration" is
  // answered from the second. Only when no exact match exists does the loop below look for another
  // casing, so "duration" alone is a BadRequest that names the right spelling, not a missing
  // parameter.
  if (const std::string *v = find_exact(key)) return v;
  if (exact_) {
    const std::string k = ascii_lower(key);
    for (const auto &item : items_)
      if (ascii_lower(item.first) == k)
        throw BadRequest{"parameter " + item.first.substr(0, 40) + " is spelled " +
                         std::string(key)};
  }
  return nullptr;
}

// Never returns null: a missing key ends here as a BadRequest. The typed readers below all go
// through it, so missing and misspelled keys are told apart in one place.
const std::string &Params::text(std::string_view key) const {
  if (const std::string *v = find(key)) return *v;
  throw BadRequest{"missing parameter " + std::string(key)};
}

double Params::real(std::string_view key) const {
  const std::string &v = text(key);
  double d = 0;
  const char *end = v.data() + v.size();
  const auto [p, ec] = std::from_chars(v.data(), end, d);
  // The whole text must be the number: "1.5s" stops from_chars before `end` and is refused, as is
  // a leading space or plus sign. from_chars also reads "inf" and "nan", which isfinite turns
  // away, so range checks further on never meet a NaN. The point is the decimal separator in any
  // locale.
  if (v.empty() || ec != std::errc() || p != end || !std::isfinite(d))
    throw BadRequest{"parameter " + std::string(key) + " is not a number: " + v.substr(0, 40)};
  return d;
}

long long Params::integer(std::string_view key) const {
  const std::string &v = text(key);
  long long n = 0;
  const char *end = v.data() + v.size();
  const auto [p, ec] = std::from_chars(v.data(), end, n);
  // "2.0" is refused, since parsing stops at the point, and so is a number too large for long
  // long, which from_chars reports through `ec`.
  if (v.empty() || ec != std::errc() || p != end)
    throw BadRequest{"parameter " + std::string(key) + " is not an integer: " + v.substr(0, 40)};
  return n;
}

bool Params::boolean(std::string_view key) const {
  // The value may come in any casing, "True" or "TRUE", even in a PUT whose key must be spelled
  // exactly. "1" and "0" are not booleans here.
  const std::string v = ascii_lower(text(key));
  if (v == "true") return true;
  if (v == "false") return false;
  throw BadRequest{"parameter " + std::string(key) + " is not True or False: " + v.substr(0, 40)};
}

namespace {

// Both the limit that the BinX and BinY setters enforce and the value announced as MaxBinX and
// MaxBinY, so the two cannot drift apart.
constexpr std::uint32_t kMaxBin = 4;

// What a PUT parameter must parse as.
enum class Kind { integer, real, boolean, text };
struct Parameter {
  const char *key;  // as the interface spells it
  Kind kind;
};

// These words go out as "Type" in member_list(), so changing one changes what its readers see.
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
  // The parsed values are dropped: this pass only provokes the BadRequest, and the handler parses
  // again. Because it covers the whole list, StartExposure without Light is malformed although the
  // exposure does not use the value, and a PulseGuide without Direction is malformed before it is
  // not implemented. Parameters outside the list are not looked at.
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

// The value `key` was set to, when it lies from `min` to `max`; else the
// interface's invalid value, saying the range.
template <class T>
T within(std::string_view key, T value, T min, T max) {
  // Both ends are allowed. A NaN would pass both comparisons; Params::real has already refused it.
  // T is deduced from all three numbers, so callers must bring them to one type, as with 0LL
  // beside a long long.
  if (value < min || value > max)
    throw AlpacaError{kInvalidValue, std::string(key) + " " + std::to_string(value) +
                                         " is outside " + std::to_string(min) + " to " +
                                         std::to_string(max)};
  return value;
}

// Declared noreturn so that handlers with a return type can end in this call.
[[noreturn]] void not_implemented(const std::string &member) {
  throw AlpacaError{kNotImplemented, member + " is not implemented by this camera"};
}

// A disconnect whose camera did not close as it should is disconnected, and
// says so.
void disconnect_or_throw(CameraDevice &d) {
  // disconnect() does not throw; it reports by text. When this throws, the connection is gone all
  // the same, and a client that then reads Connected gets false.
  const std::string failure = d.disconnect();
  if (!failure.empty()) throw AlpacaError{kDriverError, failure};
}

}  // namespace

// The interface's members: a getter, a setter (PUT) with its parameters, or
// both.  A member without a handler for the request's method is a malformed
// request.
struct CameraDevice::Member {
  // The row helpers in members() fill these fields by position, so name, get, put and parameters
  // must stay first and in this order.
  std::string name;  // as the interface spells it; routes take it in lower case
  std::function<nlohmann::json(CameraDevice &, const Params &)> get;
  std::function<void(CameraDevice &, const Params &)> put;
  std::vector<Parameter> parameters;  // of the PUT
  bool operational = false;           // listed in DeviceState
  // The PUT takes the camera's use lock itself: connecting and
  // disconnecting take it exclusively, and an abort whose cancel fails
  // disconnects.
  bool locks_itself = false;
};

// The handlers of the members that are more than a constant or a field.
// Setters parse their parameter before they look at the camera: a
// malformed request is said as such, connected or not.
struct CameraDevice::Handlers {
  using json = nlohmann::json;
  using D = CameraDevice;

  static void action(D &, const Params &) {
    throw AlpacaError{kActionNotImplemented, "this camera has no actions"};
  }
  // Needs no connection, unlike most getters. The use lock that get() holds keeps port_ from
  // changing during the read.
  static json connected(D &d, const Params &) { return d.port_ != nullptr; }
  // Repeating a request is harmless: connect() returns when a port is already open, and a
  // disconnect without one has nothing to close and reports no failure.
  static void set_connected(D &d, const Params &p) {
    if (p.boolean("Connected"))
      d.connect();
    else
      disconnect_or_throw(d);
  }
  // Returns once the camera is open and its worker runs, or throws. No connection is ever left in
  // progress after the request, which is why the table can give Connecting as a constant false.
  static void connect(D &d, const Params &) { d.connect(); }
  static void disconnect(D &d, const Params &) { disconnect_or_throw(d); }
  static json description(D &d, const Params &) {
    return "Camera " + d.id_ + " through morvax_wrapper";
  }
  static json name(D &d, const Params &) { return d.name(); }

  // Every operational member this camera serves, read as its own request
  // would read it.
  static json device_state(D &d, const Params &p) {
    // Checked up front: otherwise each getter's "not connected" would be swallowed by the catch
    // below and the client would get a nearly empty list instead of the error.
    d.require_connected();
    json list = json::array();
    for (const auto &[route, m] : members()) {
      if (!m.operational) continue;
      try {
        // Calls the row's handler directly and not CameraDevice::get(), which would lock
        // use_mutex_ shared a second time in the same thread. No state lock may be held here
        // either, because the getters take state_mutex_ or sdk_mutex_ themselves. Each value is
        // therefore read at its own moment, and the list is no single snapshot.
        list.push_back({{"Name", m.name}, {"Value", m.get(d, p)}});
      } catch (const AlpacaError &) {
        // not served by this camera, or not readable now
      }
    }
    list.push_back({{"Name", "TimeStamp"}, {"Value", morvax::imaging::iso8601_utc_now()}});
    return list;
  }

  // Region and binning: a whole number from `min` to `max`.
  static json setting(D &d, std::uint32_t FrameSettings::*field) { return d.settings_.*field; }
  static void set_setting(D &d, const Params &p, const char *key,
                          std::uint32_t FrameSettings::*field, long long min, long long max) {
    const long long v = p.integer(key);
    d.require_connected();
    // The check runs on the long long, before the narrowing: 4294967297 would otherwise turn into
    // 1. It covers only the fixed limits. Whether the region fits the binned chip is decided in
    // start_exposure(), so a client may set binning, origin and size in any order and pass through
    // combinations that do not fit.
    within(key, v, min, max);
    std::lock_guard lock(d.state_mutex_);
    d.settings_.*field = std::uint32_t(v);
  }
  // Gain or offset: a whole number within the camera's range.
  static json control(D &d, double FrameSettings::*field) {
    // The cast loses nothing that came through set_control(), which stores whole numbers only.
    return static_cast<int>(d.settings_.*field);
  }
  static void set_control(D &d, const Params &p, const char *key, double FrameSettings::*field,
                          const ControlRange &range) {
    const long long v = p.integer(key);
    d.require_connected();
    within(key, v, static_cast<long long>(range.min), static_cast<long long>(range.max));
    std::lock_guard lock(d.state_mutex_);
    d.settings_.*field = double(v);
  }

  // Where RGGB's red lies at the chip's origin in an image of the current
  // binning (the imaging library's rule, every program's): SensorType RGGB
  // with these offsets, which a client shifts by StartX/StartY; none on a
  // sensor whose frames hold no mosaic (monochrome).
  static std::optional<std::array<std::uint32_t, 2>> mosaic_offset(D &d) {
    return morvax::imaging::rggb_offset(morvax::imaging::frame_mosaic(
        {d.port_->mosaic(), 1, d.settings_.bin_x, d.settings_.bin_y, 0, 0}));
  }
  static json sensor_type(D &d) { return mosaic_offset(d) ? 2 : 0; }
  static json max_adu(D &d) { return max_sample(d.read_mode_, d.port_->chip().bits_per_pixel); }
  static json readout_modes(D &d) { return readout_mode_names(d.port_->read_modes()); }
  static json readout_mode(D &d) { return d.read_mode_; }
  static void set_readout_mode(D &d, const Params &p) {
    const long long v = p.integer("ReadoutMode");
    d.require_connected();
    // Each read mode of the camera is offered as two readout modes: with 3 of them the valid
    // indexes are 0 to 5.
    const long long count = 2 * static_cast<long long>(d.port_->read_modes().size());
    within("ReadoutMode", v, 0LL, count - 1);
    std::lock_guard lock(d.state_mutex_);
    // Only the index is kept here. start_exposure() derives both the SDK read mode and the bit
    // depth from it, so the change takes effect with the next exposure.
    d.read_mode_ = std::uint32_t(v);
  }

  static json ccd_temperature(D &d, const Params &) {
    d.require_connected();
    // One camera call at a time. The worker waits for a frame without this lock, so the
    // temperature can be read during a long exposure.
    std::lock_guard sdk(d.sdk_mutex_);
    const double t = d.port_->temperature();
    // JSON has no NaN or infinity, so a reading without a value becomes an error. device_state()
    // catches it and leaves the temperature out of its list.
    if (!std::isfinite(t))
      throw AlpacaError{kDriverError, "C_GetMORVAXParam_CurTempture gave no value"};
    return t;
  }
  static json cooler_on(D &d) { return d.cooler_on_; }
  static void set_cooler_on(D &d, const Params &p) {
    const bool on = p.boolean("CoolerOn");
    d.require_connected();
    double target;
    {
      // The target is copied and the state lock released before the SDK lock is taken. The order
      // everywhere is sdk_mutex_ first, then state_mutex_, as in abort_exposure(); waiting for the
      // SDK lock with the state lock held could deadlock against it.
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
    // Reached only when the camera took the command: after a CameraError the flag still tells the
    // earlier state. Taking the state lock inside the SDK lock follows the usual order.
    std::lock_guard lock(d.state_mutex_);
    d.cooler_on_ = on;
  }
  static json target_temperature(D &d) { return d.target_temperature_; }
  // The cooler's target, applied at once while it runs.
  static void set_target_temperature(D &d, const Params &p) {
    const double t = p.real("SetCCDTemperature");
    d.require_connected();
    const ControlRange &range = camera_ranges().target_temperature;
    within("SetCCDTemperature", t, range.min, range.max);
    bool on;
    {
      // Read in a scope of its own for the same lock order as in set_cooler_on().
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
    // With the cooler off the target is merely remembered, and set_cooler_on() sends it later.
    // With the cooler on, a target the camera refused has already thrown, so the old one stays.
    std::lock_guard lock(d.state_mutex_);
    d.target_temperature_ = t;
  }

  static json camera_state(D &d) { return d.camera_state(); }
  static json percent_completed(D &d) { return d.percent_completed(); }
  static json image_ready(D &d) { return d.current_ != nullptr; }
  static json last_exposure_duration(D &d) {
    // connect() empties this and run_exposure() fills it only with a finished image, so it is
    // unset during the first exposure of a connection.
    if (!d.last_duration_) throw AlpacaError{kValueNotSet, "no exposure taken yet"};
    return *d.last_duration_;
  }
  static json last_exposure_start_time(D &d) {
    // Set as soon as the exposure has started, so it can be readable while the duration is not
    // yet. When the frame carries its own times, run_exposure() replaces it with the more exact
    // start.
    if (d.last_start_time_.empty()) throw AlpacaError{kValueNotSet, "no exposure taken yet"};
    return d.last_start_time_;
  }
  static void start_exposure(D &d, const Params &p) {
    // Returns as soon as the job is handed to the worker. The client follows it through
    // CameraState, PercentCompleted and ImageReady; a later failure shows as the error state, not
    // in this answer.
    d.start_exposure(p.real("Duration"), p.boolean("Light"));
  }
  static void abort_exposure(D &d, const Params &) { d.abort_exposure(); }
};

bool CameraDevice::known(const std::string &member) {
  // Members that are not implemented have rows too, so they count as known and answer with 0x400
  // instead of a malformed request.
  return members().count(member) != 0;
}

nlohmann::json CameraDevice::get(const std::string &member, const Params &params) {
  const auto it = members().find(member);
  if (it == members().end() || !it->second.get)
    throw BadRequest{"GET is not a request of " + member.substr(0, 64)};
  // Held until the handler has returned, so port_ can be neither opened nor closed under it, and a
  // require_connected() inside stays true to the end.
  std::shared_lock use(use_mutex_);
  return it->second.get(*this, params);
}

void CameraDevice::put(const std::string &member, const Params &params) {
  const auto it = members().find(member);
  if (it == members().end() || !it->second.put)
    throw BadRequest{"PUT is not a request of " + member.substr(0, 64)};
  // Before any lock is taken, so a malformed request is answered at once even while a connect or
  // disconnect holds the camera.
  check_parameters(it->second.parameters, params);
  // Such a handler must be called without the shared lock: a shared_mutex cannot be upgraded, and
  // connect() or disconnect() would wait forever for the hold of its own thread.
  if (it->second.locks_itself) return it->second.put(*this, params);
  std::shared_lock use(use_mutex_);
  it->second.put(*this, params);
}

nlohmann::json CameraDevice::member_list() {
  nlohmann::json list = nlohmann::json::array();
  // The map's order, alphabetical by route, not the order of the rows below.
  for (const auto &[route, m] : members()) {
    nlohmann::json parameters = nlohmann::json::array();
    for (const Parameter &p : m.parameters)
      parameters.push_back({{"Name", p.key}, {"Type", kind_name(p.kind)}});
    // "Get" and "Put" tell whether a handler exists. A member that is not implemented has one that
    // throws, so Gains, for example, is listed with "Get" true.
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
  using H = Handlers;
  using Get = std::function<json(D &, const Params &)>;
  using Put = std::function<void(D &, const Params &)>;
  // Bits, not a sequence: kBoth is kGet | kPut, and `absent` tests each bit by itself.
  enum Methods { kGet = 1, kPut = 2, kBoth = 3 };

  // The shapes of the rows.
  auto method = [](const char *name, Put put, std::vector<Parameter> parameters = {}) {
    return Member{name, nullptr, std::move(put), std::move(parameters)};
  };
  auto property = [](const char *name, Get get, Put put = nullptr,
                     std::vector<Parameter> parameters = {}) {
    return Member{name, std::move(get), std::move(put), std::move(parameters)};
  };
  // A constant the interface defines for this camera.
  auto constant = [](const char *name, json value) {
    // The value is copied into the handler. It is served without a connection, so it must not
    // depend on the camera that is connected.
    return Member{name, [value](D &, const Params &) { return value; }, nullptr, {}};
  };
  // A member this camera does not have: 0x400 for its methods.
  auto absent = [](const char *name, Methods methods, std::vector<Parameter> parameters = {}) {
    Member m{name, nullptr, nullptr, std::move(parameters)};
    // The return type is spelled out because the body returns nothing: it would be deduced as
    // void, which does not fit a getter.
    if (methods & kGet) m.get = [name](D &, const Params &) -> json { not_implemented(name); };
    if (methods & kPut) m.put = [name](D &, const Params &) { not_implemented(name); };
    return m;
  };
  // A value read under the state lock while connected, and its setter.
  auto state = [](const char *name, std::function<json(D &)> read, Put put = nullptr,
                  std::vector<Parameter> parameters = {}) {
    // `read` runs with state_mutex_ held and must not lock it again; camera_state() and
    // percent_completed() rely on this. The connection is checked first, so a disconnected camera
    // answers kNotConnected before any state is read.
    const Get get = [read](D &d, const Params &) {
      d.require_connected();
      std::lock_guard lock(d.state_mutex_);
      return read(d);
    };
    return Member{name, get, std::move(put), std::move(parameters)};
  };
  auto setting = [&](const char *key, std::uint32_t FrameSettings::*field, long long min,
                     long long max) {
    // The inner handlers capture by value, since they live in the table long after this call's
    // key, field and limits are gone. Only the outer helper, used while the table is built, refers
    // to its surroundings.
    return state(
        key, [field](D &d) { return H::setting(d, field); },
        [key, field, min, max](D &d, const Params &p) {
          H::set_setting(d, p, key, field, min, max);
        },
        {{key, Kind::integer}});
  };
  auto control = [&](const char *key, double FrameSettings::*field, ControlRange range) {
    return state(
        key, [field](D &d) { return H::control(d, field); },
        [key, field, range](D &d, const Params &p) { H::set_control(d, p, key, field, range); },
        {{key, Kind::integer}});
  };
  // The camera's fixed facts, read while connected.
  auto fact = [](const char *name, json (*read)(D &)) {
    const Get get = [read](D &d, const Params &) {
      d.require_connected();
      return read(d);
    };
    return Member{name, get, nullptr, {}};
  };
  // The member pointer's type is deduced, so one helper serves fields of different types. The
  // chip's data are read through port_, hence the check for a connection.
  auto chip = [](const char *name, auto ChipInfo::*field) {
    const Get get = [field](D &d, const Params &) -> json {
      d.require_connected();
      return d.port_->chip().*field;
    };
    return Member{name, get, nullptr, {}};
  };
  // BayerOffsetX (axis 0) or BayerOffsetY (1): 0x400 without a mosaic.
  auto bayer_offset = [](const char *name, int axis) {
    const Get get = [name, axis](D &d, const Params &) -> json {
      d.require_connected();
      const auto offset = H::mosaic_offset(d);
      if (!offset) not_implemented(name);
      // `axis` indexes an array of two, so only 0 and 1 are valid.
      return (*offset)[axis];
    };
    return Member{name, get, nullptr, {}};
  };
  // Takes a finished row and returns it with the flag set, so it wraps whatever another helper
  // made, including absent members. Those throw when DeviceState reads them and drop out of its
  // list.
  auto operational = [](Member m) {
    m.operational = true;
    return m;
  };
  auto locking = [](Member m) {
    m.locks_itself = true;
    return m;
  };
  const CameraRanges &r = camera_ranges();
  const std::vector<Parameter> command = {{"Command", Kind::text}, {"Raw", Kind::boolean}};

  // Built once, on the first call, and the language makes simultaneous first calls wait for it.
  // One table serves every CameraDevice: the handlers get the device as an argument, and none may
  // capture one.
  static const std::map<std::string, Member> table = [&] {
    const Member rows[] = {
        // Common members.
        method("Action", H::action, {{"Action", Kind::text}, {"Parameters", Kind::text}}),
        absent("CommandBlind", kPut, command),
        absent("CommandBool", kPut, command),
        absent("CommandString", kPut, command),
        locking(
            property("Connected", H::connected, H::set_connected, {{"Connected", Kind::boolean}})),
        locking(method("Connect", H::connect)),
        locking(method("Disconnect", H::disconnect)),
        constant("Connecting", false),
        property("Description", H::description),
        // No comma: clients split DriverInfo into a list at commas.
        constant("DriverInfo",
                 "morvax_alpaca: the camera through morvax_wrapper as an ASCOM Alpaca camera "
                 "device"),
        constant("DriverVersion", MORVAX_WRAPPER_VERSION_STRING),
        constant("InterfaceVersion", 4),
        property("Name", H::name),
        constant("SupportedActions", json::array()),
        property("DeviceState", H::device_state),

        // Geometry.
        chip("CameraXSize", &ChipInfo::width),
        chip("CameraYSize", &ChipInfo::height),
        chip("PixelSizeX", &ChipInfo::pixel_width_um),
        chip("PixelSizeY", &ChipInfo::pixel_height_um),
        fact("SensorType", H::sensor_type),
        bayer_offset("BayerOffsetX", 0),
        bayer_offset("BayerOffsetY", 1),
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
        state("MaxADU", H::max_adu),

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
        fact("ReadoutModes", H::readout_modes),
        state("ReadoutMode", H::readout_mode, H::set_readout_mode,
              {{"ReadoutMode", Kind::integer}}),
        constant("CanFastReadout", false),
        absent("FastReadout", kBoth, {{"FastReadout", Kind::boolean}}),

        // Cooling.
        constant("CanSetCCDTemperature", true),
        constant("CanGetCoolerPower", false),
        operational(absent("CoolerPower", kGet)),
        operational(absent("HeatSinkTemperature", kGet)),
        operational(property("CCDTemperature", H::ccd_temperature)),
        state("CoolerOn", H::cooler_on, H::set_cooler_on, {{"CoolerOn", Kind::boolean}}),
        state("SetCCDTemperature", H::target_temperature, H::set_target_temperature,
              {{"SetCCDTemperature", Kind::real}}),

        // Exposure.
        constant("CanAbortExposure", true),
        constant("CanStopExposure", false),
        constant("CanPulseGuide", false),
        constant("HasShutter", false),
        constant("ExposureMin", r.exposure_us.min / 1e6),
        constant("ExposureMax", r.exposure_us.max / 1e6),
        constant("ExposureResolution", 1e-6),
        operational(state("CameraState", H::camera_state)),
        operational(state("PercentCompleted", H::percent_completed)),
        operational(state("ImageReady", H::image_ready)),
        state("LastExposureDuration", H::last_exposure_duration),
        state("LastExposureStartTime", H::last_exposure_start_time),
        method("StartExposure", H::start_exposure,
               {{"Duration", Kind::real}, {"Light", Kind::boolean}}),
        locking(method("AbortExposure", H::abort_exposure)),
        absent("StopExposure", kPut),
        absent("PulseGuide", kPut, {{"Direction", Kind::integer}, {"Duration", Kind::integer}}),
        operational(absent("IsPulseGuiding", kGet)),
        absent("SubExposureDuration", kBoth, {{"SubExposureDuration", Kind::real}}),
        // Answered by the server, which streams the image.
        absent("ImageArray", kGet),
        absent("ImageArrayVariant", kGet),
    };
    std::map<std::string, Member> map;
    // The key is the lower-case route, while the row keeps the interface's spelling for answers.
    // emplace keeps the first of two rows with the same name and drops the second without a word.
    for (const Member &m : rows) map.emplace(ascii_lower(m.name), m);
    return map;
  }();
  return table;
}

}  // namespace morvax_alpaca

/*
 * Turns the command line into checked Options and prints the help from the same table that drives
 * the parsing. An option is a row with its names, its help text and a setter; parse_options finds
 * the row, fetches the value and calls the setter, which stores into Options and returns an empty
 * string or a message. The number, time and size parsers under the setters leave their output
 * untouched on failure. Rules that join several options or the file argument wait until the whole
 * line is read, and the first error ends the parse.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <type_traits>

#include "camera_limits.h"
#include "morvax/client/sdk_text.h"

namespace morvax_capture {

namespace {

// Whole numbers only: digits, no sign, no trailing text, within 32 bits.
bool parse_u32(const std::string &text, std::uint32_t &out) {
  // 4294967295 has ten digits, so longer text is refused before conversion, even when it is only
  // padded with zeros. Ten digits also cannot overflow strtoull, which is why errno is not looked
  // at here.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // Ten digits still reach 9999999999: 4294967296 gets this far and is refused here rather than
  // cut to 0.
  if (value > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Takes what strtod takes, exponents and a sign included, as long as the whole text is used up.
// Callers check sign and range themselves.
bool parse_double(const std::string &text, double &out) {
  // strtod converts nothing from an empty text and leaves `end` at its start, which is also its
  // end, so the test below would accept it as 0.
  if (text.empty()) return false;
  char *end = nullptr;
  // strtod sets errno on failure but does not clear it on success; an ERANGE left by an earlier
  // call would refuse a good number.
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  // Three separate refusals: trailing text ("5x"), a number beyond what a double holds ("1e400"),
  // and the words strtod reads as infinity or NaN, which would slip through later comparisons.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// `what` completes the sentence "is not ...", so it carries its own article: "a number", "a camera
// index".
std::string number_error(const std::string &option, const std::string &value, const char *what) {
  return option + ": '" + value + "' is not " + what;
}

std::string range_error(const std::string &option, const std::string &value, const char *range) {
  return option + ": " + value + " is out of range (" + range + ")";
}

// Ten significant digits without trailing zeros, so 0.5 prints as "0.5" and 2000 as "2000". Sign,
// digits, point and exponent together stay well below the 32 bytes.
std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// A control within the camera's range, given in the camera's unit divided
// by `scale` (milliseconds for microseconds: 1000), rounded as the camera
// rounds it.
std::string parse_control(const ControlOption &option, double scale, const char *unit,
                          const std::string &value, double &out) {
  double v = 0;
  if (!parse_double(value, v)) return number_error(option.option, value, "a number");
  // The check works in the camera's unit, so the value is scaled up for it and the result scaled
  // down again below.
  const auto checked = morvax::client::check_control_value(option.control, v * scale);
  if (!checked.ok()) {
    // The limits are divided by `scale` as well, so the message speaks in the unit the user typed.
    const auto &facts = morvax::client::control_facts(option.control);
    const std::string text = number_text(facts.min / scale) + " to " +
                             number_text(facts.max / scale) + unit + ", the camera's range";
    return range_error(option.option, value, text.c_str());
  }
  // Stores the value the check returned, not the one typed, so Options already holds the rounded
  // setting.
  out = checked.value / scale;
  return {};
}

// Returns at least one part, an empty one for an empty text, so callers may read parts[0] without
// a test. Separators at the ends give empty parts: "2x" becomes "2" and "".
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    // For the last part `at` is npos; the count is then huge and substr stops at the end of the
    // text.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// ASCII letters only and independent of the locale; other bytes, such as those of UTF-8, pass
// unchanged.
std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Compares without regard to case, so "M31.FITS" counts as a FITS name. The endings themselves
// must be given in lower case.
bool ends_with_any(const std::string &path, std::initializer_list<const char *> endings) {
  // Only the last path component counts. Without a separator find_last_of gives npos, and npos + 1
  // wraps to 0, which keeps the whole path.
  const std::string name = lower(path.substr(path.find_last_of("/\\") + 1));
  for (const char *ending : endings) {
    const std::string e = ending;
    // The name must be longer than the ending: this keeps the subtraction from wrapping and
    // refuses a file called just ".fits".
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
      return true;
  }
  return false;
}

// "512M", "2G", "1048576": bytes, with an optional binary K, M or G.
bool parse_size(const std::string &text, std::uint64_t &out) {
  // back() below is undefined on an empty string.
  if (text.empty()) return false;
  std::string digits = text;
  std::uint64_t unit = 1;
  switch (text.back()) {
    case 'K':
    case 'k':
      unit = 1ull << 10;
      break;
    case 'M':
    case 'm':
      unit = 1ull << 20;
      break;
    case 'G':
    case 'g':
      unit = 1ull << 30;
      break;
    default:
      break;
  }
  // A unit other than 1 means a suffix was found. "G" alone leaves an empty text, which parse_u32
  // refuses; so does it refuse the point in "1.5G".
  if (unit != 1) digits.pop_back();
  std::uint32_t value = 0;
  if (!parse_u32(digits, value)) return false;
  // Below 2^32 times at most 2^30 stays under 2^62, so the product cannot overflow. "512M" gives
  // 512 * 1048576 = 536870912.
  out = value * unit;
  return true;
}

}  // namespace

bool is_fits_name(const std::string &path) {
  return ends_with_any(path, {".fits", ".fit", ".fts"});
}
bool is_png_name(const std::string &path) {
  return ends_with_any(path, {".png"});
}

namespace {

// A time: a number with a unit (s, ms, us), or a bare number in the
// option's own unit (`bare_us` microseconds).
constexpr struct {
  // Matched with exact case at the end of the text.
  const char *suffix;
  // Microseconds in one such unit.
  double us;
} time_units[] = {{"us", 1.0}, {"ms", 1e3}, {"s", 1e6}};  // "s" last: "ms" and "us" end in it

// Two kinds of failure, kept apart so that parse_time can answer one with the accepted forms and
// the other with the allowed range.
enum class Time { ok, not_a_number, too_large };

// Strips the unit, parses the rest and scales it to microseconds. With bare_us 1000, "500ms" gives
// 500000 and a bare "2" gives 2000. Negative times pass; the callers refuse them.
Time parse_time_us(const std::string &text, double bare_us, double &out) {
  std::string number = text;
  double scale = bare_us;
  for (const auto &unit : time_units) {
    const std::string suffix = unit.suffix;
    // The text must be longer than the suffix, so a lone "s" is not reduced to nothing. "ms" alone
    // matches "s" instead and leaves "m", which is no number.
    if (text.size() > suffix.size() &&
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      number.resize(text.size() - suffix.size());
      scale = unit.us;
      break;
    }
  }
  double value = 0;
  if (!parse_double(number, value)) return Time::not_a_number;
  value *= scale;
  // A finite number can still overflow when scaled: "1e305s" would be 1e311 microseconds.
  if (!std::isfinite(value)) return Time::too_large;
  out = value;
  return Time::ok;
}

// Shared by the error message and the help of --exposure, so both show the same forms.
constexpr const char *time_examples = "1s, 500ms, 250us";

// A time in microseconds, bare in `bare_us` units named `bare`; too large a
// one is out of `range`.
std::string parse_time(const std::string &name, const std::string &value, double bare_us,
                       const char *bare, const std::string &range, double &us) {
  // `us` is written only on ok. `range` serves just the overflow case here; comparing with the
  // real limits is left to the caller.
  switch (parse_time_us(value, bare_us, us)) {
    case Time::not_a_number:
      return name + ": '" + value + "' is not a number of " + bare + " or a time with a unit (" +
             time_examples + ")";
    case Time::too_large:
      return range_error(name, value, range.c_str());
    case Time::ok:
      break;
  }
  return {};
}

// A time within (0, max_timeout_s] seconds, bare in seconds.
std::string parse_timeout(const std::string &name, const std::string &value, double &out_s) {
  // Built before parsing because two paths need it: the overflow inside parse_time and the
  // comparison below.
  const std::string range = "above 0, at most " + number_text(max_timeout_s) + " s";
  double us = 0;
  if (auto error = parse_time(name, value, 1e6, "seconds", range, us); !error.empty()) return error;
  // Zero is refused along with negative times; this is the one difference from parse_wait.
  // "1500ms" arrives as 1500000 and is stored as 1.5.
  if (us <= 0 || us / 1e6 > max_timeout_s) return range_error(name, value, range.c_str());
  out_s = us / 1e6;
  return {};
}

// A wait within [0, max_timeout_s] seconds, bare in seconds: 0 waits not at all.
std::string parse_wait(const std::string &name, const std::string &value, double &out_s) {
  const std::string range = "0 (no wait) to " + number_text(max_timeout_s) + " s";
  double us = 0;
  if (auto error = parse_time(name, value, 1e6, "seconds", range, us); !error.empty()) return error;
  // Only negative times fall below the range, since 0 has a meaning of its own here.
  if (us < 0 || us / 1e6 > max_timeout_s) return range_error(name, value, range.c_str());
  out_s = us / 1e6;
  return {};
}

// The exposure: a time, bare in milliseconds, within the camera's range in
// whole microseconds.
std::string parse_exposure(const std::string &name, const std::string &value, double &out_ms) {
  // The control's limits are in microseconds; dividing by 1000 states them in the option's bare
  // unit.
  const auto &facts = morvax::client::control_facts(exposure_option.control);
  const std::string range = number_text(facts.min / 1000) + " to " + number_text(facts.max / 1000) +
                            " ms, the camera's range";
  double us = 0;
  if (auto error = parse_time(name, value, 1e3, "milliseconds", range, us); !error.empty())
    return error;
  // parse_time already yields the camera's unit, so no scale is needed. A bare "0.5" is checked as
  // 500 microseconds and stored as 0.5 ms.
  const auto checked = morvax::client::check_control_value(exposure_option.control, us);
  if (!checked.ok()) return range_error(name, value, range.c_str());
  out_ms = checked.value / 1000;
  return {};
}

// Used three ways: to match the value, to name the default in the help and to list the choices in
// the error. A new entry shows up in all of them.
constexpr struct {
  const char *name;
  Stretch stretch;
} stretches[] = {
    {"auto", Stretch::automatic}, {"linear", Stretch::linear}, {"asinh", Stretch::asinh}};

// The names must stay in lower case, since the typed value is lowered before it is compared.
constexpr struct {
  const char *name;   // on the command line
  const char *value;  // IMAGETYP
} frame_types[] = {{"light", "Light Frame"},
                   {"dark", "Dark Frame"},
                   {"bias", "Bias Frame"},
                   {"flat", "Flat Field"}};

// Must stay in upper case: --bayer raises the typed value before comparing.
constexpr const char *bayer_patterns[] = {"RGGB", "BGGR", "GRBG", "GBRG"};

// Joins the names with ", " for both kinds of table above: plain strings, and structs with a
// `name` member.
template <class Names>
std::string one_of(const Names &names) {
  std::string text;
  for (const auto &name : names) {
    if (!text.empty()) text += ", ";
    // Inside the loop `name` is a const reference, for which is_pointer is false; decay strips
    // that and leaves the element type itself.
    if constexpr (std::is_pointer_v<std::decay_t<decltype(name)>>)
      text += name;
    else
      text += name.name;
  }
  return text;
}

// "512M": bytes as --pool-size takes them.
std::string size_text(std::uint64_t bytes) {
  // Divides only while nothing is lost: 536870912 goes to 524288 K, then 512 M, and prints "512M",
  // while 1536 stays "1536". `unit` stops at 2, the last letter.
  const char *units = "KMG";
  int unit = -1;
  while (unit < 2 && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + (unit < 0 ? "" : std::string(1, units[unit]));
}

using Setter =
    std::function<std::string(Options &, const std::string &name, const std::string &value)>;

// One option: how it is parsed, and what --help (and the manual page made
// from it) says of it.
struct OptionRow {
  // The long name also identifies the option in error messages and in the check for duplicates.
  const char *name;        // "--output"
  const char *short_name;  // "-o", or nullptr
  // Decides the parsing too: with a name here the option consumes a value, with nullptr it refuses
  // one.
  const char *value;       // the value's name in --help; nullptr: a switch
  std::string help;
  // Stores the value and returns "", or returns a message. It is handed the long name even when
  // the short one was typed.
  Setter set;
};

// The value is ignored because parse_options refuses one for a switch before the setter runs.
Setter flag(bool Options::*field) {
  return [field](Options &o, const std::string &, const std::string &) {
    o.*field = true;
    return std::string();
  };
}

// A real number in (low, high], or [low, high] with `low_open` false.
template <class Field>
Setter real(Field Options::*field, double low, bool low_open, double high, std::string range) {
  // Captures by value: the setter lives on in the table after this call has returned, and `range`
  // with it.
  return [=](Options &o, const std::string &name, const std::string &value) -> std::string {
    double v = 0;
    if (!parse_double(value, v)) return number_error(name, value, "a number");
    if (v < low || (low_open && v == low) || v > high)
      return range_error(name, value, range.c_str());
    // Assignment from a double is all that is asked of Field, and it happens only after both
    // checks pass.
    o.*field = v;
    return {};
  };
}

// A control within the camera's range, rounded as the camera rounds it.
template <class Field>
Setter control(Field Options::*field, const ControlOption &option, const char *unit) {
  // Keeps a reference to `option`, which must therefore outlive the table. The name passed to the
  // setter is unused, since parse_control takes it from `option`.
  return [field, &option, unit](Options &o, const std::string &, const std::string &value) {
    double v = 0;
    auto error = parse_control(option, 1, unit, value, v);
    if (error.empty()) o.*field = v;
    return error;
  };
}

// Texts for the FITS header: printable ASCII that fits one card (a quote is
// written twice: a long text goes on continued cards).
Setter text(std::string Options::*field) {
  return [field](Options &o, const std::string &name, const std::string &value) -> std::string {
    for (unsigned char c : value)
      if (c < 0x20 || c >= 0x7f) return name + ": only printable ASCII characters are written";
    // Comes after the loop has refused everything but ASCII, so bytes and characters are the same
    // count. An empty text is accepted.
    if (value.size() > max_text)
      return name + ": at most " + std::to_string(max_text) + " characters";
    o.*field = value;
    return {};
  };
}

// Checks only that the value is a 32-bit whole number. On failure parse_u32 leaves the field at
// its default.
Setter index(std::uint32_t Options::*field, const char *what) {
  return [field, what](Options &o, const std::string &name, const std::string &value) {
    return parse_u32(value, o.*field) ? std::string() : number_error(name, value, what);
  };
}

// A plain whole number is a scan index; any other value, or one written
// "id:TEXT" (an identifier that is itself a number), an identifier.
std::string choose_camera(Options &o, const std::string &name, const std::string &value) {
  constexpr std::string_view explicit_id = "id:";
  // Digits alone settle that an index is meant: one too large for 32 bits is an error below and
  // does not fall back to being an identifier.
  const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    if (!parse_u32(value, o.camera)) return number_error(name, value, "a camera index");
    // An index leaves camera_id empty, while an identifier leaves `camera` at its default.
    o.camera_id.reset();
    return {};
  }
  // The prefix is removed once: "id:3" names the camera whose identifier is "3", and "id:id:3" the
  // one called "id:3".
  const std::string id = value.starts_with(explicit_id) ? value.substr(explicit_id.size()) : value;
  // Covers both an empty value and a bare "id:".
  if (id.empty()) return name + ": the identifier is empty";
  if (id.size() > morvax::client::sdk_text_size)
    return name + ": an identifier has at most " + std::to_string(morvax::client::sdk_text_size) +
           " bytes";
  // As unsigned char the bytes from 0x80 up, such as UTF-8, are not negative and so pass the test
  // below 0x20.
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) return name + ": an identifier has no control characters";
  o.camera_id = id;
  return {};
}

// The options, in the order --help lists them; the defaults it states are
// those of Options.
const std::vector<OptionRow> &option_rows() {
  // Built once, on first use, and kept until the process ends; find_option returns pointers into
  // it, so the vector must not change afterwards. One new row is enough for an option to be both
  // parsed and listed.
  static const std::vector<OptionRow> rows = [] {
    const Options defaults;
    const auto range = [](const ControlOption &o, double scale) {
      const auto &facts = morvax::client::control_facts(o.control);
      return number_text(facts.min / scale) + " to " + number_text(facts.max / scale);
    };
    const auto stretch_name = [](Stretch stretch) {
      for (const auto &s : stretches)
        if (s.stretch == stretch) return std::string(s.name);
      return std::string();
    };
    // Looks up by the header text, since that is what Options stores, and returns the command-line
    // name.
    const auto frame_type_name = [](const std::string &value) {
      for (const auto &t : frame_types)
        if (value == t.value) return std::string(t.name);
      return std::string();
    };
    // This default is read from the camera's control facts, unlike the others, which come from
    // `defaults`.
    const double default_traffic =
        morvax::client::control_facts(morvax::client::Control::traffic).initial;
    // States the same limit as the 100000.0 passed to real() for the two options that use it;
    // change them together.
    const std::string mm_range = "above 0, at most 100000 mm";
    return std::vector<OptionRow>{
        {"--output", "-o", "FILE",
         "FITS file to write (or give it as the argument); with --count N > 1: FILE_0001.fits "
         "... FILE_N.fits",
         [](Options &o, const std::string &, const std::string &v) {
           // The ending is not checked here but after the loop, where a file given as the plain
           // argument meets the same test.
           o.output = v;
           return std::string();
         }},
        {"--count", "-n", "N",
         "take N live frames (live stream mode), 1 to " + std::to_string(max_count) +
             "; without it, one single-frame exposure",
         [](Options &o, const std::string &name, const std::string &v) -> std::string {
           // Parsed into a local, so a number outside the range never reaches Options.
           std::uint32_t n = 0;
           if (!parse_u32(v, n)) return number_error(name, v, "a whole number");
           if (n < 1 || n > max_count)
             return range_error(name, v, ("1 to " + std::to_string(max_count)).c_str());
           o.count = n;
           return {};
         }},
        {"--exposure", "-e", "TIME",
         "exposure in milliseconds, or with a unit (" + std::string(time_examples) +
             "): " + range(exposure_option, 1000) + " ms in whole microseconds (default " +
             number_text(defaults.exposure_ms) + " ms)",
         [](Options &o, const std::string &name, const std::string &v) {
           return parse_exposure(name, v, o.exposure_ms);
         }},
        {"--gain", "-g", "G",
         "gain, " + range(gain_option, 1) + " in whole steps (default " +
             number_text(defaults.gain) + ")",
         control(&Options::gain, gain_option, "")},
        {"--offset", nullptr, "O",
         "offset, " + range(offset_option, 1) + " in whole steps (default " +
             number_text(defaults.offset) + ")",
         control(&Options::offset, offset_option, "")},
        {"--bin", "-b", "N|NxM",
         "binning, 1 to " + std::to_string(max_bin) + " (default " +
             std::to_string(defaults.bin_x) + ")",
         [](Options &o, const std::string &name, const std::string &v) -> std::string {
           // "2x3" gives 2 and 3, a single "2" sets both directions. "2x" fails because its second
           // part is empty, and "2X3" because only a small x separates.
           auto parts = split(v, 'x');
           std::uint32_t bx = 0, by = 0;
           if (parts.size() > 2 || !parse_u32(parts[0], bx) ||
               !parse_u32(parts.size() == 2 ? parts[1] : parts[0], by))
             return number_error(name, v, "N or NxM with whole numbers");
           if (bx < 1 || by < 1 || bx > max_bin || by > max_bin)
             return range_error(
                 name, v, ("1 to " + std::to_string(max_bin) + ", the camera's range").c_str());
           o.bin_x = bx;
           o.bin_y = by;
           return {};
         }},
        {"--region", "-r", "X,Y,W,H", "region in binned pixels (default: the whole binned chip)",
         [](Options &o, const std::string &name, const std::string &v) -> std::string {
           auto parts = split(v, ',');
           Region r;
           // The count is tested first, so the indexing after it is within bounds.
           if (parts.size() != 4 || !parse_u32(parts[0], r.x) || !parse_u32(parts[1], r.y) ||
               !parse_u32(parts[2], r.width) || !parse_u32(parts[3], r.height))
             return number_error(name, v, "X,Y,WIDTH,HEIGHT with whole numbers");
           // Only an empty region is refused here; the sensor's size is not known while the
           // command line is read.
           if (r.width == 0 || r.height == 0)
             return range_error(name, v, "width and height at least 1");
           o.region = r;
           return {};
         }},
        {"--bits", nullptr, "8|16",
         "bits per pixel (default " + std::to_string(defaults.bits) + ")",
         [](Options &o, const std::string &name, const std::string &v) -> std::string {
           std::uint32_t b = 0;
           if (!parse_u32(v, b)) return number_error(name, v, "a whole number");
           if (b != 8 && b != 16) return range_error(name, v, "8 or 16");
           o.bits = b;
           return {};
         }},
        {"--traffic", nullptr, "T",
         "the link's traffic setting, " + range(traffic_option, 1) + " (default: the camera's, " +
             number_text(default_traffic) +
             "). Lower is a faster link: shorter readouts and more frames a second (0: the "
             "most), at the price of more load on a shared USB bus, where transfers may then "
             "fail; higher is gentler on the bus and slower",
         control(&Options::traffic, traffic_option, "")},
        {"--debayer", nullptr, nullptr, "debayer a colour sensor (3-channel frames)",
         flag(&Options::debayer)},
        {"--camera", nullptr, "INDEX|ID",
         "camera to open (default " + std::to_string(defaults.camera) +
             "): a plain whole number is its index in the scan, which may change between "
             "runs; any other value is its identifier, as --list shows it, which stays with "
             "the camera (id:ID for an identifier that is a plain number)",
         choose_camera},
        {"--read-mode", nullptr, "INDEX",
         "read mode (default " + std::to_string(defaults.read_mode) + ")",
         index(&Options::read_mode, "a read-mode index")},
        {"--list", nullptr, nullptr,
         "list the cameras: index, identifier, sensor, size, read modes; nothing else is done",
         flag(&Options::list)},
        {"--preview", "-p", "FILE.png",
         "also write an 8-bit PNG preview (numbered like the FITS): deflated for a single "
         "frame; a series' previews are stored uncompressed, as large as their pixels, since "
         "deflating each (about 35 ms of a CPU a full frame) would slow a series below the "
         "camera's rate on two CPUs",
         [](Options &o, const std::string &, const std::string &v) {
           o.preview = v;
           return std::string();
         }},
        {"--stretch", nullptr, "MODE",
         "preview stretch (default " + stretch_name(defaults.stretch) +
             "): auto (from the median and its deviation, background at a quarter of full "
             "scale), linear (minimum to maximum), asinh (full range)",
         [](Options &o, const std::string &name, const std::string &v) -> std::string {
           // Compared exactly, unlike --bayer and --frame-type, which accept either case.
           for (const auto &s : stretches)
             if (v == s.name) {
               o.stretch = s.stretch;
               return {};
             }
           return name + ": '" + v + "' is not one of " + one_of(stretches);
         }},
        {"--timeout", nullptr, "TIME",
         "live: give up when no frame came for TIME, in seconds or with a unit (default " +
             number_text(default_timeout_s) + " s plus " + number_text(default_timeout_exposures) +
             " exposures)",
         [](Options &o, const std::string &name, const std::string &v) {
           // Goes through a local so that timeout_s is touched only by a valid value; otherwise
           // the default that depends on the exposure applies.
           double s = 0;
           auto error = parse_timeout(name, v, s);
           if (error.empty()) o.timeout_s = s;
           return error;
         }},
        {"--reconnect-timeout", nullptr, "TIME",
         "a camera that drops off the bus: wait up to TIME for it, in seconds or with a unit, "
         "then open it again, set it as before and go on; 0 stops at once (default " +
             number_text(defaults.reconnect_timeout_s) + " s)",
         [](Options &o, const std::string &name, const std::string &v) {
           // parse_wait rather than parse_timeout, because 0 is a valid answer here.
           return parse_wait(name, v, o.reconnect_timeout_s);
         }},
        {"--read-margin", nullptr, "TIME",
         "a read not back after the exposure, its readout and TIME is cancelled, and the camera "
         "opened again as after a drop (default " +
             number_text(defaults.read_margin_s) + " s)",
         [](Options &o, const std::string &name, const std::string &v) {
           return parse_timeout(name, v, o.read_margin_s);
         }},
        {"--pool-size", nullptr, "SIZE",
         "live: memory for frames waiting to be written, in bytes or with K, M, G (default " +
             size_text(defaults.pool_bytes) +
             "); when it is full the frames that cannot be kept are counted and reported",
         [](Options &o, const std::string &name, const std::string &v) -> std::string {
           std::uint64_t bytes = 0;
           if (!parse_size(v, bytes))
             return number_error(name, v, "a size (bytes, or with K, M, G)");
           // parse_size only reads the number; the limits are applied here and printed in the same
           // K, M, G form.
           if (bytes < min_pool_bytes || bytes > max_pool_bytes)
             return range_error(
                 name, v, (size_text(min_pool_bytes) + " to " + size_text(max_pool_bytes)).c_str());
           o.pool_bytes = bytes;
           return {};
         }},
        {"--bayer", nullptr, "PATTERN",
         "the colour sensor's mosaic (" + one_of(bayer_patterns) +
             "), refused on a monochrome one: written as BAYERPAT (shifted to the region's "
             "origin) on raw frames, binned or not, whose previews are in colour",
         [](Options &o, const std::string &name, const std::string &v) -> std::string {
           // A copy is raised to upper case, so "rggb" is stored as "RGGB" while an error still
           // quotes what was typed.
           std::string p = v;
           for (char &c : p)
             if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
           for (const char *pattern : bayer_patterns)
             if (p == pattern) {
               o.bayer = p;
               return {};
             }
           return name + ": '" + v + "' is not one of " + one_of(bayer_patterns);
         }},
        {"--frame-type", nullptr, "TYPE",
         one_of(frame_types) + " (IMAGETYP; default " + frame_type_name(defaults.image_type) + ")",
         [](Options &o, const std::string &name, const std::string &v) -> std::string {
           for (const auto &t : frame_types)
             if (lower(v) == t.name) {
               // Stores the header's text, not the name typed: "dark" becomes "Dark Frame".
               o.image_type = t.value;
               return {};
             }
           return name + ": '" + v + "' is not one of " + one_of(frame_types);
         }},
        {"--object", nullptr, "TEXT", "written as OBJECT", text(&Options::object)},
        {"--telescope", nullptr, "TEXT", "written as TELESCOP", text(&Options::telescope)},
        {"--observer", nullptr, "TEXT", "written as OBSERVER", text(&Options::observer)},
        {"--filter", nullptr, "TEXT", "written as FILTER", text(&Options::filter)},
        {"--focal-length", nullptr, "MM", "written as FOCALLEN, " + mm_range,
         real(&Options::focal_length_mm, 0.0, true, 100000.0, mm_range)},
        {"--aperture", nullptr, "MM", "written as APTDIA, " + mm_range,
         real(&Options::aperture_mm, 0.0, true, 100000.0, mm_range)},
        {"--cooler", nullptr, "TARGET",
         "regulate the sensor to TARGET C, " + range(cooler_option, 1) + " (SET-TEMP)",
         control(&Options::cooler_c, cooler_option, " C")},
        {"--wait-temp", nullptr, "TOL",
         "first wait until the sensor is within TOL C of TARGET, above 0, at most 50",
         real(&Options::wait_tolerance_c, 0.0, true, 50.0, "above 0, at most 50 C")},
        {"--wait-timeout", nullptr, "TIME",
         "give up that wait after TIME, in seconds or with a unit (default " +
             number_text(defaults.wait_timeout_s) + " s)",
         [](Options &o, const std::string &name, const std::string &v) {
           return parse_timeout(name, v, o.wait_timeout_s);
         }},
        {"--overwrite", nullptr, nullptr,
         "replace existing regular files (refused otherwise; devices, directories, links are "
         "never replaced)",
         flag(&Options::overwrite)},
        {"--quiet", "-q", nullptr, "no progress bar (it is shown only on a terminal)",
         flag(&Options::quiet)},
        {"--help", "-h", nullptr, "this text", flag(&Options::help)},
        {"--version", nullptr, nullptr, "the tool's version", flag(&Options::version)},
    };
  }();
  return rows;
}

// Matches a whole long or short name; abbreviations and bundled short options find nothing and
// give nullptr.
const OptionRow *find_option(const std::string &name) {
  for (const auto &row : option_rows())
    if (name == row.name || (row.short_name && name == row.short_name)) return &row;
  return nullptr;
}

// The words of `text` filled into lines of at most `width` characters, the
// first going on from `column`, the others indented to it.
void fill(std::string &out, const std::string &text, std::size_t column, std::size_t width) {
  // The column reached so far. The caller has already written up to `column`, so the first line
  // gets no indent here.
  std::size_t at = column;
  bool first = true;
  // Runs of spaces give empty words, which are skipped, so the output has single spaces.
  for (const auto &word : split(text, ' ')) {
    if (word.empty()) continue;
    // The 1 is the space before the word. At column 70 with width 80 a word of 9 characters still
    // fits, one of 10 wraps. The test on `first` lets a word wider than the line stand alone
    // instead of leaving an empty line before it.
    if (!first && at + 1 + word.size() > width) {
      out += "\n" + std::string(column, ' ');
      at = column;
      first = true;
    }
    if (!first) {
      out += ' ';
      ++at;
    }
    out += word;
    at += word.size();
    first = false;
  }
  out += '\n';
}

}  // namespace

// Goes through the arguments once, then applies the rules that need all of them. When `error` is
// set, the options hold whatever was stored before it and are not to be used.
ParseResult parse_options(const std::vector<std::string> &args) {
  ParseResult result;
  Options &o = result.options;
  std::string &error = result.error;
  std::vector<std::string> positional;
  // Counted under the long name, so "-o a.fits --output b.fits" is seen as the same option twice.
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // An empty argument and a lone "-" are too short to be options and count as file arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // Everything after "--" is a file argument, even with a leading dash. The cast makes the
      // iterator offset signed.
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    std::string name = arg, value;
    bool inline_value = false;
    // Only long options take "=value": "-o=a.fits" is looked up whole and is unknown. The first
    // "=" splits, so "--object=a=b" has the value "a=b".
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    const OptionRow *option = find_option(name);
    if (option == nullptr) {
      error = "unknown option '" + arg + "'";
      return result;
    }
    // From here on the long name stands for both spellings.
    name = option->name;
    if (option->value && !inline_value) {
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return result;
      }
      // The next argument is taken whatever it looks like, which is what lets "--cooler -10" work.
      // The increment keeps the loop from reading it again as an option.
      value = args[++i];
    } else if (!option->value && inline_value) {
      error = name + " takes no value";
      return result;
    }
    // Checked before the setter runs, so a second value never replaces the first.
    if (++seen[name] > 1) {
      error = name + " given twice";
      return result;
    }
    error = option->set(o, name, value);
    if (!error.empty()) return result;
  }
  // Help and version need no file, so they leave before the checks below. An error anywhere in the
  // arguments has already returned, and wins over them.
  if (o.help || o.version) return result;
  if (o.list) {
    // `seen` contains --list itself, hence the comparison with 1.
    if (!positional.empty() || seen.size() > 1) error = "--list takes no other option and no file";
    return result;
  }
  // The plain argument stands in for --output, so it is taken only when there is exactly one and
  // no output was set.
  if (positional.size() == 1 && o.output.empty())
    o.output = positional[0];
  else if (!positional.empty()) {
    // With no output set there are at least two arguments, the first would have been the file and
    // the second is the surplus one. With an output set already the first is surplus.
    error = "unexpected argument '" + positional[o.output.empty() ? 1 : 0] + "'";
    return result;
  }
  if (o.output.empty()) {
    error = "no output file (give FILE.fits or --output FILE.fits)";
    return result;
  }
  if (!is_fits_name(o.output)) {
    error = "the output '" + o.output + "' must end in .fits, .fit or .fts";
    return result;
  }
  if (o.preview && !is_png_name(*o.preview)) {
    error = "the preview '" + *o.preview + "' must end in .png";
    return result;
  }
  // These rules relate options that may come in either order, so they cannot live in the setters.
  // --wait-timeout is looked up in `seen` because its field has a default and cannot tell whether
  // the option was given.
  if (o.preview && *o.preview == o.output)
    error = "the preview and the FITS file are the same file";
  else if (o.wait_tolerance_c && !o.cooler_c)
    error = "--wait-temp needs --cooler TARGET";
  else if (seen.count("--wait-timeout") && !o.wait_tolerance_c)
    error = "--wait-timeout needs --wait-temp TOLERANCE";
  return result;
}

std::string usage() {
  // help2man takes a line that starts with spaces and a dash for an option,
  // its text from two spaces on or from the next line.
  constexpr std::size_t column = 25, width = 80;
  std::string text =
      "usage: morvax_capture [options] FILE.fits  (or .fit, .fts)\n"
      "       morvax_capture --list\n"
      "Takes one frame (or N live frames) through morvax_wrapper and writes each as FITS.\n"
      "\n";
  for (const auto &row : option_rows()) {
    // Six spaces are as wide as "  -o, ", so the long names line up with or without a short one.
    std::string names = row.short_name ? std::string("  ") + row.short_name + ", " : "      ";
    names += row.name;
    if (row.value) names += std::string(" ") + row.value;
    text += names;
    // At least two spaces must separate the names from the text. "  -o, --output FILE" is 19 wide
    // and is padded to 25; "      --read-margin TIME" is 24, so its text starts on the next line.
    // The padding below therefore cannot wrap below zero.
    if (names.size() + 2 > column)
      text += "\n" + std::string(column, ' ');
    else
      text += std::string(column - names.size(), ' ');
    fill(text, row.help, column, width);
  }
  return text +
         "\n"
         "Files are written under a temporary name and renamed when whole. A raw colour\n"
         "frame's preview (with --bayer) is debayered at half size, balanced on the sky.\n"
         "GAIN and OFFSET are the camera's settings (GAIN is not e-/ADU).\n"
         "\n"
         "Exit status: 0 success; 1 camera or file failure (a failed stop, close or\n"
         "release of the camera included), frames the pool could not keep, or a failed\n"
         "write to standard output; 2 bad command line; 128 + N when ended by signal N\n"
         "(130 SIGINT, 143 SIGTERM, 129 SIGHUP, ...): the camera is stopped, closed and\n"
         "released, the files written are whole.\n";
}

// Puts the number before the extension: "out/m31.fits" with index 7 of 20 gives
// "out/m31_0007.fits". A single frame keeps the path as given.
std::string numbered_path(const std::string &path, std::uint32_t index, std::uint32_t count) {
  if (count <= 1) return path;
  char number[16];
  // Four digits are the minimum, not a limit: 10000 gives "_10000". The longest 32-bit number
  // needs 12 bytes with the underscore and the terminator.
  std::snprintf(number, sizeof number, "_%04u", index);
  auto slash = path.find_last_of("/\\");
  auto dot = path.find_last_of('.');
  // The number goes at the end when the name has no extension: no dot at all, a dot only in a
  // directory ("run.1/m31"), or a dot that starts the name (".hidden").
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return path + number;
  // Only the last dot counts, so "a.b.fits" becomes "a.b_0001.fits" and still ends as a FITS name.
  return path.substr(0, dot) + number + path.substr(dot);
}

}  // namespace morvax_capture

/*
 * Turns the command line into an Options value or one error text, and also supplies the help text,
 * the file-name tests and the names of numbered frames. parse_options brings an option to its long
 * name, looks it up in a table and calls the handler there, which checks the value and stores it;
 * rules that join several options wait until the loop has ended. The small parsers return false on
 * bad input, while handlers and parse_control return an error text that is empty on success. The
 * camera's control ranges are read from the same facts for checking and for usage(), so refusals
 * and help agree. A caller must look at the error first, since the options may be only partly
 * filled when parsing stops.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "camera_limits.h"

namespace morvax_capture {

namespace {

// Whole numbers only: digits, no sign, no trailing text, within 32 bits.
bool parse_u32(const std::string &text, std::uint32_t &out) {
  // 4294967295 has ten digits, so longer text is refused before the conversion, which then cannot
  // overflow. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // Ten digits can still exceed 32 bits: 4294967296 is refused here. `out` is written only on
  // success, so handlers may pass an option's field directly and keep its default on failure.
  if (value > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Accepts what strtod accepts, exponents and leading white space included, provided that the whole
// text is used and the result is finite.
bool parse_double(const std::string &text, double &out) {
  if (text.empty()) return false;
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an older ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  // "12ms" stops at the 'm' and text without a number stops at its start, so neither reaches the
  // end. "1e999" gives ERANGE; "inf" and "nan" parse without error and need the isfinite test. The
  // range checks of the callers rely on NaN being gone, as it compares false with both bounds.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// `what` is a phrase with its article, to follow "is not": --count: 'x' is not a whole number.
std::string number_error(const std::string &option, const std::string &value, const char *what) {
  return option + ": '" + value + "' is not " + what;
}

std::string range_error(const std::string &option, const std::string &value, const char *range) {
  return option + ": " + value + " is out of range (" + range + ")";
}

// Up to ten significant digits without trailing zeros, so 0.5 prints as "0.5" where std::to_string
// would give "0.500000". The longest result, with sign, point and exponent, fits well within 32
// characters.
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
  // The check works in the camera's unit: 0.5 ms with scale 1000 is passed as 500 microseconds.
  const auto checked = morvax::client::check_control_value(option.control, v * scale);
  if (!checked.ok()) {
    // The limits are divided by `scale`, so that the message speaks in the unit the user typed.
    const auto &facts = morvax::client::control_facts(option.control);
    const std::string text = number_text(facts.min / scale) + " to " +
                             number_text(facts.max / scale) + unit + ", the camera's range";
    return range_error(option.option, value, text.c_str());
  }
  // Stores the value the check returned, not the one typed, so the options hold what the camera
  // will use. If 1234.4 microseconds is rounded to 1234, `out` becomes 1.234 ms.
  out = checked.value / scale;
  return {};
}

// Keeps empty pieces and returns at least one part, so parts[0] exists even for empty text. "2x"
// gives "2" and "", and the empty one is then refused by parse_u32.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    // At the last piece `at` is npos and the length is huge; substr cuts it at the end of the
    // text. After a trailing separator `start` equals the text's size, which substr still allows
    // and answers with an empty string.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Changes ASCII letters only and does not depend on the locale; bytes of other characters in a
// path stay as they are.
std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The endings must be given in lower case with their dot, as only the path is lowered.
bool ends_with_any(const std::string &path, std::initializer_list<const char *> endings) {
  // Only the part after the last separator counts. Without a separator, npos + 1 wraps to 0 and
  // the whole path is taken.
  const std::string name = lower(path.substr(path.find_last_of("/\\") + 1));
  for (const char *ending : endings) {
    const std::string e = ending;
    // The name must be longer than the ending: "a.fits" passes, while a bare ".fits" has nothing
    // before the dot and is refused.
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
      return true;
  }
  return false;
}

// "512M", "2G", "1048576": bytes, with an optional binary K, M or G.
bool parse_size(const std::string &text, std::uint64_t &out) {
  // back() below needs at least one character.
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
  // A unit of 1 means that no suffix was found and the text is digits throughout. "M" alone leaves
  // an empty string, which parse_u32 refuses.
  if (unit != 1) digits.pop_back();
  std::uint32_t value = 0;
  if (!parse_u32(digits, value)) return false;
  // The product is formed in 64 bits and cannot overflow: below 2^32 times at most 2^30. "2G"
  // gives 2147483648. The number before the suffix is limited to 32 bits, so 8 GiB has to be
  // written "8G", not in bytes.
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

// Stops at the first error and returns it with the options stored so far.
ParseResult parse_options(const std::vector<std::string> &args) {
  ParseResult result;
  Options &o = result.options;
  // A reference into the result, so setting it and returning `result` is enough to report a
  // failure.
  std::string &error = result.error;

  using Handler = std::function<std::string(const std::string &name, const std::string &value)>;
  // The handler gets the long name, for its messages, and the value, which is empty for an option
  // that takes none. It returns an error text, or an empty string once the value is stored.
  struct KnownOption {
    bool takes_value;
    Handler handle;
  };

  // Builds a handler for a field that has a default. `low_open` excludes the lower bound itself,
  // as for a timeout that must be above 0.
  auto real = [](double &field, double low, bool low_open, double high, const char *range) {
    // The field is captured by reference and the bounds by value: the handler runs after this call
    // has returned, when the parameters are gone but the option's field still exists.
    return [&field, low, low_open, high, range](const std::string &name,
                                                const std::string &value) -> std::string {
      double v = 0;
      if (!parse_double(value, v)) return number_error(name, value, "a number");
      if (v < low || (low_open && v == low) || v > high) return range_error(name, value, range);
      field = v;
      return {};
    };
  };

  // For options without a default: the field stays empty unless the option is given, which later
  // checks can test. The lower bound is excluded here in each case.
  auto optional_real = [](std::optional<double> &field, double low, double high,
                          const char *range) {
    return [&field, low, high, range](const std::string &name,
                                      const std::string &value) -> std::string {
      double v = 0;
      if (!parse_double(value, v)) return number_error(name, value, "a number");
      if (v <= low || v > high) return range_error(name, value, range);
      field = v;
      return {};
    };
  };
  // Texts for the FITS header: printable ASCII that fits one card.
  auto text = [](std::string &field) {
    return [&field](const std::string &name, const std::string &value) -> std::string {
      // Read as unsigned, a byte of an accented UTF-8 letter, such as 0xC3, lies above the upper
      // bound. 0x7f, a control character, is refused as well.
      for (unsigned char c : value)
        if (c < 0x20 || c >= 0x7f) return name + ": only printable ASCII characters are written";
      if (value.size() > max_text) return name + ": at most 64 characters";
      // A quote is written twice: a long text goes on continued cards.
      field = value;
      return {};
    };
  };

  // Keyed by long name only; short names are translated before the lookup. The handlers refer to
  // locals of this function, so the table must not outlive the call.
  const std::map<std::string, KnownOption> known = {
      {"--output",
       {true,
        [&](auto &, auto &v) {
          o.output = v;
          return std::string();
        }}},
      {"--preview",
       {true,
        [&](auto &, auto &v) {
          o.preview = v;
          return std::string();
        }}},
      {"--count",
       {true,
        [&](auto &name, auto &v) -> std::string {
          std::uint32_t n = 0;
          if (!parse_u32(v, n)) return number_error(name, v, "a whole number");
          // The message spells out the bound, so it has to change together with max_count, as does
          // the help text.
          if (n < 1 || n > max_count) return range_error(name, v, "1 to 1000000");
          o.count = n;
          return {};
        }}},
      {"--exposure",
       {true,
        [&](auto &, auto &v) {
          // The option is in milliseconds and the control in microseconds: 50 is checked as 50000.
          return parse_control(exposure_option, 1000, " ms", v, o.exposure_ms);
        }}},
      {"--gain",
       {true, [&](auto &, auto &v) { return parse_control(gain_option, 1, "", v, o.gain); }}},
      {"--offset",
       {true, [&](auto &, auto &v) { return parse_control(offset_option, 1, "", v, o.offset); }}},
      {"--traffic",
       {true,
        [&](auto &, auto &v) -> std::string {
          double t = 0;
          auto error = parse_control(traffic_option, 1, "", v, t);
          // Stored only after the check, so a refused value never reaches the options. This
          // `error` is the handler's own; the loop copies it to the result.
          if (error.empty()) o.traffic = t;
          return error;
        }}},
      {"--bin",
       {true,
        [&](auto &name, auto &v) -> std::string {
          auto parts = split(v, 'x');
          std::uint32_t bx = 0, by = 0;
          // One number serves both axes: "2" gives 2 by 2, "2x3" gives 2 across and 3 down, and
          // "2x2x2" is refused for its three parts. The separator is a lower-case x.
          if (parts.size() > 2 || !parse_u32(parts[0], bx) ||
              !parse_u32(parts.size() == 2 ? parts[1] : parts[0], by))
            return number_error(name, v, "N or NxM with whole numbers");
          if (bx < 1 || by < 1 || bx > max_bin || by > max_bin)
            return range_error(
                name, v, ("1 to " + std::to_string(max_bin) + ", the camera's range").c_str());
          o.bin_x = bx;
          o.bin_y = by;
          return {};
        }}},
      {"--region",
       {true,
        [&](auto &name, auto &v) -> std::string {
          auto parts = split(v, ',');
          Region r;
          // The count is tested first, which makes the four indexes valid. Filling a local Region
          // keeps o.region unset until all four numbers are good.
          if (parts.size() != 4 || !parse_u32(parts[0], r.x) || !parse_u32(parts[1], r.y) ||
              !parse_u32(parts[2], r.width) || !parse_u32(parts[3], r.height))
            return number_error(name, v, "X,Y,WIDTH,HEIGHT with whole numbers");
          // Only an empty region can be refused here; the camera is not open yet, so its chip size
          // is not known.
          if (r.width == 0 || r.height == 0)
            return range_error(name, v, "width and height at least 1");
          o.region = r;
          return {};
        }}},
      {"--bits",
       {true,
        [&](auto &name, auto &v) -> std::string {
          std::uint32_t b = 0;
          if (!parse_u32(v, b)) return number_error(name, v, "a whole number");
          if (b != 8 && b != 16) return range_error(name, v, "8 or 16");
          o.bits = b;
          return {};
        }}},
      {"--camera",
       {true,
        [&](auto &name, auto &v) -> std::string {
          return parse_u32(v, o.camera) ? std::string() : number_error(name, v, "a camera index");
        }}},
      {"--read-mode",
       {true,
        [&](auto &name, auto &v) -> std::string {
          return parse_u32(v, o.read_mode) ? std::string()
                                           : number_error(name, v, "a read-mode index");
        }}},
      {"--stretch",
       {true,
        [&](auto &name, auto &v) -> std::string {
          if (v == "auto")
            o.stretch = Stretch::automatic;
          else if (v == "linear")
            o.stretch = Stretch::linear;
          else if (v == "asinh")
            o.stretch = Stretch::asinh;
          else
            return name + ": '" + v + "' is not one of auto, linear, asinh";
          return {};
        }}},
      {"--timeout",
       {true,
        [&](auto &name, auto &v) -> std::string {
          double t = 0;
          if (!parse_double(v, t)) return number_error(name, v, "a number of seconds");
          if (t <= 0 || t > max_timeout_s) return range_error(name, v, "above 0, at most 86400 s");
          o.timeout_s = t;
          return {};
        }}},
      {"--pool-size",
       {true,
        [&](auto &name, auto &v) -> std::string {
          std::uint64_t bytes = 0;
          if (!parse_size(v, bytes))
            return number_error(name, v, "a size (bytes, or with K, M, G)");
          // 64 is widened before the shift, because 64 << 30 does not fit in a 32-bit int. "512M"
          // arrives here as 536870912.
          if (bytes < (1u << 20) || bytes > (std::uint64_t{64} << 30))
            return range_error(name, v, "1M to 64G");
          o.pool_bytes = bytes;
          return {};
        }}},
      {"--bayer",
       {true,
        [&](auto &name, auto &v) -> std::string {
          std::string p = v;
          // Lower case is accepted, but the pattern is stored in capitals; the message below
          // quotes the text as typed.
          for (char &c : p)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          if (p != "RGGB" && p != "BGGR" && p != "GRBG" && p != "GBRG")
            return name + ": '" + v + "' is not one of RGGB, BGGR, GRBG, GBRG";
          o.bayer = p;
          return {};
        }}},
      {"--frame-type",
       {true,
        [&](auto &name, auto &v) -> std::string {
          const std::map<std::string, std::string> types = {{"light", "Light Frame"},
                                                            {"dark", "Dark Frame"},
                                                            {"bias", "Bias Frame"},
                                                            {"flat", "Flat Field"}};
          // Case does not matter: "Dark" finds "dark" and stores "Dark Frame".
          auto type = types.find(lower(v));
          if (type == types.end())
            return name + ": '" + v + "' is not one of light, dark, bias, flat";
          o.image_type = type->second;
          return {};
        }}},
      {"--object", {true, text(o.object)}},
      {"--telescope", {true, text(o.telescope)}},
      {"--observer", {true, text(o.observer)}},
      {"--filter", {true, text(o.filter)}},
      {"--focal-length",
       {true, optional_real(o.focal_length_mm, 0.0, 100000.0, "above 0, at most 100000 mm")}},
      {"--aperture",
       {true, optional_real(o.aperture_mm, 0.0, 100000.0, "above 0, at most 100000 mm")}},
      {"--cooler",
       {true,
        [&](auto &, auto &v) -> std::string {
          double t = 0;
          auto error = parse_control(cooler_option, 1, " C", v, t);
          if (error.empty()) o.cooler_c = t;
          return error;
        }}},
      {"--wait-temp",
       {true, optional_real(o.wait_tolerance_c, 0.0, 50.0, "above 0, at most 50 C")}},
      {"--wait-timeout",
       {true, real(o.wait_timeout_s, 0.0, true, max_timeout_s, "above 0, at most 86400 s")}},
      {"--version",
       {false,
        [&](auto &, auto &) {
          o.version = true;
          return std::string();
        }}},
      {"--list",
       {false,
        [&](auto &, auto &) {
          o.list = true;
          return std::string();
        }}},
      {"--debayer",
       {false,
        [&](auto &, auto &) {
          o.debayer = true;
          return std::string();
        }}},
      {"--overwrite",
       {false,
        [&](auto &, auto &) {
          o.overwrite = true;
          return std::string();
        }}},
      {"--quiet",
       {false,
        [&](auto &, auto &) {
          o.quiet = true;
          return std::string();
        }}},
      {"--help",
       {false,
        [&](auto &, auto &) {
          o.help = true;
          return std::string();
        }}},
  };
  // Matched as whole arguments, so a short option takes its value from the next argument: "-n 5"
  // works, "-n5" is unknown.
  const std::map<std::string, std::string> short_names = {
      {"-o", "--output"},   {"-p", "--preview"}, {"-n", "--count"},
      {"-e", "--exposure"}, {"-g", "--gain"},    {"-b", "--bin"},
      {"-r", "--region"},   {"-q", "--quiet"},   {"-h", "--help"},
  };

  std::vector<std::string> positional;
  // Counts by long name, so "-o a.fits --output b.fits" is seen as the same option given twice.
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // An empty argument and a lone "-" are treated as file names, not options.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // After "--" the rest are file names, even those that begin with a dash. If "--" comes last,
      // the range is empty and nothing is added.
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    std::string name = arg, value;
    bool inline_value = false;
    // Only long options take an inline value, and the first '=' splits: "--object=a=b" has the
    // value "a=b". `inline_value` tells "--object=", an empty value, from "--object", which takes
    // the next argument.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    if (auto s = short_names.find(name); s != short_names.end()) name = s->second;
    auto option = known.find(name);
    if (option == known.end()) {
      error = "unknown option '" + arg + "'";
      return result;
    }
    if (option->second.takes_value && !inline_value) {
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return result;
      }
      // The next argument is taken whatever it begins with, so that "--cooler -10" works. The
      // increment keeps the loop from reading it again as an option.
      value = args[++i];
    } else if (!option->second.takes_value && inline_value) {
      error = name + " takes no value";
      return result;
    }
    // Tested before the handler runs, so a second value does not replace the first.
    if (++seen[name] > 1) {
      error = name + " given twice";
      return result;
    }
    error = option->second.handle(name, value);
    if (!error.empty()) return result;
  }
  // These need no output file, so they leave before the checks below. The loop has finished by
  // now: an unknown option beside --help is still an error.
  if (o.help || o.version) return result;
  if (o.list) {
    // --list itself is one entry in `seen`, so more than one means that another option was given.
    if (!positional.empty() || seen.size() > 1) error = "--list takes no other option and no file";
    return result;
  }
  // A single file argument stands in for --output; with --output given, it is surplus.
  if (positional.size() == 1 && o.output.empty())
    o.output = positional[0];
  else if (!positional.empty()) {
    // Names the first surplus argument: with no --output the first could have been the file, so
    // the second is at fault; with --output it is the first.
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
  // Rules between options can be tested only after the loop, since the options may come in either
  // order. --wait-timeout is looked up in `seen` because its field has a default and does not show
  // whether it was given.
  if (o.preview && *o.preview == o.output)
    error = "the preview and the FITS file are the same file";
  else if (o.wait_tolerance_c && !o.cooler_c)
    error = "--wait-temp needs --cooler TARGET";
  else if (seen.count("--wait-timeout") && !o.wait_tolerance_c)
    error = "--wait-timeout needs --wait-temp TOLERANCE";
  return result;
}

// Ranges printed through `range`, the binning limit and the traffic default follow the code. The
// other numbers are typed into the text and must be changed by hand with the values they describe.
std::string usage() {
  // The ranges are the camera's (camera_limits.h).
  const auto range = [](const ControlOption &o, double scale) {
    // Divided by the same scale as in parse_control: 1000 turns the exposure limits from
    // microseconds into milliseconds.
    const auto &facts = morvax::client::control_facts(o.control);
    return number_text(facts.min / scale) + " to " + number_text(facts.max / scale);
  };
  const double default_traffic =
      morvax::client::control_facts(morvax::client::Control::traffic).initial;
  return "usage: morvax_capture [options] FILE.fits  (or .fit, .fts)\n"
         "       morvax_capture --list\n"
         "Takes one frame (or N live frames) through morvax_wrapper and writes each as FITS.\n"
         "\n"
         "  -o, --output FILE      FITS file to write (or give it as the argument);\n"
         "                         with --count N > 1: FILE_0001.fits ... FILE_N.fits\n"
         "  -n, --count N          take N live frames (live stream mode), 1 to 1000000;\n"
         "                         without it, one single-frame exposure\n"
         "  -e, --exposure MS      exposure in milliseconds, " +
         range(exposure_option, 1000) +
         " (default 50;\n"
         "                         whole microseconds)\n"
         "  -g, --gain G           gain, " +
         range(gain_option, 1) +
         " in whole steps (default 50)\n"
         "      --offset O         offset, " +
         range(offset_option, 1) +
         " in whole steps (default 50)\n"
         "  -b, --bin N|NxM        binning, 1 to " +
         std::to_string(max_bin) +
         " (default 1)\n"
         "  -r, --region X,Y,W,H   region in binned pixels (default: the whole binned chip)\n"
         "      --bits 8|16        bits per pixel (default 16)\n"
         "      --traffic T        the link's traffic setting, " +
         range(traffic_option, 1) +
         " (default: the camera's,\n"
         "                         " +
         number_text(default_traffic) +
         "). Lower is a faster link: shorter readouts and more\n"
         "                         frames a second (0: the most), at the price of more\n"
         "                         load on a shared USB bus, where transfers may then\n"
         "                         fail; higher is gentler on the bus and slower\n"
         "      --debayer          debayer a colour sensor (3-channel frames)\n"
         "      --camera INDEX     camera to open (default 0)\n"
         "      --read-mode INDEX  read mode (default 0)\n"
         "      --list             list the cameras: index, identifier, sensor, size,\n"
         "                         read modes; nothing else is done\n"
         "  -p, --preview FILE.png also write an 8-bit PNG preview (numbered like the FITS)\n"
         "      --stretch MODE     preview stretch: auto (default; from the median and its\n"
         "                         deviation, background at a quarter of full scale),\n"
         "                         linear (minimum to maximum), asinh (full range)\n"
         "      --timeout S        live: give up when no frame came for S seconds\n"
         "                         (default 10 s plus three exposures)\n"
         "      --pool-size SIZE   live: memory for frames waiting to be written, in\n"
         "                         bytes or with K, M, G (default 512M); when it is full\n"
         "                         the frames that cannot be kept are counted and reported\n"
         "      --bayer PATTERN    the colour sensor's mosaic (RGGB, BGGR, GRBG, GBRG),\n"
         "                         refused on a monochrome one: written as BAYERPAT on raw\n"
         "                         unbinned frames, whose previews are in colour\n"
         "      --frame-type TYPE  light (default), dark, bias or flat (IMAGETYP)\n"
         "      --object, --telescope, --observer, --filter TEXT\n"
         "                         written as OBJECT, TELESCOP, OBSERVER, FILTER\n"
         "      --focal-length MM, --aperture MM   written as FOCALLEN, APTDIA\n"
         "      --cooler TARGET    regulate the sensor to TARGET C, " +
         range(cooler_option, 1) +
         " (SET-TEMP)\n"
         "      --wait-temp TOL    first wait until the sensor is within TOL C of TARGET\n"
         "      --wait-timeout S   give up that wait after S seconds (default 600)\n"
         "      --overwrite        replace existing regular files (refused otherwise;\n"
         "                         devices, directories, links are never replaced)\n"
         "  -q, --quiet            no progress bar (it is shown only on a terminal)\n"
         "  -h, --help             this text\n"
         "      --version          the tool's version\n"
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

// Puts the frame's number before the extension: "out/m31.fits" with index 7 of 20 becomes
// "out/m31_0007.fits". A single frame keeps its path unchanged.
std::string numbered_path(const std::string &path, std::uint32_t index, std::uint32_t count) {
  if (count <= 1) return path;
  char number[16];
  // Four digits are a minimum, so 12345 gives "_12345" and names sort in frame order only up to
  // 9999. The largest 32-bit index takes 11 characters and fits the buffer.
  std::snprintf(number, sizeof number, "_%04u", index);
  auto slash = path.find_last_of("/\\");
  auto dot = path.find_last_of('.');
  // The number goes at the end when the name has no extension: no dot at all, a dot only in a
  // directory ("run.1/frame"), or a dot that starts the name, as in a hidden file.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return path + number;
  return path.substr(0, dot) + number + path.substr(dot);
}

}  // namespace morvax_capture

/*
 * Turns the text of a scenario file into a Scenario and answers per-call questions about the rules
 * in it. load_scenario() reads a bounded amount of text; parse_scenario() checks its nesting,
 * parses the JSON and hands each top-level key to a parser that checks the value before storing
 * it. A fault found on the way goes to fail(), which throws ScenarioError, so a caller gets a
 * complete Scenario or none. The stored rules are then evaluated by StatusRule::status_of(),
 * LiveFailures::fails() and Scenario::writes(), which change nothing.
 */
#include "scenario.h"

#include "clock.h"
#include "model.h"

#include <cassert>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#if defined(_WIN32)
#  include <cstdio>
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include <nlohmann/json.hpp>

namespace morvax_sim {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string &message) {
  throw ScenarioError(message);
}

// A value as an error text shows it: its JSON text, cut short when long, so
// that the line about a fault stays a line.
std::string shown(const json &value) {
  constexpr std::size_t most = 120;
  // With the default error handler dump() throws on text that is not valid UTF-8; replacing the
  // bad bytes lets the error about the value itself come out.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > most) text = text.substr(0, most) + "...";
  return text;
}

// A name from the file (a key, an operation's name) in quotes, escaped and
// cut short as a value is: a newline or an escape sequence in it must not
// reach the terminal raw.
std::string in_quotes(std::string_view key) {
  // Dumping the name as a JSON string adds the quotes and the escapes, so a newline comes out as a
  // backslash and an n.
  return shown(json(std::string(key)));
}

// The error text's name of a key inside an object key: "key \"chip.x\"".
std::string key_path(std::string_view parent, std::string_view key) {
  std::string path(parent);
  path.push_back('.');
  path.append(key);
  return "key " + in_quotes(path);
}

// An unsigned integer up to `max`: a JSON number, or a "0x..." hex string.
std::uint64_t unsigned_value(const json &value, const std::string &what, std::uint64_t max) {
  // Built up front because several branches below end in this message; `max` also picks the
  // wording.
  const std::string expected =
      what + ": expected " +
      (max == 0xFFFFFFFFu ? "a 32-bit unsigned integer" : "an unsigned integer") +
      " (number or \"0x...\" hex string)";
  // The JSON library stores a whole number without a sign as unsigned, so an integer that fails
  // this test but passes the next one was written with a minus. Numbers such as 1.5 or 1e3 are
  // floating point and fall through to the last line.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) fail(what + ": " + shown(value) + " is out of range");
    return v;
  }
  if (value.is_number_integer()) fail(what + ": " + shown(value) + " is negative");
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // 3 to 18 characters are the prefix and 1 to 16 hex digits. Sixteen digits fill 64 bits
    // exactly, so the shift in the loop below cannot push a set bit out.
    if (text.size() < 3 || text.size() > 18 ||
        (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0))
      fail(expected + ", got " + shown(value));
    std::uint64_t v = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
      const char c = text[i];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        fail(expected + ", got " + shown(value));
      // Each digit moves the earlier ones up four bits: "0x1F" gives 1, then 16 | 15 = 31.
      v = (v << 4) | static_cast<std::uint64_t>(digit);
    }
    if (v > max) fail(what + ": " + shown(value) + " is out of range");
    return v;
  }
  fail(expected + ", got " + shown(value));
}

std::uint32_t u32(const json &value, const std::string &what) {
  // The cast loses nothing, since larger values have already been refused.
  return static_cast<std::uint32_t>(unsigned_value(value, what, 0xFFFFFFFFu));
}

// `min` itself is accepted, so the callers that pass 0.0 let a zero through.
double number(const json &value, const std::string &what, double min) {
  if (!value.is_number()) fail(what + ": expected a number, got " + shown(value));
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < min)
    fail(what + ": " + shown(value) + " is out of range (a number >= " + json(min).dump() + ")");
  return v;
}

// Has to come before a loop over items(): that also walks an array, with the indexes as keys, and
// the error would then speak of an unknown key "0".
const json &object(const json &value, const std::string &what) {
  if (!value.is_object()) fail(what + ": expected an object, got " + shown(value));
  return value;
}

// Refuses keys outside the list but does not ask for the listed ones; a caller that needs a key
// tests for it separately.
void only_keys(const json &value, const std::string &what,
               std::initializer_list<const char *> keys) {
  for (const auto &[key, _] : value.items()) {
    bool known = false;
    for (const char *k : keys) known = known || key == k;
    if (!known) fail("unknown key " + in_quotes(key) + " in " + what);
  }
}

Op op_named(const std::string &name, const std::string &what) {
  const auto op = op_by_name(name);
  if (!op) fail(what + ": " + in_quotes(name) + " is not an SDK operation");
  return *op;
}

// A key that is absent leaves its field untouched. Pixel counts and depth must be whole numbers,
// while the sizes may have fractions.
void parse_chip(const json &value, ChipOverride &chip) {
  object(value, "key \"chip\"");
  for (const auto &[key, v] : value.items()) {
    const std::string what = key_path("chip", key);
    if (key == "image_width")
      chip.image_width = u32(v, what);
    else if (key == "image_height")
      chip.image_height = u32(v, what);
    else if (key == "bits_per_pixel")
      chip.bits_per_pixel = u32(v, what);
    else if (key == "chip_width_mm")
      chip.chip_width_mm = number(v, what, 0.0);
    else if (key == "chip_height_mm")
      chip.chip_height_mm = number(v, what, 0.0);
    else if (key == "pixel_width_um")
      chip.pixel_width_um = number(v, what, 0.0);
    else if (key == "pixel_height_um")
      chip.pixel_height_um = number(v, what, 0.0);
    else
      fail("unknown key " + in_quotes(key) + " in \"chip\"");
  }
}

// An operation's rule is either a bare status for every call or an array of entries that each name
// a call. For example, [{"call": 2, "status": 5}, {"from_call": 10, "status": 7}] gives 5 on call
// 2 and 7 from call 10 on.
void parse_status(const json &value, std::array<StatusRule, op_count> &status) {
  object(value, "key \"status\"");
  for (const auto &[name, rule] : value.items()) {
    const std::string what = key_path("status", name);
    const Op op = op_named(name, "key \"status\"");
    if (op == Op::OpenMORVAX)
      fail(what + ": OpenMORVAX returns a handle, not a status (use \"open_returns_null\")");
    StatusRule &r = status[op_index(op)];
    if (!rule.is_array()) {
      r.every_call = u32(rule, what);
      continue;
    }
    for (const json &entry : rule) {
      object(entry, what + " entry");
      only_keys(entry, what + " entry", {"call", "from_call", "status"});
      const bool from = entry.contains("from_call");
      // The comparison holds when both call keys are present or both are missing, so exactly one
      // of them gets past it. The at() calls below rely on this check.
      if (from == entry.contains("call") || !entry.contains("status"))
        fail(what + ": every entry needs \"call\" or \"from_call\", and \"status\", got " +
             shown(entry));
      const char *key = from ? "from_call" : "call";
      const std::uint64_t call = unsigned_value(entry.at(key), what + " \"" + key + "\"",
                                                std::numeric_limits<std::uint64_t>::max());
      // Calls are numbered from 1, so a rule for call 0 could never match as written. Two entries
      // with the same key and number do not add up: the later one replaces the earlier.
      if (call == 0) fail(what + ": \"" + key + "\" counts from 1, got 0");
      (from ? r.from_call : r.nth_call)[call] = u32(entry.at("status"), what + " \"status\"");
    }
  }
}

// Each entry is "Operation" for all its outputs or "Operation:output" for one. The result is a bit
// mask per operation, with the bits that OpInfo::output_bit() hands out.
void parse_unwritten(const json &value, std::array<std::uint32_t, op_count> &unwritten) {
  if (!value.is_array())
    fail("key \"unwritten\": expected an array of strings, got " + shown(value));
  for (const json &entry : value) {
    if (!entry.is_string())
      fail("key \"unwritten\": expected an array of strings, got " + shown(entry));
    const std::string text = entry.get<std::string>();
    const std::size_t colon = text.find(':');
    // Without a colon `colon` is npos, and substr() then returns the whole text as the operation's
    // name.
    const Op op = op_named(text.substr(0, colon), "key \"unwritten\"");
    const OpInfo &info = op_info(op);
    if (info.outputs().empty())
      fail("key \"unwritten\": " + in_quotes(info.name) + " has no outputs");
    if (colon == std::string::npos) {
      // All bits set covers every output, whatever their number; a later entry for a single output
      // changes nothing.
      unwritten[op_index(op)] = ~0u;
      continue;
    }
    const std::string output = text.substr(colon + 1);
    const auto bit = info.output_bit(output);
    if (!bit)
      fail("key \"unwritten\": " + in_quotes(info.name) + " has no output " + in_quotes(output));
    // Or-ing lets several entries for one operation add up: outputs with bits 1 and 4 give the
    // mask 5.
    unwritten[op_index(op)] |= *bit;
  }
}

void parse_live_failures(const json &value, LiveFailures &live) {
  object(value, "key \"live_failures\"");
  for (const auto &[key, v] : value.items()) {
    const std::string what = key_path("live_failures", key);
    if (key == "every") {
      live.every = u32(v, what);
      // LiveFailures::fails() takes the read number modulo this value, so a zero must not get
      // through.
      if (*live.every == 0) fail(what + ": must be at least 1");
    } else if (key == "first") {
      live.first = u32(v, what);
    } else if (key == "from_frame") {
      live.from_frame = u32(v, what);
    } else {
      fail("unknown key " + in_quotes(key) + " in \"live_failures\"");
    }
  }
}

// Any 32-bit value is taken, 0 included; nothing here compares the override with the chip or with
// the other fields.
void parse_frame_geometry(const json &value, FrameGeometryOverride &g) {
  object(value, "key \"frame_geometry\"");
  for (const auto &[key, v] : value.items()) {
    const std::string what = key_path("frame_geometry", key);
    if (key == "width")
      g.width = u32(v, what);
    else if (key == "height")
      g.height = u32(v, what);
    else if (key == "bits_per_pixel")
      g.bits_per_pixel = u32(v, what);
    else if (key == "channels")
      g.channels = u32(v, what);
    else
      fail("unknown key " + in_quotes(key) + " in \"frame_geometry\"");
  }
}

// Names of the controls the camera keeps as plain settings: what a mode
// change can reset.
std::vector<std::uint32_t> parse_reset_controls(const json &value) {
  // The accepted names, joined for the error text. They come from the control table, so the
  // message follows when a control gains or loses a setting.
  std::string known;
  for (const ControlSpec &spec : control_specs())
    if (spec.setting != nullptr) known += (known.empty() ? "" : ", ") + spec.scenario_name;
  const std::string what = "key \"reset_on_mode_change\"";
  if (!value.is_array()) fail(what + ": expected an array of control names, got " + shown(value));
  std::vector<std::uint32_t> ids;
  for (const json &entry : value) {
    if (!entry.is_string())
      fail(what + ": expected an array of control names, got " + shown(entry));
    const ControlSpec *spec = control_named(entry.get<std::string>());
    // A known control is refused too when it has no double setting, which is the case for `bits`,
    // the cooler's controls and those kept in `stored`.
    if (spec == nullptr || spec->setting == nullptr)
      fail(what + ": " + shown(entry) + " is not a control a mode change can reset (" + known +
           ")");
    ids.push_back(spec->id);
  }
  // The ids keep the file's order, and a name given twice appears twice.
  return ids;
}

// Seconds of real time: a number from 0 to a day.
double seconds_value(const json &value, const std::string &what) {
  const double v = number(value, what, 0.0);
  if (v > 86400) fail(what + ": " + shown(value) + " is out of range (0 to 86400 seconds)");
  return v;
}

Vanish parse_vanish(const json &value) {
  object(value, "key \"vanish\"");
  Vanish v;
  // Kept apart from the value because 0 seconds is a valid entry, so the number alone cannot tell
  // whether the key was given.
  bool has_seconds = false;
  for (const auto &[key, item] : value.items()) {
    const std::string what = key_path("vanish", key);
    if (key == "after_frames") {
      v.after_frames = u32(item, what);
    } else if (key == "after_calls") {
      v.after_calls = u32(item, what);
      if (*v.after_calls == 0) fail(what + ": counts from 1, got 0");
    } else if (key == "seconds") {
      v.seconds = seconds_value(item, what);
      has_seconds = true;
    } else {
      fail("unknown key " + in_quotes(key) + " in \"vanish\"");
    }
  }
  // Negating both turns them into presence flags; they are equal when both or neither are given,
  // and both cases are refused.
  if (!v.after_frames == !v.after_calls)
    fail("key \"vanish\": needs \"after_frames\" or \"after_calls\" (one of them), got " +
         shown(value));
  if (!has_seconds) fail("key \"vanish\": needs \"seconds\", got " + shown(value));
  return v;
}

// Stores at most one rule per operation. Each key of a rule may be left out, and its field then
// keeps the default of BlockRule, so an empty object is accepted as well.
void parse_block(const json &value, std::array<std::optional<BlockRule>, op_count> &block) {
  object(value, "key \"block\"");
  for (const auto &[name, rule] : value.items()) {
    const std::string what = key_path("block", name);
    const Op op = op_named(name, "key \"block\"");
    const OpInfo &info = op_info(op);
    // The handle is recognised by the type text of the first parameter. The test for an empty list
    // comes first because front() needs an element.
    if (info.parameters.empty() || info.parameters.front().type != "MORVAX_HANDLE")
      fail(what + ": only an operation on a camera handle can be blocked");
    object(rule, what);
    only_keys(rule, what, {"call", "from_call", "seconds"});
    if (rule.contains("call") && rule.contains("from_call"))
      fail(what + ": \"call\" or \"from_call\", not both");
    BlockRule r;
    for (const char *key : {"call", "from_call"}) {
      if (!rule.contains(key)) continue;
      const std::uint64_t n = unsigned_value(rule.at(key), what + " \"" + key + "\"",
                                             std::numeric_limits<std::uint64_t>::max());
      // Zero is refused for the same reason as in parse_status(): calls count from 1.
      if (n == 0) fail(what + ": \"" + key + "\" counts from 1, got 0");
      (std::string(key) == "call" ? r.call : r.from_call) = n;
    }
    if (rule.contains("seconds"))
      r.seconds = seconds_value(rule.at("seconds"), what + " \"seconds\"");
    block[op_index(op)] = r;
  }
}

std::string one_line(std::string text) {
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

// The most specific rule wins: an exact call number, then the latest started range, then the rule
// for every call. With from_call {3: 5, 10: 0} and nth_call {4: 7}, call 4 gives 7, call 5 gives
// 5, call 12 gives 0, and call 2 falls through to every_call.
std::optional<std::uint32_t> StatusRule::status_of(std::uint64_t call) const {
  if (const auto it = nth_call.find(call); it != nth_call.end()) return it->second;
  // The latest "from then on" rule that has begun.
  if (auto it = from_call.upper_bound(call); it != from_call.begin()) return std::prev(it)->second;
  return every_call;
}

// The three conditions are independent and one is enough. With every = 3, reads 3, 6 and 9 fail;
// with first = 2, reads 1 and 2 fail. from_frame looks at the frames delivered instead: with 5,
// reads fail once five have been delivered. `read` must count from 1, as 0 would satisfy both of
// the first two conditions.
bool LiveFailures::fails(std::uint64_t read, std::uint64_t delivered) const {
  return (every && read % *every == 0) || (first && read <= *first) ||
         (from_frame && delivered >= *from_frame);
}

bool Scenario::writes(Op op, std::string_view output) const {
  const auto bit = op_info(op).output_bit(output);
  assert(bit && "an output name the export table does not know");
  // With assertions compiled out, an unknown output name counts as written; testing `!bit` first
  // also keeps the empty optional from being dereferenced.
  return !bit || (unwritten[op_index(op)] & *bit) == 0;
}

namespace {

// How deep the scenario's arrays and objects may nest (its keys need 4): the
// bound keeps parsing and every later walk of the value off the stack's edge.
constexpr int max_nesting = 64;

// Whether `text` nests arrays and objects deeper than `max_nesting`; strings
// are skipped, so brackets inside them do not count.
bool nests_too_deep(const std::string &text) {
  // The text is not known to be valid JSON yet. A stray closing bracket can take the depth below
  // zero, but the parser stops at that same bracket, so brackets counted too low after it are
  // never parsed.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that an escaped quote does not end the string and make the
      // brackets after it count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth 64 still passes; the 65th open bracket ends the scan.
      if (++depth > max_nesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// `base_dir` is what a relative journal path is resolved against. The nesting check has to stay
// ahead of json::parse(), and the parser's own exceptions are turned into ScenarioError.
Scenario parse_scenario(const std::string &text, const std::filesystem::path &base_dir) {
  if (nests_too_deep(text))
    fail("arrays and objects nested more than " + std::to_string(max_nesting) + " deep");
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception &e) {
    fail("not valid JSON: " + one_line(e.what()));
  }
  if (!doc.is_object())
    fail(std::string("expected a JSON object at the top, got ") + doc.type_name());
  Scenario s;
  // The library keeps an object's keys sorted, so with several faults the first reported is the
  // first by key, not by place in the file. Each key fills its own field, so the order does not
  // affect the result. Of a key given twice at the top level, the last value counts.
  for (const auto &[key, v] : doc.items()) {
    const std::string what = "key " + in_quotes(key);
    if (key == "camera_count") {
      s.camera_count = u32(v, what);
    } else if (key == "scan_order") {
      // Comparing a JSON value with a text is false for any other type, so a number or null here
      // ends in the error below without a type check.
      if (v == "forward")
        s.scan_reversed = false;
      else if (v == "reversed")
        s.scan_reversed = true;
      else
        fail(what + ": expected \"forward\" or \"reversed\", got " + shown(v));
    } else if (key == "sensor") {
      if (v == "mono")
        s.sensor = SensorKind::mono;
      else if (v == "color")
        s.sensor = SensorKind::color;
      else
        fail(what + ": expected \"mono\" or \"color\", got " + shown(v));
    } else if (key == "chip") {
      parse_chip(v, s.chip);
    } else if (key == "camera_id") {
      if (!v.is_string()) fail(what + ": expected a string, got " + shown(v));
      s.camera_id = v.get<std::string>();
    } else if (key == "open_returns_null") {
      if (!v.is_boolean()) fail(what + ": expected true or false, got " + shown(v));
      s.open_returns_null = v.get<bool>();
    } else if (key == "stamp") {
      if (!v.is_boolean()) fail(what + ": expected true or false, got " + shown(v));
      s.stamp = v.get<bool>();
    } else if (key == "handle") {
      s.handle = unsigned_value(v, what, std::numeric_limits<std::uint64_t>::max());
      // Zero would be a null handle, which callers could not tell from a failed open; that case
      // has its own key.
      if (*s.handle == 0) fail(what + ": a null handle is no handle (use \"open_returns_null\")");
    } else if (key == "read_modes") {
      if (!v.is_array()) fail(what + ": expected an array of strings, got " + shown(v));
      // Collected apart and moved in once each entry has proved to be a string. An empty array
      // passes.
      std::vector<std::string> modes;
      for (const json &m : v) {
        if (!m.is_string()) fail(what + ": expected an array of strings, got " + shown(m));
        modes.push_back(m.get<std::string>());
      }
      s.read_modes = std::move(modes);
    } else if (key == "status") {
      parse_status(v, s.status);
    } else if (key == "unwritten") {
      parse_unwritten(v, s.unwritten);
    } else if (key == "live_failures") {
      parse_live_failures(v, s.live_failures);
    } else if (key == "live_failure_status") {
      s.live_failure_status = u32(v, what);
      if (s.live_failure_status == 0)
        fail(what + ": 0 would report a frame that was not delivered");
    } else if (key == "frame_geometry") {
      parse_frame_geometry(v, s.frame_geometry);
    } else if (key == "seed") {
      s.seed = u32(v, what);
    } else if (key == "time_scale") {
      s.time_scale = number(v, what, 0.0);
      // Zero is allowed besides the range and has to be let through explicitly, as it lies below
      // min_time_scale.
      if (s.time_scale != 0.0 && (s.time_scale < min_time_scale || s.time_scale > max_time_scale))
        fail(what + ": " + shown(v) + " is out of range (0, or a number from 1e-6 to 1e6)");
    } else if (key == "reset_on_mode_change") {
      s.reset_on_mode_change = parse_reset_controls(v);
    } else if (key == "vanish") {
      s.vanish = parse_vanish(v);
    } else if (key == "block") {
      parse_block(v, s.block);
    } else if (key == "journal") {
      // The type test must come first: get<std::string>() throws the library's own exception on
      // another type, and that is not caught here.
      if (!v.is_string() || v.get<std::string>().empty())
        fail(what + ": expected a file path, got " + shown(v));
      const std::string name = v.get<std::string>();
      // JSON text is UTF-8. Going through std::u8string tells the path so; from a plain
      // std::string, Windows would read the bytes in its own code page.
      const std::filesystem::path path(std::u8string(name.begin(), name.end()));
      // For a scenario in /a/b, "run.log" becomes /a/b/run.log, wherever the program was started.
      s.journal = path.is_absolute() ? path : base_dir / path;
    } else {
      fail("unknown key " + in_quotes(key));
    }
  }
  return s;
}

namespace {

// The file's bytes, if it is a regular file of at most max_scenario_bytes.
// Opened without blocking and checked once open, so that a FIFO or a device
// (named, or swapped in under the name) is refused, never waited on or read
// without end.
std::string scenario_text(const std::filesystem::path &file) {
  std::error_code ec;
  // POSIX can open a directory for reading, so without this test the message would be the general
  // one about irregular files. The error_code overload does not throw; a missing file gives false
  // and fails at the open below.
  if (std::filesystem::is_directory(file, ec)) fail("cannot be read: it is a directory");
  std::string text;
#if defined(_WIN32)
  // The exists() test leaves a missing file to the open below, which reports it as unreadable and
  // not as an irregular file.
  if (std::filesystem::exists(file, ec) && !std::filesystem::is_regular_file(file, ec))
    fail("cannot be read: it is not a regular file");
  FILE *in = _wfopen(file.c_str(), L"rb");
  if (in == nullptr) fail("cannot be read");
  // One byte more than the limit: if that byte gets filled the file is too large, and the rest of
  // it need not be read to know.
  text.resize(max_scenario_bytes + 1);
  const std::size_t got = std::fread(text.data(), 1, text.size(), in);
  // Has to be asked before fclose(), after which the stream may not be used.
  const bool bad = std::ferror(in) != 0;
  std::fclose(in);
  if (bad) fail("cannot be read");
  text.resize(got);
#else
  // O_NONBLOCK makes opening a FIFO return at once even with no writer. O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail("cannot be read");
  struct stat st {};
  // Asks the open descriptor, not the name, so the file checked is the file read. fail() throws
  // and nothing owns `fd`, so each error path closes it first.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail("cannot be read: it is not a regular file (a FIFO, a device, ...)");
  }
  text.resize(max_scenario_bytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    // read() may return fewer bytes than asked for, so the loop goes on until end of file (0) or a
    // full buffer. A call interrupted by a signal is repeated.
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fail("cannot be read");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts the buffer to what was read, or the parser would see the zero bytes of the unused part.
  text.resize(got);
#endif
  // A file of exactly max_scenario_bytes passes; the size here is at most one more than that.
  if (text.size() > max_scenario_bytes)
    fail("is larger than " + std::to_string(max_scenario_bytes) + " bytes (1 MiB)");
  return text;
}

}  // namespace

// For a bare file name parent_path() is empty, so a relative journal path then stays relative to
// the working directory.
Scenario load_scenario(const std::filesystem::path &file) {
  return parse_scenario(scenario_text(file), file.parent_path());
}

}  // namespace morvax_sim

// Every SDK operation as a test can call it: the arguments come from a kit
// of outputs pre-filled with sentinels, so a test sees which outputs a call
// wrote, and can hand any one of them in as null.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace sim_tests {

// Gives the parameterised tests one row per SDK operation, so that a rule for all operations is
// written once. op_call turns an operation into an OpCall; a test opens a camera, runs prepare if
// there is one, then runs call with a Kit, whose memory the operation writes into. The return
// value comes back as a Result, which failed reads by its kind, and the kit tells afterwards what
// was written. The functions behind op_calls pick the rows a suite needs.
inline constexpr std::uint32_t sentinel_u32 = 0xDEADBEEF;
inline constexpr double sentinel_f64 = -12345.0;
inline constexpr char sentinel_char = '#';
inline constexpr std::uint8_t sentinel_byte = 0x5A;
inline constexpr std::size_t text_room = 48;  // a 40-byte buffer and 8 bytes more

class Kit {
 public:
  // The default of 6144 bytes holds a full 64 x 48 frame of 16 bits and one channel, which is
  // small_camera's size. The 64 bytes after it stay at the sentinel, so a write past the frame
  // shows up. A frame of three channels needs a larger argument.
  explicit Kit(std::size_t frame_bytes = 64 * 48 * 2) : frame_(frame_bytes + 64, sentinel_byte) {}
  // The names are those the cases of op_call use, and "data" for the frame. Fill this before the
  // call, since the pointers are handed out while its arguments are built.
  std::set<std::string> nulled;  // outputs to pass as null

  // The slot is made at the first request and found again later. A std::map does not move its
  // elements, so pointers already handed to the same call stay good while further slots are added.
  // The slot is made even for a nulled output, so that written can answer false for it.
  std::uint32_t *u32(const std::string &name) {
    auto [it, fresh] = u32_.try_emplace(name, sentinel_u32);
    return nulled.count(name) ? nullptr : &it->second;
  }
  double *f64(const std::string &name) {
    auto [it, fresh] = f64_.try_emplace(name, sentinel_f64);
    return nulled.count(name) ? nullptr : &it->second;
  }
  char *text(const std::string &name) {
    // A new array starts as zeros, so it is filled with the sentinel, but only when fresh: filling
    // it at each request would wipe what an earlier call wrote.
    auto [it, fresh] = text_.try_emplace(name);
    if (fresh) it->second.fill(sentinel_char);
    return nulled.count(name) ? nullptr : it->second.data();
  }
  std::uint8_t *frame() { return nulled.count("data") ? nullptr : frame_.data(); }

  // Whether output `name` holds something else than its sentinel.
  bool written(const std::string &name) const {
    if (const auto it = u32_.find(name); it != u32_.end()) return it->second != sentinel_u32;
    if (const auto it = f64_.find(name); it != f64_.end()) return it->second != sentinel_f64;
    // The first character is enough, as even an empty text puts its terminator there. A text that
    // itself began with # would count as not written.
    if (const auto it = text_.find(name); it != text_.end()) return it->second[0] != sentinel_char;
    // Only the first byte is compared, so a frame that begins with 0x5A would count as not
    // written.
    if (name == "data") return frame_[0] != sentinel_byte;
    // A name that no call has asked for is a slip in the test, so it fails instead of passing as
    // an unwritten output.
    ADD_FAILURE() << "no output " << name << " in the kit";
    return false;
  }
  // Text outputs never get bytes past the 40 of their buffer.
  bool text_room_untouched() const {
    for (const auto &[name, buffer] : text_)
      for (std::size_t i = MORVAX_TEXT_BUFFER_SIZE; i < text_room; ++i)
        if (buffer[i] != sentinel_char) return false;
    return true;
  }
  const std::array<char, text_room> &text_buffer(const std::string &name) const {
    // Throws std::out_of_range when no call has asked for this text.
    return text_.at(name);
  }
  bool frame_tail_untouched(std::size_t frame_bytes) const {
    // Give the size of the frame really delivered. After a 16 x 8 frame of 8 bits that is 128, and
    // with the default kit bytes 128 to 6207 must still be the sentinel. A size at or past the
    // buffer's end checks nothing.
    for (std::size_t i = frame_bytes; i < frame_.size(); ++i)
      if (frame_[i] != sentinel_byte) return false;
    return true;
  }

 private:
  std::map<std::string, std::uint32_t> u32_;
  std::map<std::string, double> f64_;
  std::map<std::string, std::array<char, text_room>> text_;
  std::vector<std::uint8_t> frame_;
};

// What an operation returned, whatever its type.
struct Result {
  std::uint32_t u = 0;
  double d = 0;
  MORVAX_HANDLE h = nullptr;
  // Says which field counts: u for a status or a count, h for a handle, d for a value. Status and
  // count share u but fail differently, so they need separate kinds.
  enum Kind { status, count, handle, value } kind = status;
};
inline Result status_result(std::uint32_t u) {
  return {u, 0, nullptr, Result::status};
}
inline Result count_result(std::uint32_t u) {
  return {u, 0, nullptr, Result::count};
}

struct OpCall {
  Op op;
  // False for the five operations that take no camera handle; their calls ignore the one they are
  // given.
  bool per_camera;
  // Puts the camera where the call can succeed (an exposure to read, live
  // capture running); may be empty.
  std::function<void(Simulator &, MORVAX_HANDLE)> prepare;
  // The statuses of the calls made in prepare are dropped, so a failed preparation shows only in
  // what this call returns.
  std::function<Result(Simulator &, MORVAX_HANDLE, Kit &)> call;
};

inline std::ostream &operator<<(std::ostream &out, const OpCall &c) {
  // GoogleTest prints a parameter with this operator, so a failure names the operation and not the
  // raw bytes of the row.
  return out << op_info(c.op).name;
}

// The call of operation `op`, one case per SDK operation.  An operation of
// the export table without its case here stops the build ("enumeration
// value ... not handled in switch"): add its case to this file.
inline OpCall op_call(Op op) {
  using S = Simulator;
  using H = MORVAX_HANDLE;
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
  // Leave this without a default label: -Wswitch says nothing about a missing enumerator once
  // there is one, and a new operation would then get past the build.
  switch (op) {
    case Op::InitMORVAXResource:
      return {op, false, {}, [](S &s, H, Kit &) { return status_result(s.InitMORVAXResource()); }};
    case Op::ReleaseMORVAXResource:
      return {
          op, false, {}, [](S &s, H, Kit &) { return status_result(s.ReleaseMORVAXResource()); }};
    case Op::ScanMORVAX:
      return {op, false, {}, [](S &s, H, Kit &) { return count_result(s.ScanMORVAX()); }};
    case Op::GetMORVAXId:
      return {op, false, {}, [](S &s, H, Kit &k) {
                return status_result(s.GetMORVAXId(0, k.text("id")));
              }};
    case Op::OpenMORVAX:
      return {op, false, {}, [](S &s, H, Kit &) {
                // Not MVX-SIM-0001, which is the id a small_camera scenario gives for index 0.
                char id[] = "MVX-SIM-0002";
                return Result{0, 0, s.OpenMORVAX(id), Result::handle};
              }};
    case Op::CloseMORVAX:
      return {op, true, {}, [](S &s, H h, Kit &) { return status_result(s.CloseMORVAX(h)); }};
    case Op::GetMORVAXNumberOfReadModes:
      return {op, true, {}, [](S &s, H h, Kit &k) {
                return status_result(s.GetMORVAXNumberOfReadModes(h, k.u32("count")));
              }};
    case Op::GetMORVAXReadModeName:
      return {op, true, {}, [](S &s, H h, Kit &k) {
                return status_result(s.GetMORVAXReadModeName(h, 0, k.text("name")));
              }};
    case Op::SetMORVAXReadMode:
      return {
          op, true, {}, [](S &s, H h, Kit &) { return status_result(s.SetMORVAXReadMode(h, 1)); }};
    case Op::SetMORVAXStreamMode:
      return {op, true, {}, [](S &s, H h, Kit &) {
                return status_result(s.SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE));
              }};
    case Op::InitMORVAX:
      return {op, true, {}, [](S &s, H h, Kit &) { return status_result(s.InitMORVAX(h)); }};
    case Op::SetMORVAXDebayerOnOff:
      return {op, true, {}, [](S &s, H h, Kit &) {
                return status_result(s.SetMORVAXDebayerOnOff(h, 0));
              }};
    case Op::SetMORVAXBinMode:
      return {op, true, {}, [](S &s, H h, Kit &) {
                return status_result(s.SetMORVAXBinMode(h, 2, 2));
              }};
    case Op::SetMORVAXResolution:
      return {op, true, {}, [](S &s, H h, Kit &) {
                // Fits the 64 x 48 chip: the area ends at column 17 and row 9.
                return status_result(s.SetMORVAXResolution(h, 1, 1, 16, 8));
              }};
    case Op::GetMORVAXChipInfo:
      return {op, true, {}, [](S &s, H h, Kit &k) {
                // The names are the header's parameter names and also the keys for nulling an
                // output or asking whether it was written, so a misspelt one would make a test
                // null nothing. Each has its own slot, so the order in which the arguments are
                // evaluated does not matter.
                return status_result(s.GetMORVAXChipInfo(
                    h, k.f64("chip_width_mm"), k.f64("chip_height_mm"), k.u32("image_width"),
                    k.u32("image_height"), k.f64("pixel_width_um"), k.f64("pixel_height_um"),
                    k.u32("bits_per_pixel")));
              }};
    case Op::GetMORVAXEffectiveArea:
      return {op, true, {}, [](S &s, H h, Kit &k) {
                return status_result(s.GetMORVAXEffectiveArea(h, k.u32("start_x"), k.u32("start_y"),
                                                              k.u32("width"), k.u32("height")));
              }};
    case Op::GetMORVAXOverScanArea:
      return {op, true, {}, [](S &s, H h, Kit &k) {
                return status_result(s.GetMORVAXOverScanArea(h, k.u32("start_x"), k.u32("start_y"),
                                                             k.u32("width"), k.u32("height")));
              }};
    case Op::GetMORVAXMemLength:
      return {op, true, {}, [](S &s, H h, Kit &) { return count_result(s.GetMORVAXMemLength(h)); }};
    case Op::ExpMORVAXSingleFrame:
      return {
          op, true, {}, [](S &s, H h, Kit &) { return status_result(s.ExpMORVAXSingleFrame(h)); }};
    case Op::GetMORVAXSingleFrame:
      return {op, true, [](S &s, H h) { s.ExpMORVAXSingleFrame(h); },
              [](S &s, H h, Kit &k) {
                return status_result(s.GetMORVAXSingleFrame(h, k.u32("width"), k.u32("height"),
                                                            k.u32("bits_per_pixel"),
                                                            k.u32("channels"), k.frame()));
              }};
    case Op::CancelMORVAXExposingAndReadout:
      return {op, true, {}, [](S &s, H h, Kit &) {
                return status_result(s.CancelMORVAXExposingAndReadout(h));
              }};
    case Op::BeginMORVAXLive:
      return {op, true, [](S &s, H h) { s.SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE); },
              [](S &s, H h, Kit &) { return status_result(s.BeginMORVAXLive(h)); }};
    case Op::GetMORVAXLiveFrame:
      return {op, true,
              [](S &s, H h) {
                // The stream mode comes first, as live capture can only begin on a camera switched
                // to live.
                s.SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE);
                s.BeginMORVAXLive(h);
              },
              [](S &s, H h, Kit &k) {
                return status_result(s.GetMORVAXLiveFrame(h, k.u32("width"), k.u32("height"),
                                                          k.u32("bits_per_pixel"),
                                                          k.u32("channels"), k.frame()));
              }};
    case Op::StopMORVAXLive:
      return {op, true,
              [](S &s, H h) {
                s.SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE);
                s.BeginMORVAXLive(h);
              },
              [](S &s, H h, Kit &) { return status_result(s.StopMORVAXLive(h)); }};
    case Op::GetMORVAXTrigerInterfaceNumber:
      return {op, true, {}, [](S &s, H h, Kit &k) {
                return status_result(s.GetMORVAXTrigerInterfaceNumber(h, k.u32("count")));
              }};
    case Op::GetMORVAXTrigerInterfaceName:
      return {op, true, {}, [](S &s, H h, Kit &k) {
                return status_result(s.GetMORVAXTrigerInterfaceName(h, 1, k.text("name")));
              }};
    case Op::SetMORVAXTrigerInterface:
      return {op, true, {}, [](S &s, H h, Kit &) {
                return status_result(s.SetMORVAXTrigerInterface(h, 2));
              }};
    case Op::SetMORVAXTrigerFunction:
      return {op, true, {}, [](S &s, H h, Kit &) {
                return status_result(s.SetMORVAXTrigerFunction(h, 1));
              }};
    case Op::EnableMORVAXTrigerOut:
      return {
          op, true, {}, [](S &s, H h, Kit &) { return status_result(s.EnableMORVAXTrigerOut(h)); }};
    case Op::EnableMORVAXBurstMode:
      return {op, true, {}, [](S &s, H h, Kit &) {
                return status_result(s.EnableMORVAXBurstMode(h, 1));
              }};
    case Op::SetMORVAXBurstModeStartEnd:
      return {op, true, {}, [](S &s, H h, Kit &) {
                return status_result(s.SetMORVAXBurstModeStartEnd(h, 3, 9));
              }};
    case Op::SetMORVAXBurstModePatchNumber:
      return {op, true, {}, [](S &s, H h, Kit &) {
                return status_result(s.SetMORVAXBurstModePatchNumber(h, 4));
              }};
    case Op::SetMORVAXBurstIDLE:
      return {op, true, [](S &s, H h) { s.EnableMORVAXBurstMode(h, 1); },
              [](S &s, H h, Kit &) { return status_result(s.SetMORVAXBurstIDLE(h)); }};
    case Op::ReleaseMORVAXBurstIDLE:
      return {op, true,
              [](S &s, H h) {
                // Burst mode is switched on before idle is set, and idle is set before the call
                // that releases it.
                s.EnableMORVAXBurstMode(h, 1);
                s.SetMORVAXBurstIDLE(h);
              },
              [](S &s, H h, Kit &) { return status_result(s.ReleaseMORVAXBurstIDLE(h)); }};
    case Op::SetMORVAXParam:
      return {op, true, {}, [](S &s, H h, Kit &) {
                // A gain other than the 0 a small camera starts with, so a test can tell whether
                // the setting took hold.
                return status_result(s.SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 77));
              }};
    case Op::GetMORVAXParam:
      return {
          op, true, {}, [](S &s, H h, Kit &) {
            // Reads a control that starts at 10 on a small camera, so a successful read cannot be
            // mistaken for the NaN of a failed one.
            return Result{0, s.GetMORVAXParam(h, MORVAX_CONTROL_OFFSET), nullptr, Result::value};
          }};
  }
#pragma GCC diagnostic pop
  // Reached only with a number that is no enumerator. The row returned has no call in it, and
  // running it would throw std::bad_function_call.
  ADD_FAILURE() << "no operation " << op_index(op);
  return {};
}

// Every operation's call, in the export table's order.
inline const std::vector<OpCall> &op_calls() {
  static const std::vector<OpCall> calls = [] {
    std::vector<OpCall> all;
    // Relies on the enumerators running from 0 to op_count - 1 without gaps.
    for (std::size_t i = 0; i < op_count; ++i) all.push_back(op_call(static_cast<Op>(i)));
    return all;
  }();
  return calls;
}

// The table's rows of operations with outputs.
inline std::vector<OpCall> op_calls_with_outputs() {
  std::vector<OpCall> rows;
  for (const OpCall &c : op_calls())
    if (!op_info(c.op).outputs().empty()) rows.push_back(c);
  return rows;
}

inline std::vector<OpCall> op_calls_but(Op left_out) {
  std::vector<OpCall> rows;
  for (const OpCall &c : op_calls())
    if (c.op != left_out) rows.push_back(c);
  return rows;
}

inline std::vector<OpCall> per_camera_op_calls() {
  std::vector<OpCall> rows;
  for (const OpCall &c : op_calls())
    if (c.per_camera) rows.push_back(c);
  return rows;
}

// Whether call `c` failed with `status`, as its result kind fails (NaN, a
// null handle, a count of 0).
inline bool failed(const OpCall &c, const Result &r, std::uint32_t status) {
  // The expected status is not compared for values, handles and counts, as these returns have no
  // room for it. A scan that fails with status 5 still returns 0.
  if (r.kind == Result::value) return std::isnan(r.d);
  if (r.kind == Result::handle) return r.h == nullptr;
  // These two are the operations that return a count. For all the others the exact status must
  // match, so failing with a different code does not pass.
  if (c.op == Op::GetMORVAXMemLength) return r.u == 0;
  if (c.op == Op::ScanMORVAX) return r.u == 0;
  return r.u == status;
}

inline std::string op_name(const ::testing::TestParamInfo<OpCall> &info) {
  // GoogleTest allows only letters, digits and underscores here and wants each name once in a
  // suite. The operations' names are C identifiers and each has one row, so both hold.
  return std::string(op_info(info.param.op).name);
}

// A scenario of a small camera that never waits, plus `keys` (JSON members).
inline std::string small_camera(const std::string &keys = "") {
  // The keys follow the last fixed member, so they need no comma of their own: "sensor": "color"
  // gives a text ending in "time_scale": 0, "sensor": "color"}.
  return std::string(
             R"({"chip": {"image_width": 64, "image_height": 48}, "camera_count": 2, "time_scale": 0)") +
         (keys.empty() ? "" : ", " + keys) + "}";
}

}  // namespace sim_tests

// The session's texts: messages of reads and refused values.
#include <string>

#include "morvax/client/camera_session.h"

namespace morvax::client {

namespace {

// Gives for example "1920 x 1080, 16 bits, 1 channel".
std::string geometry_text(const FrameGeometry &g) {
  return std::to_string(g.width) + " x " + std::to_string(g.height) + ", " +
         std::to_string(g.bits_per_pixel) + " bits, " + std::to_string(g.channels) +
         (g.channels == 1 ? " channel" : " channels");
}

std::string number_text(double v) {
  // std::to_string writes six decimals, so finer detail is rounded away: 0.0000004 ends up as 0.
  std::string text = std::to_string(v);
  // 600.000000 -> 600, 0.100000 -> 0.1
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    // The zeros stop at the point, so 600.000000 is "600." by now and keeps the zeros of the
    // number itself.
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

// Gives an empty text when the check found no fault. A gain of 601 against a range of 0 to 600
// reads "gain 601 is above its range, 0 to 600".
std::string describe(Control control, const ControlValue &checked) {
  const ControlFacts &f = control_facts(control);
  const std::string range = number_text(f.min) + " to " + number_text(f.max);
  switch (checked.fault) {
    case ValueFault::none:
      return {};
    case ValueFault::not_finite:
      return std::string(f.name) + " must be a finite number";
    case ValueFault::read_only:
      return std::string(f.name) + " cannot be set";
    case ValueFault::below_range:
      return std::string(f.name) + " " + number_text(checked.value) + " is below its range, " +
             range;
    case ValueFault::above_range:
      return std::string(f.name) + " " + number_text(checked.value) + " is above its range, " +
             range;
  }
  // Reached only by a value outside the listed faults. With no default case, a compiler can warn
  // when a new fault is not handled.
  return {};
}

// ---- reads' messages ----------------------------------------------------------

std::string FrameRead::message() const {
  // A std::string cannot be built from a null pointer, so a general phrase stands in for a missing
  // export name.
  const std::string name = call.export_name != nullptr ? call.export_name : "the frame read";
  switch (outcome) {
    case ReadOutcome::frame:
      return name + " gave " + geometry_text(reported);
    case ReadOutcome::sdk_failed:
      return call.message();
    case ReadOutcome::other_geometry:
      return name + " gave a frame of " + geometry_text(reported) + " for " +
             geometry_text(requested);
    case ReadOutcome::beyond_buffer:
      return name + " gave a frame of " + geometry_text(reported) +
             " that does not fit its buffer of " + std::to_string(buffer.bytes) + " bytes";
    case ReadOutcome::buffer_refused:
      return "no frame buffer for a frame of " + geometry_text(requested) + ": " +
             describe(buffer.fault);
    case ReadOutcome::buffer_too_small:
      // Here buffer.bytes is the size the requested frame needs, while the beyond_buffer message
      // gives it as the size of the buffer.
      return "the frame buffer is smaller than the " + std::to_string(buffer.bytes) +
             " bytes a frame of " + geometry_text(requested) + " needs";
    case ReadOutcome::not_open:
      return "no camera is open";
  }
  return {};
}

const FrameRead &FrameRead::check() const {
  // An SDK failure has its own exception type, so callers can catch it apart from the outcomes
  // that FrameError covers.
  if (outcome == ReadOutcome::sdk_failed) throw CallError(call);
  if (outcome != ReadOutcome::frame) throw FrameError(*this);
  return *this;
}

// The message is built now and runtime_error keeps its own copy, so what() still works after the
// read is gone.
FrameError::FrameError(const FrameRead &read)
    : std::runtime_error(read.message()), outcome_(read.outcome) {}

}  // namespace morvax::client

/*
 * Turns the outcome of an SDK call into text and, when the caller asks, into an exception.
 * message() names the call and leans on status_name(), which tries the simulator's names before it
 * falls back to hex. check() looks at the refusal first and the status second, and hands back the
 * same object on success so that calls can be chained.
 */
#include "morvax/client/call_error.h"

#include <cstdio>

// The simulated camera's codes; a plain C header any client may include.
#include "../../sim/morvax_sim.h"

namespace morvax::client {

const char *simulator_status_name(std::uint32_t status) {
  switch (status) {
    case MORVAX_SIM_OK:
      return "OK";
    case MORVAX_SIM_NOT_INITIALISED:
      return "NOT_INITIALISED";
    case MORVAX_SIM_BAD_HANDLE:
      return "BAD_HANDLE";
    case MORVAX_SIM_NULL_POINTER:
      return "NULL_POINTER";
    case MORVAX_SIM_OUT_OF_ORDER:
      return "OUT_OF_ORDER";
    case MORVAX_SIM_OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case MORVAX_SIM_NO_NEW_FRAME:
      return "NO_NEW_FRAME";
    case MORVAX_SIM_BAD_SCENARIO:
      return "BAD_SCENARIO";
    case MORVAX_SIM_UNSUPPORTED:
      return "UNSUPPORTED";
    case MORVAX_SIM_CANCELLED:
      return "CANCELLED";
    case MORVAX_SIM_NO_MEMORY:
      return "NO_MEMORY";
    case MORVAX_SIM_DISCONNECTED:
      return "DISCONNECTED";
  }
  // Null tells status_name() that the code is none of the simulator's.
  return nullptr;
}

std::string status_name(std::uint32_t status) {
  std::string text = "status " + std::to_string(status);
  // Zero returns before the lookup, so it reads "status 0" with no name after it.
  if (status == 0) return text;
  if (const char *name = simulator_status_name(status)) {
    text += " (simulator: ";
    text += name;
    text += ")";
  } else if (status > 0xFFFF) {
    // Room for the 13 characters and the terminator: 65536 adds " (0x00010000)", while an unnamed
    // 65535 stays decimal only.
    char hex[16];
    std::snprintf(hex, sizeof hex, " (0x%08X)", static_cast<unsigned>(status));
    text += hex;
  }
  return text;
}

std::string CallStatus::message() const {
  const std::string name = export_name != nullptr ? export_name : "a call";
  if (!called()) return name + " not called: " + (why != nullptr ? why : "refused");
  if (ok()) return name + " succeeded";
  return name + " failed: " + status_name(status);
}

// A refusal picks the exception's type; CallError is left for calls that were made and failed.
const CallStatus &CallStatus::check() const {
  switch (refusal) {
    case Refusal::not_open:
      throw SessionError(message());
    case Refusal::bad_value:
      throw SettingError(message());
    case Refusal::none:
      break;
  }
  if (!ok()) throw CallError(*this);
  return *this;
}

CallError::CallError(const CallStatus &call) : std::runtime_error(call.message()), call_(call) {}

CallError::CallError(const CallStatus &call, const std::string &context)
    : std::runtime_error(context + ": " + call.message()), call_(call) {}

}  // namespace morvax::client

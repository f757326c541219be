// One way to name a failed call: the export's name, taken from the token
// that calls it (MORVAX_CLIENT_CALL), its status, and the status's name.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "morvax/client/contract.h"

namespace morvax::client {

// The simulated camera's name of a status ("OUT_OF_RANGE"), or null. A real
// SDK's codes are its own and unknown here: they have no name.
const char *simulator_status_name(std::uint32_t status);

// "status 5 (simulator: OUT_OF_RANGE)", "status 4294967295 (0xFFFFFFFF)",
// "status 0".
std::string status_name(std::uint32_t status);

// Why a call was not made: the session refused it first.
enum class Refusal : std::uint8_t {
  none,
  not_open,  // no camera open (or it is closing)
  bad_value  // a value the contract or the export refuses (a gain of 700, 12 bits)
};

// The outcome of one status-returning export, or of its refusal.
struct CallStatus {
  constexpr CallStatus(const char *export_name_, std::uint32_t status_)
      : export_name(export_name_), status(status_) {}
  // A call refused before it was made; `why` is a text of static storage.
  static constexpr CallStatus refused(const char *export_name, Refusal refusal, const char *why) {
    CallStatus call(export_name, 0);
    call.refusal = refusal;
    call.why = why;
    return call;
  }

  const char *export_name;  // "C_SetMORVAXParam_Gain"
  std::uint32_t status;     // the SDK's, unchanged; 0 is success
  Refusal refusal = Refusal::none;
  const char *why = nullptr;  // set when refused

  bool called() const { return refusal == Refusal::none; }
  bool ok() const { return called() && status == 0; }
  explicit operator bool() const { return ok(); }
  // "C_SetMORVAXParam_Gain failed: status 5 (simulator: OUT_OF_RANGE)";
  // "C_SetMORVAXParam_Gain not called: the value is above the control's
  // range"; "C_SetMORVAXParam_Gain succeeded" for 0.
  std::string message() const;
  // Throws CallError for a failed call, SessionError or SettingError for a
  // refused one; returns *this when ok().
  const CallStatus &check() const;
};

// A setting refused before any call: a value outside the contract's range,
// a bit depth other than 8 or 16, a binning factor of 0.
class SettingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A session used out of order (a call with no camera open).
class SessionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A failed export as an exception; what() is CallStatus::message().
class CallError : public std::runtime_error {
 public:
  explicit CallError(const CallStatus &call);
  CallError(const CallStatus &call, const std::string &context);
  const char *export_name() const { return call_.export_name; }
  std::uint32_t status() const { return call_.status; }
  const CallStatus &call() const { return call_; }

 private:
  CallStatus call_;
};

}  // namespace morvax::client

// Calls a status-returning export and names it from its own token:
//   MORVAX_CLIENT_CALL(C_SetMORVAXParam_Gain, handle, 50.0).check();
// The token must be an export (a typo does not compile) whose result the
// contract says is a status (a count or a handle does not compile either).
#define MORVAX_CLIENT_CALL(export_name, ...)                                                \
  (::morvax::client::CallStatus{(                                                           \
                                    [] {                                                    \
                                      static_assert(                                        \
                                          ::morvax::client::is_status_export(#export_name), \
                                          #export_name " does not return a status");        \
                                    }(),                                                    \
                                    #export_name),                                          \
                                ::export_name(__VA_ARGS__)})

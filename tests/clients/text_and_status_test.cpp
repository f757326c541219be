// The SDK's texts, the naming of failed calls, and the controls' limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "morvax/client/call_error.h"
#include "morvax/client/camera_session.h"
#include "morvax/client/contract.h"
#include "morvax/client/sdk_text.h"

namespace {

using namespace morvax::client;

// Which exports return a status, checked as this file compiles.
static_assert(is_status_export("C_InitMORVAXResource"));
static_assert(is_status_export("C_SetMORVAXParam_Gain"));
static_assert(!is_status_export("C_ScanMORVAX"));
static_assert(!is_status_export("C_GetMORVAXMemLength"));
static_assert(!is_status_export("C_OpenMORVAX"));
static_assert(!is_status_export("C_GetMORVAXParam_CurTempture"));
// A name that is not an export gives false as well, so false alone does not tell an unknown name
// from a known export that returns no status.
static_assert(!is_status_export("C_NoSuchExport"));

TEST(SdkText, ReadsAtMostFortyBytesWhenTheNulIsMissing) {
  SdkText text;
  std::memset(text.buffer(), 'A', sdk_text_size);  // all the SDK may write, no NUL
  EXPECT_EQ(text.view(), std::string(sdk_text_size, 'A'));
  EXPECT_EQ(std::strlen(text.c_str()), sdk_text_size);  // the extra byte ends it
}

TEST(SdkText, EndsAtTheFirstNul) {
  SdkText text;
  // The eight bytes are three letters, the NUL and the four letters of "tail"; what lies behind
  // the NUL must stay out of the view.
  std::memcpy(text.buffer(), "MVX\0tail", 8);
  EXPECT_EQ(text.view(), "MVX");
  EXPECT_FALSE(text.empty());
  text.clear();
  EXPECT_TRUE(text.empty());
}

TEST(SdkText, ACallersTextIsCutToTheBuffer) {
  const std::string long_id(100, 'x');
  EXPECT_EQ(SdkText(long_id).view().size(), sdk_text_size);
  EXPECT_EQ(SdkText("MVX-SIM-0001").view(), "MVX-SIM-0001");
}

TEST(SdkText, PrintableEscapesControlBytesOnly) {
  const struct {
    // In shown the backslash is doubled, so the expected text holds four visible characters, such
    // as \x0A, where raw holds a single newline byte.
    std::string raw, shown;
  } cases[] = {
      {"MVX-SIM-0001", "MVX-SIM-0001"},
      {"MVX\nC_CloseMORVAX() ret = 0", "MVX\\x0AC_CloseMORVAX() ret = 0"},
      {"\x1b[2J\r\t\x7f~\x01 ok", "\\x1B[2J\\x0D\\x09\\x7F~\\x01 ok"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes above 0x7F as they are
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(printable(c.raw).c_str(), c.shown) << c.raw;
  // 40 control bytes: four times as long, and nothing past the 40th.
  const std::string forty(sdk_text_size + 5, '\x01');
  // Of the 45 bytes given, 40 are kept, and each becomes the four characters \x01, so the length
  // is 160.
  EXPECT_EQ(std::strlen(printable(forty).c_str()), 4 * sdk_text_size);
}

TEST(StatusName, NamesTheSimulatorsCodesAndNoOthers) {
  EXPECT_EQ(status_name(0), "status 0");
  EXPECT_EQ(status_name(5), "status 5 (simulator: OUT_OF_RANGE)");
  EXPECT_EQ(status_name(9), "status 9 (simulator: CANCELLED)");
  EXPECT_EQ(status_name(11), "status 11 (simulator: DISCONNECTED)");
  EXPECT_EQ(status_name(12), "status 12");
  EXPECT_EQ(status_name(0xFFFFFFFF), "status 4294967295 (0xFFFFFFFF)");
  // The lookup gives a null pointer for a code it has no name for; status_name still prints the
  // number, as for 12 above.
  EXPECT_EQ(simulator_status_name(42), nullptr);
}

TEST(CallStatus, IsNamedByTheExportsOwnToken) {
  // Only the name is compared, so the test does not depend on the status that closing a null
  // handle returns.
  const CallStatus call = MORVAX_CLIENT_CALL(C_CloseMORVAX, nullptr);
  EXPECT_STREQ(call.export_name, "C_CloseMORVAX");
  // The parentheses around the braces are needed: the preprocessor would otherwise split the
  // macro's arguments at the comma between name and status.
  EXPECT_EQ(CallStatus({"C_SetMORVAXParam_Gain", 5}).message(),
            "C_SetMORVAXParam_Gain failed: status 5 (simulator: OUT_OF_RANGE)");
  EXPECT_EQ(CallStatus({"C_InitMORVAX", 0}).message(), "C_InitMORVAX succeeded");
}

TEST(CallStatus, CheckThrowsACallErrorCarryingExportAndStatus) {
  const CallStatus failed{"C_InitMORVAX", 4};
  try {
    failed.check();
    // Reached only if check() returns normally; without it, a check that never throws would pass
    // unnoticed.
    FAIL() << "no exception";
  } catch (const CallError &e) {
    EXPECT_STREQ(e.export_name(), "C_InitMORVAX");
    EXPECT_EQ(e.status(), 4u);
    EXPECT_STREQ(e.what(), "C_InitMORVAX failed: status 4 (simulator: OUT_OF_ORDER)");
  }
  EXPECT_NO_THROW(CallStatus({"C_InitMORVAX", 0}).check());
}

TEST(Contract, EveryControlHasTheExportOfItsIdentifier) {
  // Bound by reference because find_control is compared by address below; a copy of the entry
  // would fail that test.
  for (const ControlFacts &f : controls()) {
    SCOPED_TRACE(f.key);
    if (f.read_only) {
      EXPECT_EQ(f.setter, nullptr);
      EXPECT_NE(f.getter, nullptr);
    } else {
      EXPECT_NE(f.setter, nullptr);
      EXPECT_TRUE(is_status_export(f.setter_name));
    }
    // These bounds are checked for read-only controls too, and the initial value may equal either
    // end.
    EXPECT_LE(f.min, f.initial);
    EXPECT_LE(f.initial, f.max);
    EXPECT_EQ(find_control(f.key), &f);
  }
  EXPECT_EQ(find_control("no_such_control"), nullptr);
  EXPECT_STREQ(control_facts(Control::gain).setter_name, "C_SetMORVAXParam_Gain");
  EXPECT_STREQ(control_facts(Control::current_temperature).getter_name,
               "C_GetMORVAXParam_CurTempture");
}

// Rounding comes before the range check: -0.4 becomes 0 and passes, while 600.5 becomes 601 and is
// above 600. Halves go away from zero here; rounding to even would give 600 and accept it. Gamma
// and the target temperature keep their fractions.
TEST(Contract, ChecksValuesAsTheCameraRoundsThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Control control;
    double value;
    // The value expected back even when there is a fault: -0.6 gives -1 together with below_range.
    double applied;
    ValueFault fault;
  } cases[] = {
      {Control::gain, 50.4, 50, ValueFault::none},
      {Control::gain, 599.6, 600, ValueFault::none},
      {Control::gain, 600.5, 601, ValueFault::above_range},
      {Control::gain, -0.4, 0, ValueFault::none},
      {Control::gain, -0.6, -1, ValueFault::below_range},
      {Control::offset, 10.6, 11, ValueFault::none},
      {Control::gamma, 0.15, 0.15, ValueFault::none},  // not whole steps: kept
      {Control::gamma, 0.05, 0.05, ValueFault::below_range},
      {Control::exposure, 31, 31, ValueFault::below_range},
      {Control::exposure, 3600e6, 3600e6, ValueFault::none},
      {Control::target_temperature, -50.5, -50.5, ValueFault::below_range},
      {Control::current_temperature, 20, 20, ValueFault::read_only},
  };
  for (const auto &c : cases) {
    const ControlValue checked = check_control_value(c.control, c.value);
    EXPECT_EQ(checked.fault, c.fault) << control_facts(c.control).key << " " << c.value;
    // Exact comparison works because values are either whole after rounding or returned unchanged,
    // like 0.15.
    EXPECT_EQ(checked.value, c.applied) << control_facts(c.control).key << " " << c.value;
  }
  // NaN stands outside the table because it never equals itself, so the comparison of values in
  // the loop would fail.
  EXPECT_EQ(check_control_value(Control::gain, nan).fault, ValueFault::not_finite);
  EXPECT_EQ(check_control_value(Control::gain, INFINITY).fault, ValueFault::not_finite);
  EXPECT_EQ(describe(Control::gain, check_control_value(Control::gain, 700)),
            "gain 700 is above its range, 0 to 600");
}

}  // namespace

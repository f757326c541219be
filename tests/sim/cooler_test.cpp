// The cooler: the sensor temperature ramps toward the target (or toward
// what a manual PWM level holds) at 0.5 degrees a second, from 25 degrees
// ambient, at most 40 degrees below it.
#include <cmath>

#include "sim_test_support.h"

namespace sim_tests {
namespace {

// One line of a cooler script. The braces fill the members in order, so {wait, 10, 20.0, 100.0}
// waits 10 s and then expects 20 degrees at 100 percent. A short form such as {target, -10} leaves
// both expectations at NAN, which means "do not check".
struct Step {
  enum Kind { target, pwm, wait } kind;
  double value;                           // degrees, percent, or seconds
  double temperature = NAN, power = NAN;  // expected after the step, when given
};

struct CoolerCase {
  const char *name;
  std::vector<Step> steps;
};

std::ostream &operator<<(std::ostream &out, const CoolerCase &c) {
  return out << c.name;
}

class CoolerRamp : public SimTest, public ::testing::WithParamInterface<CoolerCase> {};

// Plays one script on a freshly opened camera. Setting a target or a PWM level takes no simulated
// time; only a wait step moves the clock, so a temperature given on a set step is the one the
// sensor had before it.
TEST_P(CoolerRamp, FollowsTheScript) {
  MORVAX_HANDLE h = start_and_open();
  EXPECT_DOUBLE_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_CURTEMP), 25.0);
  EXPECT_DOUBLE_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_COOLER_PWM), 0.0);
  int n = 0;
  for (const Step &step : GetParam().steps) {
    ++n;
    switch (step.kind) {
      case Step::target:
        ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_TARGET_TEMPERATURE, step.value),
                  MORVAX_SIM_OK);
        EXPECT_DOUBLE_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_TARGET_TEMPERATURE), step.value);
        break;
      case Step::pwm:
        ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_COOLER_PWM, step.value), MORVAX_SIM_OK);
        break;
      case Step::wait:
        // The clock counts microseconds: a wait of 10 becomes 10,000,000, in which the ramp covers
        // 5 degrees.
        clock->advance(static_cast<Micros>(step.value * 1e6));
        break;
    }
    // NAN compares unequal even to itself, so isnan is the only way to tell that no expectation
    // was given.
    if (!std::isnan(step.temperature))
      EXPECT_NEAR(sim->GetMORVAXParam(h, MORVAX_CONTROL_CURTEMP), step.temperature, 1e-6)
          << "after step " << n;
    if (!std::isnan(step.power))
      EXPECT_NEAR(sim->GetMORVAXParam(h, MORVAX_CONTROL_COOLER_PWM), step.power, 1e-6)
          << "after step " << n;
  }
}

// Power is the distance held below ambient as a share of 40 degrees. Holding -10 is 35 below 25,
// so 35 / 40 = 87.5 percent, and the way there takes 35 / 0.5 = 70 s, hence the waits of 10 and
// 60. While cooling, power reads 100, and while warming, 0. A manual 50 percent holds 20 below
// ambient, which is 5 degrees.
INSTANTIATE_TEST_SUITE_P(
    Scripts, CoolerRamp,
    ::testing::Values(CoolerCase{"off_stays_at_ambient", {{Step::wait, 600, 25.0, 0.0}}},
                      CoolerCase{"cools_to_target_then_holds",
                                 {{Step::target, -10, 25.0, 100.0},
                                  {Step::wait, 10, 20.0, 100.0},
                                  {Step::wait, 60, -10.0, 87.5},
                                  {Step::wait, 1000, -10.0, 87.5}}},
                      CoolerCase{"target_below_reach_stops_40_below_ambient",
                                 {{Step::target, -50},
                                  {Step::wait, 30, 10.0, 100.0},
                                  {Step::wait, 500, -15.0, 100.0}}},
                      CoolerCase{"warms_back_up_without_power",
                                 {{Step::target, -10},
                                  {Step::wait, 70, -10.0, 87.5},
                                  {Step::target, 10, -10.0, 0.0},
                                  {Step::wait, 10, -5.0, 0.0},
                                  {Step::wait, 30, 10.0, 37.5}}},
                      CoolerCase{"target_above_ambient_needs_no_power",
                                 {{Step::target, 40}, {Step::wait, 100, 25.0, 0.0}}},
                      CoolerCase{"manual_power_holds_its_own_temperature",
                                 {{Step::pwm, 50, 25.0, 50.0},
                                  {Step::wait, 10, 20.0, 50.0},
                                  {Step::wait, 100, 5.0, 50.0},
                                  {Step::pwm, 0},
                                  {Step::wait, 20, 15.0, 0.0}}},
                      CoolerCase{"target_after_manual_power_regulates_again",
                                 {{Step::pwm, 100},
                                  {Step::wait, 20, 15.0, 100.0},
                                  {Step::target, 5},
                                  {Step::wait, 20, 5.0, 50.0}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Each refused call must also leave the cooler off: after 100 s, enough for a full 40 degree ramp,
// the sensor still reads 25.
TEST_F(SimTest, TheCoolerRefusesWhatItCannotDo) {
  MORVAX_HANDLE h = start_and_open();
  EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_CURTEMP, 0), MORVAX_SIM_UNSUPPORTED);
  EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_TARGET_TEMPERATURE, -60),
            MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_TARGET_TEMPERATURE, 51), MORVAX_SIM_OUT_OF_RANGE);
  // NAN makes every ordered comparison false, so a check of the form "below minimum or above
  // maximum" would let it pass. It needs its own case.
  EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_TARGET_TEMPERATURE, NAN),
            MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_COOLER_PWM, 100.5), MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_COOLER_PWM, -1), MORVAX_SIM_OUT_OF_RANGE);
  clock->advance(100'000'000);
  EXPECT_DOUBLE_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_CURTEMP), 25.0);
}

// Only camera a gets a target. After 20 s it has dropped 10 degrees to 15 while b stays at
// ambient, so neither setting nor ramp is shared.
TEST_F(SimTest, EachCameraHasItsOwnCooler) {
  ASSERT_EQ(start(R"({"camera_count": 2})"), MORVAX_SIM_OK);
  MORVAX_HANDLE a = open(0), b = open(1);
  ASSERT_EQ(sim->SetMORVAXParam(a, MORVAX_CONTROL_TARGET_TEMPERATURE, 0), MORVAX_SIM_OK);
  clock->advance(20'000'000);
  EXPECT_DOUBLE_EQ(sim->GetMORVAXParam(a, MORVAX_CONTROL_CURTEMP), 15.0);
  EXPECT_DOUBLE_EQ(sim->GetMORVAXParam(b, MORVAX_CONTROL_CURTEMP), 25.0);
}

}  // namespace
}  // namespace sim_tests

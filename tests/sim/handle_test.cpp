// Robustness: unknown and closed handles, null pointers, calls before the
// SDK is started and calls out of order. Nothing crashes, nothing is
// written where it should not be.
#include "morvax_controls.h"
#include "op_calls.h"

namespace sim_tests {
namespace {

// ---- unknown and closed handles --------------------------------------------------------

class UnknownHandle : public SimTest, public ::testing::WithParamInterface<OpCall> {};

// Each bogus value is tried against an operation while a real camera is open, so a lookup that
// matched loosely would have something to hit. The last value is the real handle plus one, which
// catches a search that accepts an address inside or near the camera's object.
TEST_P(UnknownHandle, FailsWithoutTouchingTheHandleOrTheOutputs) {
  const OpCall &c = GetParam();
  MORVAX_HANDLE real = start_and_open(small_camera(), true);
  // The address of this variable is readable and writable, so using it as a handle by mistake
  // would not crash. The variable staying 0 is what shows that nothing was stored through it.
  int local = 0;
  // None of these may be dereferenced: a crash fails the test.
  const MORVAX_HANDLE bogus[] = {nullptr,
                                 handle_of(1),
                                 handle_of(0xDEADBEEF),
                                 handle_of(0x5a5a0002),
                                 reinterpret_cast<MORVAX_HANDLE>(&local),
                                 handle_of(~std::uint64_t{0}),
                                 handle_of(reinterpret_cast<std::uintptr_t>(real) + 1)};
  for (MORVAX_HANDLE h : bogus) {
    // A new Kit for each handle keeps the record of written outputs to this one call.
    Kit kit;
    // The message prints both fields of the result because GetMORVAXParam returns a double, while
    // the setters return an integer status.
    const Result r = c.call(*sim, h, kit);
    EXPECT_TRUE(failed(c, r, MORVAX_SIM_BAD_HANDLE)) << h << " gave " << r.u << " / " << r.d;
    for (const std::string &output : op_info(c.op).outputs())
      EXPECT_FALSE(kit.written(output)) << output;
  }
  EXPECT_EQ(local, 0);
  // An operation that closes a camera and had reached the real one would leave this snapshot
  // empty.
  EXPECT_TRUE(sim->snapshot(real).has_value()) << "a bogus handle reached the open camera";
}

// Unlike the bogus values above, this handle was valid a moment ago. The test therefore covers the
// removal of a closed camera, not just the rejection of odd pointers.
TEST_P(UnknownHandle, ClosedIsUnknown) {
  const OpCall &c = GetParam();
  MORVAX_HANDLE h = start_and_open(small_camera(), true);
  // The preparation has to come before the close, while the handle still works. It puts the camera
  // in the state the operation needs, so the closed handle is the reason left for the failure.
  if (c.prepare) c.prepare(*sim, h);
  ASSERT_EQ(sim->CloseMORVAX(h), MORVAX_SIM_OK);
  Kit kit;
  EXPECT_TRUE(failed(c, c.call(*sim, h, kit), MORVAX_SIM_BAD_HANDLE));
  for (const std::string &output : op_info(c.op).outputs())
    EXPECT_FALSE(kit.written(output)) << output;
}

INSTANTIATE_TEST_SUITE_P(PerCameraOperations, UnknownHandle,
                         ::testing::ValuesIn(per_camera_op_calls()), op_name);

// ---- before the SDK is started, and after it is released -----------------------------------

class NotStarted : public SimTest, public ::testing::WithParamInterface<OpCall> {};

// The operation is tried in two states that must look alike to the caller: after a release, and on
// a simulator that was never initialised.
TEST_P(NotStarted, EveryOperationFailsBeforeInitAndAfterRelease) {
  const OpCall &c = GetParam();
  ASSERT_EQ(start(small_camera()), MORVAX_SIM_OK);
  MORVAX_HANDLE h = open(0);
  ASSERT_EQ(sim->ReleaseMORVAXResource(), MORVAX_SIM_OK);
  // The first handle was valid until the release and the second was not handed out by this test.
  // Both must give MORVAX_SIM_NOT_INITIALISED and not MORVAX_SIM_BAD_HANDLE, so the check for a
  // started SDK has to come before the handle is looked up.
  for (MORVAX_HANDLE handle : {h, handle_of(1)}) {
    Kit kit;
    EXPECT_TRUE(failed(c, c.call(*sim, handle, kit), MORVAX_SIM_NOT_INITIALISED));
    for (const std::string &output : op_info(c.op).outputs())
      EXPECT_FALSE(kit.written(output)) << output;
  }
  // The fixture's simulator has already been through a start and a release, so the state before
  // any start needs an object of its own.
  Simulator fresh(SimulatorOptions{std::nullopt, false, {}, {}});
  Kit kit;
  EXPECT_TRUE(failed(c, c.call(fresh, handle_of(1), kit), MORVAX_SIM_NOT_INITIALISED));
}

// InitMORVAXResource is the one that starts it.
INSTANTIATE_TEST_SUITE_P(AllOperations, NotStarted,
                         ::testing::ValuesIn(op_calls_but(Op::InitMORVAXResource)), op_name);

TEST_F(SimTest, AReleaseClosesEveryCameraAndANewStartOpensThemAgain) {
  MORVAX_HANDLE h = start_and_open(small_camera());
  ASSERT_EQ(sim->ReleaseMORVAXResource(), MORVAX_SIM_OK);
  // A release is not idempotent: the second one finds nothing started and reports that, where a
  // silent success would hide an unbalanced call.
  EXPECT_EQ(sim->ReleaseMORVAXResource(), MORVAX_SIM_NOT_INITIALISED);
  ASSERT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_OK);
  std::uint32_t count = 0;
  // The SDK is running again here, so the expected status changes from MORVAX_SIM_NOT_INITIALISED
  // to MORVAX_SIM_BAD_HANDLE. The new start must not revive handles from before the release.
  EXPECT_EQ(sim->GetMORVAXNumberOfReadModes(h, &count), MORVAX_SIM_BAD_HANDLE)
      << "the old handle lives on";
  MORVAX_HANDLE again = open(0);
  // If the value were reused, a caller still holding the old handle would silently reach the newly
  // opened camera.
  EXPECT_NE(again, h);
  EXPECT_EQ(sim->GetMORVAXNumberOfReadModes(again, &count), MORVAX_SIM_OK);
}

// ---- null pointers -------------------------------------------------------------------------

struct NullCase {
  OpCall call;
  // Names the one output whose pointer is passed as null; the other outputs of the call get real
  // buffers.
  std::string output;
};

// Builds one case per pair of operation and output. An operation with three outputs gives three
// cases, each with a different pointer null, so a missing check on a single argument shows up
// under its own test name.
std::vector<NullCase> null_cases() {
  std::vector<NullCase> cases;
  for (const OpCall &c : op_calls_with_outputs())
    for (const std::string &output : op_info(c.op).outputs()) cases.push_back({c, output});
  return cases;
}

class NullOutput : public SimTest, public ::testing::WithParamInterface<NullCase> {};

// Null pointers must be found before anything is stored. A call that filled its outputs in order
// and stopped at the null one would fail here, because the outputs before it would already be
// marked as written.
TEST_P(NullOutput, FailsTheCallAndWritesNoOtherOutput) {
  const NullCase &c = GetParam();
  MORVAX_HANDLE h = start_and_open(small_camera(), true);
  if (c.call.prepare) c.call.prepare(*sim, h);
  Kit kit;
  // Outputs are picked by name, so this must be in place before the call is made.
  kit.nulled.insert(c.output);
  EXPECT_EQ(c.call.call(*sim, h, kit).u, MORVAX_SIM_NULL_POINTER);
  for (const std::string &output : op_info(c.call.op).outputs())
    if (output != c.output) EXPECT_FALSE(kit.written(output)) << output;
  // The camera still works: the same call succeeds with every output.
  Kit whole;
  // The preparation is not repeated, so the failed call must have left the camera's state as it
  // was. If an exposure was pending, for example, a read refused for a null pointer may not use it
  // up.
  EXPECT_EQ(c.call.call(*sim, h, whole).u, MORVAX_SIM_OK);
}

INSTANTIATE_TEST_SUITE_P(AllOutputs, NullOutput, ::testing::ValuesIn(null_cases()),
                         [](const auto &info) {
                           // GoogleTest needs unique names made of letters, digits and
                           // underscores. The operation alone would repeat for calls with several
                           // outputs, so the output's name is appended.
                           return std::string(op_info(info.param.call.op).name) + "_" +
                                  info.param.output;
                         });

TEST_F(SimTest, OpenWithANullIdentifierFails) {
  ASSERT_EQ(start(small_camera()), MORVAX_SIM_OK);
  // Without the scan, opening fails for any identifier, as IdentifiersAndOpenNeedAScan shows.
  // Scanning first leaves the null pointer as the cause.
  sim->ScanMORVAX();
  EXPECT_EQ(sim->OpenMORVAX(nullptr), nullptr);
}

// ---- out of order ------------------------------------------------------------------------------

struct OrderCase {
  // Becomes part of the test's name, so it must be unique in the suite and hold just letters,
  // digits and underscores.
  const char *name;
  // Runs its steps on an opened camera (64 x 48, no waiting); returns the
  // status of the last.
  std::uint32_t (*steps)(Simulator &, MORVAX_HANDLE, std::uint8_t *frame);
  // Compared with the status of the last step. Earlier steps are checked where a case wraps them
  // in EXPECT_EQ.
  std::uint32_t expected;
};

// GoogleTest uses this operator to print a failing parameter; without it the output would be the
// raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const OrderCase &c) {
  return out << c.name;
}

// The size, depth and channel outputs are thrown away, yet they need real addresses: a null one
// would give MORVAX_SIM_NULL_POINTER and hide the ordering status under test.
std::uint32_t read_single(Simulator &s, MORVAX_HANDLE h, std::uint8_t *f) {
  std::uint32_t w, hh, b, c;
  return s.GetMORVAXSingleFrame(h, &w, &hh, &b, &c, f);
}
std::uint32_t read_live(Simulator &s, MORVAX_HANDLE h, std::uint8_t *f) {
  std::uint32_t w, hh, b, c;
  return s.GetMORVAXLiveFrame(h, &w, &hh, &b, &c, f);
}
// The stream mode has to be set first, because BeginMORVAXLive is refused in single frame mode.
// The expectations make a broken setup visible in the case that uses it, instead of letting a
// later refusal pass for the wrong reason.
void go_live(Simulator &s, MORVAX_HANDLE h) {
  EXPECT_EQ(s.SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
  EXPECT_EQ(s.BeginMORVAXLive(h), MORVAX_SIM_OK);
}

class CallOrder : public SimTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(CallOrder, IsChecked) {
  MORVAX_HANDLE h = start_and_open(small_camera(), true);
  // 64 x 48 pixels at two bytes each make 6144 bytes. The guards are checked in the cases that
  // expect a refusal too, so a write past the buffer is noticed whatever the status.
  GuardedBuffer frame(64 * 48 * 2);
  EXPECT_EQ(GetParam().steps(*sim, h, frame.data()), GetParam().expected);
  EXPECT_TRUE(frame.guards_intact());
}

using S = Simulator;
using H = MORVAX_HANDLE;
using F = std::uint8_t *;
// The lambdas capture nothing, which lets them convert to the plain function pointer in OrderCase.
// A case that captured a variable would not compile; state has to come through the three
// arguments.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallOrder,
    ::testing::Values(
        OrderCase{"frame_read_before_an_exposure", [](S &s, H h, F f) { return read_single(s, h, f); }, MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"second_read_of_one_exposure",
                  [](S &s, H h, F f) {
                    // One exposure gives one frame: the first read takes it, and the second finds
                    // nothing pending.
                    s.ExpMORVAXSingleFrame(h);
                    EXPECT_EQ(read_single(s, h, f), MORVAX_SIM_OK);
                    return read_single(s, h, f);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"exposure_while_one_is_pending",
                  [](S &s, H h, F) {
                    // A pending exposure is not replaced by a new one; it has to be read or
                    // cancelled first.
                    s.ExpMORVAXSingleFrame(h);
                    return s.ExpMORVAXSingleFrame(h);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"exposure_then_read_then_exposure",
                  [](S &s, H h, F f) {
                    // The counterpart of the previous case: reading the frame clears the pending
                    // exposure, so the next one may begin.
                    s.ExpMORVAXSingleFrame(h);
                    read_single(s, h, f);
                    return s.ExpMORVAXSingleFrame(h);
                  },
                  MORVAX_SIM_OK},
        OrderCase{"cancelled_exposure_read",
                  [](S &s, H h, F f) {
                    // The cancel itself succeeds, and the read that follows is the call that
                    // learns of it, with a status distinct from that of a read without an
                    // exposure.
                    s.ExpMORVAXSingleFrame(h);
                    EXPECT_EQ(s.CancelMORVAXExposingAndReadout(h), MORVAX_SIM_OK);
                    return read_single(s, h, f);
                  },
                  MORVAX_SIM_CANCELLED},
        OrderCase{"read_after_the_cancelled_read",
                  [](S &s, H h, F f) {
                    // The cancellation is reported once. The first read consumes it, and the
                    // second is an ordinary read with nothing pending.
                    s.ExpMORVAXSingleFrame(h);
                    s.CancelMORVAXExposingAndReadout(h);
                    read_single(s, h, f);
                    return read_single(s, h, f);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"cancel_with_nothing_to_cancel", [](S &s, H h, F) { return s.CancelMORVAXExposingAndReadout(h); }, MORVAX_SIM_OK},
        OrderCase{"exposure_in_live_mode",
                  [](S &s, H h, F) {
                    // Selecting the live mode is enough to refuse single exposures, even though
                    // BeginMORVAXLive has not been called.
                    s.SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE);
                    return s.ExpMORVAXSingleFrame(h);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"stream_mode_change_while_exposing",
                  [](S &s, H h, F) {
                    s.ExpMORVAXSingleFrame(h);
                    return s.SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"stream_mode_2", [](S &s, H h, F) { return s.SetMORVAXStreamMode(h, 2); }, MORVAX_SIM_OUT_OF_RANGE},
        OrderCase{"live_read_before_live_start",
                  [](S &s, H h, F f) {
                    // The mode alone does not start the stream, so there is no frame to hand out
                    // yet.
                    s.SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE);
                    return read_live(s, h, f);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"live_start_in_single_frame_mode", [](S &s, H h, F) { return s.BeginMORVAXLive(h); }, MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"live_start_twice",
                  [](S &s, H h, F) {
                    go_live(s, h);
                    return s.BeginMORVAXLive(h);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"live_stop_before_live_start", [](S &s, H h, F) { return s.StopMORVAXLive(h); }, MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"live_read_after_live_stop",
                  [](S &s, H h, F f) {
                    // The successful read in the middle proves that the stream was delivering, so
                    // the final refusal comes from the stop.
                    go_live(s, h);
                    EXPECT_EQ(read_live(s, h, f), MORVAX_SIM_OK);
                    EXPECT_EQ(s.StopMORVAXLive(h), MORVAX_SIM_OK);
                    return read_live(s, h, f);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"single_frame_read_while_live",
                  [](S &s, H h, F f) {
                    go_live(s, h);
                    return read_single(s, h, f);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"stream_mode_change_while_live",
                  [](S &s, H h, F) {
                    go_live(s, h);
                    return s.SetMORVAXStreamMode(h, MORVAX_STREAM_SINGLE_FRAME);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"binning_while_live",
                  [](S &s, H h, F) {
                    // This case and the next ones cover settings that are locked while frames are
                    // streaming: binning, region, bit depth, read mode and debayering.
                    go_live(s, h);
                    return s.SetMORVAXBinMode(h, 2, 2);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"region_while_live",
                  [](S &s, H h, F) {
                    go_live(s, h);
                    return s.SetMORVAXResolution(h, 0, 0, 32, 32);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"bits_while_live",
                  [](S &s, H h, F) {
                    // Bit depth goes through the same SetMORVAXParam as exposure and gain, which
                    // stay adjustable while live. The refusal therefore depends on the control,
                    // not on the function.
                    go_live(s, h);
                    return s.SetMORVAXParam(h, MORVAX_CONTROL_BITS, 8);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"read_mode_while_live",
                  [](S &s, H h, F) {
                    go_live(s, h);
                    return s.SetMORVAXReadMode(h, 1);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"debayer_off_while_live",
                  [](S &s, H h, F) {
                    go_live(s, h);
                    return s.SetMORVAXDebayerOnOff(h, 0);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"camera_init_while_live",
                  [](S &s, H h, F) {
                    go_live(s, h);
                    return s.InitMORVAX(h);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"exposure_gain_offset_while_live",
                  [](S &s, H h, F f) {
                    // These three controls may change in mid-stream. The closing read shows that
                    // the stream also survives the changes.
                    go_live(s, h);
                    EXPECT_EQ(s.SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 1000), MORVAX_SIM_OK);
                    EXPECT_EQ(s.SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 10), MORVAX_SIM_OK);
                    EXPECT_EQ(s.SetMORVAXParam(h, MORVAX_CONTROL_OFFSET, 10), MORVAX_SIM_OK);
                    return read_live(s, h, f);
                  },
                  MORVAX_SIM_OK},
        OrderCase{"double_close",
                  [](S &s, H h, F) {
                    // After the first close the handle is unknown, so the status is
                    // MORVAX_SIM_BAD_HANDLE and not MORVAX_SIM_OUT_OF_ORDER.
                    EXPECT_EQ(s.CloseMORVAX(h), MORVAX_SIM_OK);
                    return s.CloseMORVAX(h);
                  },
                  MORVAX_SIM_BAD_HANDLE},
        OrderCase{"close_while_live_and_exposing",
                  [](S &s, H h, F) {
                    // Closing needs no StopMORVAXLive beforehand.
                    go_live(s, h);
                    return s.CloseMORVAX(h);
                  },
                  MORVAX_SIM_OK},
        OrderCase{"burst_idle_without_burst_mode", [](S &s, H h, F) { return s.SetMORVAXBurstIDLE(h); }, MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"burst_idle_release_without_idle",
                  [](S &s, H h, F) {
                    // Burst mode being on does not mean idle; that takes a separate
                    // SetMORVAXBurstIDLE.
                    s.EnableMORVAXBurstMode(h, 1);
                    return s.ReleaseMORVAXBurstIDLE(h);
                  },
                  MORVAX_SIM_OUT_OF_ORDER},
        OrderCase{"burst_off_ends_idle",
                  [](S &s, H h, F) {
                    s.EnableMORVAXBurstMode(h, 1);
                    s.SetMORVAXBurstIDLE(h);
                    s.EnableMORVAXBurstMode(h, 0);
                    return s.ReleaseMORVAXBurstIDLE(h);
                  },
                  MORVAX_SIM_OUT_OF_ORDER}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, IdentifiersAndOpenNeedAScan) {
  ASSERT_EQ(start(small_camera()), MORVAX_SIM_OK);
  char id[] = "MVX-SIM-0001";
  char out[MORVAX_TEXT_BUFFER_SIZE];
  EXPECT_EQ(sim->GetMORVAXId(0, out), MORVAX_SIM_OUT_OF_ORDER);
  // The same identifier is refused here and accepted after the scan, so the scan is what makes the
  // difference.
  EXPECT_EQ(sim->OpenMORVAX(id), nullptr);
  sim->ScanMORVAX();
  EXPECT_NE(sim->OpenMORVAX(id), nullptr);
}

// The refused second start must not reset the simulator: the camera opened before it is still
// there afterwards.
TEST_F(SimTest, ASecondInitIsOutOfOrderAndChangesNothing) {
  MORVAX_HANDLE h = start_and_open(small_camera());
  EXPECT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_OUT_OF_ORDER);
  EXPECT_TRUE(sim->snapshot(h).has_value());
}

// ---- trigger, burst and parameters keep their state
// -------------------------------------------------

TEST_F(SimTest, TriggerAndBurstKeepTheirState) {
  MORVAX_HANDLE h = start_and_open(small_camera());
  std::uint32_t count = 0;
  ASSERT_EQ(sim->GetMORVAXTrigerInterfaceNumber(h, &count), MORVAX_SIM_OK);
  // The calls below rely on this count: with three interfaces the valid indexes are 0 to 2, and 3
  // is the first one refused. A different count ends the test here.
  ASSERT_EQ(count, 3u);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Zeroed so that strlen is well defined and gives 0 if the call reports success without
    // writing a name.
    char name[MORVAX_TEXT_BUFFER_SIZE] = {};
    EXPECT_EQ(sim->GetMORVAXTrigerInterfaceName(h, i, name), MORVAX_SIM_OK);
    EXPECT_GT(std::strlen(name), 0u);
  }
  char name[MORVAX_TEXT_BUFFER_SIZE] = {};
  EXPECT_EQ(sim->GetMORVAXTrigerInterfaceName(h, 3, name), MORVAX_SIM_OUT_OF_RANGE);
  // From here on, accepted values are mostly followed by a refused one for the same setting. The
  // snapshot below must still hold the accepted value, for example interface 2 and not 3.
  EXPECT_EQ(sim->SetMORVAXTrigerInterface(h, 2), MORVAX_SIM_OK);
  EXPECT_EQ(sim->SetMORVAXTrigerInterface(h, 3), MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_EQ(sim->SetMORVAXTrigerFunction(h, 1), MORVAX_SIM_OK);
  EXPECT_EQ(sim->SetMORVAXTrigerFunction(h, 2), MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_EQ(sim->EnableMORVAXTrigerOut(h), MORVAX_SIM_OK);
  EXPECT_EQ(sim->EnableMORVAXBurstMode(h, 1), MORVAX_SIM_OK);
  EXPECT_EQ(sim->EnableMORVAXBurstMode(h, 2), MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_EQ(sim->SetMORVAXBurstModeStartEnd(h, 5, 20), MORVAX_SIM_OK);
  // The start lies past the end, 21 against 20, so the pair is refused as a whole and 5 to 20
  // stays in force.
  EXPECT_EQ(sim->SetMORVAXBurstModeStartEnd(h, 21, 20), MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_EQ(sim->SetMORVAXBurstModePatchNumber(h, 4), MORVAX_SIM_OK);
  EXPECT_EQ(sim->SetMORVAXBurstModePatchNumber(h, 0), MORVAX_SIM_OUT_OF_RANGE);
  // Idle requires burst mode, which is still on because the attempt to set it to 2 was refused.
  EXPECT_EQ(sim->SetMORVAXBurstIDLE(h), MORVAX_SIM_OK);
  // Fields not assigned below keep their defaults, so the comparison also catches a call that
  // changes a setting it should leave alone.
  TriggerBurst expected;
  expected.trigger_interface = 2;
  expected.trigger_on = expected.trigger_out = true;
  expected.burst_on = expected.burst_idle = true;
  expected.burst_start = 5;
  expected.burst_end = 20;
  expected.burst_patch = 4;
  EXPECT_TRUE(sim->snapshot(h)->trigger_burst == expected);
  EXPECT_EQ(sim->ReleaseMORVAXBurstIDLE(h), MORVAX_SIM_OK);
  EXPECT_FALSE(sim->snapshot(h)->trigger_burst.burst_idle);
}

struct ParamCase {
  const char *name;
  std::uint32_t control;
  double value;
  std::uint32_t status;
  double reads_back;  // NaN: unchanged
};

std::ostream &operator<<(std::ostream &out, const ParamCase &c) {
  return out << c.name;
}

class Parameter : public SimTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(Parameter, IsCheckedAndReadsBack) {
  const ParamCase &c = GetParam();
  // A colour sensor is needed for the white balance cases, which are refused as unsupported
  // otherwise.
  MORVAX_HANDLE h = start_and_open(R"({"sensor": "color"})");
  const double before = sim->GetMORVAXParam(h, c.control);
  EXPECT_EQ(sim->SetMORVAXParam(h, c.control, c.value), c.status);
  const double after = sim->GetMORVAXParam(h, c.control);
  if (std::isnan(c.reads_back)) {
    // An unknown control reads as NaN, and NaN does not compare equal to itself. Without this
    // branch the unchanged check would fail for such controls.
    if (std::isnan(before))
      EXPECT_TRUE(std::isnan(after));
    else
      EXPECT_EQ(after, before);
  } else {
    EXPECT_EQ(after, c.reads_back);
  }
}

// Several controls round to whole numbers: 12.4 reads back as 12, and 255.2 is accepted for green
// white balance as 255 while 256 is refused. Gamma and target temperature keep their fraction.
// Values out of range are refused, not clipped to the nearest limit.
INSTANTIATE_TEST_SUITE_P(
    Controls, Parameter,
    ::testing::Values(
        ParamCase{"brightness", MORVAX_CONTROL_BRIGHTNESS, -40, MORVAX_SIM_OK, -40},
        ParamCase{"brightness_too_high", MORVAX_CONTROL_BRIGHTNESS, 101, MORVAX_SIM_OUT_OF_RANGE,
                  NAN},
        ParamCase{"contrast", MORVAX_CONTROL_CONTRAST, 12.4, MORVAX_SIM_OK, 12},
        ParamCase{"white_balance_red", MORVAX_CONTROL_WBR, 200, MORVAX_SIM_OK, 200},
        ParamCase{"white_balance_blue", MORVAX_CONTROL_WBB, 0, MORVAX_SIM_OK, 0},
        ParamCase{"white_balance_green", MORVAX_CONTROL_WBG, 255.2, MORVAX_SIM_OK, 255},
        ParamCase{"white_balance_green_too_high", MORVAX_CONTROL_WBG, 256, MORVAX_SIM_OUT_OF_RANGE,
                  NAN},
        ParamCase{"gamma", MORVAX_CONTROL_GAMMA, 2.2, MORVAX_SIM_OK, 2.2},
        ParamCase{"gamma_zero", MORVAX_CONTROL_GAMMA, 0, MORVAX_SIM_OUT_OF_RANGE, NAN},
        ParamCase{"gain_rounded", MORVAX_CONTROL_GAIN, 50.4, MORVAX_SIM_OK, 50},
        ParamCase{"gain_negative", MORVAX_CONTROL_GAIN, -1, MORVAX_SIM_OUT_OF_RANGE, NAN},
        ParamCase{"gain_too_high", MORVAX_CONTROL_GAIN, 601, MORVAX_SIM_OUT_OF_RANGE, NAN},
        ParamCase{"offset", MORVAX_CONTROL_OFFSET, 50, MORVAX_SIM_OK, 50},
        ParamCase{"offset_too_high", MORVAX_CONTROL_OFFSET, 256, MORVAX_SIM_OUT_OF_RANGE, NAN},
        ParamCase{"exposure", MORVAX_CONTROL_EXPOSURE, 50000, MORVAX_SIM_OK, 50000},
        ParamCase{"exposure_too_short", MORVAX_CONTROL_EXPOSURE, 31, MORVAX_SIM_OUT_OF_RANGE, NAN},
        ParamCase{"exposure_too_long", MORVAX_CONTROL_EXPOSURE, 3600e6 + 1, MORVAX_SIM_OUT_OF_RANGE,
                  NAN},
        ParamCase{"exposure_infinite", MORVAX_CONTROL_EXPOSURE, INFINITY, MORVAX_SIM_OUT_OF_RANGE,
                  NAN},
        ParamCase{"bits_8", MORVAX_CONTROL_BITS, 8, MORVAX_SIM_OK, 8},
        ParamCase{"traffic", MORVAX_CONTROL_TRAFFIC, 0, MORVAX_SIM_OK, 0},
        ParamCase{"traffic_too_high", MORVAX_CONTROL_TRAFFIC, 100.6, MORVAX_SIM_OUT_OF_RANGE, NAN},
        ParamCase{"current_temperature_is_read_only", MORVAX_CONTROL_CURTEMP, 0,
                  MORVAX_SIM_UNSUPPORTED, NAN},
        ParamCase{"cooler_pwm", MORVAX_CONTROL_COOLER_PWM, 30, MORVAX_SIM_OK, 30},
        ParamCase{"target_temperature", MORVAX_CONTROL_TARGET_TEMPERATURE, -12.5, MORVAX_SIM_OK,
                  -12.5},
        ParamCase{"unknown_control_9", 9, 1, MORVAX_SIM_OUT_OF_RANGE, NAN},
        ParamCase{"unknown_control_11", 11, 1, MORVAX_SIM_OUT_OF_RANGE, NAN},
        ParamCase{"unknown_control_17", 17, 1, MORVAX_SIM_OUT_OF_RANGE, NAN},
        ParamCase{"unknown_control_19", 19, 1, MORVAX_SIM_OUT_OF_RANGE, NAN},
        ParamCase{"unknown_control_all_bits", 0xFFFFFFFF, 1, MORVAX_SIM_OUT_OF_RANGE, NAN}),
    [](const auto &info) { return std::string(info.param.name); });

// Every control of the contract's list, the ones added later included: it
// starts at its initial value, takes both ends of its range and reads back
// what it took, and refuses a value past its top.
TEST_F(SimTest, EveryControlOfTheContractStartsAtItsInitialValueAndReadsBackItsRange) {
  MORVAX_HANDLE h = start_and_open(R"({"sensor": "color"})");
// Turns a row of the control table into an initialiser for the struct below, so the order here
// must match the order of its fields. Comparing with a std::string compares the text of the access
// column; two bare literals would compare addresses.
#define MORVAX_TEST_CONTROL_(key, id, name, min, max, initial, unit, steps, access, sensors) \
  {#key, id, min, max, initial, #access == std::string("read_only")},
  const struct {
    const char *key;
    std::uint32_t id;
    double min, max, initial;
    bool read_only;
  } controls[] = {MORVAX_CONTROL_TABLE(MORVAX_TEST_CONTROL_)};
#undef MORVAX_TEST_CONTROL_
  for (const auto &c : controls) {
    SCOPED_TRACE(c.key);
    if (c.read_only) {
      EXPECT_EQ(sim->GetMORVAXParam(h, c.id), c.initial);
      // Even writing back the value it already has is refused, so the status comes from the
      // control being read-only and not from the range.
      EXPECT_EQ(sim->SetMORVAXParam(h, c.id, c.initial), MORVAX_SIM_UNSUPPORTED);
      continue;
    }
    EXPECT_EQ(sim->GetMORVAXParam(h, c.id), c.initial);
    // Both ends belong to the range and must come back exactly, without rounding or clipping.
    for (const double value : {c.max, c.min}) {
      EXPECT_EQ(sim->SetMORVAXParam(h, c.id, value), MORVAX_SIM_OK) << value;
      EXPECT_EQ(sim->GetMORVAXParam(h, c.id), value);
    }
    // A full step of 1 is used because a smaller excess could be rounded back into range, as 255.2
    // is for green white balance.
    EXPECT_EQ(sim->SetMORVAXParam(h, c.id, c.max + 1), MORVAX_SIM_OUT_OF_RANGE);
  }
}

TEST_F(SimTest, WhiteBalanceIsForColourSensorsOnly) {
  MORVAX_HANDLE h = start_and_open();
  // 100 is within the range that colour sensors accept, so MORVAX_SIM_UNSUPPORTED here is due to
  // the sensor and not the value.
  for (const std::uint32_t control : {MORVAX_CONTROL_WBR, MORVAX_CONTROL_WBB, MORVAX_CONTROL_WBG})
    EXPECT_EQ(sim->SetMORVAXParam(h, control, 100), MORVAX_SIM_UNSUPPORTED) << control;
  // The getter returns the value itself and has no separate status, so NaN is how it reports a
  // control it does not know.
  EXPECT_TRUE(std::isnan(sim->GetMORVAXParam(h, 9)));
}

}  // namespace
}  // namespace sim_tests

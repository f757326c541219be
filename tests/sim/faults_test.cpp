// Every scripted fault of a scenario file, produced and checked.
#include "op_calls.h"

namespace sim_tests {
namespace {

// ---- status: every call, or the N-th ---------------------------------------------

class ScriptedStatus : public SimTest, public ::testing::WithParamInterface<OpCall> {};

// Each operation is called three times for each code, between two snapshots of the camera. The
// codes are a value with only the top bit set, one with all bits set and a small one, so a status
// that lost its high bits or was taken as signed on the way would show.
TEST_P(ScriptedStatus, EveryCallReturnsTheCodeAndDoesNothing) {
  const OpCall &c = GetParam();
  const std::string name(op_info(c.op).name);
  // Operations that starting and opening use are scripted for the test's
  // own three calls (the 2nd to 4th); the others for every call.
  const bool used_to_open =
      c.op == Op::InitMORVAXResource || c.op == Op::ScanMORVAX || c.op == Op::GetMORVAXId;
  for (const std::uint32_t code : {0x80000000u, 0xFFFFFFFFu, 3u}) {
    // The code goes into the scenario in decimal, so 0x80000000 becomes 2147483648. A bare number
    // as the rule covers every call of the operation, while a list names single calls.
    const std::string value = std::to_string(code);
    // Call 1 has to be real, because a scripted scan finds no cameras and the opening would then
    // fail. Ending the rules at call 4 also leaves the closing ScanMORVAX check, which is call 5
    // when the scan itself is under test, free to return the true count.
    const std::string rule = used_to_open ? "[{\"call\": 2, \"status\": " + value +
                                                "}, {\"call\": 3, \"status\": " + value +
                                                "}, {\"call\": 4, \"status\": " + value + "}]"
                                          : value;
    MORVAX_HANDLE h =
        start_and_open(small_camera("\"status\": {\"" + name + "\": " + rule + "}"), true);
    // The preparation comes before the snapshot, so what it changes belongs to the state that the
    // scripted calls must leave alone.
    if (c.prepare) c.prepare(*sim, h);
    const CameraSnapshot before = *sim->snapshot(h);
    // One Kit serves all three calls, so the check on outputs below covers a write by any of them.
    Kit kit;
    for (int call = 0; call < 3; ++call) {
      const Result r = c.call(*sim, h, kit);
      // An operation that returns a double has no separate status, so the code arrives as a
      // number: 0xFFFFFFFF is expected as 4294967295.0. A double holds every 32-bit value exactly,
      // so plain equality is enough.
      if (r.kind == Result::value)
        EXPECT_EQ(r.d, static_cast<double>(code));
      else
        EXPECT_EQ(r.u, code) << name << " call " << call + 1;
    }
    for (const std::string &output : op_info(c.op).outputs())
      EXPECT_FALSE(kit.written(output)) << output;
    // Nothing changed: the camera is as it was, the SDK still started.
    const auto after = sim->snapshot(h);
    // A snapshot is empty once the handle no longer belongs to a camera. This has to be an ASSERT,
    // since the lines below dereference it.
    ASSERT_TRUE(after.has_value()) << name << " closed the camera";
    EXPECT_EQ(after->settings.bin_x, before.settings.bin_x);
    EXPECT_EQ(after->settings.roi_width, before.settings.roi_width);
    EXPECT_EQ(after->settings.stream_mode, before.settings.stream_mode);
    EXPECT_EQ(after->settings.read_mode, before.settings.read_mode);
    EXPECT_EQ(after->settings.gain, before.settings.gain);
    EXPECT_EQ(after->initialised, before.initialised);
    EXPECT_EQ(after->live, before.live);
    EXPECT_EQ(after->exposing, before.exposing);
    EXPECT_EQ(after->frames, before.frames);
    EXPECT_TRUE(after->trigger_burst == before.trigger_burst);
    // Two is the number of cameras in the small_camera scenario. A scripted release that really
    // released the SDK would show here and not in the camera's snapshot.
    EXPECT_EQ(sim->ScanMORVAX(), 2u) << "the SDK stopped working after " << name;
  }
}

// OpenMORVAX returns a handle, not a status: open_returns_null scripts it.
INSTANTIATE_TEST_SUITE_P(AllOperations, ScriptedStatus,
                         ::testing::ValuesIn(op_calls_but(Op::OpenMORVAX)), op_name);

// Each set is followed by a read of the gain, so both the returned status and the missing effect
// are seen. The reads don't shift the script, because calls are counted for each operation
// separately.
TEST_F(SimTest, AScriptedStatusOnTheNthCallOnly) {
  MORVAX_HANDLE h = start_and_open(small_camera(R"("status": {"SetMORVAXParam": [
      {"call": 2, "status": "0x80000000"}, {"call": 4, "status": "0xFFFFFFFF"}]})"));
  const double gains[] = {10, 20, 30, 40, 50};
  const std::uint32_t expected[] = {0, 0x80000000u, 0, 0xFFFFFFFFu, 0};
  // Calls 2 and 4 are scripted, so the gains 20 and 40 are dropped and the value from the call
  // before stays: 10 after call 2, 30 after call 4.
  const double kept[] = {10, 10, 30, 30, 50};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, gains[i]), expected[i])
        << "call " << i + 1;
    EXPECT_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_GAIN), kept[i]) << "call " << i + 1;
  }
}

TEST_F(SimTest, AScriptedStatusFromTheNthCallOn) {
  // From call 3 on every call fails; a single-call entry still wins, and a
  // later "from" rule takes over from the earlier one.
  MORVAX_HANDLE h = start_and_open(small_camera(R"("status": {"SetMORVAXParam": [
      {"from_call": 3, "status": 10}, {"call": 4, "status": 0}, {"from_call": 6, "status": 5}]})"));
  // Calls 1 and 2 match no rule. Calls 3 and 5 fall under the rule from call 3 and give 10, call 4
  // has its own entry and gives 0, and from call 6 on the later rule gives 5.
  const std::uint32_t expected[] = {0, 0, 10, 0, 10, 5, 5, 5};
  // The gains sent are 0, 10, 20 and so on, and only calls 1 and 2 act, which leaves 10. Had call
  // 4 acted on its status of 0, the gain would have become 30.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, 10.0 * i), expected[i])
        << "call " << i + 1;
  // A scripted call does nothing, whatever its status (0 included).
  EXPECT_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_GAIN), 10);
}

// The first scan here is call 1, so start() itself makes none. A test that scripts ScanMORVAX by
// number depends on that.
TEST_F(SimTest, ScriptedCallsAreCountedPerOperationFromInit) {
  ASSERT_EQ(start(small_camera(R"("status": {"ScanMORVAX": [{"call": 2, "status": 9}]})")),
            MORVAX_SIM_OK);
  EXPECT_EQ(sim->ScanMORVAX(), 2u);
  EXPECT_EQ(sim->ScanMORVAX(), 9u);
  EXPECT_EQ(sim->ScanMORVAX(), 2u);
  ASSERT_EQ(sim->ReleaseMORVAXResource(), MORVAX_SIM_OK);
  ASSERT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_OK);
  // The count starts again with the new init. If it ran on, these two scans would be calls 4 and
  // 5, no rule would match, and both would return 2.
  EXPECT_EQ(sim->ScanMORVAX(), 2u);
  EXPECT_EQ(sim->ScanMORVAX(), 9u);
}

// InitMORVAXResource is the exception to the rule that a scripted call does nothing: it reports
// the failure but the SDK runs, as the real camera count from the next scan shows.
TEST_F(SimTest, AScriptedInitStatusStillStartsTheSDK) {
  EXPECT_EQ(start(small_camera(R"("status": {"InitMORVAXResource": "0xFFFFFFFF"})")), 0xFFFFFFFFu);
  EXPECT_EQ(sim->ScanMORVAX(), 2u);
  EXPECT_EQ(sim->InitMORVAXResource(), 0xFFFFFFFFu) << "every call of it";
}

// The 5 looks like a camera count to the caller, yet no list of cameras stands behind it. Asking
// for an identifier is therefore refused as out of order, not as out of range, until a real scan
// has run.
TEST_F(SimTest, AScriptedScanDoesNotScan) {
  ASSERT_EQ(start(small_camera(R"("status": {"ScanMORVAX": [{"call": 1, "status": 5}]})")),
            MORVAX_SIM_OK);
  EXPECT_EQ(sim->ScanMORVAX(), 5u);
  char id[MORVAX_TEXT_BUFFER_SIZE] = {};
  EXPECT_EQ(sim->GetMORVAXId(0, id), MORVAX_SIM_OUT_OF_ORDER);
  EXPECT_EQ(sim->ScanMORVAX(), 2u);
  EXPECT_EQ(sim->GetMORVAXId(0, id), MORVAX_SIM_OK);
}

// ---- outputs left unwritten -------------------------------------------------------

struct UnwrittenCase {
  OpCall call;
  std::string output;  // empty: all of them
};

// GoogleTest prints the parameter with this when a case fails. A name that ends in the colon is
// the case where all outputs are left unwritten.
std::ostream &operator<<(std::ostream &out, const UnwrittenCase &c) {
  return out << op_info(c.call.op).name << ":" << c.output;
}

// An operation with three outputs gives four cases: one for all of them together and one for each
// alone. With a single output both cases expect the same result, but they test the two spellings a
// scenario can use.
std::vector<UnwrittenCase> unwritten_cases() {
  std::vector<UnwrittenCase> cases;
  for (const OpCall &c : op_calls_with_outputs()) {
    cases.push_back({c, ""});
    for (const std::string &output : op_info(c.op).outputs()) cases.push_back({c, output});
  }
  return cases;
}

class UnwrittenOutput : public SimTest, public ::testing::WithParamInterface<UnwrittenCase> {};

TEST_P(UnwrittenOutput, IsLeftAloneWhileTheCallSucceeds) {
  const UnwrittenCase &c = GetParam();
  const std::string name(op_info(c.call.op).name);
  // The operation's name alone leaves all its outputs unwritten, and "name:output" picks out one.
  // The expectation further down follows the same split.
  const std::string spec = c.output.empty() ? name : name + ":" + c.output;
  MORVAX_HANDLE h = nullptr;
  // Operations that take no camera handle only need a started SDK and a scan, so h stays null for
  // them. The scan matters because identifiers can't be read before one.
  if (c.call.per_camera) {
    h = start_and_open(small_camera("\"unwritten\": [\"" + spec + "\"]"), true);
  } else {
    ASSERT_EQ(start(small_camera("\"unwritten\": [\"" + spec + "\"]"), true), MORVAX_SIM_OK);
    sim->ScanMORVAX();
  }
  if (c.call.prepare) c.call.prepare(*sim, h);
  Kit kit;
  EXPECT_EQ(c.call.call(*sim, h, kit).u, MORVAX_SIM_OK);
  for (const std::string &output : op_info(c.call.op).outputs()) {
    // The check goes both ways: the named output must be untouched, and the others must still be
    // written. A fault that silenced the whole call would fail the cases that name one of several
    // outputs.
    const bool left = c.output.empty() || output == c.output;
    EXPECT_EQ(kit.written(output), !left) << output;
  }
  EXPECT_TRUE(kit.text_room_untouched());
}

// GoogleTest accepts only letters, digits and underscores in these names, so the colon of the
// scenario's spelling becomes an underscore here. Each name must also be unique within the suite.
INSTANTIATE_TEST_SUITE_P(AllOutputs, UnwrittenOutput, ::testing::ValuesIn(unwritten_cases()),
                         [](const auto &info) {
                           return std::string(op_info(info.param.call.op).name) +
                                  (info.param.output.empty() ? "_all" : "_" + info.param.output);
                         });

// ---- cameras and identifiers -----------------------------------------------------------

struct CountCase {
  // This is raw JSON text pasted in after the key, so it can be a bare number or, with its own
  // quotes, a hexadecimal string.
  const char *count;
  std::uint32_t expected;
};

class CameraCount : public SimTest, public ::testing::WithParamInterface<CountCase> {};

// Valid identifier positions run from 0 to n - 1. Even with 0x80000000 cameras the last one has an
// identifier to read, although it can't be opened.
TEST_P(CameraCount, IsWhatTheScanReturnsAndBoundsTheIdentifiers) {
  ASSERT_EQ(start(std::string(R"({"camera_count": )") + GetParam().count + "}"), MORVAX_SIM_OK);
  const std::uint32_t n = GetParam().expected;
  EXPECT_EQ(sim->ScanMORVAX(), n);
  char id[MORVAX_TEXT_BUFFER_SIZE] = {};
  EXPECT_EQ(sim->GetMORVAXId(0, id), n == 0 ? MORVAX_SIM_OUT_OF_RANGE : MORVAX_SIM_OK);
  if (n > 1) {
    EXPECT_EQ(sim->GetMORVAXId(n - 1, id), MORVAX_SIM_OK);
    // With 8 cameras the last is at position 7 and opens; with 9 it is at position 8 and gives
    // null. A count of 1 skips this block because its last camera is also its first, which is
    // opened below.
    MORVAX_HANDLE last = sim->OpenMORVAX(id);
    EXPECT_EQ(last != nullptr, n <= 8) << "only the first 8 cameras open";
    if (last) sim->CloseMORVAX(last);
  }
  if (n < 0xFFFFFFFFu) EXPECT_EQ(sim->GetMORVAXId(n, id), MORVAX_SIM_OUT_OF_RANGE);
  // OpenMORVAX takes a non-const char pointer, so the identifier has to be an array and not a
  // string literal.
  char first[] = "MVX-SIM-0001";
  EXPECT_EQ(sim->OpenMORVAX(first) != nullptr, n > 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, CameraCount,
                         ::testing::Values(CountCase{"0", 0}, CountCase{"1", 1}, CountCase{"3", 3},
                                           CountCase{"8", 8}, CountCase{"9", 9},
                                           CountCase{"\"0x80000000\"", 0x80000000u},
                                           CountCase{"4294967295", 0xFFFFFFFFu}),
                         [](const auto &info) { return std::to_string(info.param.expected); });

TEST_F(SimTest, CamerasHaveTheirOwnIdentifiersAndHandles) {
  ASSERT_EQ(start(R"({"camera_count": 3})"), MORVAX_SIM_OK);
  MORVAX_HANDLE a = open(0), b = open(1), c = open(2);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(sim->snapshot(b)->id, "MVX-SIM-0002");
  EXPECT_EQ(sim->snapshot(c)->index, 2u);
  char id[] = "MVX-SIM-0002";
  EXPECT_EQ(sim->OpenMORVAX(id), nullptr) << "a camera opens once";
  char unknown[] = "MVX-SIM-0004";
  EXPECT_EQ(sim->OpenMORVAX(unknown), nullptr);
  // Closing the camera frees its identifier for another open but not its old handle value. A
  // program that kept the old handle must not reach the newly opened camera through it.
  ASSERT_EQ(sim->CloseMORVAX(b), MORVAX_SIM_OK);
  MORVAX_HANDLE again = sim->OpenMORVAX(id);
  EXPECT_NE(again, nullptr);
  EXPECT_NE(again, b) << "a closed handle must stay invalid";
}

// The two vectors run in parallel and need the same length: the test loops over `listed` and
// indexes `camera` with the same position.
struct ScanOrderCase {
  const char *name;
  std::string scenario;
  std::vector<std::string> listed;    // the identifier at each scan position
  std::vector<std::uint32_t> camera;  // the camera's own number at each position
};

std::ostream &operator<<(std::ostream &out, const ScanOrderCase &c) {
  return out << c.name;
}

class ScanOrder : public SimTest, public ::testing::WithParamInterface<ScanOrderCase> {};

TEST_P(ScanOrder, ListsTheCamerasInItsOrderAndIdentifiersStayWithThem) {
  const ScanOrderCase &c = GetParam();
  ASSERT_EQ(start(c.scenario), MORVAX_SIM_OK) << (errors.empty() ? "" : errors.back());
  ASSERT_EQ(sim->ScanMORVAX(), c.listed.size());
  for (std::uint32_t i = 0; i < c.listed.size(); ++i) {
    // The extra zero byte keeps the text terminated even when an identifier fills its whole field
    // and has no terminator of its own.
    char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
    ASSERT_EQ(sim->GetMORVAXId(i, id), MORVAX_SIM_OK);
    EXPECT_EQ(std::string(id), c.listed[i]) << "position " << i;
    MORVAX_HANDLE h = open(i);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sim->snapshot(h)->id, c.listed[i]) << "position " << i;
    // The index belongs to the camera, not to its place in the scan. With three cameras reversed,
    // position 0 holds MVX-SIM-0003, whose index is 2.
    EXPECT_EQ(sim->snapshot(h)->index, c.camera[i]) << "position " << i;
  }
  char past[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
  EXPECT_EQ(sim->GetMORVAXId(static_cast<std::uint32_t>(c.listed.size()), past),
            MORVAX_SIM_OUT_OF_RANGE);
}

// In the reversed_named_first case, `camera_id` renames camera 0, which the reversed scan lists
// last. The name therefore turns up at position 1, and position 0 keeps its generated identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanOrder,
    ::testing::Values(ScanOrderCase{"default",
                                    R"({"camera_count": 3})",
                                    {"MVX-SIM-0001", "MVX-SIM-0002", "MVX-SIM-0003"},
                                    {0, 1, 2}},
                      ScanOrderCase{"forward",
                                    R"({"camera_count": 2, "scan_order": "forward"})",
                                    {"MVX-SIM-0001", "MVX-SIM-0002"},
                                    {0, 1}},
                      ScanOrderCase{"reversed",
                                    R"({"camera_count": 3, "scan_order": "reversed"})",
                                    {"MVX-SIM-0003", "MVX-SIM-0002", "MVX-SIM-0001"},
                                    {2, 1, 0}},
                      ScanOrderCase{
                          "reversed_named_first",
                          R"({"camera_count": 2, "scan_order": "reversed", "camera_id": "FIRST"})",
                          {"MVX-SIM-0002", "FIRST"},
                          {1, 0}},
                      ScanOrderCase{"reversed_one",
                                    R"({"camera_count": 1, "scan_order": "reversed"})",
                                    {"MVX-SIM-0001"},
                                    {0}}),
    [](const auto &info) { return std::string(info.param.name); });

// A scripted handle goes with camera 0, wherever the scan lists it. With two cameras reversed that
// is position 1, so open(1) returns 0x7700 and open(0) must not.
TEST_F(SimTest, ReversedScanKeepsTheScriptedHandleWithCameraZero) {
  ASSERT_EQ(start(R"({"camera_count": 2, "scan_order": "reversed", "handle": "0x7700"})"),
            MORVAX_SIM_OK);
  EXPECT_NE(open(0), reinterpret_cast<MORVAX_HANDLE>(std::uintptr_t{0x7700}));
  EXPECT_EQ(open(1), reinterpret_cast<MORVAX_HANDLE>(std::uintptr_t{0x7700}));
}

struct IdCase {
  const char *name;
  std::string id;
  std::string written;  // the bytes written, terminator included when there is one
};

class CameraId : public SimTest, public ::testing::WithParamInterface<IdCase> {};

// The identifier makes a round trip: the SDK writes it to a buffer, and the same bytes then open
// the camera.
TEST_P(CameraId, IsWrittenIntoItsFortyBytesAndOpensTheCamera) {
  const IdCase &c = GetParam();
  ASSERT_EQ(start(json{{"camera_id", c.id}}.dump()), MORVAX_SIM_OK);
  sim->ScanMORVAX();
  Kit kit;
  ASSERT_EQ(sim->GetMORVAXId(0, kit.text("id")), MORVAX_SIM_OK);
  const auto &buffer = kit.text_buffer("id");
  // The length is given explicitly because the bytes may hold no terminator, as with a forty-byte
  // identifier, or may be nothing but one, as with an empty identifier.
  EXPECT_EQ(std::string(buffer.data(), c.written.size()), c.written);
  // Bytes past the written ones must still hold the sentinel. For "CAM-1" that starts at byte 6,
  // and for a forty-byte identifier at byte 40, where a stray terminator would land.
  for (std::size_t i = c.written.size(); i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], sentinel_char) << "byte " << i;

  // The identifier as a program hands it back: a 40-byte buffer, no more
  // (exactly 40 bytes on the heap, so an over-read shows under a sanitizer).
  std::unique_ptr<char[]> exact(new char[MORVAX_TEXT_BUFFER_SIZE]);
  std::memcpy(exact.get(), buffer.data(), MORVAX_TEXT_BUFFER_SIZE);
  MORVAX_HANDLE h = sim->OpenMORVAX(exact.get());
  EXPECT_NE(h, nullptr);
  // The camera keeps its full identifier even when only part of it fits. The 46-byte one is handed
  // back as its first 40 bytes and still has to find this camera.
  EXPECT_EQ(sim->snapshot(h)->id, c.id);
}

// The length matters: 26 letters, 10 digits and 4 more letters make exactly 40 bytes, which fills
// the text buffer and leaves no room for a terminator.
const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
// The lengths sit around the limit of 40: 39 bytes and a terminator just fit, 40 bytes go without
// one, and 46 are cut to 40. The 6 given with "CAM-1" takes in the literal's own terminator.
INSTANTIATE_TEST_SUITE_P(
    Ids, CameraId,
    ::testing::Values(IdCase{"ordinary", "CAM-1", std::string("CAM-1", 6)},
                      IdCase{"empty", "", std::string(1, '\0')},
                      IdCase{"thirty_nine_bytes", forty.substr(0, 39), forty.substr(0, 39) + '\0'},
                      IdCase{"forty_bytes_unterminated", forty, forty},
                      IdCase{"longer_written_as_forty", forty + "EFGHIJ", forty}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, OpenReturnsNullWhenScripted) {
  ASSERT_EQ(start(R"({"open_returns_null": true})"), MORVAX_SIM_OK);
  sim->ScanMORVAX();
  char id[MORVAX_TEXT_BUFFER_SIZE] = {};
  // The identifier still reads normally, so the null that follows comes from the script and not
  // from a failed lookup.
  ASSERT_EQ(sim->GetMORVAXId(0, id), MORVAX_SIM_OK);
  EXPECT_EQ(sim->OpenMORVAX(id), nullptr);
}

struct HandleCase {
  const char *handle;
  std::uint64_t value;
};

class ScriptedHandle : public SimTest, public ::testing::WithParamInterface<HandleCase> {};

// The scripted value must work as a whole. For 0x500000000 the low 32 bits are zero, so a caller
// that cut the handle to 32 bits would pass null, and that too must be refused as a bad handle.
TEST_P(ScriptedHandle, IsCameraZerosHandleAndWorks) {
  ASSERT_EQ(start(std::string(R"({"camera_count": 2, "handle": )") + GetParam().handle + "}"),
            MORVAX_SIM_OK);
  MORVAX_HANDLE h = open(0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h), GetParam().value);
  std::uint32_t count = 0;
  EXPECT_EQ(sim->GetMORVAXNumberOfReadModes(h, &count), MORVAX_SIM_OK);
  EXPECT_EQ(count, 2u);
  // Only the low 32 bits of it: another value, no camera.
  if (GetParam().value > 0xFFFFFFFFu)
    EXPECT_EQ(sim->GetMORVAXNumberOfReadModes(handle_of(GetParam().value & 0xFFFFFFFFu), &count),
              MORVAX_SIM_BAD_HANDLE);
  MORVAX_HANDLE other = open(1);
  EXPECT_NE(other, h);
  EXPECT_EQ(sim->CloseMORVAX(h), MORVAX_SIM_OK);
  // The first close ends the handle's life even though its value came from the scenario, so the
  // second close finds no camera behind it.
  EXPECT_EQ(sim->CloseMORVAX(h), MORVAX_SIM_BAD_HANDLE);
}

// Three of the values need more than 32 bits. The last one fits, so it skips the truncation check.
// The cases are named by position, because the handle text contains quotes, which a test name
// can't have.
INSTANTIATE_TEST_SUITE_P(
    Values, ScriptedHandle,
    ::testing::Values(HandleCase{"\"0x123456789abc0000\"", 0x123456789abc0000ull},
                      HandleCase{"\"0x500000000\"", 0x500000000ull},
                      HandleCase{"\"0xFFFFFFFFFFFFFFFF\"", 0xFFFFFFFFFFFFFFFFull},
                      HandleCase{"\"0x5a5a0002\"", 0x5a5a0002ull}),
    [](const auto &info) { return "h" + std::to_string(info.index); });

// ---- read modes -----------------------------------------------------------------------

TEST_F(SimTest, ScriptedReadModesAreNamedAndSelectable) {
  // The third name is 43 bytes long, which makes it the one that has to be cut.
  MORVAX_HANDLE h = start_and_open(json{{"read_modes", {"Alpha", "Beta", forty + "xyz"}}}.dump());
  std::uint32_t count = 0;
  ASSERT_EQ(sim->GetMORVAXNumberOfReadModes(h, &count), MORVAX_SIM_OK);
  EXPECT_EQ(count, 3u);
  Kit kit;
  ASSERT_EQ(sim->GetMORVAXReadModeName(h, 1, kit.text("name")), MORVAX_SIM_OK);
  EXPECT_STREQ(kit.text_buffer("name").data(), "Beta");
  ASSERT_EQ(sim->GetMORVAXReadModeName(h, 2, kit.text("long")), MORVAX_SIM_OK);
  // Reading 41 bytes checks both sides of the limit: 40 bytes of the name, then a sentinel that
  // nothing has overwritten.
  EXPECT_EQ(std::string(kit.text_buffer("long").data(), 41), forty + sentinel_char);
  EXPECT_EQ(sim->GetMORVAXReadModeName(h, 3, kit.text("none")), MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_FALSE(kit.written("none"));
  EXPECT_EQ(sim->SetMORVAXReadMode(h, 2), MORVAX_SIM_OK);
  EXPECT_EQ(sim->SetMORVAXReadMode(h, 3), MORVAX_SIM_OUT_OF_RANGE);
  // The mode is still 2, so the refused change to 3 left the earlier choice in place.
  EXPECT_EQ(sim->snapshot(h)->settings.read_mode, 2u);
}

TEST_F(SimTest, NoReadModesAtAll) {
  MORVAX_HANDLE h = start_and_open(R"({"read_modes": []})");
  // Starting from 99 makes sure that the zero was written by the call. An empty list is also not
  // the same as a missing key: scenarios without the key report two modes.
  std::uint32_t count = 99;
  ASSERT_EQ(sim->GetMORVAXNumberOfReadModes(h, &count), MORVAX_SIM_OK);
  EXPECT_EQ(count, 0u);
  Kit kit;
  EXPECT_EQ(sim->GetMORVAXReadModeName(h, 0, kit.text("name")), MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_FALSE(kit.written("name"));
  EXPECT_EQ(sim->SetMORVAXReadMode(h, 0), MORVAX_SIM_OUT_OF_RANGE);
}

// ---- live failures ----------------------------------------------------------------------

struct LiveFailureCase {
  const char *name;
  // Extra scenario keys as JSON text, added to the small camera. An empty string leaves the
  // scenario without failures.
  const char *keys;
  std::uint32_t failure_status;
  std::vector<int> failing_reads;  // of reads 1 to 12
};

class LiveFailure : public SimTest, public ::testing::WithParamInterface<LiveFailureCase> {};

// Twelve reads are made in one live run. The failed ones are gathered in a list and compared as a
// whole, so a wrong pattern shows in full.
TEST_P(LiveFailure, ReadsFailByPatternAndFramesStayInOrder) {
  const LiveFailureCase &c = GetParam();
  MORVAX_HANDLE h = start_and_open(small_camera(c.keys), true);
  ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
  ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
  std::vector<int> failing;
  std::uint32_t expected_frame = 1;
  for (int read = 1; read <= 12; ++read) {
    // A fresh Kit for each read keeps the check on `data` about this read alone; a shared one
    // would still show the writes of earlier good reads.
    Kit kit;
    Geometry g;
    const std::uint32_t status = live_frame(h, g, kit.frame());
    if (status == MORVAX_SIM_OK) {
      const auto stamp = read_stamp(kit.frame(), 64 * 48 * 2);
      ASSERT_TRUE(stamp.has_value());
      // Only a successful read moves the expected number on, so a failure uses up no frame. With
      // every third read failing, read 4 delivers frame 3.
      EXPECT_EQ(stamp->frame_number, expected_frame++) << "read " << read;
      continue;
    }
    EXPECT_EQ(status, c.failure_status) << "read " << read;
    EXPECT_FALSE(kit.written("data")) << "a failed read wrote its buffer";
    failing.push_back(read);
  }
  EXPECT_EQ(failing, c.failing_reads);
}

// With from_frame 4, reads 1 to 4 still deliver frames 1 to 4, and the reads after that fail. When
// `first` and `every` are combined, a read fails if either matches, and both count from read 1: 2
// and 5 give reads 1, 2, 5 and 10, not 7 and 12.
INSTANTIATE_TEST_SUITE_P(
    Patterns, LiveFailure,
    ::testing::Values(
        LiveFailureCase{"none", "", MORVAX_SIM_NO_NEW_FRAME, {}},
        LiveFailureCase{"every_third",
                        R"("live_failures": {"every": 3})",
                        MORVAX_SIM_NO_NEW_FRAME,
                        {3, 6, 9, 12}},
        LiveFailureCase{"first_five",
                        R"("live_failures": {"first": 5})",
                        MORVAX_SIM_NO_NEW_FRAME,
                        {1, 2, 3, 4, 5}},
        LiveFailureCase{"from_frame_4",
                        R"("live_failures": {"from_frame": 4})",
                        MORVAX_SIM_NO_NEW_FRAME,
                        {5, 6, 7, 8, 9, 10, 11, 12}},
        LiveFailureCase{"first_two_then_every_fifth",
                        R"("live_failures": {"first": 2, "every": 5})",
                        MORVAX_SIM_NO_NEW_FRAME,
                        {1, 2, 5, 10}},
        LiveFailureCase{"with_all_bits_status",
                        R"("live_failures": {"every": 2}, "live_failure_status": "0xFFFFFFFF")",
                        0xFFFFFFFFu,
                        {2, 4, 6, 8, 10, 12}},
        LiveFailureCase{"with_top_bit_status",
                        R"("live_failures": {"first": 1}, "live_failure_status": 2147483648)",
                        0x80000000u,
                        {1}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, LiveFailuresCountFromEachLiveStart) {
  MORVAX_HANDLE h = start_and_open(small_camera(R"("live_failures": {"first": 1})"), true);
  ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
  // Stopping and beginning again restarts the read count. If it ran on, the second run would open
  // with read 3, which "first": 1 doesn't cover, and that read would succeed.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
    Kit kit;
    Geometry g;
    EXPECT_EQ(live_frame(h, g, kit.frame()), MORVAX_SIM_NO_NEW_FRAME);
    EXPECT_EQ(live_frame(h, g, kit.frame()), MORVAX_SIM_OK);
    ASSERT_EQ(sim->StopMORVAXLive(h), MORVAX_SIM_OK);
  }
}

// ---- frame geometry and chip sizes ---------------------------------------------------------

struct ReportedCase {
  const char *name;
  const char *geometry;
  Geometry reported;
};

class ReportedGeometry : public SimTest, public ::testing::WithParamInterface<ReportedCase> {};

// A scenario can make the SDK misreport a frame's size. The pixels written and the stamp inside
// them must still be those of the real 64 x 48 frame, for single frames and live ones alike.
TEST_P(ReportedGeometry, ChangesWhatIsReportedNotWhatIsWritten) {
  MORVAX_HANDLE h =
      start_and_open(small_camera(std::string("\"frame_geometry\": ") + GetParam().geometry), true);
  for (const bool live : {false, true}) {
    // The buffer holds exactly the real frame, 64 x 48 x 2 = 6144 bytes, with guards around it. If
    // the reported 4000 x 3000 drove the writing, the guards would be overwritten.
    GuardedBuffer buffer(64 * 48 * 2);
    Geometry g;
    if (live) {
      ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
      ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
      ASSERT_EQ(live_frame(h, g, buffer.data()), MORVAX_SIM_OK);
    } else {
      ASSERT_EQ(single_frame(h, g, buffer.data()), MORVAX_SIM_OK);
    }
    EXPECT_EQ(g, GetParam().reported);
    EXPECT_TRUE(buffer.guards_intact());
    const auto stamp = read_stamp(buffer.data(), buffer.size());
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->width, 64u) << "the stamp tells the actual frame";
    EXPECT_EQ(stamp->channels, 1u);
  }
}

// Keys left out of the scenario keep the real values, so "channels": 3 alone reports {64, 48, 16,
// 3}. Zero counts as a given value, not as a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportedGeometry,
    ::testing::Values(
        ReportedCase{"all",
                     R"({"width": 4000, "height": 3000, "bits_per_pixel": 12, "channels": 3})",
                     {4000, 3000, 12, 3}},
        ReportedCase{"channels_only", R"({"channels": 3})", {64, 48, 16, 3}},
        ReportedCase{"zeros", R"({"width": 0, "height": 0})", {0, 0, 16, 1}},
        ReportedCase{"all_bits",
                     R"({"width": "0xFFFFFFFF", "bits_per_pixel": 4294967295})",
                     {0xFFFFFFFF, 48, 0xFFFFFFFF, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

struct ChipSizeCase {
  const char *name;
  const char *chip;
  std::uint32_t width, height;
  // The length in bytes is width x height x 2, or 0 when that doesn't fit in 32 bits. For 8 x 4 it
  // is 64.
  std::uint32_t mem_length;  // whole chip, 16 bits
};

class ChipSize : public SimTest, public ::testing::WithParamInterface<ChipSizeCase> {};

TEST_P(ChipSize, IsReportedAndAFrameBeyondThirtyTwoBitsIsNeverRead) {
  const ChipSizeCase &c = GetParam();
  MORVAX_HANDLE h =
      start_and_open(std::string(R"({"time_scale": 0, "chip": )") + c.chip + "}", true);
  double cw, ch, pw, ph;
  // The ones make the zero-size cases meaningful: a zero found afterwards must have been written
  // by the call.
  std::uint32_t iw = 1, ih = 1, bpp;
  ASSERT_EQ(sim->GetMORVAXChipInfo(h, &cw, &ch, &iw, &ih, &pw, &ph, &bpp), MORVAX_SIM_OK);
  EXPECT_EQ(iw, c.width);
  EXPECT_EQ(ih, c.height);
  // Selecting the whole chip is refused only when a side is zero. A region whose frame is too
  // large for 32 bits is accepted here, and it is the reading that fails later.
  const std::uint32_t region = sim->SetMORVAXResolution(h, 0, 0, iw, ih);
  EXPECT_EQ(region, iw == 0 || ih == 0 ? MORVAX_SIM_OUT_OF_RANGE : MORVAX_SIM_OK);
  EXPECT_EQ(sim->GetMORVAXMemLength(h), c.mem_length);
  if (c.mem_length == 0) {
    // No buffer can hold the frame: the read refuses and writes nothing.
    Kit kit;
    // The exposure itself succeeds even though its frame can't be delivered; the refusal comes
    // when the frame is read.
    ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
    EXPECT_EQ(
        sim->GetMORVAXSingleFrame(h, kit.u32("width"), kit.u32("height"), kit.u32("bits_per_pixel"),
                                  kit.u32("channels"), kit.frame()),
        MORVAX_SIM_OUT_OF_RANGE);
    EXPECT_FALSE(kit.written("data"));
    EXPECT_FALSE(kit.written("width"));
    ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
    ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
    EXPECT_EQ(sim->GetMORVAXLiveFrame(h, kit.u32("width"), kit.u32("height"),
                                      kit.u32("bits_per_pixel"), kit.u32("channels"), kit.frame()),
              MORVAX_SIM_OUT_OF_RANGE);
    // The same Kit was passed to both the single and the live read, so this covers the two
    // together.
    EXPECT_FALSE(kit.written("data"));
  }
}

// 65535 x 32768 x 2 is 4294901760 and still fits, while one more column makes exactly 2^32 and the
// length becomes 0. In the last case the pixel count alone fits in 64 bits, but doubling it for
// the bytes does not; a wrapped product would end in low bits of 2 instead of giving 0.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ChipSize,
    ::testing::Values(ChipSizeCase{"tiny", R"({"image_width": 8, "image_height": 4})", 8, 4, 64},
                      ChipSizeCase{"zero_width", R"({"image_width": 0})", 0, 2048, 0},
                      ChipSizeCase{"zero_height", R"({"image_height": 0})", 3072, 0, 0},
                      ChipSizeCase{"just_below_2_to_32_bytes",
                                   R"({"image_width": 65535, "image_height": 32768})", 65535, 32768,
                                   4294901760u},
                      ChipSizeCase{"exactly_2_to_32_bytes",
                                   R"({"image_width": 65536, "image_height": 32768})", 65536, 32768,
                                   0},
                      ChipSizeCase{"beyond_64_bits_as_a_product",
                                   R"({"image_width": "0xFFFFFFFF", "image_height": "0xFFFFFFFF"})",
                                   0xFFFFFFFFu, 0xFFFFFFFFu, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, ChipSizeInMillimetresFollowsScriptedPixels) {
  // The scenario mixes given and default values: 1000 pixels at the default 4.5 um would make 4.5
  // mm, but the scripted 7 wins. The height has no scripted size, so 2048 pixels at 10 um give
  // 20.48 mm.
  MORVAX_HANDLE h = start_and_open(
      R"({"chip": {"image_width": 1000, "pixel_height_um": 10, "chip_width_mm": 7}})");
  double cw, ch, pw, ph;
  std::uint32_t iw, ih, bpp;
  ASSERT_EQ(sim->GetMORVAXChipInfo(h, &cw, &ch, &iw, &ih, &pw, &ph, &bpp), MORVAX_SIM_OK);
  EXPECT_DOUBLE_EQ(cw, 7.0) << "a scripted chip size is kept";
  EXPECT_DOUBLE_EQ(ch, 2048 * 10 / 1000.0) << "otherwise pixels x pixel size";
  EXPECT_DOUBLE_EQ(pw, 4.5);
  EXPECT_DOUBLE_EQ(ph, 10.0);
  EXPECT_EQ(bpp, 16u);
}

TEST_F(SimTest, TheScenariosTimeScaleMakesTheClock) {
  ASSERT_EQ(start(R"({"time_scale": 0.25})"), MORVAX_SIM_OK);
  // Comparing the whole vector also checks that it has exactly one entry. The value 0.25 is exact
  // in binary, so strict equality holds.
  EXPECT_EQ(scales, std::vector<double>{0.25});
}

}  // namespace
}  // namespace sim_tests

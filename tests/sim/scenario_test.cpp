// The scenario file: what parses to what, and every kind of fault, which
// makes InitMORVAXResource fail with one line naming the file and the fault.
#include "sim_test_support.h"

namespace sim_tests {
namespace {

// Parses text straight from memory, so a fault shows up as a thrown ScenarioError and no
// simulator, clock or file takes part. The folder "base" need not exist: it only stands in front
// of relative journal paths. Tests that check status codes and error lines go through start or
// make_simulator instead.
Scenario parsed(const std::string &text) {
  return parse_scenario(text, "base");
}

TEST(ScenarioParse, AnEmptyScenarioIsTheDefaultCamera) {
  const Scenario s = parsed("{}");
  EXPECT_EQ(s.camera_count, 1u);
  EXPECT_EQ(s.sensor, SensorKind::mono);
  EXPECT_FALSE(s.camera_id);
  EXPECT_FALSE(s.open_returns_null);
  EXPECT_FALSE(s.handle);
  EXPECT_FALSE(s.read_modes);
  // The default is a non-zero status, and a scenario that sets it to 0 is refused (case
  // live_failure_status_zero), so a failing live read can't look like a success.
  EXPECT_EQ(s.live_failure_status, MORVAX_SIM_NO_NEW_FRAME);
  EXPECT_EQ(s.seed, 1u);
  EXPECT_DOUBLE_EQ(s.time_scale, 1.0);
  EXPECT_FALSE(s.journal);
  // status and unwritten hold one entry per operation, indexed by the Op value. With nothing
  // scripted, the first call has no forced status and no output is held back. The operation's name
  // is printed because the index alone would say little in a failure.
  for (std::size_t i = 0; i < op_count; ++i) {
    EXPECT_FALSE(s.status[i].status_of(1)) << op_info(static_cast<Op>(i)).name;
    EXPECT_EQ(s.unwritten[i], 0u);
  }
}

// Sets many keys in one document and reads each back. Integers appear in both accepted spellings,
// a JSON number and a string starting with 0x: "0x1E0" is 256 + 224 = 480.
TEST(ScenarioParse, EveryKeyIsRead) {
  const Scenario s = parsed(R"({
    "camera_count": "0x80000000", "sensor": "color",
    "chip": {"image_width": 640, "image_height": "0x1E0", "chip_width_mm": 1.5, "chip_height_mm": 2,
             "pixel_width_um": 2.5, "pixel_height_um": 3.5, "bits_per_pixel": 12},
    "camera_id": "CAM", "open_returns_null": true, "handle": "0x123456789ABC0000",
    "read_modes": ["A", "B", "C"],
    "status": {"ScanMORVAX": 7, "SetMORVAXParam": [{"call": 2, "status": "0xFFFFFFFF"}, {"call": 5, "status": 0}]},
    "unwritten": ["GetMORVAXChipInfo:image_width", "GetMORVAXId"],
    "live_failures": {"every": 3, "first": 2, "from_frame": 40}, "live_failure_status": "0x80000000",
    "frame_geometry": {"width": 1, "height": 2, "bits_per_pixel": 3, "channels": 4},
    "seed": 4294967295, "time_scale": 0.25, "journal": "calls.journal",
    "reset_on_mode_change": ["Gain", "Offset", "WbRed"],
    "vanish": {"after_frames": 3, "seconds": 2.5},
    "block": {"GetMORVAXSingleFrame": {"call": 2, "seconds": 0.5}, "SetMORVAXBinMode": {}}})");
  // 2^31 is one above the largest signed 32-bit number, so the count has to be kept as a full
  // unsigned 32-bit value.
  EXPECT_EQ(s.camera_count, 0x80000000u);
  EXPECT_EQ(s.sensor, SensorKind::color);
  EXPECT_EQ(s.chip.image_width, 640u);
  EXPECT_EQ(s.chip.image_height, 480u);
  // Exact comparison of doubles is sound here, since 1.5, 2, 2.5 and 3.5 all have exact binary
  // forms. A value such as 0.1 would be a poorer choice.
  EXPECT_EQ(s.chip.chip_width_mm, 1.5);
  EXPECT_EQ(s.chip.chip_height_mm, 2.0);
  EXPECT_EQ(s.chip.pixel_width_um, 2.5);
  EXPECT_EQ(s.chip.pixel_height_um, 3.5);
  EXPECT_EQ(s.chip.bits_per_pixel, 12u);
  EXPECT_EQ(s.camera_id, "CAM");
  EXPECT_TRUE(s.open_returns_null);
  // Handles are 64 bits wide; this one has its set bits in both halves, so a cut to 32 bits would
  // change it.
  EXPECT_EQ(s.handle, 0x123456789ABC0000ull);
  EXPECT_EQ(s.read_modes, (std::vector<std::string>{"A", "B", "C"}));
  // A bare number under "status" is a rule for every call, which is why call 1 and call 1000 give
  // the same answer.
  const StatusRule &scan = s.status[op_index(Op::ScanMORVAX)];
  EXPECT_EQ(scan.status_of(1), 7u);
  EXPECT_EQ(scan.status_of(1000), 7u);
  // The list form touches just the calls it names, counted from 1. Calls 1 and 3 get no forced
  // status, so the operation's own result stands.
  const StatusRule &param = s.status[op_index(Op::SetMORVAXParam)];
  EXPECT_FALSE(param.status_of(1));
  EXPECT_EQ(param.status_of(2), 0xFFFFFFFFu);
  EXPECT_FALSE(param.status_of(3));
  // A forced status of 0 is still a forced status: the optional holds 0 and is not empty, unlike
  // the result for call 3.
  EXPECT_EQ(param.status_of(5), 0u);
  // "Operation:output" holds back that one output and leaves its neighbours written. A name
  // without a colon, as with GetMORVAXId below, holds back the operation's outputs as a whole.
  EXPECT_FALSE(s.writes(Op::GetMORVAXChipInfo, "image_width"));
  EXPECT_TRUE(s.writes(Op::GetMORVAXChipInfo, "image_height"));
  EXPECT_FALSE(s.writes(Op::GetMORVAXId, "id"));
  EXPECT_EQ(s.live_failures.every, 3u);
  EXPECT_EQ(s.live_failures.first, 2u);
  EXPECT_EQ(s.live_failures.from_frame, 40u);
  EXPECT_EQ(s.live_failure_status, 0x80000000u);
  // The four values differ from one another, so two fields read into each other's place would be
  // caught.
  EXPECT_EQ(s.frame_geometry.width, 1u);
  EXPECT_EQ(s.frame_geometry.height, 2u);
  EXPECT_EQ(s.frame_geometry.bits_per_pixel, 3u);
  EXPECT_EQ(s.frame_geometry.channels, 4u);
  EXPECT_EQ(s.seed, 0xFFFFFFFFu);
  EXPECT_DOUBLE_EQ(s.time_scale, 0.25);
  ASSERT_TRUE(s.journal);
  // A relative journal path is taken from the folder handed to the parser, not from the working
  // directory of the process.
  EXPECT_EQ(*s.journal, std::filesystem::path("base") / "calls.journal");
  // Control names are turned into their numeric ids while parsing, and the order of the file is
  // kept.
  EXPECT_EQ(
      s.reset_on_mode_change,
      (std::vector<std::uint32_t>{MORVAX_CONTROL_GAIN, MORVAX_CONTROL_OFFSET, MORVAX_CONTROL_WBR}));
  // "after_frames" and "after_calls" exclude each other, so the one not given must remain unset
  // rather than read as 0.
  ASSERT_TRUE(s.vanish);
  EXPECT_EQ(s.vanish->after_frames, 3u);
  EXPECT_FALSE(s.vanish->after_calls);
  EXPECT_EQ(s.vanish->seconds, 2.5);
  // "call": 2 blocks the second call alone; calls before and after it run through. "from_call" is
  // the open-ended form, and giving both is a fault.
  const auto &read = s.block[op_index(Op::GetMORVAXSingleFrame)];
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->blocks(1));
  EXPECT_TRUE(read->blocks(2));
  EXPECT_FALSE(read->blocks(3));
  EXPECT_EQ(read->seconds, 0.5);
  // An empty object is a valid rule, not the absence of one. The seconds stay unset, which differs
  // from 0, a length the parser accepts.
  const auto &bin = s.block[op_index(Op::SetMORVAXBinMode)];
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->blocks(1) && bin->blocks(9)) << "with no call named, every call";
  EXPECT_FALSE(bin->seconds);
}

// Replays ten live reads against each pattern and lists the ones that fail. "every" and "first" go
// by the number of the read, failed ones included, while "from_frame" goes by the frames delivered
// so far.
TEST(ScenarioParse, LiveFailurePatterns) {
  struct Row {
    const char *failures;
    std::vector<int> failing_reads;  // of reads 1..10, 1 frame delivered per good read
  };
  // With "from_frame": 3, reads 1 to 3 deliver, the count reaches 3 and read 4 fails; failed reads
  // add nothing, so the count stays at 3 and the rest fail too. Given together, patterns add up:
  // "first": 2 fails reads 1 and 2, "every": 4 fails 4 and 8. "first": 0 fails nothing, but
  // "from_frame": 0 fails from the start, so 0 can't double as "not set" there.
  const Row rows[] = {
      {R"({"every": 3})", {3, 6, 9}},
      {R"({"every": 1})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {R"({"first": 4})", {1, 2, 3, 4}},
      {R"({"first": 0})", {}},
      {R"({"from_frame": 3})", {4, 5, 6, 7, 8, 9, 10}},
      {R"({"from_frame": 0})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {R"({"first": 2, "every": 4})", {1, 2, 4, 8}},
      {R"({})", {}},
  };
  for (const Row &row : rows) {
    const Scenario s = parsed(std::string(R"({"live_failures": )") + row.failures + "}");
    std::vector<int> failing;
    // Counts good reads only and is passed before the current read is added, so it is the number
    // of frames already handed out.
    std::uint64_t delivered = 0;
    for (int read = 1; read <= 10; ++read) {
      if (s.live_failures.fails(read, delivered))
        failing.push_back(read);
      else
        ++delivered;
    }
    EXPECT_EQ(failing, row.failing_reads) << row.failures;
  }
}

// The base folder must not be put in front of a path that is already absolute. The file doesn't
// have to exist, as parsing only works out the path.
TEST(ScenarioParse, AnAbsoluteJournalPathIsKept) {
  const std::filesystem::path absolute = std::filesystem::absolute("x.journal");
  // Built as a JSON value and dumped, rather than pasted into a string, so that the backslashes of
  // a Windows path come out escaped.
  const json doc = {{"journal", absolute.string()}};
  EXPECT_EQ(*parsed(doc.dump()).journal, absolute);
}

// One faulty scenario and the text its error line must contain. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores and must be unique within its
// suite.
struct FaultCase {
  const char *name;
  const char *scenario;
  const char *fault;  // a part of the message
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the three pointers.
std::ostream &operator<<(std::ostream &out, const FaultCase &c) {
  return out << c.name;
}

// Joins the fixture's folder, error list and simulator with a parameter. Each case gets a fixture
// object of its own, so errors[0] can't be left over from an earlier case.
class ScenarioFault : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

// Takes each fault the whole way through InitMORVAXResource, then checks that the failure left
// nothing behind. The exact count of one error matters: a second line would mean the fault was
// reported twice or parsing went on past it.
TEST_P(ScenarioFault, FailsInitWithOneLineNamingFileAndFault) {
  const FaultCase &c = GetParam();
  EXPECT_EQ(start(c.scenario), MORVAX_SIM_BAD_SCENARIO);
  ASSERT_EQ(errors.size(), 1u);
  const std::string &line = errors[0];
  EXPECT_NE(line.find((dir / "scenario.json").string()), std::string::npos) << line;
  EXPECT_NE(line.find(c.fault), std::string::npos) << line;
  // The message may quote text from the scenario, so a single entry in errors doesn't by itself
  // prove a single line.
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // Nothing started.
  EXPECT_EQ(sim->ScanMORVAX(), 0u);
  // A failed init must leave the simulator uninitialised, so there is nothing to release and the
  // release says so.
  EXPECT_EQ(sim->ReleaseMORVAXResource(), MORVAX_SIM_NOT_INITIALISED);
  // Matters most for the case unknown_key, which names this journal beside a bad key: the journal
  // may be created only once the whole scenario has been accepted.
  EXPECT_FALSE(std::filesystem::exists(dir / "run.journal"));
}

// Several cases sit just past a limit: 4294967296 is 2^32, one more than 32 bits hold; the handle
// that is too wide has 17 hex digits where 64 bits take 16; 86401 seconds is one over the bound.
// Unknown keys are tried at the top and inside nested objects, since each level has to refuse
// them. When wording in the parser changes, the third field here must change with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioFault,
    ::testing::Values(
        FaultCase{"not_json", "{\"seed\": 1,\n", "not valid JSON"},
        FaultCase{"empty_file", "", "not valid JSON"},
        FaultCase{"top_level_array", "[1, 2]", "expected a JSON object"},
        FaultCase{"unknown_key", R"({"journal": "run.journal", "cameras": 2})",
                  "unknown key \"cameras\""},
        FaultCase{"camera_count_negative", R"({"camera_count": -1})", "camera_count"},
        FaultCase{"camera_count_beyond_32_bits", R"({"camera_count": 4294967296})", "out of range"},
        FaultCase{"camera_count_fraction", R"({"camera_count": 1.5})", "camera_count"},
        FaultCase{"camera_count_bad_hex", R"({"camera_count": "0x1G"})", "camera_count"},
        FaultCase{"camera_count_hex_too_wide", R"({"camera_count": "0x100000000"})",
                  "out of range"},
        FaultCase{"camera_count_decimal_string", R"({"camera_count": "3"})", "camera_count"},
        FaultCase{"sensor_unknown", R"({"sensor": "infrared"})", "\"mono\" or \"color\""},
        FaultCase{"chip_not_object", R"({"chip": 5})", "expected an object"},
        FaultCase{"chip_unknown_key", R"({"chip": {"depth": 3}})",
                  "unknown key \"depth\" in \"chip\""},
        FaultCase{"chip_negative_size", R"({"chip": {"chip_width_mm": -1}})", "chip.chip_width_mm"},
        FaultCase{"camera_id_number", R"({"camera_id": 42})", "camera_id"},
        FaultCase{"scan_order_unknown", R"({"scan_order": "backwards"})", "scan_order"},
        FaultCase{"scan_order_bool", R"({"scan_order": true})", "scan_order"},
        FaultCase{"open_returns_null_string", R"({"open_returns_null": "yes"})",
                  "open_returns_null"},
        FaultCase{"handle_null", R"({"handle": "0x0"})", "null handle"},
        FaultCase{"handle_too_wide", R"({"handle": "0x1123456789abcdef0"})", "handle"},
        FaultCase{"read_modes_not_strings", R"({"read_modes": ["A", 2]})", "read_modes"},
        FaultCase{"status_unknown_operation", R"({"status": {"FlyMORVAX": 1}})",
                  "\"FlyMORVAX\" is not an SDK operation"},
        FaultCase{"status_of_open", R"({"status": {"OpenMORVAX": 1}})",
                  "OpenMORVAX returns a handle"},
        FaultCase{"status_code_negative", R"({"status": {"ScanMORVAX": -5}})", "status.ScanMORVAX"},
        FaultCase{"status_call_zero", R"({"status": {"ScanMORVAX": [{"call": 0, "status": 1}]}})",
                  "counts from 1"},
        FaultCase{"status_entry_without_status", R"({"status": {"ScanMORVAX": [{"call": 2}]}})",
                  "needs \"call\" or \"from_call\", and \"status\""},
        FaultCase{"status_entry_with_call_and_from_call",
                  R"({"status": {"ScanMORVAX": [{"call": 2, "from_call": 3, "status": 1}]}})",
                  "needs \"call\" or \"from_call\""},
        FaultCase{"status_from_call_zero",
                  R"({"status": {"ScanMORVAX": [{"from_call": 0, "status": 1}]}})",
                  "\"from_call\" counts from 1"},
        FaultCase{"status_entry_unknown_key",
                  R"({"status": {"ScanMORVAX": [{"call": 2, "status": 1, "x": 1}]}})",
                  "unknown key \"x\""},
        FaultCase{"unwritten_not_array", R"({"unwritten": "GetMORVAXId"})", "unwritten"},
        FaultCase{"unwritten_unknown_operation", R"({"unwritten": ["GetMORVAXNothing"]})",
                  "not an SDK operation"},
        FaultCase{"unwritten_unknown_output", R"({"unwritten": ["GetMORVAXChipInfo:depth"]})",
                  "has no output \"depth\""},
        FaultCase{"unwritten_input_of_open", R"({"unwritten": ["OpenMORVAX:id"]})",
                  "OpenMORVAX\" has no outputs"},
        FaultCase{"unwritten_operation_without_outputs", R"({"unwritten": ["SetMORVAXParam"]})",
                  "has no outputs"},
        FaultCase{"live_failures_every_zero", R"({"live_failures": {"every": 0}})", "at least 1"},
        FaultCase{"live_failures_unknown_key", R"({"live_failures": {"last": 3}})",
                  "unknown key \"last\""},
        FaultCase{"live_failure_status_zero", R"({"live_failure_status": 0})",
                  "live_failure_status"},
        FaultCase{"frame_geometry_unknown_key", R"({"frame_geometry": {"depth": 1}})",
                  "unknown key \"depth\""},
        FaultCase{"seed_string", R"({"seed": "one"})", "seed"},
        FaultCase{"time_scale_negative", R"({"time_scale": -1})", "time_scale"},
        FaultCase{"time_scale_string", R"({"time_scale": "fast"})", "time_scale"},
        // A real clock outside 1e-6 to 1e6 would overflow or stall: before,
        // 1e-300 made a read spin forever, 1e-14 stopped live frames after
        // 92, 1e300 overflowed the conversion to camera time.
        FaultCase{"time_scale_1e_minus_300", R"({"time_scale": 1e-300})", "\"time_scale\""},
        FaultCase{"time_scale_1e_minus_14", R"({"time_scale": 1e-14})", "\"time_scale\""},
        FaultCase{"time_scale_just_below_range", R"({"time_scale": 9.9e-7})", "\"time_scale\""},
        FaultCase{"time_scale_just_above_range", R"({"time_scale": 1.01e6})", "\"time_scale\""},
        FaultCase{"time_scale_1e300", R"({"time_scale": 1e300})", "\"time_scale\""},
        FaultCase{"reset_on_mode_change_not_array", R"({"reset_on_mode_change": "Gain"})",
                  "expected an array of control names"},
        FaultCase{"reset_on_mode_change_number", R"({"reset_on_mode_change": [6]})",
                  "expected an array of control names"},
        FaultCase{"reset_on_mode_change_unknown", R"({"reset_on_mode_change": ["gain"]})",
                  "\"gain\" is not a control a mode change can reset (Brightness,"},
        // Bits is the mode change itself; the temperature is read only; the
        // cooler keeps its own state.
        FaultCase{"reset_on_mode_change_bits", R"({"reset_on_mode_change": ["Bits"]})",
                  "\"Bits\" is not a control"},
        FaultCase{"reset_on_mode_change_temperature",
                  R"({"reset_on_mode_change": ["CurrentTemperature"]})",
                  "\"CurrentTemperature\" is not a control"},
        FaultCase{"reset_on_mode_change_cooler",
                  R"({"reset_on_mode_change": ["TargetTemperature"]})",
                  "\"TargetTemperature\" is not a control"},
        FaultCase{"vanish_without_a_count", R"({"vanish": {"seconds": 1}})",
                  "needs \"after_frames\" or \"after_calls\""},
        FaultCase{"vanish_with_both_counts",
                  R"({"vanish": {"after_frames": 1, "after_calls": 1, "seconds": 1}})",
                  "(one of them)"},
        FaultCase{"vanish_without_seconds", R"({"vanish": {"after_frames": 1}})",
                  "needs \"seconds\""},
        FaultCase{"vanish_negative_seconds", R"({"vanish": {"after_frames": 1, "seconds": -1}})",
                  "vanish.seconds"},
        FaultCase{"vanish_after_no_call", R"({"vanish": {"after_calls": 0, "seconds": 1}})",
                  "counts from 1"},
        FaultCase{"vanish_unknown_key", R"({"vanish": {"after_frames": 1, "seconds": 1, "n": 1}})",
                  "unknown key \"n\" in \"vanish\""},
        FaultCase{"block_without_a_handle", R"({"block": {"ScanMORVAX": {}}})",
                  "only an operation on a camera handle"},
        FaultCase{"block_unknown_operation", R"({"block": {"Read": {}}})", "not an SDK operation"},
        FaultCase{"block_both_calls",
                  R"({"block": {"GetMORVAXLiveFrame": {"call": 1, "from_call": 2}}})", "not both"},
        FaultCase{"block_call_zero", R"({"block": {"GetMORVAXLiveFrame": {"call": 0}}})",
                  "counts from 1"},
        FaultCase{"block_seconds_over_a_day",
                  R"({"block": {"GetMORVAXLiveFrame": {"seconds": 86401}}})", "0 to 86400"},
        FaultCase{"journal_is_the_scenario", R"({"journal": "scenario.json"})",
                  "is the scenario file itself"},
        FaultCase{"journal_is_the_scenario_by_another_path", R"({"journal": "./scenario.json"})",
                  "is the scenario file itself"},
        FaultCase{"journal_is_a_directory", R"({"journal": "."})", "journal"},
        FaultCase{"journal_empty", R"({"journal": ""})", "journal"},
        FaultCase{"journal_not_writable", R"({"journal": "no/such/folder/run.journal"})",
                  "cannot be written"}),
    [](const auto &info) { return std::string(info.param.name); });

// A name the file gives (a key, an operation, an output) shows in the error
// line escaped, as a value does: a newline would split the line, an escape
// sequence would reach the terminal.
class ScenarioNameEscaping : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

// Checks both halves of the rule: no raw control character gets into the line, and the name still
// appears there in escaped form, so the user can find it.
TEST_P(ScenarioNameEscaping, ControlCharactersInNamesAreEscaped) {
  const FaultCase &c = GetParam();
  EXPECT_EQ(start(c.scenario), MORVAX_SIM_BAD_SCENARIO);
  ASSERT_EQ(errors.size(), 1u);
  const std::string &line = errors[0];
  // The cast is needed where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
  // negative and wrongly count as below 0x20. 0x7f is the delete character, which lies outside
  // that low range.
  for (const char ch : line)
    EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
        << "raw control character " << static_cast<int>(ch) << " in: " << line;
  EXPECT_NE(line.find(c.fault), std::string::npos) << line;
}

// The raw strings keep \n as a backslash and an n. In the scenario the JSON parser turns that pair
// into a real newline, while in the expected text it stays two characters, so only an escaped name
// matches. The case chip_key_in_value_error has no control character; it checks that a bad value
// inside "chip" is named by its dotted path.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioNameEscaping,
    ::testing::Values(
        FaultCase{"top_level_key", R"({"came\nra\u001b[2J": 1})", R"("came\nra\u001b[2J")"},
        FaultCase{"chip_key", R"({"chip": {"de\npth": 3}})", R"("de\npth")"},
        FaultCase{"chip_key_in_value_error", R"({"chip": {"image_width": -1, "x": 1}})",
                  "chip.image_width"},
        FaultCase{"status_operation", R"({"status": {"Scan\u001bMORVAX": 1}})",
                  R"("Scan\u001bMORVAX")"},
        FaultCase{"status_entry_key",
                  R"({"status": {"ScanMORVAX": [{"call": 1, "status": 1, "\n": 1}]}})", R"("\n")"},
        FaultCase{"unwritten_operation", R"({"unwritten": ["Get\nMORVAXId"]})",
                  R"("Get\nMORVAXId")"},
        FaultCase{"unwritten_output", R"({"unwritten": ["GetMORVAXChipInfo:wi\u001bdth"]})",
                  R"("wi\u001bdth")"},
        FaultCase{"live_failures_key", R"({"live_failures": {"la\nst": 3}})", R"("la\nst")"},
        FaultCase{"frame_geometry_key", R"({"frame_geometry": {"\u001b[31m": 1}})",
                  R"("\u001b[31m")"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ScenarioParse, TimeScalesInTheClocksRangeAreAccepted) {
  for (const char *scale : {"0", "1e-6", "0.001", "1", "1000", "1e6"})
    EXPECT_NO_THROW(parsed(std::string(R"({"time_scale": )") + scale + "}")) << scale;
}

// Opening the journal for writing could empty the scenario before the clash is noticed, so a
// refusal alone isn't enough: the file must still hold its text.
TEST_F(SimTest, TheJournalNamingTheScenarioLeavesTheScenarioWhole) {
  const std::string scenario = R"({"seed": 3, "journal": "scenario.json"})";
  EXPECT_EQ(start(scenario), MORVAX_SIM_BAD_SCENARIO);
  // Binary mode and the stream buffer iterator give the bytes as they are, with no newline
  // translation and no skipped blanks; the {} is the end iterator.
  std::ifstream in(dir / "scenario.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), scenario);
}

// Builds the simulator directly instead of through start, since no scenario may be written first.
// The line has to name the absent file.
TEST_F(SimTest, AMissingScenarioFileFailsInit) {
  sim = make_simulator(dir / "absent.json", std::make_shared<VirtualClock>());
  EXPECT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_BAD_SCENARIO);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("absent.json"), std::string::npos);
  EXPECT_NE(errors[0].find("cannot be read"), std::string::npos);
}

// On some systems a directory opens for reading and only the read itself fails, so the check can't
// rest on the open alone. The expected text is the same as for a missing file.
TEST_F(SimTest, ADirectoryAsScenarioFailsInit) {
  sim = make_simulator(dir, std::make_shared<VirtualClock>());
  EXPECT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_BAD_SCENARIO);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("cannot be read"), std::string::npos);
}

// Uses the same simulator object twice. The second init has to read the file afresh and must not
// be held back by the first failure.
TEST_F(SimTest, AFixedScenarioCanBeStartedAfterAFailedOne) {
  EXPECT_EQ(start(R"({"camera_count": "many"})"), MORVAX_SIM_BAD_SCENARIO);
  write_file(dir / "scenario.json", R"({"camera_count": 3})");
  EXPECT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_OK);
  EXPECT_EQ(sim->ScanMORVAX(), 3u);
  // Still the one line from the failed start: success adds none, and the earlier line isn't
  // repeated.
  EXPECT_EQ(errors.size(), 1u);
}

// Names a journal as well, so that opening one is shown to be silent too.
TEST_F(SimTest, AGoodScenarioWritesNothingToTheErrorStream) {
  EXPECT_EQ(start(R"({"camera_count": 2, "journal": "run.journal", "time_scale": 0})"),
            MORVAX_SIM_OK);
  EXPECT_TRUE(errors.empty());
  // Exactly one entry: a single clock was made, and it was given the scenario's 0 rather than the
  // default of 1.
  EXPECT_EQ(scales, std::vector<double>{0.0});
}

// Uses no fixture, since the point is a simulator whose options name no scenario. The scales are
// declared before the simulator because the clock maker holds a reference to them and must not
// outlive them.
TEST(SimulatorDefaults, NoScenarioAtAllIsOneHealthyCameraInRealTime) {
  std::vector<double> scales;
  SimulatorOptions options;
  // Keeps the environment of the process out of the test, so the outcome doesn't depend on the
  // machine it runs on.
  options.read_environment = false;
  options.make_clock = [&](double scale) {
    scales.push_back(scale);
    return std::make_shared<VirtualClock>();
  };
  Simulator sim(options);
  EXPECT_EQ(sim.InitMORVAXResource(), MORVAX_SIM_OK);
  EXPECT_EQ(sim.ScanMORVAX(), 1u);
  // Real time means a scale of 1. The clock handed back is still a virtual one, so the test checks
  // the requested scale without having to wait.
  EXPECT_EQ(scales, std::vector<double>{1.0});
  // Zero-filled, so the buffer is a valid empty string even if the call writes nothing, and the
  // comparison then fails in an orderly way.
  char id[MORVAX_TEXT_BUFFER_SIZE] = {};
  EXPECT_EQ(sim.GetMORVAXId(0, id), MORVAX_SIM_OK);
  EXPECT_STREQ(id, "MVX-SIM-0001");
}

}  // namespace
}  // namespace sim_tests

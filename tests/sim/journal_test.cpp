// The journal: one JSON line per call received, with the arguments by name
// and the result (and for a delivered frame what the camera held for it),
// flushed as each call returns.
#include <regex>

#include "op_calls.h"

namespace sim_tests {
namespace {

// Each test starts a simulator on a scenario, makes SDK calls and then reads the journal back,
// either as raw lines through read_lines, where key order and number format count, or parsed
// through journal(), where single fields are looked up. Most scenarios name run.journal in the
// test's folder. The last suite runs once for each row of op_calls() and compares the argument
// names in the journal with those a regular expression finds in the SDK header, so the journal and
// the header cannot drift apart unnoticed.
class Journal : public SimTest {
 protected:
  // The keys are raw JSON members without a leading comma. With "handle": "0x5a5a0001" the text
  // becomes "journal": "run.journal", "handle": "0x5a5a0001"; with nothing given no comma is
  // added, which would break the JSON.
  std::string scenario(const std::string &keys = "") {
    return small_camera("\"journal\": \"run.journal\"" + (keys.empty() ? "" : ", " + keys));
  }
};

TEST_F(Journal, RecordsEachCallWithItsArgumentsAndResult) {
  ASSERT_EQ(start(scenario(R"("handle": "0x5a5a0001")"), true), MORVAX_SIM_OK);
  ASSERT_EQ(sim->ScanMORVAX(), 2u);
  char id[MORVAX_TEXT_BUFFER_SIZE] = {};
  ASSERT_EQ(sim->GetMORVAXId(0, id), MORVAX_SIM_OK);
  MORVAX_HANDLE h = sim->OpenMORVAX(id);
  ASSERT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, 50000.0), MORVAX_SIM_OK);
  EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, NAN), MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_EQ(sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, -INFINITY), MORVAX_SIM_OUT_OF_RANGE);
  EXPECT_EQ(sim->GetMORVAXParam(h, MORVAX_CONTROL_OFFSET), 10.0);
  EXPECT_TRUE(std::isnan(sim->GetMORVAXParam(handle_of(7), MORVAX_CONTROL_OFFSET)));
  std::uint32_t count = 0;
  ASSERT_EQ(sim->GetMORVAXNumberOfReadModes(h, &count), MORVAX_SIM_OK);
  EXPECT_EQ(sim->GetMORVAXNumberOfReadModes(h, nullptr), MORVAX_SIM_NULL_POINTER);
  std::vector<std::uint8_t> frame(64 * 48 * 2);
  Geometry g;
  // Taken once the exposure is set, as the readout time is worked out from the settings the frames
  // will be made with.
  const auto snap = *sim->snapshot(h);
  const Micros readout = readout_time(snap.profile, snap.settings);
  // The virtual clock's times as the journal writes them: frame 1 exposed
  // from 0, frame 2 from when frame 1 was read out.
  const auto light = [&](Micros start) {
    // Starts with a comma and ends with the brace that closes the whole line, so the two frame
    // entries below stop after the brace of "held". The 50000 is the exposure set above.
    return R"(,"exposure_start_utc":")" + utc_text(clock->wall_us(start)) +
           R"(","exposure_end_utc":")" + utc_text(clock->wall_us(start + 50000)) + "\"}";
  };
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(sim->ExpMORVAXSingleFrame(h), MORVAX_SIM_OK);
    ASSERT_EQ(sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, frame.data()),
              MORVAX_SIM_OK);
  }
  ASSERT_EQ(sim->CloseMORVAX(h), MORVAX_SIM_OK);
  ASSERT_EQ(sim->ReleaseMORVAXResource(), MORVAX_SIM_OK);
  EXPECT_EQ(sim->ScanMORVAX(), 0u);  // after release: not journaled

  // Compared as raw text, which pins the order seq, op, args, result that a parsed object would
  // lose. Tokens count up at the first sight of a pointer: the id is ptr#1, the count ptr#2, the
  // frame's outputs ptr#3 to ptr#7. A call added in the middle shifts every later seq, and one
  // with a new output shifts the later tokens as well.
  const std::vector<std::string> expected = {
      R"({"seq":1,"op":"InitMORVAXResource","args":{},"result":0})",
      R"({"seq":2,"op":"ScanMORVAX","args":{},"result":2})",
      R"({"seq":3,"op":"GetMORVAXId","args":{"index":0,"id":"ptr#1"},"result":0})",
      R"({"seq":4,"op":"OpenMORVAX","args":{"id":"MVX-SIM-0001"},"result":"0x5a5a0001"})",
      R"({"seq":5,"op":"SetMORVAXParam","args":{"handle":"0x5a5a0001","control":8,"value":50000.0},"result":0})",
      R"({"seq":6,"op":"SetMORVAXParam","args":{"handle":"0x5a5a0001","control":6,"value":"nan"},"result":5})",
      R"({"seq":7,"op":"SetMORVAXParam","args":{"handle":"0x5a5a0001","control":6,"value":"-inf"},"result":5})",
      R"({"seq":8,"op":"GetMORVAXParam","args":{"handle":"0x5a5a0001","control":7},"result":10.0})",
      R"({"seq":9,"op":"GetMORVAXParam","args":{"handle":"0x7","control":7},"result":"nan"})",
      R"({"seq":10,"op":"GetMORVAXNumberOfReadModes","args":{"handle":"0x5a5a0001","count":"ptr#2"},"result":0})",
      R"({"seq":11,"op":"GetMORVAXNumberOfReadModes","args":{"handle":"0x5a5a0001","count":null},"result":3})",
      R"({"seq":12,"op":"ExpMORVAXSingleFrame","args":{"handle":"0x5a5a0001"},"result":0})",
      R"({"seq":13,"op":"GetMORVAXSingleFrame","args":{"handle":"0x5a5a0001","width":"ptr#3","height":"ptr#4","bits_per_pixel":"ptr#5","channels":"ptr#6","data":"ptr#7"},"result":0,"frame":1,"held":{"ReadMode":0,"Bits":16,"BinX":1,"BinY":1,"X":0,"Y":0,"Width":64,"Height":48,"Channels":1,"Gain":0.0,"Offset":10.0,"Exposure":50000.0,"CurrentTemperature":25.0})" +
          light(0),
      R"({"seq":14,"op":"ExpMORVAXSingleFrame","args":{"handle":"0x5a5a0001"},"result":0})",
      R"({"seq":15,"op":"GetMORVAXSingleFrame","args":{"handle":"0x5a5a0001","width":"ptr#3","height":"ptr#4","bits_per_pixel":"ptr#5","channels":"ptr#6","data":"ptr#7"},"result":0,"frame":2,"held":{"ReadMode":0,"Bits":16,"BinX":1,"BinY":1,"X":0,"Y":0,"Width":64,"Height":48,"Channels":1,"Gain":0.0,"Offset":10.0,"Exposure":50000.0,"CurrentTemperature":25.0})" +
          light(50000 + readout),
      R"({"seq":16,"op":"CloseMORVAX","args":{"handle":"0x5a5a0001"},"result":0})",
      R"({"seq":17,"op":"ReleaseMORVAXResource","args":{},"result":0})",
  };
  EXPECT_EQ(read_lines(dir / "run.journal"), expected);
}

TEST_F(Journal, ShowsOpenArgumentsAndNullResults) {
  const std::string forty = "0123456789012345678901234567890123456789";
  ASSERT_EQ(start(scenario("\"camera_id\": \"" + forty + "tail\", \"open_returns_null\": true")),
            MORVAX_SIM_OK);
  sim->ScanMORVAX();
  // Exactly 40 characters with no terminator, in a heap block of that size. The journal must stop
  // at the buffer's size; looking for a zero byte would read past the block.
  std::unique_ptr<char[]> exact(new char[MORVAX_TEXT_BUFFER_SIZE]);
  std::memcpy(exact.get(), forty.data(), MORVAX_TEXT_BUFFER_SIZE);
  EXPECT_EQ(sim->OpenMORVAX(exact.get()), nullptr);
  EXPECT_EQ(sim->OpenMORVAX(nullptr), nullptr);
  // The bytes c3 a9 are one valid UTF-8 character, while ff can never occur in UTF-8. Only the
  // five bytes before the space are compared below, so the test leaves open what is written for
  // the ff.
  char bytes[] = "caf\xc3\xa9 \xff";
  EXPECT_EQ(sim->OpenMORVAX(bytes), nullptr);
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 5u);
  // A parsed line dumps its keys sorted, args first and seq last, unlike the line in the file. The
  // seq is 3 because init and the scan came before.
  EXPECT_EQ(entries[2].dump(),
            R"({"args":{"id":")" + forty + R"("},"op":"OpenMORVAX","result":null,"seq":3})");
  EXPECT_EQ(entries[3].at("args").at("id"), nullptr);
  EXPECT_EQ(entries[3].at("result"), nullptr);
  // Bytes that are no UTF-8 still make a readable line.
  EXPECT_EQ(entries[4].at("args").at("id").get<std::string>().substr(0, 5), "caf\xc3\xa9");
}

TEST_F(Journal, IsTruncatedAtInitAndFlushedAfterEveryCall) {
  write_file(dir / "run.journal", "left over from another run\n");
  ASSERT_EQ(start(scenario()), MORVAX_SIM_OK);
  EXPECT_EQ(read_lines(dir / "run.journal").size(), 1u);
  for (std::size_t n = 2; n <= 5; ++n) {
    sim->ScanMORVAX();
    const auto lines = read_lines(dir / "run.journal");
    ASSERT_EQ(lines.size(), n) << "not flushed";
    EXPECT_EQ(json::parse(lines.back()).at("seq"), n);
  }
  ASSERT_EQ(sim->ReleaseMORVAXResource(), MORVAX_SIM_OK);
  ASSERT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_OK);
  EXPECT_EQ(read_lines(dir / "run.journal").size(), 1u) << "a new run starts a new journal";
}

TEST_F(Journal, RecordsScriptedStatusesAndFailedCalls) {
  MORVAX_HANDLE h = start_and_open(scenario(R"("status": {"SetMORVAXBinMode": "0xFFFFFFFF"})"));
  EXPECT_EQ(sim->SetMORVAXBinMode(h, 2, 2), 0xFFFFFFFFu);
  // The handle needs more than 32 bits, so a journal that cut it to 32 would show 0x34567890.
  EXPECT_EQ(sim->CloseMORVAX(handle_of(0x1234567890)), MORVAX_SIM_BAD_HANDLE);
  EXPECT_EQ(sim->CloseMORVAX(nullptr), MORVAX_SIM_BAD_HANDLE);
  const auto entries = journal();
  ASSERT_GE(entries.size(), 3u);
  // Counted from the end, so the lines left by opening the camera do not matter.
  const json &bin = entries[entries.size() - 3], &bad = entries[entries.size() - 2],
             &null = entries.back();
  EXPECT_EQ(bin.at("args"), (json{{"handle", "0x5a5a0001"}, {"bin_x", 2}, {"bin_y", 2}}));
  EXPECT_EQ(bin.at("result"), 0xFFFFFFFFu);
  EXPECT_EQ(bad.at("args").at("handle"), "0x1234567890");
  EXPECT_EQ(bad.at("result"), MORVAX_SIM_BAD_HANDLE);
  EXPECT_EQ(null.at("args").at("handle"), nullptr);
}

TEST_F(Journal, IsNotKeptBeforeInitOrWithoutAJournalKey) {
  ASSERT_EQ(start(small_camera()), MORVAX_SIM_OK);
  sim->ScanMORVAX();
  EXPECT_FALSE(std::filesystem::exists(dir / "run.journal"));
}

TEST_F(Journal, APathIsTakenFromTheScenariosFolder) {
  std::filesystem::create_directories(dir / "sub");
  write_file(dir / "sub" / "scenario.json", R"({"journal": "calls.jsonl"})");
  // Built here and not by start, because the scenario lies in a subfolder. The journal is looked
  // for beside it, and its single line is that of the init call.
  sim = make_simulator(dir / "sub" / "scenario.json", std::make_shared<VirtualClock>());
  ASSERT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_OK);
  EXPECT_EQ(read_lines(dir / "sub" / "calls.jsonl").size(), 1u);
}

// Parameter names of every operation in sdk/morvax.h, read from the header
// itself (the camera handle's name included).
std::map<std::string, std::vector<std::string>> header_parameters() {
  std::ifstream in(MORVAX_SDK_HEADER);
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  std::map<std::string, std::vector<std::string>> ops;
  // Group 1 is the operation's name and group 2 everything up to the first closing bracket, across
  // line breaks too. The return type must be a single word, with or without a star after it.
  const std::regex declaration(
      R"(MORVAX_SDK_API\s+[A-Za-z_0-9]+(?:\s+|\s*\*\s*)([A-Za-z_0-9]+)\s*\(([^)]*)\))");
  // The last word of a parameter is its name: "uint32_t *width" gives "width". A lone "void" is
  // dropped below, so such an operation gets an empty list but still counts as declared.
  const std::regex name(R"(([A-Za-z_0-9]+)\s*$)");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
       it != std::sregex_iterator(); ++it) {
    std::vector<std::string> names;
    std::stringstream params((*it)[2].str());
    for (std::string p; std::getline(params, p, ',');) {
      std::smatch m;
      if (std::regex_search(p, m, name) && m[1] != "void") names.push_back(m[1]);
    }
    ops[(*it)[1].str()] = names;
  }
  return ops;
}

class JournalArguments : public Journal, public ::testing::WithParamInterface<OpCall> {};

TEST_P(JournalArguments, AreNamedAsInTheSdkHeader) {
  static const auto declared = header_parameters();
  // A header that could not be read gives an empty map, and a declaration the pattern misses gives
  // a smaller one; both stop here and not in a misleading comparison of names.
  ASSERT_EQ(declared.size(), op_count);
  const OpCall &c = GetParam();
  MORVAX_HANDLE h = start_and_open(scenario(), true);
  if (c.prepare) c.prepare(*sim, h);
  // Counted after prepare, so its calls are not taken for the one under test. For
  // InitMORVAXResource the check also shows that a second init without a release goes on in the
  // same file, as a truncated one would hold a single line.
  const std::size_t before = journal().size();
  // Nothing is nulled in a fresh kit, so each output goes in as a real pointer and has to appear
  // as a token below.
  Kit kit;
  c.call(*sim, h, kit);
  const auto entries = journal();
  ASSERT_EQ(entries.size(), before + 1) << "one line per call";
  const json &entry = entries.back();
  const std::string name(op_info(c.op).name);
  EXPECT_EQ(entry.at("op"), name);
  std::vector<std::string> keys;
  for (const auto &[key, value] : entry.at("args").items()) keys.push_back(key);
  std::vector<std::string> expected = declared.at(name);
  std::sort(expected.begin(), expected.end());  // json objects list their keys sorted
  EXPECT_EQ(keys, expected);
  // Outputs and buffers appear as tokens, never as addresses.
  for (const std::string &output : op_info(c.op).outputs())
    EXPECT_TRUE(entry.at("args").at(output).get<std::string>().starts_with("ptr#")) << output;
  if (entry.at("args").contains("handle")) EXPECT_EQ(entry.at("args").at("handle"), "0x5a5a0001");
}

INSTANTIATE_TEST_SUITE_P(AllOperations, JournalArguments, ::testing::ValuesIn(op_calls()), op_name);

}  // namespace
}  // namespace sim_tests

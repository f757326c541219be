// Both programs on an SDK whose every operation outside their own steps
// answers with a value chosen to mislead (the simulator with those answers
// scripted): C_GetMORVAXMemLength as 0, 1, 2^31 + 3, all bits or the true
// size, and the same code from every other operation they never call.
// Whatever those answer, a run writes the same lines and makes the same
// calls, with the same arguments and results, as on the plain simulator,
// and none outside its steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "demo_harness.h"
#include "morvax_export_table.h"

namespace demo_tests {
namespace {

using nlohmann::json;

// Every SDK operation the wrapper imports, from the export table.
const std::set<std::string> &sdk_operations() {
  static const std::set<std::string> ops = [] {
    std::set<std::string> names;
#define MISLEADING_PASS(export_name, sdk_op, result, result_kind, parameters) names.insert(#sdk_op);
#define MISLEADING_OP(sdk_op, result, parameters)                             names.insert(#sdk_op);
#define MISLEADING_IGNORE(...)
    MORVAX_EXPORT_TABLE(MISLEADING_PASS, MISLEADING_IGNORE, MISLEADING_IGNORE)
    MORVAX_PARAM_OPS(MISLEADING_OP)
#undef MISLEADING_PASS
#undef MISLEADING_OP
#undef MISLEADING_IGNORE
    return names;
  }();
  return ops;
}

struct Program {
  const char *name;
  const char *path;
  ExpectedCalls calls;  // exactly the program's steps
  Lines lines;
};

const std::vector<Program> &programs() {
  static const std::vector<Program> list = {
      {"single_frame_demo", SINGLE_FRAME_DEMO_PATH, single_frame_calls(), single_frame_lines()},
      {"live_demo", LIVE_DEMO_PATH, live_calls(100), live_lines()},
  };
  return list;
}

// The operations `program` never calls: every SDK operation not among its steps.
std::set<std::string> never_called(const Program &program) {
  std::set<std::string> ops = sdk_operations();
  for (const std::string &op : program.calls.ops) ops.erase(op);
  return ops;
}

struct Answer {
  const char *name;
  std::uint32_t code;  // what every never-called operation answers
};

const Answer answers[] = {
    {"zero", 0},
    {"one", 1},
    {"top_bit_and_3", 0x80000003},
    {"all_bits", 0xFFFFFFFF},
    // The base chip's frame at 16 bits: 64 x 48 x 2 bytes.
    {"the_true_size", base_width *base_height * 2},
};

struct Row {
  const Program *program;
  const Answer *answer;
};

std::vector<Row> rows() {
  std::vector<Row> all;
  for (const Program &program : programs())
    for (const Answer &answer : answers) all.push_back({&program, &answer});
  return all;
}

void PrintTo(const Row &row, std::ostream *os) {
  *os << row.program->name << " with every other operation answering " << row.answer->code;
}

std::string row_name(const testing::TestParamInfo<Row> &info) {
  return std::string(info.param.program->name) + "_" + info.param.answer->name;
}

// The whole journal as the simulator wrote it: every call's operation,
// arguments (addresses by their token) and result.
json as_json(const std::vector<JournalCall> &journal) {
  json calls = json::array();
  for (const JournalCall &call : journal)
    calls.push_back(
        {{"seq", call.seq}, {"op", call.op}, {"args", call.args}, {"result", call.result}});
  return calls;
}

class MisleadingSdk : public testing::TestWithParam<Row> {};

TEST_P(MisleadingSdk, ChangesNeitherTheLinesNorTheCalls) {
  const Program &program = *GetParam().program;
  const std::set<std::string> scripted = never_called(program);
  // The table must cover the operations a program could be tempted by.
  ASSERT_TRUE(scripted.contains("GetMORVAXMemLength"));
  ASSERT_TRUE(scripted.contains("GetMORVAXParam"));
  ASSERT_EQ(scripted.size() +
                std::set<std::string>(program.calls.ops.begin(), program.calls.ops.end()).size(),
            sdk_operations().size());

  json lies = base_scenario();
  for (const std::string &op : scripted) lies["status"][op] = GetParam().answer->code;

  const DemoRun plain = run_demo(program.path, base_scenario(), {});
  const DemoRun misled = run_demo(program.path, lies, {});

  for (const DemoRun *run : {&plain, &misled}) {
    EXPECT_EQ(run->program.term_signal, 0);
    EXPECT_EQ(run->program.exit_code, 0);
    EXPECT_EQ(run->program.err, "");
  }
  EXPECT_EQ(misled.program.out, joined(program.lines));
  EXPECT_EQ(misled.program.out, plain.program.out);
  expect_calls(misled.journal, program.calls);
  EXPECT_EQ(as_json(misled.journal), as_json(plain.journal));
  for (const std::string &op : scripted) EXPECT_EQ(calls_of(misled.journal, op), 0u) << op;
}

INSTANTIATE_TEST_SUITE_P(EveryAnswer, MisleadingSdk, testing::ValuesIn(rows()), row_name);

}  // namespace
}  // namespace demo_tests

// The export table against the two headers and against the published
// contract: signatures, directions, names and control identifiers.  (The
// public header's names and order are checked as FFI tools read it, by
// tests/header; the counts at configure time, by cmake/MorvaxExportTable.)
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "morvax.h"
#include "morvax_export_table.h"
#include "morvax_wrapper.h"

// Every row's signature must be the one both headers declare: a drift in
// either header stops the build here.
#define SIGNATURE(result, parameters) result(*) MORVAX_DECLARATIONS(parameters)
#define CHECK_PASS_SIGNATURE(export_name, sdk_op, result, result_kind, parameters)     \
  static_assert(std::is_same_v<decltype(&export_name), SIGNATURE(result, parameters)>, \
                #export_name " in morvax_wrapper.h differs from the export table");    \
  static_assert(std::is_same_v<decltype(&sdk_op), SIGNATURE(result, parameters)>,      \
                #sdk_op " in morvax.h differs from the export table");
#define CHECK_SET_SIGNATURE(export_name, control_id)                                             \
  static_assert(std::is_same_v<decltype(&export_name),                                           \
                               SIGNATURE(MORVAX_PARAM_SET_RESULT, MORVAX_PARAM_SET_PARAMETERS)>, \
                #export_name " must take (handle, double) and return a status");
#define CHECK_GET_SIGNATURE(export_name, control_id)                                             \
  static_assert(std::is_same_v<decltype(&export_name),                                           \
                               SIGNATURE(MORVAX_PARAM_GET_RESULT, MORVAX_PARAM_GET_PARAMETERS)>, \
                #export_name " must take the handle and return GetMORVAXParam's result");
#define CHECK_OP_SIGNATURE(sdk_op, result, parameters)                            \
  static_assert(std::is_same_v<decltype(&sdk_op), SIGNATURE(result, parameters)>, \
                #sdk_op " in morvax.h differs from the export table");
MORVAX_EXPORT_TABLE(CHECK_PASS_SIGNATURE, CHECK_SET_SIGNATURE, CHECK_GET_SIGNATURE)
MORVAX_PARAM_OPS(CHECK_OP_SIGNATURE)

// A parameter export is its SDK operation less the control identifier.
static_assert(
    std::is_same_v<decltype(&MORVAX_PARAM_SET_OP), uint32_t (*)(MORVAX_HANDLE, uint32_t, double)>);
static_assert(std::is_same_v<decltype(&MORVAX_PARAM_GET_OP), double (*)(MORVAX_HANDLE, uint32_t)>);

// The parameter-list walk, at both ends of the lengths it handles (0 to 10),
// and the arguments in parameter order.
static_assert(MORVAX_PARAMETER_COUNT(()) == 0);
static_assert(MORVAX_PARAMETER_COUNT(((in, uint32_t, a))) == 1);
static_assert(MORVAX_PARAMETER_COUNT(((in, uint32_t, a), (out, double *, b), (in, int, c),
                                      (in, int, d), (in, int, e), (in, int, f), (in, int, g),
                                      (in, int, h), (in, int, i), (in, int, j))) == 10);
static_assert(std::is_same_v<void(*) MORVAX_DECLARATIONS(()), void (*)(void)>);
static_assert(std::is_same_v<void(*) MORVAX_DECLARATIONS(((in, uint32_t, a), (out, double *, b))),
                             void (*)(uint32_t, double *)>);
namespace walk {
constexpr int a = 1, b = 2, c = 4;
constexpr int weigh(int x, int y, int z) {
  return x + 10 * y + 100 * z;
}
static_assert(weigh MORVAX_ARGUMENTS(((in, int, a), (in, int, b), (in, int, c))) == 421);
}  // namespace walk

namespace {

struct Row {
  std::string export_name;
  std::string sdk_op;
  long control_id;  // -1 for a pass-through
};

std::vector<Row> table_rows() {
  std::vector<Row> rows;
#define ROW_PASS(export_name, sdk_op, result, result_kind, parameters) \
  rows.push_back({#export_name, #sdk_op, -1});
#define ROW_SET(export_name, control_id) \
  rows.push_back({#export_name, "SetMORVAXParam", control_id});
#define ROW_GET(export_name, control_id) \
  rows.push_back({#export_name, "GetMORVAXParam", control_id});
  MORVAX_EXPORT_TABLE(ROW_PASS, ROW_SET, ROW_GET)
  return rows;
}

TEST(ExportTable, NamesFollowTheNamingRule) {
  const std::regex param_export("C_(Set|Get)MORVAXParam_[A-Za-z]+");
  for (const auto &row : table_rows()) {
    if (row.control_id >= 0) {
      EXPECT_TRUE(std::regex_match(row.export_name, param_export)) << row.export_name;
      EXPECT_EQ(row.export_name.substr(2, 3) == "Set", row.sdk_op == "SetMORVAXParam")
          << row.export_name;
    } else if (row.export_name == "C_GetMORVAXReadModeNumber") {
      EXPECT_EQ(row.sdk_op, "GetMORVAXNumberOfReadModes");
    } else {
      EXPECT_EQ(row.export_name, "C_" + row.sdk_op);
    }
  }
}

// The published control identifiers, written out independently of the
// table so that a wrong constant in it shows up here.
TEST(ExportTable, ControlIdentifiersAreThePublishedOnes) {
  const std::map<std::string, long> published = {
      {"C_SetMORVAXParam_Bits", 10},
      {"C_SetMORVAXParam_Exposure", 8},
      {"C_SetMORVAXParam_Gain", 6},
      {"C_SetMORVAXParam_Offset", 7},
      {"C_SetMORVAXParam_Traffic", 12},
      {"C_SetMORVAXParam_WBR", 2},
      {"C_SetMORVAXParam_WBB", 3},
      {"C_SetMORVAXParam_WBG", 4},
      {"C_SetMORVAXParam_Brightness", 0},
      {"C_SetMORVAXParam_Contrast", 1},
      {"C_SetMORVAXParam_Gamma", 5},
      {"C_GetMORVAXParam_CurTempture", 14},
      {"C_SetMORVAXParam_TargetTemperature", 18},
      {"C_SetMORVAXParam_CoolerPWM", 16},
  };
  std::map<std::string, long> in_table;
  for (const auto &row : table_rows())
    if (row.control_id >= 0) in_table[row.export_name] = row.control_id;
  EXPECT_EQ(in_table, published);
}

struct Param {
  std::string where;  // "GetMORVAXId:id"
  std::string direction, type;
};

// Every parameter of every SDK operation, as the table describes it.
std::vector<Param> sdk_parameters() {
  std::vector<Param> all;
#define ADD_PARAMETER(direction, type, name) \
  all.push_back({std::string(op) + ":" #name, #direction, #type});
#define ADD_OP(sdk_op, result, parameters)                           \
  {                                                                  \
    const char *op = #sdk_op;                                        \
    MORVAX_EACH_PARAMETER(ADD_PARAMETER, MORVAX_NOTHING, parameters) \
  }
#define ADD_PASS(export_name, sdk_op, result, result_kind, parameters) \
  ADD_OP(sdk_op, result, parameters)
#define NO_OP(export_name, control_id)
  MORVAX_EXPORT_TABLE(ADD_PASS, NO_OP, NO_OP)
  MORVAX_PARAM_OPS(ADD_OP)
  return all;
}

// A value is `in`; the address of a number the SDK writes is `out`; the
// buffers, written out here on their own, are the SDK header's text and
// frame buffers.  A wrong direction would have the simulator and the
// bindings write into, or read from, the wrong argument.
TEST(ExportTable, DirectionsFollowTheParameters) {
  const std::map<std::string, std::string> buffers = {
      {"GetMORVAXId:id", "text_out"},
      {"OpenMORVAX:id", "text_in"},
      {"GetMORVAXReadModeName:name", "text_out"},
      {"GetMORVAXTrigerInterfaceName:name", "text_out"},
      {"GetMORVAXSingleFrame:data", "frame"},
      {"GetMORVAXLiveFrame:data", "frame"},
  };
  std::map<std::string, std::string> found_buffers;
  for (const Param &p : sdk_parameters()) {
    const bool pointer = p.type.ends_with("*");
    if (p.type == "char *" || p.type == "uint8_t *")
      found_buffers[p.where] = p.direction;
    else
      EXPECT_EQ(p.direction, pointer ? "out" : "in") << p.where << " (" << p.type << ")";
  }
  EXPECT_EQ(found_buffers, buffers);
}

}  // namespace

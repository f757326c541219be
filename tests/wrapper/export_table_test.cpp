// The export table against the two headers and against the published
// contract: signatures, names, order and control identifiers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "morvax.h"
#include "morvax_export_table.h"
#include "morvax_wrapper.h"

// Every row's signature must be the one both headers declare: a drift in
// either header stops the build here.
#define CHECK_PASS_SIGNATURE(export_name, sdk_op, result, params, args)             \
  static_assert(std::is_same_v<decltype(&export_name), result(*) params>,           \
                #export_name " in morvax_wrapper.h differs from the export table"); \
  static_assert(std::is_same_v<decltype(&sdk_op), result(*) params>,                \
                #sdk_op " in morvax.h differs from the export table");
#define CHECK_SET_SIGNATURE(export_name, control_id)                                         \
  static_assert(std::is_same_v<decltype(&export_name), uint32_t (*)(MORVAX_HANDLE, double)>, \
                #export_name " must take (handle, double) and return a status");
#define CHECK_GET_SIGNATURE(export_name, control_id)                                     \
  static_assert(std::is_same_v<decltype(&export_name),                                   \
                               decltype(GetMORVAXParam(nullptr, 0)) (*)(MORVAX_HANDLE)>, \
                #export_name " must take the handle and return GetMORVAXParam's result");
#define CHECK_OP_SIGNATURE(sdk_op, result, params, args)             \
  static_assert(std::is_same_v<decltype(&sdk_op), result(*) params>, \
                #sdk_op " in morvax.h differs from the export table");
MORVAX_EXPORT_TABLE(CHECK_PASS_SIGNATURE, CHECK_SET_SIGNATURE, CHECK_GET_SIGNATURE)
MORVAX_PARAM_OPS(CHECK_OP_SIGNATURE)

namespace {

struct Row {
  std::string export_name;
  std::string sdk_op;
  long control_id;  // -1 for a pass-through
};

std::vector<Row> table_rows() {
  std::vector<Row> rows;
#define ROW_PASS(export_name, sdk_op, result, params, args) \
  rows.push_back({#export_name, #sdk_op, -1});
#define ROW_SET(export_name, control_id) \
  rows.push_back({#export_name, "SetMORVAXParam", control_id});
#define ROW_GET(export_name, control_id) \
  rows.push_back({#export_name, "GetMORVAXParam", control_id});
  MORVAX_EXPORT_TABLE(ROW_PASS, ROW_SET, ROW_GET)
  return rows;
}

std::set<std::string> sdk_imports() {
  std::set<std::string> ops;
  for (const auto &row : table_rows()) ops.insert(row.sdk_op);
#define OP_NAME(sdk_op, result, params, args) ops.insert(#sdk_op);
  MORVAX_PARAM_OPS(OP_NAME)
  return ops;
}

TEST(ExportTable, Has48UniqueExportsAnd36SdkImports) {
  const auto rows = table_rows();
  std::set<std::string> names;
  for (const auto &row : rows) names.insert(row.export_name);
  EXPECT_EQ(rows.size(), 48u);
  EXPECT_EQ(names.size(), rows.size()) << "an export name appears twice";
  EXPECT_EQ(sdk_imports().size(), 36u);
}

// The names in a parameter list such as "(MORVAX_HANDLE h, uint32_t *count)".
std::vector<std::string> parameter_names(const std::string &params) {
  std::vector<std::string> names;
  const std::regex last_identifier(R"(([A-Za-z_][A-Za-z0-9_]*)\s*(,|\)))");
  for (auto it = std::sregex_iterator(params.begin(), params.end(), last_identifier);
       it != std::sregex_iterator(); ++it)
    if ((*it)[1] != "void") names.push_back((*it)[1]);
  return names;
}

// Each row's argument list must name its parameters once each, in order: a
// forwarder built from a swapped or shortened list would compile and still
// pass any double generated from the same row.
TEST(ExportTable, ArgumentListsFollowTheParameterLists) {
  struct Lists {
    const char *row, *params, *args;
  };
  std::vector<Lists> rows;
#define ROW_LISTS(export_name, sdk_op, result, params, args) \
  rows.push_back({#export_name, #params, #args});
#define OP_LISTS(sdk_op, result, params, args) rows.push_back({#sdk_op, #params, #args});
#define NO_LISTS(export_name, control_id)
  MORVAX_EXPORT_TABLE(ROW_LISTS, NO_LISTS, NO_LISTS)
  MORVAX_PARAM_OPS(OP_LISTS)
  for (const auto &row : rows)
    EXPECT_EQ(parameter_names(row.args), parameter_names(row.params)) << row.row;
  EXPECT_EQ(parameter_names("(MORVAX_HANDLE h, uint32_t *count)"),
            (std::vector<std::string>{"h", "count"}));
  EXPECT_TRUE(parameter_names("(void)").empty());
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

std::string read_file(const char *path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names declared as functions in a header, in order, comments stripped.
std::vector<std::string> declared_functions(const std::string &header, const std::string &pattern) {
  const std::string code = std::regex_replace(header, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  const std::regex declaration("\\b(" + pattern + ")\\s*\\(");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), declaration);
       it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

TEST(ExportTable, PublicHeaderDeclaresTheExportsInTableOrder) {
  const std::string header = read_file(MORVAX_WRAPPER_HEADER);
  ASSERT_FALSE(header.empty()) << MORVAX_WRAPPER_HEADER;
  std::vector<std::string> expected;
  for (const auto &row : table_rows()) expected.push_back(row.export_name);
  EXPECT_EQ(declared_functions(header, "C_[A-Za-z_]+"), expected);
}

TEST(ExportTable, SdkHeaderDeclaresExactlyTheImports) {
  const std::string header = read_file(MORVAX_SDK_HEADER);
  ASSERT_FALSE(header.empty()) << MORVAX_SDK_HEADER;
  const auto declared = declared_functions(header, "[A-Za-z]+MORVAX[A-Za-z]*");
  const std::set<std::string> declared_set(declared.begin(), declared.end());
  EXPECT_EQ(declared.size(), declared_set.size()) << "an SDK operation is declared twice";
  EXPECT_EQ(declared_set, sdk_imports());
}

}  // namespace

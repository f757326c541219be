// The controls' table of sim/SCENARIO.md and the README's list of control
// identifiers against the contract's list, and the README's counts of
// exports and SDK operations against the export table: a range, a starting
// value, a flag, an identifier or a count changed in one and not the other
// fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "morvax/client/contract.h"
#include "morvax_export_table.h"

namespace {

using namespace morvax::client;

struct Row {
  std::string range, start, notes;
};

std::string trimmed(const std::string &s) {
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// "| gain | 0 to 600 | 0 | whole steps; ... |" rows after the "| control |" header.
std::map<std::string, Row> documented_controls() {
  std::ifstream in(SCENARIO_MD);
  std::map<std::string, Row> rows;
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    if (t.starts_with("| control |")) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (!t.starts_with("|")) break;
    if (t.starts_with("|---")) continue;
    std::vector<std::string> cells;
    std::stringstream cells_in(t.substr(1));
    std::string cell;
    while (std::getline(cells_in, cell, '|')) cells.push_back(trimmed(cell));
    if (cells.size() < 4) continue;
    // "white balance red, blue, green": the later names share the first's words.
    std::stringstream names(cells[0]);
    std::string name, prefix;
    while (std::getline(names, name, ',')) {
      name = trimmed(name);
      if (name.find(' ') == std::string::npos && !prefix.empty()) name = prefix + name;
      if (const auto space = name.rfind(' '); space != std::string::npos && prefix.empty())
        prefix = name.substr(0, space + 1);
      rows[name] = {cells[1], cells[2], cells[3]};
    }
  }
  return rows;
}

TEST(DocumentedControls, TheSimulatorsTableMatchesTheContract) {
  const auto rows = documented_controls();
  ASSERT_FALSE(rows.empty()) << "no controls table in " << SCENARIO_MD;
  for (const ControlFacts &f : controls()) {
    SCOPED_TRACE(f.name);
    const auto row = rows.find(f.name);
    ASSERT_NE(row, rows.end()) << "no row for " << f.name << " in " << SCENARIO_MD;
    const Row &r = row->second;
    if (!f.read_only) {
      double min = 0, max = 0;
      std::string word;
      std::stringstream range(r.range);
      range >> min >> word >> max;
      EXPECT_TRUE(word == "to" || word == "or") << r.range;
      EXPECT_EQ(min, f.min) << r.range;
      EXPECT_EQ(max, f.max) << r.range;
    }
    EXPECT_EQ(std::stod(r.start), f.initial) << r.start;
    EXPECT_EQ(r.notes.find("colour only") != std::string::npos, f.colour_only) << r.notes;
    EXPECT_EQ(r.notes.find("read only") != std::string::npos, f.read_only) << r.notes;
    if (r.notes.find("whole") != std::string::npos) {
      EXPECT_TRUE(f.whole_steps) << r.notes;
    }
  }
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The README's "**Control identifiers.** Brightness 0, contrast 1, white
// balance red 2, blue 3, ..." as name -> identifier (names in lower case).
std::map<std::string, long> readme_identifiers() {
  std::ifstream in(README_MD);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string start = "**Control identifiers.**";
  const auto from = text.find(start);
  if (from == std::string::npos) return {};
  const auto to = text.find(". `", from);
  std::string list = text.substr(from + start.size(), to - from - start.size());
  // One line, without the parenthesised remarks.
  std::string flat;
  int depth = 0;
  for (char c : list) {
    if (c == '(') ++depth;
    if (depth == 0) flat += c == '\n' ? ' ' : c;
    if (c == ')') --depth;
  }
  std::set<std::string> known;
  for (const ControlFacts &f : controls()) known.insert(lower(f.name));
  std::map<std::string, long> ids;
  std::stringstream items(flat);
  std::string item, prefix;
  while (std::getline(items, item, ',')) {
    std::stringstream words(item);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 2) continue;
    std::string name;
    for (std::size_t i = 0; i + 1 < w.size(); ++i) name += (i ? " " : "") + w[i];
    name = lower(name);
    // "blue 3" after "white balance red 2" is white balance blue.
    if (known.count(name) == 0 && known.count(prefix + name) != 0) name = prefix + name;
    if (const auto space = name.rfind(' '); space != std::string::npos)
      prefix = name.substr(0, space + 1);
    ids[name] = std::stol(w.back());
  }
  return ids;
}

TEST(DocumentedControls, TheReadmesIdentifiersAreTheContracts) {
  std::map<std::string, long> contract;
  for (const ControlFacts &f : controls()) contract[lower(f.name)] = static_cast<long>(f.control);
  EXPECT_EQ(readme_identifiers(), contract);
}

// The export table's rows, and the SDK operations they call.
#define MORVAX_TEST_PASS_(export_name, sdk_op, result, result_kind, parameters) #sdk_op,
#define MORVAX_TEST_PARAM_(export_name, control_id)
#define MORVAX_TEST_OP_(sdk_op, result, parameters) #sdk_op,
const std::set<std::string> sdk_operations{MORVAX_EXPORT_TABLE(
    MORVAX_TEST_PASS_, MORVAX_TEST_PARAM_, MORVAX_TEST_PARAM_) MORVAX_PARAM_OPS(MORVAX_TEST_OP_)};
#undef MORVAX_TEST_PASS_
#undef MORVAX_TEST_PARAM_
#undef MORVAX_TEST_OP_
#define MORVAX_TEST_ROW_(...) +1
constexpr int export_rows =
    0 MORVAX_EXPORT_TABLE(MORVAX_TEST_ROW_, MORVAX_TEST_ROW_, MORVAX_TEST_ROW_);
#undef MORVAX_TEST_ROW_

// "48 plain exported functions", "the 36 SDK operations", "exactly the 48
// names" in the README: a number and, within two words, what it counts.
TEST(DocumentedControls, TheReadmesCountsAreTheExportTables) {
  ASSERT_EQ(export_rows, MORVAX_CONTRACT_EXPORTS);
  ASSERT_EQ(sdk_operations.size(), std::size_t{MORVAX_CONTRACT_SDK_OPERATIONS});
  std::ifstream in(README_MD);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\n', ' ');
  const std::regex count(
      R"(\b(\d+) +((?:[A-Za-z-]+ +){0,2}?)(functions|exports|declarations|names|operations|imports)\b)");
  int exports = 0, operations = 0;
  for (std::sregex_iterator m(text.begin(), text.end(), count), end; m != end; ++m) {
    const std::string said = m->str(), noun = (*m)[3];
    const long n = std::stol((*m)[1]);
    const bool sdk =
        noun == "operations" || noun == "imports" || (*m)[2].str().find("SDK") != std::string::npos;
    if (noun == "names" && !sdk) {  // the DLL's names: exports or imports
      EXPECT_TRUE(n == export_rows || n == long(sdk_operations.size())) << said;
    } else if (sdk) {
      ++operations;
      EXPECT_EQ(n, long(sdk_operations.size())) << said;
    } else {
      ++exports;
      EXPECT_EQ(n, export_rows) << said;
    }
  }
  // The introduction, the library's section, the Windows DLL's at least.
  EXPECT_GE(exports, 3);
  EXPECT_GE(operations, 3);
}

}  // namespace

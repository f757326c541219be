// The README's table of controls (identifiers, ranges, starting values,
// flags) against the contract's list, and every count of exports and
// SDK operations the repository's files state against the export table: a
// range, a starting value, a flag, an identifier or a count changed in one
// and not the other fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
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
  std::string key, identifier, range, start, notes;
};

std::string trimmed(const std::string &s) {
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The README's table of controls, "| gain | `gain` | 6 | `C_SetMORVAXParam_Gain`
// | 0 to 600 | 0 | whole steps |" rows after its "| control |" header, by name.
std::map<std::string, Row> documented_controls() {
  std::ifstream in(README_MD);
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
    if (cells.size() < 7) continue;
    std::string key = cells[1];
    std::erase(key, '`');
    rows[cells[0]] = {key, cells[2], cells[4], cells[5], cells[6]};
  }
  return rows;
}

TEST(DocumentedControls, TheReadmesTableMatchesTheContract) {
  const auto rows = documented_controls();
  ASSERT_FALSE(rows.empty()) << "no controls table in " << README_MD;
  EXPECT_EQ(rows.size(), controls().size());
  for (const ControlFacts &f : controls()) {
    SCOPED_TRACE(f.name);
    const auto row = rows.find(f.name);
    ASSERT_NE(row, rows.end()) << "no row for " << f.name << " in " << README_MD;
    const Row &r = row->second;
    EXPECT_EQ(r.key, f.key);
    double min = 0, max = 0;
    std::string word;
    std::stringstream range(r.range);
    range >> min >> word >> max;
    EXPECT_EQ(word, "to") << r.range;
    EXPECT_EQ(min, f.min) << r.range;
    EXPECT_EQ(max, f.max) << r.range;
    EXPECT_EQ(std::stod(r.start), f.initial) << r.start;
    EXPECT_EQ(r.notes.find("colour only") != std::string::npos, f.colour_only) << r.notes;
    EXPECT_EQ(r.notes.find("read only") != std::string::npos, f.read_only) << r.notes;
    EXPECT_EQ(r.notes.find("whole steps") != std::string::npos, f.whole_steps) << r.notes;
  }
}

TEST(DocumentedControls, TheReadmesIdentifiersAreTheContracts) {
  std::map<std::string, long> contract, documented;
  for (const ControlFacts &f : controls()) contract[f.name] = static_cast<long>(f.control);
  for (const auto &[name, row] : documented_controls())
    documented[name] = std::stol(row.identifier);
  EXPECT_EQ(documented, contract);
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

// The repository's text files (documents, sources, build files), outside
// hidden folders and build trees, each as one line: a comment's or
// paragraph's line breaks and markers ("*", "//", "#") become one space.
std::map<std::string, std::string> text_files() {
  namespace fs = std::filesystem;
  static const std::set<std::string> kinds{".md",  ".h",  ".c",  ".cpp", ".cmake",
                                           ".txt", ".py", ".cs", ".in",  ".sh"};
  static const std::regex line_break(R"([ \t]*\n[ \t]*(?:\*|//|#)?[ \t]*)");
  std::map<std::string, std::string> files;
  const fs::path root(SOURCE_DIR);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path &path = it->path();
    if (it->is_directory()) {
      if (path.filename().string().starts_with(".") || fs::exists(path / "CMakeCache.txt"))
        it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || kinds.count(path.extension().string()) == 0) continue;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files[fs::relative(path, root).generic_string()] = std::regex_replace(text, line_break, " ");
  }
  return files;
}

// A number and, within two words, what it counts ("<n> plain exported
// functions", "the <n> SDK operations", "exactly the <n> names"), in every
// text file of the repository: the header's comment, the Debian packages'
// description, BENCHMARKS.md and the README among them. A row added to the
// export table fails here once for each place that still states the old
// count, naming it.
TEST(DocumentedControls, TheRepositorysCountsAreTheExportTables) {
  ASSERT_EQ(export_rows, MORVAX_CONTRACT_EXPORTS);
  ASSERT_EQ(sdk_operations.size(), std::size_t{MORVAX_CONTRACT_SDK_OPERATIONS});
  const std::regex count(
      R"((\d+) +((?:[A-Za-z-]+ +){0,2}?)(functions|exports|declarations|names|operations|imports)\b)");
  std::map<std::string, int> exports, operations;
  for (const auto &[file, text] : text_files()) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      // Each number that starts a word, tried against the pattern there.
      if (!std::isdigit(static_cast<unsigned char>(text[at])) ||
          (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))))
        continue;
      const std::string window = text.substr(at, 80);
      std::smatch m;
      if (!std::regex_search(window, m, count, std::regex_constants::match_continuous)) continue;
      const std::string said = file + ": \"" + m.str() + "\"", noun = m[3];
      const long n = std::stol(m[1]);
      const bool sdk =
          noun == "operations" || noun == "imports" || m[2].str().find("SDK") != std::string::npos;
      if (noun == "names" && !sdk) {  // a DLL's names: exports or imports
        EXPECT_TRUE(n == export_rows || n == long(sdk_operations.size())) << said;
      } else if (sdk) {
        ++operations[file];
        EXPECT_EQ(n, long(sdk_operations.size())) << said;
      } else {
        ++exports[file];
        EXPECT_EQ(n, export_rows) << said;
      }
    }
  }
  // The places known to state them, so that a rewording the pattern no
  // longer reads is noticed.  (The README, BENCHMARKS.md, the wrapper's
  // header, the Debian description and the Windows README state no number
  // of exports: the last two are given the table's by the build.)
  EXPECT_GE(operations["README.md"], 3);
  EXPECT_GE(operations["BENCHMARKS.md"], 1);
  EXPECT_GE(operations["sdk/morvax.h"], 1);
}

}  // namespace

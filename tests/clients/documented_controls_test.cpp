// The controls' table of sim/SCENARIO.md against the contract's list: a
// range, a starting value or a flag changed in one and not the other fails.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "morvax/client/contract.h"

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

}  // namespace

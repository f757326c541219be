// The built library's machine code, read back with objdump, against the
// export table: a pass-through is exactly one indirect jump through the GOT
// slot of its own SDK operation; a parameter export loads its control
// identifier into the second argument register (%esi) and makes that jump to
// SetMORVAXParam / GetMORVAXParam.  Alignment padding after the jump is
// ignored; any other instruction, and any function that is not an export,
// fails.  A tool failure fails the test.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "morvax.h"
#include "morvax_export_table.h"

namespace {

struct Expected {
  std::string export_name;
  std::string target;               // the SDK operation jumped to
  std::optional<std::uint32_t> id;  // the control identifier, for a parameter export
};

void PrintTo(const Expected &e, std::ostream *os) {
  *os << e.export_name << " -> " << e.target;
  if (e.id) *os << " (control " << *e.id << ")";
}

std::vector<Expected> expected_exports() {
  std::vector<Expected> rows;
#define EXPECT_PASS(export_name, sdk_op, result, parameters) \
  rows.push_back({#export_name, #sdk_op, std::nullopt});
#define EXPECT_SET(export_name, control_id) \
  rows.push_back({#export_name, "SetMORVAXParam", control_id});
#define EXPECT_GET(export_name, control_id) \
  rows.push_back({#export_name, "GetMORVAXParam", control_id});
  MORVAX_EXPORT_TABLE(EXPECT_PASS, EXPECT_SET, EXPECT_GET)
  return rows;
}

struct Instruction {
  std::uint64_t address;
  std::string text;     // mnemonic and operands, blanks collapsed
  std::string comment;  // objdump's annotation after '#', trimmed
};

struct Disassembly {
  std::string error;  // non-empty: a tool failed
  std::map<std::string, std::vector<Instruction>> functions;
  std::vector<std::string> order;                  // function names as they appear
  std::map<std::uint64_t, std::string> got_slots;  // slot address -> symbol bound there
};

// Runs a command, returns its standard output; a non-zero exit is an error.
bool run(const std::string &command, std::string &out, std::string &error) {
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) {
    error = "cannot start `" + command + "`";
    return false;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "`" + command + "` failed (status " + std::to_string(status) + ")";
    return false;
  }
  if (out.empty()) {
    error = "`" + command + "` printed nothing";
    return false;
  }
  return true;
}

std::string collapse_blanks(const std::string &text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string quoted(const char *path) {
  return std::string("'") + path + "'";
}

Disassembly disassemble() {
  Disassembly d;
  std::string text;
  if (!run(quoted(MORVAX_OBJDUMP) + " -d --no-show-raw-insn " + quoted(MORVAX_WRAPPER_PATH), text,
           d.error))
    return d;

  const std::regex header(R"(^([0-9a-f]+) <([^>]+)>:$)");
  const std::regex insn(R"(^ *([0-9a-f]+):\t(.*)$)");
  std::istringstream lines(text);
  std::string line;
  std::vector<Instruction> *current = nullptr;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, header)) {
      const std::string name = m[2];
      if (d.functions.count(name)) {
        d.error = "function " + name + " appears twice in the disassembly";
        return d;
      }
      d.order.push_back(name);
      current = &d.functions[name];
    } else if (std::regex_match(line, m, insn)) {
      if (!current) {
        d.error = "instruction outside any function: " + line;
        return d;
      }
      std::string body = m[2];
      std::string comment;
      if (const auto hash = body.find('#'); hash != std::string::npos) {
        comment = collapse_blanks(body.substr(hash + 1));
        body.erase(hash);
      }
      current->push_back({std::stoull(m[1], nullptr, 16), collapse_blanks(body), comment});
    }
  }
  if (d.functions.empty()) {
    d.error = "objdump found no function in the library";
    return d;
  }

  std::string relocs;
  if (!run(quoted(MORVAX_OBJDUMP) + " -R " + quoted(MORVAX_WRAPPER_PATH), relocs, d.error))
    return d;
  // A slot bound to a function: R_X86_64_GLOB_DAT (the -fno-plt form) or a
  // PLT slot; a version suffix ("@Base") is not part of the name.
  const std::regex slot(
      R"(^([0-9a-f]+) +R_X86_64_(GLOB_DAT|JUMP_SLOT) +([A-Za-z_][A-Za-z0-9_]*)(@.*)?$)");
  std::istringstream rows(relocs);
  while (std::getline(rows, line))
    if (std::regex_match(line, m, slot)) d.got_slots[std::stoull(m[1], nullptr, 16)] = m[3];
  if (d.got_slots.empty()) d.error = "objdump -R lists no GOT slot";
  return d;
}

const Disassembly &library_code() {
  static const Disassembly d = disassemble();
  return d;
}

// Alignment padding the assembler puts after a function: nop forms only.
bool is_padding(const std::string &text) {
  static const std::regex nop(R"(^((cs|ds|data16|rex\.?[A-Z]*) )*(nop[wlq]?|xchg %ax,%ax)( .*)?$)");
  return std::regex_match(text, nop);
}

std::vector<Instruction> without_padding(std::vector<Instruction> code) {
  while (!code.empty() && is_padding(code.back().text)) code.pop_back();
  return code;
}

// Checks that `insn` is `jmp *disp(%rip)` through the GOT slot of `target`.
void expect_jump_through_slot(const Instruction &insn, const std::string &target,
                              const Disassembly &d) {
  static const std::regex jmp(R"(^jmpq? \*-?0x[0-9a-f]+\(%rip\)$)");
  ASSERT_TRUE(std::regex_match(insn.text, jmp))
      << "expected an indirect jump through a GOT slot, found `" << insn.text << "`";
  // objdump writes the slot's address (and, if it knows it, its symbol)
  // after the '#'.
  static const std::regex annotation(R"(^([0-9a-f]+)( <([^>]+)>)?$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(insn.comment, m, annotation))
      << "no slot address after `" << insn.text << "`: `" << insn.comment << "`";
  const std::uint64_t slot = std::stoull(m[1], nullptr, 16);
  const auto bound = d.got_slots.find(slot);
  ASSERT_NE(bound, d.got_slots.end())
      << "the jump goes through 0x" << std::hex << slot << ", which is no SDK import's slot";
  EXPECT_EQ(bound->second, target) << "the jump goes to the wrong SDK operation";
  if (m[3].matched) EXPECT_EQ(m[3].str().substr(0, m[3].str().find('@')), target);
}

void expect_identifier_load(const Instruction &insn, std::uint32_t id) {
  static const std::regex mov(R"(^movl? \$0x([0-9a-f]+),%esi$)");
  std::smatch m;
  if (id == 0 && insn.text == "xor %esi,%esi") return;  // the compiler's way of loading 0
  ASSERT_TRUE(std::regex_match(insn.text, m, mov))
      << "expected the control identifier's load into %esi, found `" << insn.text << "`";
  EXPECT_EQ(std::stoul(m[1], nullptr, 16), id) << "wrong control identifier";
}

class ExportCode : public testing::TestWithParam<Expected> {};

TEST_P(ExportCode, IsExactlyItsForwardingSequence) {
  const Disassembly &d = library_code();
  ASSERT_EQ(d.error, "");
  const Expected &e = GetParam();
  const auto found = d.functions.find(e.export_name);
  ASSERT_NE(found, d.functions.end()) << e.export_name << " is not in the disassembly";
  const std::vector<Instruction> code = without_padding(found->second);

  std::ostringstream listing;
  for (const auto &insn : found->second)
    listing << "\n    " << insn.text << (insn.comment.empty() ? "" : "  # " + insn.comment);
  SCOPED_TRACE(e.export_name + ":" + listing.str());

  if (!e.id) {
    ASSERT_EQ(code.size(), 1u) << "a pass-through must be one jump";
    expect_jump_through_slot(code[0], e.target, d);
  } else {
    ASSERT_EQ(code.size(), 2u) << "a parameter export must be the identifier load and one jump";
    expect_identifier_load(code[0], *e.id);
    expect_jump_through_slot(code[1], e.target, d);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryExport, ExportCode, testing::ValuesIn(expected_exports()),
                         [](const testing::TestParamInfo<Expected> &info) {
                           return info.param.export_name;
                         });

// Nothing but the exports is compiled into the library: no helper, no
// start-up code, no outlined part of a forwarder.
TEST(LibraryCode, HoldsTheExportsAndNothingElse) {
  const Disassembly &d = library_code();
  ASSERT_EQ(d.error, "");
  std::vector<std::string> expected;
  for (const auto &e : expected_exports()) expected.push_back(e.export_name);
  std::vector<std::string> unknown;
  for (const auto &name : d.order)
    if (std::find(expected.begin(), expected.end(), name) == expected.end())
      unknown.push_back(name);
  EXPECT_TRUE(unknown.empty()) << "code that is no export: " << testing::PrintToString(unknown);
  EXPECT_EQ(d.order.size(), expected.size());
}

}  // namespace

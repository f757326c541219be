// Prints the export table's names, from the table itself (the C
// preprocessor), for the checks of the built binaries.
//   print_export_table exports   the exports, in export order
//   print_export_table imports   the SDK operations imported, sorted
//   print_export_table rows      "export sdk_op control_id" per export, in
//                                export order ("-" for a pass-through)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "morvax.h"
#include "morvax_export_table.h"

int main(int argc, char **argv) {
  std::vector<std::string> exports;
  std::vector<std::string> rows;
  std::set<std::string> imports;
#define ADD_PASS(export_name, sdk_op, result, result_kind, parameters) \
  exports.push_back(#export_name);                                     \
  rows.push_back(#export_name " " #sdk_op " -");                       \
  imports.insert(#sdk_op);
#define ADD_PARAM(export_name, control_id, sdk_op) \
  exports.push_back(#export_name);                 \
  rows.push_back(#export_name " " sdk_op " " + std::to_string(control_id));
#define ADD_SET(export_name, control_id)   ADD_PARAM(export_name, control_id, "SetMORVAXParam")
#define ADD_GET(export_name, control_id)   ADD_PARAM(export_name, control_id, "GetMORVAXParam")
#define ADD_OP(sdk_op, result, parameters) imports.insert(#sdk_op);
  MORVAX_EXPORT_TABLE(ADD_PASS, ADD_SET, ADD_GET)
  MORVAX_PARAM_OPS(ADD_OP)

  if (argc == 2 && std::strcmp(argv[1], "exports") == 0) {
    for (const auto &name : exports) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "imports") == 0) {
    for (const auto &name : imports) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "rows") == 0) {
    for (const auto &row : rows) std::printf("%s\n", row.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: print_export_table exports|imports|rows\n");
  return 2;
}

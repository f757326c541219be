/*
 * morvax_exports.json.c -- the export table as JSON, for every consumer that
 * is not C: the build (cmake/MorvaxExportTable.cmake), the Python binding and
 * the other bindings.  The build runs it through the C preprocessor (cc -E
 * -P, sdk/morvax.h as -imacros for the constants) and drops the comma each
 * row leaves before a closing bracket (cmake/morvax_exports_json.cmake).
 *
 *   contract        {"exports": 48, "sdk_operations": 36}, as the table
 *                   header states them
 *   constants       text_buffer_size, stream_modes {single_frame, live}
 *   exports         in export order: name, kind ("pass", "set" or "get"),
 *                   sdk_op, result (C type), control and control_name (the
 *                   control identifier and its macro; null for a pass-
 *                   through) and parameters, the export's own
 *   sdk_operations  the SDK operations imported, pass-through targets in
 *                   export order then the parameter pair: name, result,
 *                   parameters
 * A parameter is {"name", "type" (C type, "uint32_t *"), "direction"}, the
 * direction one of in, out, text_out, text_in, frame (see the table header).
 *
 * Only C comments here: a line starting with a hash would be a directive.
 */
#include "morvax_export_table.h"

#define JSON_STRING_(x) #x
#define JSON_STRING(x) JSON_STRING_(x)
#define JSON_PARAMETER(direction, type, name) \
    {"name": #name, "type": #type, "direction": #direction}
#define JSON_PARAMETERS(parameters) \
    [MORVAX_EACH_PARAMETER(JSON_PARAMETER, MORVAX_COMMA, parameters)]

#define JSON_PASS(export_name, sdk_op, result, parameters) \
    {"name": #export_name, "kind": "pass", "sdk_op": #sdk_op, "result": #result, \
     "control": null, "control_name": null, "parameters": JSON_PARAMETERS(parameters)},
#define JSON_PARAM(export_name, kind, control_id, control_name, sdk_op, result, parameters) \
    {"name": #export_name, "kind": kind, "sdk_op": JSON_STRING(sdk_op), \
     "result": JSON_STRING(result), "control": control_id, "control_name": control_name, \
     "parameters": JSON_PARAMETERS(parameters)},
#define JSON_SET(export_name, control_id) \
    JSON_PARAM(export_name, "set", control_id, #control_id, MORVAX_PARAM_SET_OP, \
               MORVAX_PARAM_SET_RESULT, MORVAX_PARAM_SET_PARAMETERS)
#define JSON_GET(export_name, control_id) \
    JSON_PARAM(export_name, "get", control_id, #control_id, MORVAX_PARAM_GET_OP, \
               MORVAX_PARAM_GET_RESULT, MORVAX_PARAM_GET_PARAMETERS)

#define JSON_OP(sdk_op, result, parameters) \
    {"name": #sdk_op, "result": #result, "parameters": JSON_PARAMETERS(parameters)},
#define JSON_PASS_OP(export_name, sdk_op, result, parameters) JSON_OP(sdk_op, result, parameters)
#define JSON_NONE(export_name, control_id)

{
  "contract": {"exports": MORVAX_CONTRACT_EXPORTS, "sdk_operations": MORVAX_CONTRACT_SDK_OPERATIONS},
  "constants": {
    "text_buffer_size": MORVAX_TEXT_BUFFER_SIZE,
    "stream_modes": {"single_frame": MORVAX_STREAM_SINGLE_FRAME, "live": MORVAX_STREAM_LIVE}
  },
  "exports": [
    MORVAX_EXPORT_TABLE(JSON_PASS, JSON_SET, JSON_GET)
  ],
  "sdk_operations": [
    MORVAX_EXPORT_TABLE(JSON_PASS_OP, JSON_NONE, JSON_NONE)
    MORVAX_PARAM_OPS(JSON_OP)
  ]
}

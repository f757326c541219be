/*
 * morvax_exports.json.c -- the export table as JSON, for every consumer that
 * is not C: the build (cmake/MorvaxExportTable.cmake), the Python binding and
 * the other bindings.  The build runs it through the C preprocessor (cc -E
 * -P, sdk/morvax.h as -imacros for the constants) and drops the comma each
 * row leaves before a closing bracket (cmake/morvax_exports_json.cmake).
 *
 * The schema is described in morvax_export_table.h.
 *
 * Only C comments here: a line starting with a hash would be a directive.
 */
#include "morvax_export_table.h"
#include "morvax_controls.h"

#define JSON_STRING_(x) #x
#define JSON_STRING(x) JSON_STRING_(x)
#define JSON_PARAMETER(direction, type, name) \
    {"name": #name, "type": #type, "direction": #direction}
#define JSON_PARAMETERS(parameters) \
    [MORVAX_EACH_PARAMETER(JSON_PARAMETER, MORVAX_COMMA, parameters)]

#define JSON_PASS(export_name, sdk_op, result, result_kind, parameters) \
    {"name": #export_name, "kind": "pass", "sdk_op": #sdk_op, "result": #result, \
     "result_kind": #result_kind, "control": null, "control_name": null, \
     "parameters": JSON_PARAMETERS(parameters)},
#define JSON_PARAM(export_name, kind, control_id, control_name, sdk_op, result, result_kind, \
                   parameters) \
    {"name": #export_name, "kind": kind, "sdk_op": JSON_STRING(sdk_op), \
     "result": JSON_STRING(result), "result_kind": JSON_STRING(result_kind), \
     "control": control_id, "control_name": control_name, \
     "parameters": JSON_PARAMETERS(parameters)},
#define JSON_SET(export_name, control_id) \
    JSON_PARAM(export_name, "set", control_id, #control_id, MORVAX_PARAM_SET_OP, \
               MORVAX_PARAM_SET_RESULT, MORVAX_PARAM_SET_RESULT_KIND, MORVAX_PARAM_SET_PARAMETERS)
#define JSON_GET(export_name, control_id) \
    JSON_PARAM(export_name, "get", control_id, #control_id, MORVAX_PARAM_GET_OP, \
               MORVAX_PARAM_GET_RESULT, MORVAX_PARAM_GET_RESULT_KIND, MORVAX_PARAM_GET_PARAMETERS)

/* A control; its "exports" are joined in from "exports" afterwards
 * (cmake/morvax_exports_json.cmake). */
#define JSON_TRUE_IF_whole true
#define JSON_TRUE_IF_any false
#define JSON_TRUE_IF_read_only true
#define JSON_TRUE_IF_read_write false
#define JSON_TRUE_IF_colour true
#define JSON_CONTROL(key, control_id, name, min, max, initial, unit, steps, access, sensors) \
    {"key": #key, "control": control_id, "control_name": #control_id, "name": name, \
     "min": min, "max": max, "initial": initial, "unit": unit, \
     "whole_steps": JSON_TRUE_IF_##steps, "read_only": JSON_TRUE_IF_##access, \
     "colour_only": JSON_TRUE_IF_##sensors, "exports": []},

#define JSON_OP(sdk_op, result, parameters) \
    {"name": #sdk_op, "result": #result, "parameters": JSON_PARAMETERS(parameters)},
#define JSON_PASS_OP(export_name, sdk_op, result, result_kind, parameters) JSON_OP(sdk_op, result, parameters)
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
  ],
  "controls": [
    MORVAX_CONTROL_TABLE(JSON_CONTROL)
  ]
}

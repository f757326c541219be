/*
 * morvax_export_table.h -- the one list of morvax_wrapper's exports.
 *
 * The contract between the layers: the wrapper, the simulated camera and
 * the SDK doubles beneath it, and the client layer above it, all read this
 * file (and morvax_controls.h, the controls' ranges).
 *
 * Every fact about the exports is kept here and nowhere else: the forwarders
 * (morvax_wrapper.c), the SDK doubles, the tests' tables and the build's
 * description of the table, morvax_exports.json (made from this file by the
 * C preprocessor, see morvax_exports.json.c), which the build reads for the
 * linker's export lists and the SDK imports, and the Python binding for its
 * declarations.  Rows are in the library's export order, which the public
 * header follows.
 *
 *   MORVAX_PASS(export, sdk_op, result, result_kind, parameters)
 *       a pass-through: `export` has sdk_op's signature and calls it once
 *       with its arguments as received.  `result_kind` says what the
 *       result is: status (0 is success, any other value the SDK's code),
 *       count (a number; 0 is also how the call fails), handle (a camera
 *       handle, null when none was opened) or value (a reading).
 *   MORVAX_PARAM_SET(export, control_id)
 *       uint32_t export(MORVAX_HANDLE h, double value) calls
 *       SetMORVAXParam(h, control_id, value).
 *   MORVAX_PARAM_GET(export, control_id)
 *       double export(MORVAX_HANDLE h) calls GetMORVAXParam(h, control_id).
 *   (MORVAX_PARAM_SET_OP, _RESULT, _RESULT_KIND and _PARAMETERS below say
 *   it once: a setter's result is a status, a getter's a value.)
 *
 * MORVAX_PARAM_OPS lists the SDK's generic parameter pair, which the
 * parameter exports call; with the pass-through targets they make the
 * library's SDK imports.
 *
 *   MORVAX_SDK_OP(sdk_op, result, parameters)
 *
 * `parameters` is a parenthesised list of (direction, type, name) triples,
 * () for none.  The direction says what the SDK does with the argument:
 *   in        a value it reads (the camera handle, an index, a flag);
 *   out       the address of a caller's variable it writes;
 *   text_out  a caller's MORVAX_TEXT_BUFFER_SIZE-byte buffer it writes a
 *             NUL-terminated text into;
 *   text_in   a caller's NUL-terminated text it reads (OpenMORVAX's id);
 *   frame     the caller's frame buffer it copies one frame into.
 * MORVAX_DECLARATIONS(parameters) and MORVAX_ARGUMENTS(parameters) give a
 * row's C parameter list and argument list; MORVAX_EACH_PARAMETER(F, SEP,
 * parameters) expands F(direction, type, name) for each parameter, with
 * SEP() between two (MORVAX_COMMA or MORVAX_NOTHING).
 *
 * The description, morvax_exports.json (${MORVAX_EXPORTS_JSON} in CMake):
 *   contract        {"exports", "sdk_operations"}: the two numbers below
 *   constants       {"text_buffer_size", "stream_modes": {"single_frame",
 *                    "live"}}: sdk/morvax.h's
 *   exports         in export order, each {"name", "kind" ("pass", "set" or
 *                   "get"), "sdk_op", "result" (C type), "result_kind"
 *                   ("status", "count", "handle" or "value"), "control" and
 *                   "control_name" (the control identifier and its macro;
 *                   null for a pass-through), "parameters" (the export's
 *                   own: a parameter export's lack the control)}
 *   sdk_operations  the SDK operations imported, pass-through targets in
 *                   export order then the parameter pair, each {"name",
 *                   "result", "parameters"}
 *   controls        morvax_controls.h's list, each {"key", "control" (the
 *                   identifier), "control_name" (its macro), "name", "min",
 *                   "max", "initial", "unit", "whole_steps", "read_only",
 *                   "colour_only", "exports" (the names of the parameter
 *                   exports with that identifier, in export order)}
 * A parameter is {"name", "type" (C type, "uint32_t *"), "direction"}.
 *
 * The contract: the library has MORVAX_CONTRACT_EXPORTS exports and imports
 * MORVAX_CONTRACT_SDK_OPERATIONS SDK operations.  A row added or removed
 * changes what users bind to, so the build stops until these two numbers
 * are changed with it; nothing else states them.
 */
#ifndef MORVAX_EXPORT_TABLE_H
#define MORVAX_EXPORT_TABLE_H

#define MORVAX_CONTRACT_EXPORTS        48
#define MORVAX_CONTRACT_SDK_OPERATIONS 36

/* clang-format off */
#define MORVAX_EXPORT_TABLE(MORVAX_PASS, MORVAX_PARAM_SET, MORVAX_PARAM_GET) \
    MORVAX_PASS(C_InitMORVAXResource, InitMORVAXResource, uint32_t, status, ()) \
    MORVAX_PASS(C_ReleaseMORVAXResource, ReleaseMORVAXResource, uint32_t, status, ()) \
    MORVAX_PASS(C_ScanMORVAX, ScanMORVAX, uint32_t, count, ()) \
    MORVAX_PASS(C_GetMORVAXId, GetMORVAXId, uint32_t, status, ( \
        (in, uint32_t, index), (text_out, char *, id))) \
    MORVAX_PASS(C_OpenMORVAX, OpenMORVAX, MORVAX_HANDLE, handle, ((text_in, char *, id))) \
    MORVAX_PASS(C_CloseMORVAX, CloseMORVAX, uint32_t, status, ((in, MORVAX_HANDLE, h))) \
    MORVAX_PASS(C_GetMORVAXReadModeNumber, GetMORVAXNumberOfReadModes, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (out, uint32_t *, count))) \
    MORVAX_PASS(C_GetMORVAXReadModeName, GetMORVAXReadModeName, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, index), (text_out, char *, name))) \
    MORVAX_PASS(C_SetMORVAXReadMode, SetMORVAXReadMode, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, index))) \
    MORVAX_PASS(C_SetMORVAXStreamMode, SetMORVAXStreamMode, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, mode))) \
    MORVAX_PASS(C_InitMORVAX, InitMORVAX, uint32_t, status, ((in, MORVAX_HANDLE, h))) \
    MORVAX_PASS(C_SetMORVAXDebayerOnOff, SetMORVAXDebayerOnOff, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, on))) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_Bits, MORVAX_CONTROL_BITS) \
    MORVAX_PASS(C_SetMORVAXBinMode, SetMORVAXBinMode, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, bin_x), (in, uint32_t, bin_y))) \
    MORVAX_PASS(C_SetMORVAXResolution, SetMORVAXResolution, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, x), (in, uint32_t, y), (in, uint32_t, width), \
        (in, uint32_t, height))) \
    MORVAX_PASS(C_GetMORVAXChipInfo, GetMORVAXChipInfo, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (out, double *, chip_width_mm), (out, double *, chip_height_mm), \
        (out, uint32_t *, image_width), (out, uint32_t *, image_height), \
        (out, double *, pixel_width_um), (out, double *, pixel_height_um), \
        (out, uint32_t *, bits_per_pixel))) \
    MORVAX_PASS(C_GetMORVAXEffectiveArea, GetMORVAXEffectiveArea, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (out, uint32_t *, start_x), (out, uint32_t *, start_y), \
        (out, uint32_t *, width), (out, uint32_t *, height))) \
    MORVAX_PASS(C_GetMORVAXOverScanArea, GetMORVAXOverScanArea, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (out, uint32_t *, start_x), (out, uint32_t *, start_y), \
        (out, uint32_t *, width), (out, uint32_t *, height))) \
    MORVAX_PASS(C_GetMORVAXMemLength, GetMORVAXMemLength, uint32_t, count, ((in, MORVAX_HANDLE, h))) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_Exposure, MORVAX_CONTROL_EXPOSURE) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_Gain, MORVAX_CONTROL_GAIN) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_Offset, MORVAX_CONTROL_OFFSET) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_Traffic, MORVAX_CONTROL_TRAFFIC) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_WBR, MORVAX_CONTROL_WBR) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_WBB, MORVAX_CONTROL_WBB) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_WBG, MORVAX_CONTROL_WBG) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_Brightness, MORVAX_CONTROL_BRIGHTNESS) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_Contrast, MORVAX_CONTROL_CONTRAST) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_Gamma, MORVAX_CONTROL_GAMMA) \
    MORVAX_PASS(C_ExpMORVAXSingleFrame, ExpMORVAXSingleFrame, uint32_t, status, ((in, MORVAX_HANDLE, h))) \
    MORVAX_PASS(C_GetMORVAXSingleFrame, GetMORVAXSingleFrame, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (out, uint32_t *, width), (out, uint32_t *, height), \
        (out, uint32_t *, bits_per_pixel), (out, uint32_t *, channels), \
        (frame, uint8_t *, data))) \
    MORVAX_PASS(C_CancelMORVAXExposingAndReadout, CancelMORVAXExposingAndReadout, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h))) \
    MORVAX_PASS(C_BeginMORVAXLive, BeginMORVAXLive, uint32_t, status, ((in, MORVAX_HANDLE, h))) \
    MORVAX_PASS(C_GetMORVAXLiveFrame, GetMORVAXLiveFrame, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (out, uint32_t *, width), (out, uint32_t *, height), \
        (out, uint32_t *, bits_per_pixel), (out, uint32_t *, channels), \
        (frame, uint8_t *, data))) \
    MORVAX_PASS(C_StopMORVAXLive, StopMORVAXLive, uint32_t, status, ((in, MORVAX_HANDLE, h))) \
    MORVAX_PASS(C_GetMORVAXTrigerInterfaceNumber, GetMORVAXTrigerInterfaceNumber, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (out, uint32_t *, count))) \
    MORVAX_PASS(C_GetMORVAXTrigerInterfaceName, GetMORVAXTrigerInterfaceName, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, index), (text_out, char *, name))) \
    MORVAX_PASS(C_SetMORVAXTrigerInterface, SetMORVAXTrigerInterface, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, index))) \
    MORVAX_PASS(C_SetMORVAXTrigerFunction, SetMORVAXTrigerFunction, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, on))) \
    MORVAX_PASS(C_EnableMORVAXTrigerOut, EnableMORVAXTrigerOut, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h))) \
    MORVAX_PASS(C_EnableMORVAXBurstMode, EnableMORVAXBurstMode, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, on))) \
    MORVAX_PASS(C_SetMORVAXBurstModeStartEnd, SetMORVAXBurstModeStartEnd, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, start_frame), (in, uint32_t, end_frame))) \
    MORVAX_PASS(C_SetMORVAXBurstModePatchNumber, SetMORVAXBurstModePatchNumber, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, patch_number))) \
    MORVAX_PASS(C_SetMORVAXBurstIDLE, SetMORVAXBurstIDLE, uint32_t, status, ((in, MORVAX_HANDLE, h))) \
    MORVAX_PASS(C_ReleaseMORVAXBurstIDLE, ReleaseMORVAXBurstIDLE, uint32_t, status, ( \
        (in, MORVAX_HANDLE, h))) \
    MORVAX_PARAM_GET(C_GetMORVAXParam_CurTempture, MORVAX_CONTROL_CURTEMP) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_TargetTemperature, MORVAX_CONTROL_TARGET_TEMPERATURE) \
    MORVAX_PARAM_SET(C_SetMORVAXParam_CoolerPWM, MORVAX_CONTROL_COOLER_PWM)

#define MORVAX_PARAM_OPS(MORVAX_SDK_OP) \
    MORVAX_SDK_OP(SetMORVAXParam, uint32_t, ( \
        (in, MORVAX_HANDLE, h), (in, uint32_t, control), (in, double, value))) \
    MORVAX_SDK_OP(GetMORVAXParam, double, ((in, MORVAX_HANDLE, h), (in, uint32_t, control)))

/* The parameter exports: the SDK operation each calls, and their own
 * signature, the operation's without the control identifier. */
#define MORVAX_PARAM_SET_OP         SetMORVAXParam
#define MORVAX_PARAM_GET_OP         GetMORVAXParam
#define MORVAX_PARAM_SET_RESULT      uint32_t
#define MORVAX_PARAM_SET_RESULT_KIND status
#define MORVAX_PARAM_SET_PARAMETERS  ((in, MORVAX_HANDLE, h), (in, double, value))
#define MORVAX_PARAM_GET_RESULT      double
#define MORVAX_PARAM_GET_RESULT_KIND value
#define MORVAX_PARAM_GET_PARAMETERS  ((in, MORVAX_HANDLE, h))

/* ---- walking a parameter list ------------------------------------------ */

#define MORVAX_COMMA() ,
#define MORVAX_NOTHING()

/* (uint32_t index, char *id), or (void) for none. */
#define MORVAX_DECLARATIONS(parameters) \
    (MORVAX_CAT_(MORVAX_VOID_IF_, MORVAX_HAS_PARAMETERS_(parameters)) \
     MORVAX_EACH_PARAMETER(MORVAX_DECLARATION_, MORVAX_COMMA, parameters))
/* (index, id), or () for none. */
#define MORVAX_ARGUMENTS(parameters) \
    (MORVAX_EACH_PARAMETER(MORVAX_ARGUMENT_, MORVAX_COMMA, parameters))
/* The number of parameters, 0 to 10. */
#define MORVAX_PARAMETER_COUNT(parameters) \
    MORVAX_COUNT_(MORVAX_HAS_PARAMETERS_(parameters), MORVAX_UNWRAP_ parameters)
#define MORVAX_EACH_PARAMETER(F, SEP, parameters) \
    MORVAX_EACH_N_(MORVAX_PARAMETER_COUNT(parameters), F, SEP, MORVAX_UNWRAP_ parameters)

/* The machinery: the names ending in _ are not for use elsewhere. */
#define MORVAX_CAT_(a, b) MORVAX_PASTE_(a, b)
#define MORVAX_PASTE_(a, b) a##b
#define MORVAX_UNWRAP_(...) __VA_ARGS__
#define MORVAX_DECLARATION_(direction, type, name) type name
#define MORVAX_ARGUMENT_(direction, type, name) name
#define MORVAX_VOID_IF_0 void
#define MORVAX_VOID_IF_1
/* 1 when the list's first item is a (direction, type, name) triple, 0 for (). */
#define MORVAX_HAS_PARAMETERS_(parameters) MORVAX_IS_TRIPLE_(MORVAX_HEAD_ parameters)
#define MORVAX_HEAD_(...) MORVAX_HEAD_OF_(__VA_ARGS__, ~)
#define MORVAX_HEAD_OF_(first, ...) first
#define MORVAX_IS_TRIPLE_(item) MORVAX_SECOND_(MORVAX_TRIPLE_PROBE_ item, 0, ~)
#define MORVAX_TRIPLE_PROBE_(...) ~, 1
#define MORVAX_SECOND_(...) MORVAX_SECOND_OF_(__VA_ARGS__)
#define MORVAX_SECOND_OF_(first, second, ...) second
#define MORVAX_COUNT_(has_parameters, ...) \
    MORVAX_CAT_(MORVAX_COUNT_IF_, has_parameters)(__VA_ARGS__)
#define MORVAX_COUNT_IF_0(...) 0
#define MORVAX_COUNT_IF_1(...) MORVAX_ELEVENTH_(__VA_ARGS__, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, ~)
#define MORVAX_ELEVENTH_(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, n, ...) n
#define MORVAX_EACH_N_(n, F, SEP, ...) MORVAX_CAT_(MORVAX_EACH_, n)(F, SEP, __VA_ARGS__)
#define MORVAX_EACH_0(F, SEP, ...)
#define MORVAX_EACH_1(F, SEP, p) F p
#define MORVAX_EACH_2(F, SEP, p, ...) F p SEP() MORVAX_EACH_1(F, SEP, __VA_ARGS__)
#define MORVAX_EACH_3(F, SEP, p, ...) F p SEP() MORVAX_EACH_2(F, SEP, __VA_ARGS__)
#define MORVAX_EACH_4(F, SEP, p, ...) F p SEP() MORVAX_EACH_3(F, SEP, __VA_ARGS__)
#define MORVAX_EACH_5(F, SEP, p, ...) F p SEP() MORVAX_EACH_4(F, SEP, __VA_ARGS__)
#define MORVAX_EACH_6(F, SEP, p, ...) F p SEP() MORVAX_EACH_5(F, SEP, __VA_ARGS__)
#define MORVAX_EACH_7(F, SEP, p, ...) F p SEP() MORVAX_EACH_6(F, SEP, __VA_ARGS__)
#define MORVAX_EACH_8(F, SEP, p, ...) F p SEP() MORVAX_EACH_7(F, SEP, __VA_ARGS__)
#define MORVAX_EACH_9(F, SEP, p, ...) F p SEP() MORVAX_EACH_8(F, SEP, __VA_ARGS__)
#define MORVAX_EACH_10(F, SEP, p, ...) F p SEP() MORVAX_EACH_9(F, SEP, __VA_ARGS__)

/* clang-format on */

#endif /* MORVAX_EXPORT_TABLE_H */

/*
 * A client built as an MSVC user builds one: compiled for the MSVC target,
 * linked against morvax_wrapper.lib and a kernel32.lib alone, with no C
 * runtime (its entry point is its own).  Built twice:
 *   - ON_RECORDER: beside the recording morvax.dll, each case calls one
 *     export and checks, through the recorder's journal, what reached the
 *     SDK and what came back.  It also takes every export's address, so that
 *     its import table must name all of them through the import library;
 *   - otherwise: a single frame from the simulated camera, with nothing but
 *     the public header (as built from a release package).
 * Lines go to standard output; the exit status is the number of faults.
 */
#include <stdint.h>

#include "morvax_wrapper.h"
#if defined(ON_RECORDER)
#  include "morvax.h" /* the control identifiers */
#  include "morvax_export_table.h"
#  include "recording_sdk_c.h"
#endif

/* kernel32.dll, the only other import. */
__declspec(dllimport) void *__stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, uint32_t size,
                                              uint32_t *written, void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(uint32_t status);

/* The MSVC code generator references this once floating point is used; the
 * C runtime would define it.  (Left out, the link must fail: a test.) */
#if !defined(WITHOUT_FLTUSED)
int _fltused = 0;
#endif

static uint32_t faults;

static void write_text(const char *text) {
  uint32_t size = 0;
  uint32_t written = 0;
  while (text[size] != '\0') ++size;
  WriteFile(GetStdHandle((uint32_t)-11), text, size, &written, 0);
}

static void write_number(uint64_t value, uint32_t base) {
  char digits[24];
  int at = 23;
  digits[at] = '\0';
  do {
    digits[--at] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  if (base == 16) write_text("0x");
  write_text(digits + at);
}

static void fault(const char *what, uint64_t got, uint64_t expected) {
  ++faults;
  write_text("FAULT ");
  write_text(what);
  write_text(": ");
  write_number(got, 16);
  write_text(", expected ");
  write_number(expected, 16);
  write_text("\n");
}

#if defined(ON_RECORDER)

#  define ADDRESS_OF_PASS(export_name, ...)         (const void *)&export_name,
#  define ADDRESS_OF_PARAM(export_name, control_id) (const void *)&export_name,
const void *const every_export[] = {
    MORVAX_EXPORT_TABLE(ADDRESS_OF_PASS, ADDRESS_OF_PARAM, ADDRESS_OF_PARAM)};

static int same_text(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

static uint64_t bits_of_double(double value) {
  union {
    double value;
    uint64_t bits;
  } pun;
  pun.value = value;
  return pun.bits;
}

static double double_of_bits(uint64_t bits) {
  union {
    uint64_t bits;
    double value;
  } pun;
  pun.bits = bits;
  return pun.value;
}

/* A case: the export, the SDK operation it must call, the arguments that
 * must arrive (kind and bits each), and the result's bits both ways. */
struct expected_call {
  const char *export_name;
  const char *sdk_op;
  uint32_t arg_count;
  uint32_t kinds[8];
  uint64_t bits[8];
};

/* Checks the one recorded call against `expected`, and the returned bits. */
static void check_call(const struct expected_call *expected, uint64_t returned, uint64_t result) {
  const uint32_t before = faults;
  char op[64];
  uint32_t count = recording_sdk_call_count();
  if (count != 1) fault("number of SDK calls", count, 1);
  uint32_t arg_count = recording_sdk_call(0, op, sizeof op);
  if (arg_count == UINT32_MAX || !same_text(op, expected->sdk_op)) {
    fault(expected->sdk_op, arg_count, expected->arg_count);
  } else if (arg_count != expected->arg_count) {
    fault("argument count", arg_count, expected->arg_count);
  } else {
    for (uint32_t i = 0; i < arg_count; ++i) {
      uint32_t kind = 99;
      uint64_t bits = 0;
      if (recording_sdk_call_arg(0, i, &kind, &bits) != 0) fault("argument missing", i, i);
      if (kind != expected->kinds[i]) fault("argument kind", kind, expected->kinds[i]);
      if (bits != expected->bits[i]) fault("argument bits", bits, expected->bits[i]);
    }
  }
  if (returned != result) fault("result", returned, result);
  write_text(faults == before ? "ok " : "failed ");
  write_text(expected->export_name);
  write_text("\n");
}

static void arrange(uint64_t result) {
  recording_sdk_reset();
  recording_sdk_set_result_bits(result);
}

#  define U32        RECORDING_SDK_KIND_U32
#  define PTR        RECORDING_SDK_KIND_POINTER
#  define F64        RECORDING_SDK_KIND_F64
#  define ADDRESS(p) ((uint64_t)(uintptr_t)(p))

static void run(void) {
  /* A handle beyond 32 bits with its low 32 bits zero. */
  MORVAX_HANDLE const wide = (MORVAX_HANDLE)(uintptr_t)0x123456789abc0000u;
  static char text[MORVAX_TEXT_BUFFER_SIZE];
  static uint32_t u[5];
  static double d[3];
  static uint8_t frame[16];
  const uint64_t status = 0x80000000u;
  const uint64_t quiet_nan_payload = 0x7ff8000000000123u;
  const uint64_t signalling_nan = 0x7ff4000000000abcu;

  {
    const struct expected_call c = {"C_InitMORVAXResource", "InitMORVAXResource", 0, {0}, {0}};
    arrange(status);
    check_call(&c, C_InitMORVAXResource(), status);
  }
  {
    const struct expected_call c = {
        "C_GetMORVAXId", "GetMORVAXId", 2, {U32, PTR}, {0xffffffffu, ADDRESS(text)}};
    arrange(0xfffffffeu);
    check_call(&c, C_GetMORVAXId(0xffffffffu, text), 0xfffffffeu);
  }
  {
    const struct expected_call c = {"C_OpenMORVAX", "OpenMORVAX", 1, {PTR}, {ADDRESS(text)}};
    arrange(ADDRESS(wide));
    check_call(&c, ADDRESS(C_OpenMORVAX(text)), ADDRESS(wide));
  }
  {
    const struct expected_call c = {"C_GetMORVAXReadModeNumber",
                                    "GetMORVAXNumberOfReadModes",
                                    2,
                                    {PTR, PTR},
                                    {ADDRESS(wide), ADDRESS(&u[0])}};
    arrange(7);
    check_call(&c, C_GetMORVAXReadModeNumber(wide, &u[0]), 7);
  }
  {
    const struct expected_call c = {
        "C_SetMORVAXResolution",
        "SetMORVAXResolution",
        5,
        {PTR, U32, U32, U32, U32},
        {ADDRESS(wide), 0xffffffffu, 0x80000000u, 0x7fffffffu, 0xfffffffeu}};
    arrange(status);
    check_call(&c, C_SetMORVAXResolution(wide, 0xffffffffu, 0x80000000u, 0x7fffffffu, 0xfffffffeu),
               status);
  }
  {
    const struct expected_call c = {
        "C_GetMORVAXChipInfo",
        "GetMORVAXChipInfo",
        8,
        {PTR, PTR, PTR, PTR, PTR, PTR, PTR, PTR},
        {ADDRESS(wide), ADDRESS(&d[0]), ADDRESS(&d[1]), ADDRESS(&u[0]), ADDRESS(&u[1]),
         ADDRESS(&d[2]), ADDRESS(&d[0]), ADDRESS(&u[2])}};
    arrange(status);
    check_call(&c, C_GetMORVAXChipInfo(wide, &d[0], &d[1], &u[0], &u[1], &d[2], &d[0], &u[2]),
               status);
  }
  {
    const struct expected_call c = {"C_GetMORVAXLiveFrame",
                                    "GetMORVAXLiveFrame",
                                    6,
                                    {PTR, PTR, PTR, PTR, PTR, PTR},
                                    {ADDRESS(wide), ADDRESS(&u[0]), ADDRESS(&u[1]), ADDRESS(&u[2]),
                                     ADDRESS(&u[3]), ADDRESS(frame)}};
    arrange(6);
    check_call(&c, C_GetMORVAXLiveFrame(wide, &u[0], &u[1], &u[2], &u[3], frame), 6);
  }
  {
    const struct expected_call c = {"C_SetMORVAXParam_WBG",
                                    "SetMORVAXParam",
                                    3,
                                    {PTR, U32, F64},
                                    {ADDRESS(wide), MORVAX_CONTROL_WBG, 0x8000000000000000u}};
    arrange(status);
    check_call(&c, C_SetMORVAXParam_WBG(wide, -0.0), status);
  }
  {
    const struct expected_call c = {"C_SetMORVAXParam_Exposure",
                                    "SetMORVAXParam",
                                    3,
                                    {PTR, U32, F64},
                                    {ADDRESS(wide), MORVAX_CONTROL_EXPOSURE, signalling_nan}};
    arrange(0);
    check_call(&c, C_SetMORVAXParam_Exposure(wide, double_of_bits(signalling_nan)), 0);
  }
  {
    const struct expected_call c = {"C_GetMORVAXParam_CurTempture",
                                    "GetMORVAXParam",
                                    2,
                                    {PTR, U32},
                                    {ADDRESS(wide), MORVAX_CONTROL_CURTEMP}};
    arrange(quiet_nan_payload);
    check_call(&c, bits_of_double(C_GetMORVAXParam_CurTempture(wide)), quiet_nan_payload);
  }
}

#else

static uint8_t frame[3072u * 2048u * 2u];

static void report(const char *what, uint64_t value) {
  write_text(what);
  write_text(" ");
  write_number(value, 10);
  write_text("\n");
}

static void run(void) {
  static char id[MORVAX_TEXT_BUFFER_SIZE];
  double chip_w = 0, chip_h = 0, pixel_w = 0, pixel_h = 0;
  uint32_t width = 0, height = 0, bits = 0, channels = 0;
  uint32_t status = 0;

  report("C_InitMORVAXResource", C_InitMORVAXResource());
  report("C_ScanMORVAX", C_ScanMORVAX());
  status = C_GetMORVAXId(0, id);
  id[MORVAX_TEXT_BUFFER_SIZE - 1] = '\0';
  write_text("C_GetMORVAXId ");
  write_text(id);
  write_text("\n");
  MORVAX_HANDLE camera = C_OpenMORVAX(id);
  if (status != 0 || camera == 0) {
    fault("open", status, 0);
    return;
  }
  report("C_GetMORVAXChipInfo",
         C_GetMORVAXChipInfo(camera, &chip_w, &chip_h, &width, &height, &pixel_w, &pixel_h, &bits));
  report("image width", width);
  report("image height", height);
  if ((uint64_t)width * height * 2u > sizeof frame) {
    fault("frame size", (uint64_t)width * height * 2u, sizeof frame);
  } else {
    report("C_SetMORVAXParam_Exposure", C_SetMORVAXParam_Exposure(camera, 1000.0));
    report("C_ExpMORVAXSingleFrame", C_ExpMORVAXSingleFrame(camera));
    report("C_GetMORVAXSingleFrame",
           C_GetMORVAXSingleFrame(camera, &width, &height, &bits, &channels, frame));
    report("frame bits", bits);
    /* The simulated camera stamps every frame. */
    write_text(frame[0] == 'M' && frame[1] == 'V' && frame[2] == 'X' && frame[3] == 'S'
                   ? "frame stamp MVXS\n"
                   : "frame stamp missing\n");
  }
  report("C_CloseMORVAX", C_CloseMORVAX(camera));
  report("C_ReleaseMORVAXResource", C_ReleaseMORVAXResource());
}

#endif

void __stdcall client_main(void) {
  run();
  ExitProcess(faults);
}

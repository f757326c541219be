/*
 * recording_sdk_c.h -- the recording SDK double's journal as plain C
 * functions, for callers that are not C++: a C client linked without any
 * runtime, C# through P/Invoke.  They live in the recorder's own library
 * (libmorvax.so / morvax.dll) beside the 36 SDK operations.
 */
#ifndef RECORDING_SDK_C_H
#define RECORDING_SDK_C_H

#include <stdint.h>

/* Marks the functions when the recorder is built; consumers declare them
 * plainly (a Windows linker then goes through the import thunk). */
#if defined(RECORDING_SDK_BUILD) && defined(_WIN32)
#  define RECORDING_SDK_C_API __declspec(dllexport)
#elif defined(RECORDING_SDK_BUILD)
#  define RECORDING_SDK_C_API __attribute__((visibility("default")))
#else
#  define RECORDING_SDK_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Argument kinds, as recording_sdk::Kind. */
#define RECORDING_SDK_KIND_U32     0u
#define RECORDING_SDK_KIND_POINTER 1u
#define RECORDING_SDK_KIND_F64     2u

/* Forgets every recorded call and sets the result back to 0. */
RECORDING_SDK_C_API void recording_sdk_reset(void);
/* Every operation returns these bits from now on (see set_result_bits). */
RECORDING_SDK_C_API void recording_sdk_set_result_bits(uint64_t bits);
/* The number of calls recorded since the last reset. */
RECORDING_SDK_C_API uint32_t recording_sdk_call_count(void);
/* Copies call `index`'s operation name, NUL-terminated, into the caller's
 * `name` of `size` bytes and returns its number of arguments; returns
 * UINT32_MAX, writing nothing, if there is no such call or the name does
 * not fit. */
RECORDING_SDK_C_API uint32_t recording_sdk_call(uint32_t index, char *name, uint32_t size);
/* Writes the kind and bits of argument `position` of call `index` and
 * returns 0; returns 1, writing nothing, if there is no such argument. */
RECORDING_SDK_C_API uint32_t recording_sdk_call_arg(uint32_t index, uint32_t position,
                                                    uint32_t *kind, uint64_t *bits);

#ifdef __cplusplus
}
#endif

#endif /* RECORDING_SDK_C_H */

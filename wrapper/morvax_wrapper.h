/*
 * morvax_wrapper.h -- flat C interface to the morvax camera SDK.
 *
 * 48 functions with undecorated names and the platform's default calling
 * convention, for C, C++ and foreign-function interfaces (Python ctypes,
 * C# P/Invoke, LabVIEW, MATLAB).  Each one forwards to one SDK operation and
 * returns its result unchanged; the library keeps no state, checks nothing
 * and has no error codes of its own.
 *
 * Conventions:
 *   - status: uint32_t, 0 is success; any other value is the SDK's code.
 *   - MORVAX_HANDLE: opaque camera handle from C_OpenMORVAX, NULL if the
 *     open failed; valid until C_CloseMORVAX.
 *   - flags are uint32_t (0 off, 1 on), never bool.
 *   - every output and buffer belongs to the caller and is written only
 *     during the call.  No size travels with a buffer: text buffers must be
 *     MORVAX_TEXT_BUFFER_SIZE (40) bytes; a frame buffer must hold one whole
 *     frame (C_GetMORVAXMemLength bytes; image width x height x 2 at 16 bits,
 *     1x1 binning and the whole chip).
 *   - calls are not serialised: a caller using several threads serialises
 *     them itself.
 */
/* Laid out by hand as the library's manual. */
/* clang-format off */
#ifndef MORVAX_WRAPPER_H
#define MORVAX_WRAPPER_H

#include <stdint.h>

/* MORVAX_WRAPPER_VERSION_MAJOR, _MINOR, _PATCH and _STRING ("1.0.0"). */
#include "morvax_wrapper_version.h"

/* Empty for every consumer; marks the exports when the library is built. */
#if defined(MORVAX_WRAPPER_BUILD) && !defined(_WIN32)
#  define MORVAX_WRAPPER_API __attribute__((visibility("default")))
#else
#  define MORVAX_WRAPPER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef MORVAX_HANDLE_DEFINED
#define MORVAX_HANDLE_DEFINED
typedef void *MORVAX_HANDLE;
#endif

#define MORVAX_TEXT_BUFFER_SIZE 40

/* ---- resources and discovery ------------------------------------------ */

/* Starts the SDK's resources; call first. Forwards to InitMORVAXResource. */
MORVAX_WRAPPER_API uint32_t C_InitMORVAXResource(void);
/* Releases the SDK's resources; call last. Forwards to ReleaseMORVAXResource. */
MORVAX_WRAPPER_API uint32_t C_ReleaseMORVAXResource(void);
/* Returns the number of cameras found (a count, not a status). Forwards to ScanMORVAX. */
MORVAX_WRAPPER_API uint32_t C_ScanMORVAX(void);
/* Writes camera `index`'s NUL-terminated identifier into the caller's 40-byte `id`. Forwards to GetMORVAXId. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXId(uint32_t index, char *id);

/* ---- opening and configuration ---------------------------------------- */

/* Opens the camera named by `id`, the caller's NUL-terminated identifier (as C_GetMORVAXId wrote it), read only during the call; returns its handle or NULL. Forwards to OpenMORVAX. */
MORVAX_WRAPPER_API MORVAX_HANDLE C_OpenMORVAX(char *id);
/* Closes the camera; the handle is invalid afterwards. Forwards to CloseMORVAX. */
MORVAX_WRAPPER_API uint32_t C_CloseMORVAX(MORVAX_HANDLE h);
/* Writes the number of read modes into the caller's `*count`. Forwards to GetMORVAXNumberOfReadModes. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXReadModeNumber(MORVAX_HANDLE h, uint32_t *count);
/* Writes read mode `index`'s NUL-terminated name into the caller's 40-byte `name`. Forwards to GetMORVAXReadModeName. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXReadModeName(MORVAX_HANDLE h, uint32_t index, char *name);
/* Selects read mode `index`; call before C_InitMORVAX. Forwards to SetMORVAXReadMode. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXReadMode(MORVAX_HANDLE h, uint32_t index);
/* Selects the stream mode, 0 single frame or 1 live; call before C_InitMORVAX. Forwards to SetMORVAXStreamMode. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXStreamMode(MORVAX_HANDLE h, uint32_t mode);
/* Initialises the camera in the selected modes. Forwards to InitMORVAX. */
MORVAX_WRAPPER_API uint32_t C_InitMORVAX(MORVAX_HANDLE h);
/* Debayering on (1) or off (0); on a colour sensor, on gives 3 channels. Forwards to SetMORVAXDebayerOnOff. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXDebayerOnOff(MORVAX_HANDLE h, uint32_t on);
/* Sets bits per pixel (8 or 16). Forwards to SetMORVAXParam with control 10. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Bits(MORVAX_HANDLE h, double value);
/* Selects horizontal and vertical binning factors. Forwards to SetMORVAXBinMode. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXBinMode(MORVAX_HANDLE h, uint32_t bin_x, uint32_t bin_y);
/* Selects the region of interest: origin x, y and width, height in binned pixels. Forwards to SetMORVAXResolution. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXResolution(MORVAX_HANDLE h, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

/* ---- geometry queries ------------------------------------------------- */

/* Writes chip size in mm (`chip_width_mm`, `chip_height_mm`), image size in pixels (`image_width`, `image_height`), pixel size in um (`pixel_width_um`, `pixel_height_um`) and `bits_per_pixel` into the caller's seven outputs. Forwards to GetMORVAXChipInfo. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXChipInfo(MORVAX_HANDLE h, double *chip_width_mm, double *chip_height_mm, uint32_t *image_width, uint32_t *image_height, double *pixel_width_um, double *pixel_height_um, uint32_t *bits_per_pixel);
/* Writes the effective area in pixels (`start_x`, `start_y`, `width`, `height`) into the caller's outputs. Forwards to GetMORVAXEffectiveArea. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXEffectiveArea(MORVAX_HANDLE h, uint32_t *start_x, uint32_t *start_y, uint32_t *width, uint32_t *height);
/* Writes the overscan area in pixels (`start_x`, `start_y`, `width`, `height`) into the caller's outputs. Forwards to GetMORVAXOverScanArea. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXOverScanArea(MORVAX_HANDLE h, uint32_t *start_x, uint32_t *start_y, uint32_t *width, uint32_t *height);
/* Returns the byte count of one frame at the current settings (0 on failure). Forwards to GetMORVAXMemLength. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXMemLength(MORVAX_HANDLE h);

/* ---- parameters ------------------------------------------------------- */

/* Sets the exposure time in microseconds. Forwards to SetMORVAXParam with control 8. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Exposure(MORVAX_HANDLE h, double value);
/* Sets the gain. Forwards to SetMORVAXParam with control 6. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Gain(MORVAX_HANDLE h, double value);
/* Sets the offset (black level). Forwards to SetMORVAXParam with control 7. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Offset(MORVAX_HANDLE h, double value);
/* Sets the USB traffic (bandwidth) level. Forwards to SetMORVAXParam with control 12. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Traffic(MORVAX_HANDLE h, double value);
/* Sets the red white-balance gain. Forwards to SetMORVAXParam with control 2. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_WBR(MORVAX_HANDLE h, double value);
/* Sets the blue white-balance gain. Forwards to SetMORVAXParam with control 3. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_WBB(MORVAX_HANDLE h, double value);
/* Sets the green white-balance gain. Forwards to SetMORVAXParam with control 4 (its own control, not blue's 3). */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_WBG(MORVAX_HANDLE h, double value);
/* Sets the brightness. Forwards to SetMORVAXParam with control 0. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Brightness(MORVAX_HANDLE h, double value);
/* Sets the contrast. Forwards to SetMORVAXParam with control 1. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Contrast(MORVAX_HANDLE h, double value);
/* Sets the gamma. Forwards to SetMORVAXParam with control 5. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Gamma(MORVAX_HANDLE h, double value);

/* ---- single-frame capture --------------------------------------------- */

/* Starts one exposure (single-frame mode). Forwards to ExpMORVAXSingleFrame. */
MORVAX_WRAPPER_API uint32_t C_ExpMORVAXSingleFrame(MORVAX_HANDLE h);
/* Waits for the exposure, copies the frame into `data`, the caller's buffer of at least C_GetMORVAXMemLength bytes, and writes its geometry into the caller's `width`, `height`, `bits_per_pixel` and `channels`. Forwards to GetMORVAXSingleFrame. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXSingleFrame(MORVAX_HANDLE h, uint32_t *width, uint32_t *height, uint32_t *bits_per_pixel, uint32_t *channels, uint8_t *data);
/* Aborts a running exposure and readout. Forwards to CancelMORVAXExposingAndReadout. */
MORVAX_WRAPPER_API uint32_t C_CancelMORVAXExposingAndReadout(MORVAX_HANDLE h);

/* ---- live capture ----------------------------------------------------- */

/* Starts live capture (live stream mode). Forwards to BeginMORVAXLive. */
MORVAX_WRAPPER_API uint32_t C_BeginMORVAXLive(MORVAX_HANDLE h);
/* Copies the newest frame into `data`, the caller's buffer of at least C_GetMORVAXMemLength bytes, and writes its geometry into the caller's `width`, `height`, `bits_per_pixel` and `channels`; 0 means a new frame, any other status none yet. Forwards to GetMORVAXLiveFrame. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXLiveFrame(MORVAX_HANDLE h, uint32_t *width, uint32_t *height, uint32_t *bits_per_pixel, uint32_t *channels, uint8_t *data);
/* Stops live capture. Forwards to StopMORVAXLive. */
MORVAX_WRAPPER_API uint32_t C_StopMORVAXLive(MORVAX_HANDLE h);

/* ---- trigger ---------------------------------------------------------- */

/* Writes the number of trigger interfaces into the caller's `*count`. Forwards to GetMORVAXTrigerInterfaceNumber. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXTrigerInterfaceNumber(MORVAX_HANDLE h, uint32_t *count);
/* Writes trigger interface `index`'s NUL-terminated name into the caller's 40-byte `name`. Forwards to GetMORVAXTrigerInterfaceName. */
MORVAX_WRAPPER_API uint32_t C_GetMORVAXTrigerInterfaceName(MORVAX_HANDLE h, uint32_t index, char *name);
/* Selects trigger interface `index`. Forwards to SetMORVAXTrigerInterface. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXTrigerInterface(MORVAX_HANDLE h, uint32_t index);
/* Switches external triggering on (1) or off (0). Forwards to SetMORVAXTrigerFunction. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXTrigerFunction(MORVAX_HANDLE h, uint32_t on);
/* Enables the trigger output signal. Forwards to EnableMORVAXTrigerOut. */
MORVAX_WRAPPER_API uint32_t C_EnableMORVAXTrigerOut(MORVAX_HANDLE h);

/* ---- burst ------------------------------------------------------------ */

/* Switches burst mode on (1) or off (0). Forwards to EnableMORVAXBurstMode. */
MORVAX_WRAPPER_API uint32_t C_EnableMORVAXBurstMode(MORVAX_HANDLE h, uint32_t on);
/* Selects the first and last frame numbers of a burst. Forwards to SetMORVAXBurstModeStartEnd. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXBurstModeStartEnd(MORVAX_HANDLE h, uint32_t start_frame, uint32_t end_frame);
/* Selects the number of frames per burst patch. Forwards to SetMORVAXBurstModePatchNumber. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXBurstModePatchNumber(MORVAX_HANDLE h, uint32_t patch_number);
/* Holds the burst sequence idle. Forwards to SetMORVAXBurstIDLE. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXBurstIDLE(MORVAX_HANDLE h);
/* Releases the burst sequence from idle. Forwards to ReleaseMORVAXBurstIDLE. */
MORVAX_WRAPPER_API uint32_t C_ReleaseMORVAXBurstIDLE(MORVAX_HANDLE h);

/* ---- cooling ---------------------------------------------------------- */

/* Returns the sensor's current temperature in degrees Celsius, as the SDK reports it. Forwards to GetMORVAXParam with control 14. */
MORVAX_WRAPPER_API double C_GetMORVAXParam_CurTempture(MORVAX_HANDLE h);
/* Sets the cooler's target temperature in degrees Celsius. Forwards to SetMORVAXParam with control 18. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_TargetTemperature(MORVAX_HANDLE h, double value);
/* Sets the cooler's PWM level in percent. Forwards to SetMORVAXParam with control 16. */
MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_CoolerPWM(MORVAX_HANDLE h, double value);

#ifdef __cplusplus
}
#endif

#endif /* MORVAX_WRAPPER_H */
/* clang-format on */

/*
 * morvax_wrapper.h -- flat C interface to the morvax camera SDK.
 *
 * Functions with undecorated names and the platform's default calling
 * convention, for C, C++ and foreign-function interfaces (Python ctypes,
 * C# P/Invoke, LabVIEW, MATLAB).  Each one forwards to one SDK operation
 * and returns its result unchanged; the library keeps no state, checks
 * nothing and has no error codes of its own.
 *
 * Conventions:
 *   - status: uint32_t, 0 is success; any other value is the SDK's code,
 *     passed on unchanged.
 *   - MORVAX_HANDLE: opaque camera handle from C_OpenMORVAX, NULL if the
 *     open failed; it belongs to the SDK and is valid until C_CloseMORVAX.
 *   - flags are uint32_t (0 off, 1 on), never bool.
 *   - every output and buffer belongs to the caller and is written only
 *     during the call.  No size travels with a buffer: text buffers must be
 *     MORVAX_TEXT_BUFFER_SIZE (40) bytes; a frame buffer must hold one
 *     whole frame (C_GetMORVAXMemLength bytes; image width x height x 2 at
 *     16 bits, 1x1 binning and the whole chip).
 *   - calls are not serialised: a caller using several threads serialises
 *     them itself.
 *
 * Each prototype is followed by its contract: what it reads and writes,
 * who owns each pointer, the buffer sizes, and what it returns.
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

/* ---- resources and discovery ----------------------------------------- */

MORVAX_WRAPPER_API uint32_t C_InitMORVAXResource(void);
/*
     Starts the SDK's resources; call it first, once.
     Returns the status.  Forwards to InitMORVAXResource.
*/

MORVAX_WRAPPER_API uint32_t C_ReleaseMORVAXResource(void);
/*
     Releases what C_InitMORVAXResource started; call it last.
     Returns the status.  Forwards to ReleaseMORVAXResource.
*/

MORVAX_WRAPPER_API uint32_t C_ScanMORVAX(void);
/*
     Looks for cameras.
     Returns the number found: a count, not a status.  Forwards to
   ScanMORVAX.
*/

MORVAX_WRAPPER_API uint32_t C_GetMORVAXId(uint32_t index, char *id);
/*
     Writes the identifier of camera `index` (0 up to the count less one)
   into `id`, the caller's buffer of MORVAX_TEXT_BUFFER_SIZE (40) bytes, as
   a NUL-terminated text.  An identifier that fills the buffer may come
   without its terminator: read at most 40 bytes.
     Returns the status.  Forwards to GetMORVAXId.
*/

/* ---- opening and configuration --------------------------------------- */

MORVAX_WRAPPER_API MORVAX_HANDLE C_OpenMORVAX(char *id);
/*
     Opens the camera named by `id`, the caller's NUL-terminated identifier
   (as C_GetMORVAXId wrote it), read only during the call.
     Returns the camera's handle, owned by the SDK until C_CloseMORVAX, or
   NULL when no camera was opened.  Forwards to OpenMORVAX.
*/

MORVAX_WRAPPER_API uint32_t C_CloseMORVAX(MORVAX_HANDLE h);
/*
     Closes the camera; the handle is invalid afterwards.
     Returns the status.  Forwards to CloseMORVAX.
*/

MORVAX_WRAPPER_API uint32_t C_GetMORVAXReadModeNumber(MORVAX_HANDLE h, uint32_t *count);
/*
     Writes the number of read modes into the caller's `*count`.
     Returns the status.  Forwards to GetMORVAXNumberOfReadModes.
*/

MORVAX_WRAPPER_API uint32_t C_GetMORVAXReadModeName(MORVAX_HANDLE h,
    uint32_t index, char *name);
/*
     Writes the name of read mode `index` into `name`, the caller's buffer
   of MORVAX_TEXT_BUFFER_SIZE (40) bytes, as a NUL-terminated text (read at
   most 40 bytes: a name that fills the buffer may lack its terminator).
     Returns the status.  Forwards to GetMORVAXReadModeName.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXReadMode(MORVAX_HANDLE h, uint32_t index);
/*
     Selects read mode `index`; call it before C_InitMORVAX.
     Returns the status.  Forwards to SetMORVAXReadMode.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXStreamMode(MORVAX_HANDLE h, uint32_t mode);
/*
     Selects the stream mode, 0 single frame or 1 live; call it before
   C_InitMORVAX.
     Returns the status.  Forwards to SetMORVAXStreamMode.
*/

MORVAX_WRAPPER_API uint32_t C_InitMORVAX(MORVAX_HANDLE h);
/*
     Initialises the camera in the selected read and stream modes.
     Returns the status.  Forwards to InitMORVAX.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXDebayerOnOff(MORVAX_HANDLE h, uint32_t on);
/*
     Debayering on (1) or off (0); on a colour sensor, on gives 3 channels.
     Returns the status.  Forwards to SetMORVAXDebayerOnOff.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Bits(MORVAX_HANDLE h, double value);
/*
     Sets the bits per pixel, 8 or 16.
     Returns the status.  Forwards to SetMORVAXParam with control 10.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXBinMode(MORVAX_HANDLE h,
    uint32_t bin_x, uint32_t bin_y);
/*
     Selects the horizontal and vertical binning factors.
     Returns the status.  Forwards to SetMORVAXBinMode.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXResolution(MORVAX_HANDLE h,
    uint32_t x, uint32_t y, uint32_t width, uint32_t height);
/*
     Selects the region of interest: origin `x`, `y` and size `width` x
   `height`, in binned pixels.
     Returns the status.  Forwards to SetMORVAXResolution.
*/

/* ---- geometry queries ------------------------------------------------ */

MORVAX_WRAPPER_API uint32_t C_GetMORVAXChipInfo(MORVAX_HANDLE h,
    double *chip_width_mm, double *chip_height_mm,
    uint32_t *image_width, uint32_t *image_height,
    double *pixel_width_um, double *pixel_height_um,
    uint32_t *bits_per_pixel);
/*
     Writes into the caller's seven outputs the chip size in mm
   (`chip_width_mm`, `chip_height_mm`), the image size in pixels
   (`image_width`, `image_height`), the pixel size in um (`pixel_width_um`,
   `pixel_height_um`) and `bits_per_pixel`.  The image size is the SDK's
   word: check it before sizing a frame buffer from it.
     Returns the status.  Forwards to GetMORVAXChipInfo.
*/

MORVAX_WRAPPER_API uint32_t C_GetMORVAXEffectiveArea(MORVAX_HANDLE h,
    uint32_t *start_x, uint32_t *start_y, uint32_t *width, uint32_t *height);
/*
     Writes the effective (light-sensitive) area in pixels into the
   caller's `start_x`, `start_y`, `width` and `height`.
     Returns the status.  Forwards to GetMORVAXEffectiveArea.
*/

MORVAX_WRAPPER_API uint32_t C_GetMORVAXOverScanArea(MORVAX_HANDLE h,
    uint32_t *start_x, uint32_t *start_y, uint32_t *width, uint32_t *height);
/*
     Writes the overscan area in pixels into the caller's `start_x`,
   `start_y`, `width` and `height`.
     Returns the status.  Forwards to GetMORVAXOverScanArea.
*/

MORVAX_WRAPPER_API uint32_t C_GetMORVAXMemLength(MORVAX_HANDLE h);
/*
     Returns the byte count of one frame at the current settings, the size
   a frame buffer needs, or 0 on failure (a count, not a status).  Forwards
   to GetMORVAXMemLength.
*/

/* ---- parameters ------------------------------------------------------ */

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Exposure(MORVAX_HANDLE h, double value);
/*
     Sets the exposure time in microseconds.
     Returns the status.  Forwards to SetMORVAXParam with control 8.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Gain(MORVAX_HANDLE h, double value);
/*
     Sets the gain.
     Returns the status.  Forwards to SetMORVAXParam with control 6.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Offset(MORVAX_HANDLE h, double value);
/*
     Sets the offset (black level).
     Returns the status.  Forwards to SetMORVAXParam with control 7.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Traffic(MORVAX_HANDLE h, double value);
/*
     Sets the USB traffic (bandwidth) level.
     Returns the status.  Forwards to SetMORVAXParam with control 12.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_WBR(MORVAX_HANDLE h, double value);
/*
     Sets the red white-balance gain.
     Returns the status.  Forwards to SetMORVAXParam with control 2.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_WBB(MORVAX_HANDLE h, double value);
/*
     Sets the blue white-balance gain.
     Returns the status.  Forwards to SetMORVAXParam with control 3.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_WBG(MORVAX_HANDLE h, double value);
/*
     Sets the green white-balance gain.
     Returns the status.  Forwards to SetMORVAXParam with control 4 (its
   own control, not blue's 3).
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Brightness(MORVAX_HANDLE h, double value);
/*
     Sets the brightness.
     Returns the status.  Forwards to SetMORVAXParam with control 0.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Contrast(MORVAX_HANDLE h, double value);
/*
     Sets the contrast.
     Returns the status.  Forwards to SetMORVAXParam with control 1.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Gamma(MORVAX_HANDLE h, double value);
/*
     Sets the gamma.
     Returns the status.  Forwards to SetMORVAXParam with control 5.
*/

/* ---- single-frame capture -------------------------------------------- */

MORVAX_WRAPPER_API uint32_t C_ExpMORVAXSingleFrame(MORVAX_HANDLE h);
/*
     Starts one exposure (single-frame stream mode).
     Returns the status.  Forwards to ExpMORVAXSingleFrame.
*/

MORVAX_WRAPPER_API uint32_t C_GetMORVAXSingleFrame(MORVAX_HANDLE h,
    uint32_t *width, uint32_t *height, uint32_t *bits_per_pixel,
    uint32_t *channels, uint8_t *data);
/*
     Waits for the exposure, copies the frame into `data`, the caller's
   buffer of at least C_GetMORVAXMemLength bytes, and writes its geometry
   into the caller's `width`, `height`, `bits_per_pixel` and `channels`.
     Returns the status.  Forwards to GetMORVAXSingleFrame.
*/

MORVAX_WRAPPER_API uint32_t C_CancelMORVAXExposingAndReadout(MORVAX_HANDLE h);
/*
     Aborts a running exposure and readout.
     Returns the status.  Forwards to CancelMORVAXExposingAndReadout.
*/

/* ---- live capture ---------------------------------------------------- */

MORVAX_WRAPPER_API uint32_t C_BeginMORVAXLive(MORVAX_HANDLE h);
/*
     Starts live capture (live stream mode).
     Returns the status.  Forwards to BeginMORVAXLive.
*/

MORVAX_WRAPPER_API uint32_t C_GetMORVAXLiveFrame(MORVAX_HANDLE h,
    uint32_t *width, uint32_t *height, uint32_t *bits_per_pixel,
    uint32_t *channels, uint8_t *data);
/*
     Copies the newest frame into `data`, the caller's buffer of at least
   C_GetMORVAXMemLength bytes, and writes its geometry into the caller's
   `width`, `height`, `bits_per_pixel` and `channels`.
     Returns 0 for a new frame; any other status means none yet, and
   nothing was written.  Forwards to GetMORVAXLiveFrame.
*/

MORVAX_WRAPPER_API uint32_t C_StopMORVAXLive(MORVAX_HANDLE h);
/*
     Stops live capture.
     Returns the status.  Forwards to StopMORVAXLive.
*/

/* ---- trigger --------------------------------------------------------- */

MORVAX_WRAPPER_API uint32_t C_GetMORVAXTrigerInterfaceNumber(MORVAX_HANDLE h,
    uint32_t *count);
/*
     Writes the number of trigger interfaces into the caller's `*count`.
     Returns the status.  Forwards to GetMORVAXTrigerInterfaceNumber.
*/

MORVAX_WRAPPER_API uint32_t C_GetMORVAXTrigerInterfaceName(MORVAX_HANDLE h,
    uint32_t index, char *name);
/*
     Writes the name of trigger interface `index` into `name`, the caller's
   buffer of MORVAX_TEXT_BUFFER_SIZE (40) bytes, as a NUL-terminated text
   (read at most 40 bytes).
     Returns the status.  Forwards to GetMORVAXTrigerInterfaceName.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXTrigerInterface(MORVAX_HANDLE h, uint32_t index);
/*
     Selects trigger interface `index`.
     Returns the status.  Forwards to SetMORVAXTrigerInterface.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXTrigerFunction(MORVAX_HANDLE h, uint32_t on);
/*
     Switches external triggering on (1) or off (0).
     Returns the status.  Forwards to SetMORVAXTrigerFunction.
*/

MORVAX_WRAPPER_API uint32_t C_EnableMORVAXTrigerOut(MORVAX_HANDLE h);
/*
     Enables the trigger output signal.
     Returns the status.  Forwards to EnableMORVAXTrigerOut.
*/

/* ---- burst ----------------------------------------------------------- */

MORVAX_WRAPPER_API uint32_t C_EnableMORVAXBurstMode(MORVAX_HANDLE h, uint32_t on);
/*
     Switches burst mode on (1) or off (0).
     Returns the status.  Forwards to EnableMORVAXBurstMode.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXBurstModeStartEnd(MORVAX_HANDLE h,
    uint32_t start_frame, uint32_t end_frame);
/*
     Selects the first and last frame numbers of a burst.
     Returns the status.  Forwards to SetMORVAXBurstModeStartEnd.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXBurstModePatchNumber(MORVAX_HANDLE h,
    uint32_t patch_number);
/*
     Selects the number of frames per burst patch.
     Returns the status.  Forwards to SetMORVAXBurstModePatchNumber.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXBurstIDLE(MORVAX_HANDLE h);
/*
     Holds the burst sequence idle.
     Returns the status.  Forwards to SetMORVAXBurstIDLE.
*/

MORVAX_WRAPPER_API uint32_t C_ReleaseMORVAXBurstIDLE(MORVAX_HANDLE h);
/*
     Releases the burst sequence from idle.
     Returns the status.  Forwards to ReleaseMORVAXBurstIDLE.
*/

/* ---- cooling --------------------------------------------------------- */

MORVAX_WRAPPER_API double C_GetMORVAXParam_CurTempture(MORVAX_HANDLE h);
/*
     Returns the sensor's current temperature in degrees Celsius, as the
   SDK reports it (a value, not a status).  Forwards to GetMORVAXParam with
   control 14.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_TargetTemperature(MORVAX_HANDLE h,
    double value);
/*
     Sets the cooler's target temperature in degrees Celsius.
     Returns the status.  Forwards to SetMORVAXParam with control 18.
*/

MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_CoolerPWM(MORVAX_HANDLE h, double value);
/*
     Sets the cooler's PWM level in percent.
     Returns the status.  Forwards to SetMORVAXParam with control 16.
*/

#ifdef __cplusplus
}
#endif

#endif /* MORVAX_WRAPPER_H */
/* clang-format on */

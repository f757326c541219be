/*
 * morvax.h -- the camera SDK's C interface, as morvax_wrapper imports it.
 *
 * These are the 36 operations of the camera maker's `morvax` library.  The
 * wrapper binds to them by name at load time; the simulated camera under
 * sim/ implements exactly this set, so either library can sit beside the
 * wrapper.
 *
 * Conventions of every operation:
 *   - the first argument of a per-camera operation is the camera handle
 *     returned by OpenMORVAX;
 *   - integers are 32-bit unsigned, control values double;
 *   - the result is a status code, 0 meaning success, unless said otherwise;
 *   - an output is the address of a variable the caller owns; a buffer is
 *     caller-owned and no size travels with it: identifier and name buffers
 *     are MORVAX_TEXT_BUFFER_SIZE bytes, a frame buffer must hold one frame
 *     (see GetMORVAXMemLength).
 */
#ifndef MORVAX_SDK_H
#define MORVAX_SDK_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(MORVAX_SDK_BUILD)
#    define MORVAX_SDK_API __declspec(dllexport)
#  else
/* dllimport lets a forwarder jump through the import slot directly. */
#    define MORVAX_SDK_API __declspec(dllimport)
#  endif
#elif defined(MORVAX_SDK_BUILD)
#  define MORVAX_SDK_API __attribute__((visibility("default")))
#else
#  define MORVAX_SDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque camera handle: owned by the SDK from OpenMORVAX to CloseMORVAX. */
#ifndef MORVAX_HANDLE_DEFINED
#  define MORVAX_HANDLE_DEFINED
typedef void *MORVAX_HANDLE;
#endif

/* Size of the identifier and name buffers, terminator included. */
#define MORVAX_TEXT_BUFFER_SIZE 40

/* Control identifiers of SetMORVAXParam / GetMORVAXParam. */
#define MORVAX_CONTROL_BRIGHTNESS         0
#define MORVAX_CONTROL_CONTRAST           1
#define MORVAX_CONTROL_WBR                2
#define MORVAX_CONTROL_WBB                3
#define MORVAX_CONTROL_WBG                4
#define MORVAX_CONTROL_GAMMA              5
#define MORVAX_CONTROL_GAIN               6
#define MORVAX_CONTROL_OFFSET             7
#define MORVAX_CONTROL_EXPOSURE           8  /* microseconds */
#define MORVAX_CONTROL_BITS               10 /* bits per pixel: 8 or 16 */
#define MORVAX_CONTROL_TRAFFIC            12
#define MORVAX_CONTROL_CURTEMP            14 /* read only, degrees Celsius */
#define MORVAX_CONTROL_COOLER_PWM         16 /* percent */
#define MORVAX_CONTROL_TARGET_TEMPERATURE 18 /* degrees Celsius */

/* Stream modes of SetMORVAXStreamMode. */
#define MORVAX_STREAM_SINGLE_FRAME 0
#define MORVAX_STREAM_LIVE         1

/* ---- resources and cameras ------------------------------------------ */

/* Starts the SDK's resources; call once before anything else. */
MORVAX_SDK_API uint32_t InitMORVAXResource(void);
/* Releases what InitMORVAXResource started. */
MORVAX_SDK_API uint32_t ReleaseMORVAXResource(void);
/* Scans for cameras; returns the number found (not a status code). */
MORVAX_SDK_API uint32_t ScanMORVAX(void);
/* Writes camera `index`'s NUL-terminated identifier into `id`
 * (MORVAX_TEXT_BUFFER_SIZE bytes, caller-owned). */
MORVAX_SDK_API uint32_t GetMORVAXId(uint32_t index, char *id);
/* Opens the camera named by `id`; returns its handle, NULL on failure. */
MORVAX_SDK_API MORVAX_HANDLE OpenMORVAX(char *id);
/* Initialises an open camera with the read and stream modes selected. */
MORVAX_SDK_API uint32_t InitMORVAX(MORVAX_HANDLE handle);
/* Closes the camera; the handle is invalid afterwards. */
MORVAX_SDK_API uint32_t CloseMORVAX(MORVAX_HANDLE handle);

/* ---- modes and region ------------------------------------------------ */

/* Writes the number of read modes into `*count`. */
MORVAX_SDK_API uint32_t GetMORVAXNumberOfReadModes(MORVAX_HANDLE handle, uint32_t *count);
/* Writes read mode `index`'s NUL-terminated name into `name`
 * (MORVAX_TEXT_BUFFER_SIZE bytes, caller-owned). */
MORVAX_SDK_API uint32_t GetMORVAXReadModeName(MORVAX_HANDLE handle, uint32_t index, char *name);
/* Selects read mode `index`. */
MORVAX_SDK_API uint32_t SetMORVAXReadMode(MORVAX_HANDLE handle, uint32_t index);
/* Selects MORVAX_STREAM_SINGLE_FRAME (0) or MORVAX_STREAM_LIVE (1). */
MORVAX_SDK_API uint32_t SetMORVAXStreamMode(MORVAX_HANDLE handle, uint32_t mode);
/* Debayering on (1) or off (0); on a colour sensor, on gives 3 channels. */
MORVAX_SDK_API uint32_t SetMORVAXDebayerOnOff(MORVAX_HANDLE handle, uint32_t on);
/* Selects horizontal and vertical binning factors. */
MORVAX_SDK_API uint32_t SetMORVAXBinMode(MORVAX_HANDLE handle, uint32_t bin_x, uint32_t bin_y);
/* Selects the region of interest, in binned pixels. */
MORVAX_SDK_API uint32_t SetMORVAXResolution(MORVAX_HANDLE handle, uint32_t x, uint32_t y,
                                            uint32_t width, uint32_t height);

/* ---- parameters ------------------------------------------------------ */

/* Writes control `control` (MORVAX_CONTROL_*) to `value`. */
MORVAX_SDK_API uint32_t SetMORVAXParam(MORVAX_HANDLE handle, uint32_t control, double value);
/* Returns the current value of control `control` (MORVAX_CONTROL_*). */
MORVAX_SDK_API double GetMORVAXParam(MORVAX_HANDLE handle, uint32_t control);

/* ---- geometry -------------------------------------------------------- */

/* Writes chip size (mm), image size (pixels), pixel size (um) and bits per
 * pixel into the seven outputs. */
MORVAX_SDK_API uint32_t GetMORVAXChipInfo(MORVAX_HANDLE handle, double *chip_width_mm,
                                          double *chip_height_mm, uint32_t *image_width,
                                          uint32_t *image_height, double *pixel_width_um,
                                          double *pixel_height_um, uint32_t *bits_per_pixel);
/* Writes the effective (light-sensitive) area: start x, start y, width, height. */
MORVAX_SDK_API uint32_t GetMORVAXEffectiveArea(MORVAX_HANDLE handle, uint32_t *start_x,
                                               uint32_t *start_y, uint32_t *width,
                                               uint32_t *height);
/* Writes the overscan area: start x, start y, width, height. */
MORVAX_SDK_API uint32_t GetMORVAXOverScanArea(MORVAX_HANDLE handle, uint32_t *start_x,
                                              uint32_t *start_y, uint32_t *width, uint32_t *height);
/* Returns the byte count of one full frame at the current settings
 * (0 on failure): the size a frame buffer needs. */
MORVAX_SDK_API uint32_t GetMORVAXMemLength(MORVAX_HANDLE handle);

/* ---- capture --------------------------------------------------------- */

/* Starts one exposure in single-frame mode. */
MORVAX_SDK_API uint32_t ExpMORVAXSingleFrame(MORVAX_HANDLE handle);
/* Waits for the exposure started by ExpMORVAXSingleFrame, copies the frame
 * into `data` and writes its geometry. */
MORVAX_SDK_API uint32_t GetMORVAXSingleFrame(MORVAX_HANDLE handle, uint32_t *width,
                                             uint32_t *height, uint32_t *bits_per_pixel,
                                             uint32_t *channels, uint8_t *data);
/* Starts live (streaming) capture. */
MORVAX_SDK_API uint32_t BeginMORVAXLive(MORVAX_HANDLE handle);
/* Copies the newest live frame into `data` and writes its geometry;
 * returns 0 for a new frame, any other status when none is ready. */
MORVAX_SDK_API uint32_t GetMORVAXLiveFrame(MORVAX_HANDLE handle, uint32_t *width, uint32_t *height,
                                           uint32_t *bits_per_pixel, uint32_t *channels,
                                           uint8_t *data);
/* Stops live capture. */
MORVAX_SDK_API uint32_t StopMORVAXLive(MORVAX_HANDLE handle);
/* Aborts a running exposure and readout. */
MORVAX_SDK_API uint32_t CancelMORVAXExposingAndReadout(MORVAX_HANDLE handle);

/* ---- trigger and burst ----------------------------------------------- */

/* Writes the number of trigger interfaces into `*count`. */
MORVAX_SDK_API uint32_t GetMORVAXTrigerInterfaceNumber(MORVAX_HANDLE handle, uint32_t *count);
/* Writes trigger interface `index`'s NUL-terminated name into `name`
 * (MORVAX_TEXT_BUFFER_SIZE bytes, caller-owned). */
MORVAX_SDK_API uint32_t GetMORVAXTrigerInterfaceName(MORVAX_HANDLE handle, uint32_t index,
                                                     char *name);
/* Selects trigger interface `index`. */
MORVAX_SDK_API uint32_t SetMORVAXTrigerInterface(MORVAX_HANDLE handle, uint32_t index);
/* Switches external triggering on (1) or off (0). */
MORVAX_SDK_API uint32_t SetMORVAXTrigerFunction(MORVAX_HANDLE handle, uint32_t on);
/* Enables the trigger output signal. */
MORVAX_SDK_API uint32_t EnableMORVAXTrigerOut(MORVAX_HANDLE handle);
/* Switches burst mode on (1) or off (0). */
MORVAX_SDK_API uint32_t EnableMORVAXBurstMode(MORVAX_HANDLE handle, uint32_t on);
/* Selects the first and last frame numbers of a burst. */
MORVAX_SDK_API uint32_t SetMORVAXBurstModeStartEnd(MORVAX_HANDLE handle, uint32_t start_frame,
                                                   uint32_t end_frame);
/* Selects the number of frames per burst patch. */
MORVAX_SDK_API uint32_t SetMORVAXBurstModePatchNumber(MORVAX_HANDLE handle, uint32_t patch_number);
/* Holds the burst sequence idle. */
MORVAX_SDK_API uint32_t SetMORVAXBurstIDLE(MORVAX_HANDLE handle);
/* Releases the burst sequence from idle. */
MORVAX_SDK_API uint32_t ReleaseMORVAXBurstIDLE(MORVAX_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif /* MORVAX_SDK_H */

/*
 * morvax_sim.h -- status codes and frame stamp of the simulated camera.
 *
 * The simulated `morvax` library returns these codes; sim/SCENARIO.md
 * describes when.  Plain C, so that any client of the SDK can include it.
 */
#ifndef MORVAX_SIM_H
#define MORVAX_SIM_H

/* Status codes. */
#define MORVAX_SIM_OK              0u
#define MORVAX_SIM_NOT_INITIALISED 1u  /* before InitMORVAXResource, after ReleaseMORVAXResource */
#define MORVAX_SIM_BAD_HANDLE      2u  /* unknown or closed camera handle */
#define MORVAX_SIM_NULL_POINTER    3u  /* an output or buffer pointer is null */
#define MORVAX_SIM_OUT_OF_ORDER    4u  /* call out of order */
#define MORVAX_SIM_OUT_OF_RANGE    5u  /* index, mode, bin factor, region or value out of range */
#define MORVAX_SIM_NO_NEW_FRAME    6u  /* live read: no new frame yet, poll again */
#define MORVAX_SIM_BAD_SCENARIO    7u  /* InitMORVAXResource: scenario unreadable or invalid */
#define MORVAX_SIM_UNSUPPORTED     8u  /* not supported by this camera */
#define MORVAX_SIM_CANCELLED       9u  /* the exposure was cancelled before its frame was read */
#define MORVAX_SIM_NO_MEMORY       10u /* the simulator could not allocate what the call needs */
#define MORVAX_SIM_DISCONNECTED    11u /* the camera has gone from the bus (scenario "vanish") */

/* Environment variable naming the scenario file. */
#define MORVAX_SIM_SCENARIO_ENV "MORVAX_SIM_SCENARIO"

/*
 * Frame stamp: the first MORVAX_SIM_STAMP_BYTES bytes of every frame (fewer
 * when the frame is smaller), whatever the pixel format.  All fields are
 * little-endian.
 *   offset  0  4 bytes  magic "MVXS"
 *   offset  4  uint32   frame number (1 for the camera's first frame)
 *   offset  8  uint32   exposure, microseconds
 *   offset 12  uint16   gain
 *   offset 14  uint16   offset
 *   offset 16  uint8    bin x     offset 17  uint8  bin y
 *   offset 18  uint8    bits per pixel (8 or 16)
 *   offset 19  uint8    channels (1 or 3)
 *   offset 20  uint32   width      offset 24  uint32  height (of the frame)
 *   offset 28  uint32   FNV-1a hash of bytes 0 to 27
 */
#define MORVAX_SIM_STAMP_BYTES 32u
#define MORVAX_SIM_STAMP_MAGIC "MVXS"

#endif /* MORVAX_SIM_H */
